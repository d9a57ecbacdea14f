// Environment variables, and the process's own argument vector, captured at start-up.
#include "platform/posix/internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace posix;

namespace {

int captured_argc = 0;
char **captured_argv = nullptr;

// glibc calls the functions of .init_array with (argc, argv, envp) before main, so the vector
// is known without main's parameters. The strings are the ones the kernel laid out for the
// process, which /proc/<pid>/cmdline shows. The pointer array is copied: code that runs later
// may reorder or shorten the one main gets (test runners strip their flags from it).
void capture_arguments(int argc, char **argv, char **) {
    if (argc < 0 || argv == nullptr)
        return;
    char **copy = new (std::nothrow) char *[static_cast<std::size_t>(argc) + 1];
    if (copy == nullptr)
        return;
    for (int i = 0; i <= argc; ++i)
        copy[i] = argv[i];
    captured_argc = argc;
    captured_argv = copy;
}

[[gnu::section(".init_array"), gnu::used]] void (*capture_entry)(int, char **,
                                                                 char **) = capture_arguments;

} // namespace

struct os_argv {
    int count;
    char **vec;
};

namespace {

const char *arg_at(const os_argv *a, int index) {
    if (a == nullptr || index < 0 || index >= a->count)
        return nullptr;
    return a->vec[index];
}

} // namespace

std::uint32_t os_getenv(const char *name, char *buf, std::uint32_t size) {
    FI_OP(getenv);
    if (FI_FAIL()) {
        set_last_error(FI_CODE(ERROR_ENVVAR_NOT_FOUND));
        return 0;
    }
    const char *value = std::getenv(name);
    if (value == nullptr) {
        set_last_error(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::size_t len = std::strlen(value);
    if (len == 0)
        return 0;
    if (len + 1 > size) // the buffer stays untouched; the answer is the size it would take
        return static_cast<std::uint32_t>(len + 1);
    std::memcpy(buf, value, len + 1);
    return static_cast<std::uint32_t>(len);
}

os_argv *os_args_get(int *count) {
    FI_OP(args_get);
    *count = 0;
    if (FI_FAIL()) {
        set_last_error(FI_CODE(ERROR_NOT_ENOUGH_MEMORY));
        return nullptr;
    }
    if (captured_argv == nullptr) {
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    os_argv *a = new (std::nothrow) os_argv{captured_argc, captured_argv};
    if (a == nullptr) {
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *count = a->count;
    return a;
}

std::uint32_t os_arg_unit(const os_argv *a, int index, std::size_t position) {
    FI_OP(arg_unit);
    const char *s = arg_at(a, index);
    return s != nullptr ? static_cast<unsigned char>(s[position]) : 0;
}

void *os_arg_storage(os_argv *a, int index, std::size_t *bytes) {
    FI_OP(arg_storage);
    const char *s = arg_at(a, index);
    if (s == nullptr) {
        *bytes = 0;
        return nullptr;
    }
    *bytes = std::strlen(s);
    return a->vec[index];
}

int os_arg_to_utf8(const os_argv *a, int index, char *out, int size) {
    FI_OP(arg_to_utf8);
    if (FI_FAIL()) {
        set_last_error(FI_CODE(ERROR_INSUFFICIENT_BUFFER));
        return 0;
    }
    const char *s = arg_at(a, index);
    if (s == nullptr) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::size_t len = std::strlen(s);
    if (size <= 0 || len + 1 > static_cast<std::size_t>(size)) {
        set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, s, len + 1);
    return static_cast<int>(len + 1);
}

void os_args_release(os_argv *a) {
    FI_OP(args_release);
    delete a; // the strings belong to the process
}

void os_args_from_main(int, char **) {
    FI_OP(args_from_main); // main's vector is the system's own: nothing else to note
}

void os_args_wipe_copies() {
    FI_OP(args_wipe_copies); // the argument strings are the only copy; their wipe clears them
}

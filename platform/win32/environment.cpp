// Environment variables, the command-line vector and the system's random generator.
#include "platform/win32/win32.h"

#include <bcrypt.h>
#include <shellapi.h>

#include <cwchar>

static_assert(sizeof(wchar_t) == 2, "arguments are UTF-16 strings");

std::uint32_t os_getenv(const char *name, char *buf, std::uint32_t size) {
    return GetEnvironmentVariableA(name, buf, size);
}

// The system's split of the command line. One process asks for it once, so a single static
// record serves and nothing of ours lives on the heap.
struct os_argv {
    LPWSTR *vec;
    int count;
};
static os_argv g_args;

static const wchar_t *arg_at(const os_argv *a, int index) {
    if (!a || !a->vec || index < 0 || index >= a->count)
        return nullptr;
    return a->vec[index];
}

os_argv *os_args_get(int *count) {
    *count = 0;
    LPWSTR *vec = CommandLineToArgvW(GetCommandLineW(), count);
    if (!vec) {
        *count = 0;
        return nullptr;
    }
    g_args.vec = vec;
    g_args.count = *count;
    return &g_args;
}

std::uint32_t os_arg_unit(const os_argv *a, int index, std::size_t position) {
    const wchar_t *s = arg_at(a, index);
    return s ? static_cast<std::uint16_t>(s[position]) : 0;
}

void *os_arg_storage(os_argv *a, int index, std::size_t *bytes) {
    const wchar_t *s = arg_at(a, index);
    if (!s) {
        *bytes = 0;
        return nullptr;
    }
    *bytes = std::wcslen(s) * sizeof(wchar_t);
    return a->vec[index];
}

int os_arg_to_utf8(const os_argv *a, int index, char *out, int size) {
    const wchar_t *s = arg_at(a, index);
    if (!s)
        return 0;
    return WideCharToMultiByte(CP_UTF8, 0, s, -1, out, size, nullptr, nullptr);
}

void os_args_release(os_argv *a) {
    if (!a)
        return;
    LocalFree(a->vec);
    a->vec = nullptr;
    a->count = 0;
}

long os_random(void *buf, std::uint32_t len) {
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), len, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
}

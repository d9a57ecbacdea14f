// Environment variables, and the command-line vector and its other copies.
#include "platform/win32/win32.h"

#include <shellapi.h>
#include <winternl.h>

#include <corecrt_startup.h>
#include <cstdlib>
#include <cstring>
#include <cwchar>

static_assert(sizeof(wchar_t) == 2, "arguments are UTF-16 strings");

std::uint32_t os_getenv(const char *name, char *buf, std::uint32_t units) {
    wchar_t wide_name[64];
    if (units == 0 || !utf8_to_wide(name, wide_name, 64))
        return 0;
    // The value with its terminator in `units` UTF-16 units, then the same text in UTF-8, which
    // takes at most OS_UTF8_PER_UNIT bytes per unit.
    wchar_t wide[WIDE_NAME_UNITS];
    if (units > static_cast<std::uint32_t>(WIDE_NAME_UNITS))
        units = WIDE_NAME_UNITS;
    DWORD len = GetEnvironmentVariableW(wide_name, wide, units);
    if (len == 0 || len >= units)
        return len;
    if (!wide_to_utf8(wide, static_cast<int>(len), buf, static_cast<int>(units * OS_UTF8_PER_UNIT)))
        return 0; // an unpaired surrogate: the value cannot be used, as if it were absent
    return len;
}

// The system's split of the command line. One process asks for it once, so a single static
// record serves and nothing of ours lives on the heap.
struct os_argv {
    LPWSTR *vec;
    int count;
};
static os_argv split_args;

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
    split_args.vec = vec;
    split_args.count = *count;
    return &split_args;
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

void *args_block(const os_argv *a) {
    return a ? a->vec : nullptr;
}

void os_args_release(os_argv *a) {
    if (!a)
        return;
    // The strings are wiped one by one before this; the block holds more than them (Wine's keeps
    // the tail of the command line past the last string), so all of it goes.
    if (a->vec) {
        SIZE_T size = LocalSize(a->vec);
        if (size > 0)
            SecureZeroMemory(a->vec, size);
    }
    LocalFree(a->vec);
    a->vec = nullptr;
    a->count = 0;
}

// ---- the other copies of the command line ----------------------------------------------------

static int main_argc = 0;
static char **main_argv = nullptr;

void os_args_from_main(int argc, char **argv) {
    main_argc = argc;
    main_argv = argv;
}

static void wipe_text(char *s) {
    if (s)
        SecureZeroMemory(s, std::strlen(s));
}

static void wipe_text(wchar_t *s) {
    if (s)
        SecureZeroMemory(s, std::wcslen(s) * sizeof(wchar_t));
}

// A NULL-ended vector of strings; some copies may share storage, so each length is taken anew.
template <typename Char> static void wipe_vector(Char **vec, int count) {
    if (!vec)
        return;
    for (int i = 0; i < count && vec[i]; ++i)
        wipe_text(vec[i]);
}

// The process's own PEB, from its thread's TEB. (GCC 12 takes the fixed segment offset that
// reads the TEB for an access out of bounds.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
static PPEB own_peb() {
    return NtCurrentTeb()->ProcessEnvironmentBlock;
}
#pragma GCC diagnostic pop

void os_args_wipe_copies() {
    // The C runtime's: msvcrt's split (narrow, and wide when the runtime filled it), its copies
    // of the command line, and the vector mingw-w64's start-up duplicated for main.
    wipe_vector(__argv, __argc);
    wipe_vector(__wargv, __argc);
    wipe_text(_acmdln);
    wipe_text(_wcmdln);
    wipe_vector(main_argv, main_argc);
    // The system's: GetCommandLineW is the process parameters' own buffer, the text other
    // processes read from the PEB; GetCommandLineA is kernelbase's converted copy of it.
    wipe_text(GetCommandLineW());
    wipe_text(GetCommandLineA());
    // The PEB's record of that text keeps its length, which tells other processes how long the
    // URL was: it now describes an empty string.
    PPEB peb = own_peb();
    if (peb && peb->ProcessParameters) {
        UNICODE_STRING &line = peb->ProcessParameters->CommandLine;
        if (line.Buffer)
            SecureZeroMemory(line.Buffer, line.Length);
        line.Length = 0;
        line.MaximumLength = 0;
    }
}

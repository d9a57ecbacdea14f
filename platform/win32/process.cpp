// Process queries, the own executable's path, and ending the process.
#include "platform/win32/win32.h"

#include <cwchar>

os_handle os_open_process_query(std::uint32_t pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    return h ? from_win(h) : OS_NULL_HANDLE;
}

// The image path in UTF-16, at most `units` units with the terminator; its length, or 0.
static DWORD image_path(os_handle process, wchar_t *wide, std::uint32_t units) {
    DWORD n = units;
    if (!QueryFullProcessImageNameW(to_win(process), 0, wide, &n))
        return 0;
    return n;
}

int os_process_image_name(os_handle process, char *buf, std::uint32_t *units) {
    wchar_t wide[WIDE_NAME_UNITS];
    std::uint32_t cap =
        *units < static_cast<std::uint32_t>(WIDE_NAME_UNITS) ? *units : WIDE_NAME_UNITS;
    DWORD n = image_path(process, wide, cap);
    if (n == 0)
        return 0;
    if (!wide_to_utf8(wide, static_cast<int>(n), buf, static_cast<int>(cap * OS_UTF8_PER_UNIT)))
        return 0;
    *units = n;
    return 1;
}

int os_process_image_identity(os_handle process, os_file_id *id) {
    // The path as the system reports it, opened in the form the system takes as it is: the
    // plain form would drop a trailing dot or blank of a folder ("Program Files." becomes
    // "Program Files") and name a file other than the one the process runs.
    wchar_t reported[WIDE_NAME_UNITS - 8];
    if (image_path(process, reported, WIDE_NAME_UNITS - 8) == 0)
        return 0;
    wchar_t wide[WIDE_NAME_UNITS];
    if (!long_path_form(reported, wide, WIDE_NAME_UNITS))
        return 0;
    return file_identity_of(wide, id);
}

std::uint32_t os_own_path(char *buf, std::uint32_t units) {
    if (units == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The text the module was started by (a link, a short name, any letter case) is only the way
    // to the file: the file itself, opened in the form taken as it is, gives its own final path.
    wchar_t module[WIDE_NAME_UNITS - 8];
    DWORD n = GetModuleFileNameW(nullptr, module, WIDE_NAME_UNITS - 8);
    if (n == 0 || n >= static_cast<DWORD>(WIDE_NAME_UNITS - 8))
        return 0;
    wchar_t wide[WIDE_NAME_UNITS];
    if (!long_path_form(module, wide, WIDE_NAME_UNITS))
        return 0;
    HANDLE h = CreateFileW(wide, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    std::uint32_t cap =
        units < static_cast<std::uint32_t>(WIDE_NAME_UNITS) ? units : WIDE_NAME_UNITS;
    int len = final_path_of(h, wide, cap);
    CloseHandle(h);
    if (len == 0)
        return 0;
    if (len < 0) { // does not fit: no path at all, and the buffer's size as the result
        buf[0] = '\0';
        return units;
    }
    if (!wide_to_utf8(wide, len, buf, static_cast<int>(cap * OS_UTF8_PER_UNIT)))
        return 0;
    return static_cast<std::uint32_t>(len);
}

void os_terminate_process(int code) {
    // Every thread stops here and now; no runtime exit handlers run.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code));
}

std::uint32_t os_current_pid() {
    return GetCurrentProcessId();
}

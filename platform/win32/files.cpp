// Files and handles, and the ways the process ends.
#include "platform/win32/win32.h"

os_handle os_log_open(const char *path) {
    // Append-only access: every write lands whole at the end, whoever else writes the file.
    HANDLE h =
        CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return from_win(h);
}

int os_read(os_handle h, void *buf, std::uint32_t len, std::uint32_t *done) {
    DWORD n = 0;
    BOOL ok = ReadFile(to_win(h), buf, len, &n, nullptr);
    *done = n;
    return ok ? 1 : 0;
}

int os_write(os_handle h, const void *buf, std::uint32_t len, std::uint32_t *done) {
    DWORD n = 0;
    BOOL ok = WriteFile(to_win(h), buf, len, &n, nullptr);
    *done = n;
    return ok ? 1 : 0;
}

int os_close_handle(os_handle h) {
    return CloseHandle(to_win(h)) ? 1 : 0;
}

void os_terminate_process(int code) {
    // Every thread stops here and now; no runtime exit handlers run.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code));
}

void os_exit_process(int code) {
    ExitProcess(static_cast<UINT>(code));
}

std::uint32_t os_current_pid() {
    return GetCurrentProcessId();
}

// Files and handles, and the ways the process ends.
#include "platform/win32/win32.h"

#include <cstring>

os_handle os_log_open(const char *path) {
    wchar_t wide[WIDE_NAME_UNITS];
    if (!utf8_to_wide(path, wide, WIDE_NAME_UNITS))
        return OS_INVALID_HANDLE;
    // Append-only access: every write lands whole at the end, whoever else writes the file.
    HANDLE h =
        CreateFileW(wide, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return from_win(h);
}

os_handle os_file_open_read(const char *path) {
    wchar_t wide[WIDE_NAME_UNITS];
    if (!utf8_to_wide(path, wide, WIDE_NAME_UNITS))
        return OS_INVALID_HANDLE;
    // The sharing a C runtime's fopen gives: the writer of the file may hold it open.
    HANDLE h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return from_win(h);
}

int file_identity_of(const wchar_t *path, os_file_id *id) {
    // Attributes only: no read access is needed, and no other opener is hindered.
    HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    *id = os_file_id{};
    FILE_ID_INFO info{};
    BY_HANDLE_FILE_INFORMATION basic{};
    int ok = 0;
    if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
        id->volume = info.VolumeSerialNumber;
        static_assert(sizeof info.FileId.Identifier == sizeof id->file, "a 128-bit file id");
        std::memcpy(id->file, info.FileId.Identifier, sizeof id->file);
        ok = 1;
    } else if (GetFileInformationByHandle(h, &basic)) {
        // Systems and file systems without FileIdInfo: the 32-bit serial and the 64-bit index.
        // Should only one of two files compared take this branch, they differ: refused.
        id->volume = basic.dwVolumeSerialNumber;
        std::uint64_t index =
            (static_cast<std::uint64_t>(basic.nFileIndexHigh) << 32) | basic.nFileIndexLow;
        std::memcpy(id->file, &index, sizeof index);
        ok = 1;
    }
    CloseHandle(h);
    return ok;
}

int os_file_identity(const char *path, os_file_id *id) {
    wchar_t wide[WIDE_NAME_UNITS];
    if (!utf8_to_wide(path, wide, WIDE_NAME_UNITS))
        return 0;
    return file_identity_of(wide, id);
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

// Files and handles.
#include "platform/win32/win32.h"

#include <cstring>
#include <cwchar>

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

bool long_path_form(const wchar_t *path, wchar_t *out, int units) {
    static const wchar_t prefix[] = L"\\\\?\\";
    static const wchar_t unc_prefix[] = L"\\\\?\\UNC\\";
    const wchar_t *head = L"";
    const wchar_t *rest = path;
    if (std::wcsncmp(path, prefix, 4) == 0) {
        head = L""; // already taken as it is
    } else if (((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
               path[1] == L':' && path[2] == L'\\') {
        head = prefix;
    } else if (path[0] == L'\\' && path[1] == L'\\' && path[2] != L'\0' && path[2] != L'\\' &&
               !((path[2] == L'.' || path[2] == L'?') && path[3] == L'\\')) {
        head = unc_prefix; // \\server\share\... is \\?\UNC\server\share\...
        rest = path + 2;
    } else {
        // Relative, drive-relative and device paths have no one long form: not taken.
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::size_t head_len = std::wcslen(head);
    std::size_t rest_len = std::wcslen(rest);
    if (head_len + rest_len + 1 > static_cast<std::size_t>(units)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::wmemcpy(out, head, head_len);
    std::wmemcpy(out + head_len, rest, rest_len + 1);
    return true;
}

int final_path_of(HANDLE h, wchar_t *out, std::uint32_t units) {
    DWORD n = GetFinalPathNameByHandleW(h, out, units, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0)
        return 0;
    if (n >= units) { // the size it would need
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return -1;
    }
    return static_cast<int>(n);
}

namespace {

// FILE_ID_128 and the 64-bit index both say "no id" with all bits set.
bool all_ones(const std::uint8_t *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF)
            return false;
    return true;
}

} // namespace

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
        ok = !all_ones(id->file, sizeof id->file);
    } else if (GetFileInformationByHandle(h, &basic)) {
        // Systems and file systems without FileIdInfo: the 32-bit serial and the 64-bit index.
        // Should only one of two files compared take this branch, they differ: refused.
        id->volume = basic.dwVolumeSerialNumber;
        std::uint64_t index =
            (static_cast<std::uint64_t>(basic.nFileIndexHigh) << 32) | basic.nFileIndexLow;
        std::memcpy(id->file, &index, sizeof index);
        ok = index != ~static_cast<std::uint64_t>(0);
    }
    if (ok) {
        wchar_t final_path[OS_FINAL_PATH_UNITS];
        int n = final_path_of(h, final_path, OS_FINAL_PATH_UNITS);
        ok = n > 0 &&
             wide_to_utf8(final_path, n, id->final_path, static_cast<int>(sizeof id->final_path));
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

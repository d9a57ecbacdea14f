// Named pipe client, the pipe server's identity, and process queries.
#include "platform/win32/win32.h"

#include <cwchar>

std::uint32_t os_last_error() {
    return GetLastError();
}

os_handle os_pipe_open(const char *name) {
    wchar_t wide[WIDE_NAME_UNITS];
    if (!utf8_to_wide(name, wide, WIDE_NAME_UNITS))
        return OS_INVALID_HANDLE;
    // Identification level only: the pipe server may learn who we are but can never act as us.
    // No overlapped flag: every read and write on the pipe blocks.
    HANDLE h = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    return from_win(h);
}

void os_pipe_wait(const char *name, std::uint32_t ms) {
    wchar_t wide[WIDE_NAME_UNITS];
    if (utf8_to_wide(name, wide, WIDE_NAME_UNITS))
        WaitNamedPipeW(wide, ms);
}

namespace {

bool is_blank_or_dot(char c) {
    return c == '.' || c == ' ';
}

} // namespace

int os_pipe_name_usable(const char *name) {
    // The local pipe namespace only: a server name (\\host\pipe\...) would have the system
    // authenticate to that host before any check, and a file path is no pipe.
    static const char prefix[] = "\\\\.\\pipe\\";
    std::size_t n = sizeof prefix - 1;
    for (std::size_t i = 0; i < n; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 0x20);
        if (c != prefix[i])
            return 0; // also at the terminator of a shorter name
    }
    // The system resolves "." and ".." in \\.\ paths and takes "/" for a backslash: either could
    // lead out of the pipe namespace (\\.\pipe\..\C:\file opens that file). It also drops
    // trailing dots and blanks, so every component made of those alone is refused.
    const char *rest = name + n;
    if (*rest == '\0')
        return 0;
    const char *component = rest;
    for (const char *p = rest;; ++p) {
        if (*p == '/')
            return 0;
        if (*p == '\\' || *p == '\0') {
            bool only_dots = true;
            for (const char *q = component; q < p; ++q)
                only_dots = only_dots && is_blank_or_dot(*q);
            if (only_dots) // also an empty component
                return 0;
            if (*p == '\0')
                break;
            component = p + 1;
        }
    }
    wchar_t wide[WIDE_NAME_UNITS];
    return utf8_to_wide(name, wide, WIDE_NAME_UNITS) ? 1 : 0;
}

int os_pipe_server_pid(os_handle pipe, std::uint32_t *pid) {
    ULONG id = 0;
    if (!GetNamedPipeServerProcessId(to_win(pipe), &id))
        return 0;
    *pid = id;
    return 1;
}

int os_pipe_peek(os_handle pipe, std::uint32_t *available) {
    DWORD avail = 0;
    BOOL ok = PeekNamedPipe(to_win(pipe), nullptr, 0, nullptr, &avail, nullptr);
    *available = avail;
    return ok ? 1 : 0;
}

// The user SID of a process's token into `buf`; 1 on success.
static int token_user(HANDLE process, void *buf, DWORD size) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return 0;
    DWORD got = 0;
    BOOL ok = GetTokenInformation(token, TokenUser, buf, size, &got);
    CloseHandle(token);
    return ok ? 1 : 0;
}

int os_pipe_peer_same_user(os_handle pipe, os_handle process) {
    (void)pipe; // the server is identified by its process handle
    // A TOKEN_USER with the largest SID (68 bytes) fits with room to spare.
    alignas(8) unsigned char peer[256];
    alignas(8) unsigned char self[256];
    if (!token_user(to_win(process), peer, sizeof peer))
        return 0;
    if (!token_user(GetCurrentProcess(), self, sizeof self))
        return 0;
    PSID a = reinterpret_cast<TOKEN_USER *>(peer)->User.Sid;
    PSID b = reinterpret_cast<TOKEN_USER *>(self)->User.Sid;
    return EqualSid(a, b) ? 1 : 0;
}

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

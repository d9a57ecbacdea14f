// Named pipe client and the pipe server's identity.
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

// Named pipe client, the pipe server's identity, and process queries.
#include "platform/win32/win32.h"

std::uint32_t os_last_error() {
    return GetLastError();
}

os_handle os_pipe_open(const char *name) {
    // Identification level only: the pipe server may learn who we are but can never act as us.
    // No overlapped flag: every read and write on the pipe blocks.
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    return from_win(h);
}

void os_pipe_wait(const char *name, std::uint32_t ms) {
    WaitNamedPipeA(name, ms);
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

int os_process_image_name(os_handle process, char *buf, std::uint32_t *size) {
    DWORD n = *size;
    if (!QueryFullProcessImageNameA(to_win(process), 0, buf, &n))
        return 0;
    *size = n;
    return 1;
}

std::uint32_t os_own_path(char *buf, std::uint32_t size) {
    return GetModuleFileNameA(nullptr, buf, size);
}

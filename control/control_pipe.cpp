// Opening the control pipe and making sure the host application's own executable serves it.
#include "control/control_pipe.h"

#include <cstring>

#include "frame/log.h"

namespace {

constexpr std::uint32_t PATH_CHARS = 260;

char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}

bool equal_ascii_ci(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (fold(*a) != fold(*b))
            return false;
    return *a == *b;
}

} // namespace

os_handle open_pipe(const char *name, int *attempts, std::uint32_t *last_error) {
    *attempts = 0;
    *last_error = 0;
    for (;;) {
        os_handle h = os_pipe_open(name);
        ++*attempts;
        if (h != OS_INVALID_HANDLE)
            return h;
        *last_error = os_last_error();
        if (*last_error == OS_ERROR_PIPE_BUSY)
            os_pipe_wait(name, PIPE_RETRY_MS);
        else
            os_sleep(PIPE_RETRY_MS);
        if (*attempts >= PIPE_OPEN_ATTEMPTS)
            return OS_INVALID_HANDLE;
    }
}

int peer_image_accepted(const char *own_path, std::uint32_t own_length, const char *peer_path,
                        bool *fallback) {
    *fallback = false;
    std::size_t suffix_len = std::strlen(OS_INSTALL_SUFFIX);
    if (own_length != 0 && own_length < PATH_CHARS) {
        std::size_t len = std::strlen(own_path);
        if (len > suffix_len && equal_ascii_ci(own_path + len - suffix_len, OS_INSTALL_SUFFIX)) {
            // Install layout: only the install root's own host executable is accepted.
            std::size_t root_len = len - suffix_len;
            char expected[PATH_CHARS + 16];
            std::memcpy(expected, own_path, root_len);
            expected[root_len] = OS_PATH_SEP;
            std::strcpy(expected + root_len + 1, OS_HOST_EXE);
            return equal_ascii_ci(peer_path, expected) ? 1 : 0;
        }
    }
    *fallback = true;
    const char *base = std::strrchr(peer_path, OS_PATH_SEP);
    base = base != nullptr ? base + 1 : peer_path;
    return equal_ascii_ci(base, OS_HOST_EXE) ? 1 : 0;
}

int verify_pipe_peer(os_handle pipe) {
    std::uint32_t pid = 0;
    if (!os_pipe_server_pid(pipe, &pid))
        return 0;
    os_handle process = os_open_process_query(pid);
    if (process == OS_NULL_HANDLE)
        return 0;
    char peer_path[PATH_CHARS];
    std::uint32_t size = PATH_CHARS;
    int have_image = os_process_image_name(process, peer_path, &size);
    // The host runs under our own user; a server under another user is never the host.
    int same_user = have_image ? os_pipe_peer_same_user(pipe, process) : 0;
    os_close_handle(process);
    if (!have_image || !same_user)
        return 0;

    char own_path[PATH_CHARS];
    std::uint32_t own_length = os_own_path(own_path, PATH_CHARS);
    bool fallback = false;
    int accepted = peer_image_accepted(own_path, own_length, peer_path, &fallback);
    if (fallback)
        logline("peer check: basename fallback (non-install layout)");
    return accepted;
}

// Opening the control pipe and making sure the host application's own executable serves it.
#include "control/control_pipe.h"

#include <cstring>

#include "frame/log.h"

namespace {

char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}

// Equal texts, ASCII letters in any case. On UTF-8 this is the comparison of the UTF-16 forms
// with the same folding: bytes above 0x7F are never folded, and a backslash or slash byte never
// stands inside a multibyte character.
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

int install_host_path(const char *own_path, char *expected) {
    std::size_t len = std::strlen(own_path);
    std::size_t suffix_len = std::strlen(OS_INSTALL_SUFFIX);
    if (len <= suffix_len || !equal_ascii_ci(own_path + len - suffix_len, OS_INSTALL_SUFFIX))
        return 0;
    // The root, a separator and the host's name: shorter than the own path, whose suffix is
    // longer than the separator and the name together, so it fits the own path's buffer.
    std::size_t root_len = len - suffix_len;
    std::size_t host_len = std::strlen(OS_HOST_EXE);
    if (root_len + 1 + host_len + 1 > OWN_PATH_BYTES)
        return 0;
    std::memcpy(expected, own_path, root_len);
    expected[root_len] = OS_PATH_SEP;
    std::memcpy(expected + root_len + 1, OS_HOST_EXE, host_len + 1);
    return 1;
}

namespace {

// A file id that names no file: all zero (a volume that keeps none) or all ones (the "invalid
// file id" of FAT and of some network file systems). Two such ids compare equal for any files.
bool file_id_known(const os_file_id &id) {
    bool zeros = true, ones = true;
    for (std::uint8_t b : id.file) {
        zeros = zeros && b == 0x00;
        ones = ones && b == 0xFF;
    }
    return !zeros && !ones;
}

} // namespace

int same_host_file(const os_file_id &want, const os_file_id &got) {
    if (!file_id_known(want) || !file_id_known(got))
        return 0;
    if (want.volume != got.volume || std::memcmp(want.file, got.file, sizeof want.file) != 0)
        return 0;
    // The name the system resolved each open file to must be one name too: it stands beside an
    // id that a file system could report wrongly, and it tells a look-alike folder (trailing dot)
    // from the real one.
    return want.final_path[0] != '\0' && std::strcmp(want.final_path, got.final_path) == 0 ? 1 : 0;
}

int host_basename_matches(const char *peer_path) {
    const char *base = std::strrchr(peer_path, OS_PATH_SEP);
    base = base != nullptr ? base + 1 : peer_path;
    return equal_ascii_ci(base, OS_HOST_EXE) ? 1 : 0;
}

namespace {

// The checks on the server's process, once it is open: same user first, then its executable.
int peer_process_accepted(os_handle pipe, os_handle process) {
    // The host runs under our own user; a server under another user is never the host.
    if (!os_pipe_peer_same_user(pipe, process))
        return 0;
    char peer_path[PEER_PATH_BYTES];
    std::uint32_t peer_units = PEER_PATH_UNITS;
    if (!os_process_image_name(process, peer_path, &peer_units))
        return 0;
    // A check that cannot be made refuses: an own path that fails or does not fit is not taken
    // for one outside the install layout. The own path is the canonical name of the file that
    // runs, so a link, short name or other spelling of its folders changes nothing.
    char own_path[OWN_PATH_BYTES];
    std::uint32_t own_units = os_own_path(own_path, OWN_PATH_UNITS);
    if (own_units == 0 || own_units >= OWN_PATH_UNITS)
        return 0;

    char expected[OWN_PATH_BYTES];
    if (install_host_path(own_path, expected)) {
        // Install layout: the server must run the very file ROOT\Varnel.exe, whatever text
        // either path is written in (short names, prefixes, letter case, links).
        os_file_id want, got;
        return os_file_identity(expected, &want) && os_process_image_identity(process, &got) &&
                       same_host_file(want, got)
                   ? 1
                   : 0;
    }
    logline("peer check: basename fallback (non-install layout)");
    return host_basename_matches(peer_path);
}

} // namespace

int verify_pipe_peer(os_handle pipe) {
    std::uint32_t pid = 0;
    if (!os_pipe_server_pid(pipe, &pid))
        return 0;
    os_handle process = os_open_process_query(pid);
    if (process == OS_NULL_HANDLE)
        return 0;
    int accepted = peer_process_accepted(pipe, process);
    os_close_handle(process);
    return accepted;
}

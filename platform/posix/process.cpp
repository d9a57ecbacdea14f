// Process queries through /proc, the own executable's path, and ending the process.
#include "platform/posix/internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace posix;

namespace {

// A link's target with its length; -1 (last error set) when it fails or does not fit PATH_MAX.
ssize_t read_link(int dirfd, const char *path, char (&out)[PATH_MAX + 1]) {
    ssize_t n = readlinkat(dirfd, path, out, sizeof out);
    if (n < 0) {
        set_last_error(win32_from_errno(errno));
        return -1;
    }
    if (static_cast<std::size_t>(n) >= sizeof out) {
        set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return -1;
    }
    out[n] = '\0';
    return n;
}

} // namespace

os_handle os_open_process_query(std::uint32_t pid) {
    FI_OP(open_process_query);
    if (FI_FAIL()) {
        set_last_error(FI_CODE(ERROR_ACCESS_DENIED));
        return OS_NULL_HANDLE;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%lu", static_cast<unsigned long>(pid));
    // The directory descriptor stays bound to this process even if its id is reused later.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        set_last_error(errno == ENOENT ? ERROR_INVALID_PARAMETER : win32_from_errno(errno));
        return OS_NULL_HANDLE;
    }
    fd = off_zero(fd);
    if (fd < 0) {
        set_last_error(win32_from_errno(errno));
        return OS_NULL_HANDLE;
    }
    return fd;
}

int os_process_image_name(os_handle process, char *buf, std::uint32_t *size) {
    FI_OP(process_image_name);
    if (FI_FAIL()) {
        set_last_error(FI_CODE(ERROR_INSUFFICIENT_BUFFER));
        return 0;
    }
    char path[PATH_MAX + 1];
    ssize_t n = read_link(static_cast<int>(process), "exe", path);
    if (n < 0)
        return 0;
    std::size_t len = static_cast<std::size_t>(n);
    if (len + 1 > *size) { // the path and its terminator must fit
        set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buf, path, len + 1);
    *size = static_cast<std::uint32_t>(len);
    return 1;
}

int os_process_image_identity(os_handle process, os_file_id *id) {
    FI_OP(process_image_identity);
    if (FI_FAIL()) {
        set_last_error(FI_CODE(ERROR_ACCESS_DENIED));
        return 0;
    }
    // The link leads to the very file the process runs, even one renamed or replaced since; its
    // text is the path the kernel resolved (a file deleted since reads "... (deleted)").
    char path[PATH_MAX + 1];
    if (read_link(static_cast<int>(process), "exe", path) < 0)
        return 0;
    struct stat st;
    if (fstatat(static_cast<int>(process), "exe", &st, 0) != 0) {
        set_last_error(win32_from_errno(errno));
        return 0;
    }
    if (!identity_of(st, path, id))
        return 0;
    if (FI_ZERO())
        std::memset(id->file, 0, sizeof id->file);
    return 1;
}

std::uint32_t os_own_path(char *buf, std::uint32_t size) {
    FI_OP(own_path);
    if (FI_FAIL()) {
        set_last_error(FI_CODE(ERROR_INSUFFICIENT_BUFFER));
        return 0;
    }
    char path[PATH_MAX + 1];
    ssize_t n = read_link(AT_FDCWD, "/proc/self/exe", path);
    if (n < 0)
        return 0;
    if (size == 0) {
        set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::size_t len = static_cast<std::size_t>(n);
    if (len < size) {
        std::memcpy(buf, path, len + 1);
        return static_cast<std::uint32_t>(len);
    }
    // Truncated: as much as fits with a terminator, and the buffer's size as the result.
    std::memcpy(buf, path, size - 1);
    buf[size - 1] = '\0';
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

void os_terminate_process(int code) {
    FI_OP(terminate_process);
    FI_EXIT_SCAN();
    _exit(code); // no atexit handlers, no stream flushing: every thread ends here
}

std::uint32_t os_current_pid() {
    FI_OP(current_pid);
    return static_cast<std::uint32_t>(getpid());
}

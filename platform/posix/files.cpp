// The log file, the advert file, file identity, and reads and writes on files and the pipe.
#include "platform/posix/internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace posix;

namespace {

// open(2) as CreateFile answers: a descriptor that is never 0, or the invalid handle with the
// error in the thread's last-error value.
os_handle open_file(const char *path, int flags, mode_t mode) {
    int fd = open(path, flags, mode);
    if (fd < 0)
        return fail_handle(win32_from_errno(errno));
    fd = off_zero(fd);
    if (fd < 0)
        return fail_handle(win32_from_errno(errno));
    return fd;
}

} // namespace

bool posix::identity_of(const struct stat &st, const char *final_path, os_file_id *id) {
    *id = os_file_id{};
    std::size_t len = std::strlen(final_path);
    if (len >= sizeof id->final_path) {
        set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    id->volume = static_cast<std::uint64_t>(st.st_dev);
    std::uint64_t inode = static_cast<std::uint64_t>(st.st_ino);
    std::memcpy(id->file, &inode, sizeof inode);
    std::memcpy(id->final_path, final_path, len + 1);
    return true;
}

os_handle os_file_open_read(const char *path) {
    FI_OP(file_open_read);
    if (FI_FAIL())
        return fail_handle(FI_CODE(OS_ERROR_FILE_NOT_FOUND));
    return open_file(path, O_RDONLY | O_CLOEXEC, 0);
}

int os_file_identity(const char *path, os_file_id *id) {
    FI_OP(file_identity);
    if (FI_FAIL())
        return fail_zero(FI_CODE(OS_ERROR_FILE_NOT_FOUND));
    // The file's name once every link on the way is resolved, and the file found there.
    char resolved[PATH_MAX];
    struct stat st;
    if (realpath(path, resolved) == nullptr || stat(resolved, &st) != 0)
        return fail_zero(win32_from_errno(errno));
    if (!identity_of(st, resolved, id))
        return 0;
    if (FI_ZERO())
        std::memset(id->file, 0, sizeof id->file);
    return 1;
}

os_handle os_log_open(const char *path) {
    FI_OP(log_open);
    if (FI_FAIL())
        return fail_handle(FI_CODE(ERROR_ACCESS_DENIED));
    // O_APPEND: every write lands whole at the current end, whoever else appends.
    return open_file(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int os_read(os_handle h, void *buf, std::uint32_t len, std::uint32_t *done) {
    FI_OP(read);
    *done = 0;
    if (FI_FAIL())
        return fail_zero(FI_CODE(OS_ERROR_BROKEN_PIPE));
    int fd = handle_fd(h);
    ssize_t n = is_socket(fd) ? recv(fd, buf, len, 0) : read(fd, buf, len);
    if (n < 0)
        return fail_zero(win32_from_errno(errno));
    *done = static_cast<std::uint32_t>(n); // 0 at the end of the stream
    return 1;
}

int os_write(os_handle h, const void *buf, std::uint32_t len, std::uint32_t *done) {
    FI_OP(write);
    *done = 0;
    if (FI_FAIL())
        return fail_zero(FI_CODE(OS_ERROR_BROKEN_PIPE));
    int fd = handle_fd(h);
    // One system call per write, so a log line is appended whole.
    ssize_t n = is_socket(fd) ? send(fd, buf, len, MSG_NOSIGNAL) : write(fd, buf, len);
    if (n < 0)
        return fail_zero(win32_from_errno(errno));
    *done = static_cast<std::uint32_t>(n);
    return 1;
}

int os_close_handle(os_handle h) {
    FI_OP(close_handle);
    if (FI_FAIL())
        return fail_zero(FI_CODE(ERROR_INVALID_HANDLE));
    if (close(handle_fd(h)) != 0)
        return fail_zero(win32_from_errno(errno));
    return 1;
}

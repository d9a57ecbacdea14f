// The control pipe as a Unix-domain stream socket, the log file, and reads and writes on both.
#include "platform/posix/internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace posix;

namespace {

os_handle fail_handle(std::uint32_t code) {
    set_last_error(code);
    return OS_INVALID_HANDLE;
}

int fail_zero(std::uint32_t code) {
    set_last_error(code);
    return 0;
}

int handle_fd(os_handle h) {
    return static_cast<int>(h);
}

// A connect failure on the control socket in the terms of CreateFileA on a pipe.
std::uint32_t pipe_connect_error(int err) {
    switch (err) {
    case ENOENT:       // no such path
    case ECONNREFUSED: // a stale path: nobody listens there any more
        return OS_ERROR_FILE_NOT_FOUND;
    case EAGAIN: // the listen queue is full
        return OS_ERROR_PIPE_BUSY;
    default:
        return win32_from_errno(err);
    }
}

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

namespace {

bool is_socket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool peer_credentials(os_handle pipe, ucred *cred) {
    socklen_t len = sizeof *cred;
    if (getsockopt(handle_fd(pipe), SOL_SOCKET, SO_PEERCRED, cred, &len) != 0) {
        set_last_error(errno == ENOTSOCK ? ERROR_INVALID_FUNCTION : win32_from_errno(errno));
        return false;
    }
    return true;
}

} // namespace

int posix::off_zero(int fd) {
    if (fd != 0)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

os_handle os_pipe_open(const char *name) {
    FI_OP(pipe_open);
    if (FI_FAIL())
        return fail_handle(FI_CODE(OS_ERROR_FILE_NOT_FOUND));
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::size_t len = std::strlen(name);
    if (len == 0)
        return fail_handle(OS_ERROR_FILE_NOT_FOUND);
    if (len >= sizeof sa.sun_path)
        return fail_handle(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(sa.sun_path, name, len);

    // Connected without blocking, so that a full listen queue is "busy" at once, as a pipe with
    // no free instance is; then blocking, as every later read and write must be.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail_handle(win32_from_errno(errno));
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        int err = errno;
        close(fd);
        return fail_handle(pipe_connect_error(err));
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int err = errno;
        close(fd);
        return fail_handle(win32_from_errno(err));
    }
    fd = off_zero(fd);
    if (fd < 0)
        return fail_handle(win32_from_errno(errno));
    return fd;
}

void os_pipe_wait(const char *, std::uint32_t ms) {
    FI_OP(pipe_wait);
    sleep_ms(ms); // a Unix socket has no "wait for a free instance"
}

int os_pipe_server_pid(os_handle pipe, std::uint32_t *pid) {
    FI_OP(pipe_server_pid);
    if (FI_FAIL())
        return fail_zero(FI_CODE(ERROR_INVALID_FUNCTION));
    ucred cred;
    if (!peer_credentials(pipe, &cred))
        return 0;
    if (cred.pid <= 0) // the server lives outside our pid namespace
        return fail_zero(ERROR_INVALID_FUNCTION);
    *pid = static_cast<std::uint32_t>(cred.pid);
    return 1;
}

int os_pipe_peek(os_handle pipe, std::uint32_t *available) {
    FI_OP(pipe_peek);
    if (FI_FAIL())
        return fail_zero(FI_CODE(OS_ERROR_BROKEN_PIPE));
    pollfd p{handle_fd(pipe), POLLIN, 0};
    if (poll(&p, 1, 0) < 0)
        return fail_zero(win32_from_errno(errno));
    if (p.revents & POLLNVAL)
        return fail_zero(6); // ERROR_INVALID_HANDLE
    if (p.revents & POLLERR)
        return fail_zero(OS_ERROR_BROKEN_PIPE);
    int count = 0;
    if (ioctl(handle_fd(pipe), FIONREAD, &count) != 0)
        return fail_zero(win32_from_errno(errno));
    // Readable (or hung up) with nothing to read is the end of the stream: the server closed.
    if (count <= 0 && (p.revents & (POLLIN | POLLHUP)))
        return fail_zero(OS_ERROR_BROKEN_PIPE);
    *available = count > 0 ? static_cast<std::uint32_t>(count) : 0;
    return 1;
}

int os_pipe_peer_same_user(os_handle pipe, os_handle) {
    FI_OP(pipe_peer_same_user);
    if (FI_FAIL())
        return fail_zero(FI_CODE(ERROR_ACCESS_DENIED));
    ucred cred;
    if (!peer_credentials(pipe, &cred))
        return 0;
    if (cred.uid != geteuid())
        return fail_zero(ERROR_ACCESS_DENIED);
    return 1;
}

int os_pipe_name_usable(const char *) {
    FI_OP(pipe_name_usable);
    if (FI_FAIL())
        return fail_zero(FI_CODE(ERROR_INVALID_NAME));
    // A socket path: the connect decides.
    return 1;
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

// The control pipe as a Unix-domain stream socket.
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

// TCP sockets on Berkeley sockets, with Winsock's results and error numbers.
#include "platform/posix/internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/sockios.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace posix;

static_assert(sizeof(sockaddr_in) == sizeof(os_sockaddr_in4), "IPv4 address records match");
static_assert(sizeof(sockaddr_in6) == sizeof(os_sockaddr_in6), "IPv6 address records match");
static_assert(AF_INET == OS_AF_INET, "address family numbers match");

const std::uint16_t OS_AF_INET6 = AF_INET6;

namespace {

int fail_errno() {
    return socket_error(wsa_from_errno(errno));
}

// Waits until `fd` is ready for `events` or the stop event is set: 1 ready, 0 stopped, -1 on
// failure with errno set.
int ready_or_stopped(int fd, short events, os_handle stop) {
    pollfd p[2] = {{fd, events, 0}, {static_cast<int>(stop), POLLIN, 0}};
    for (;;) {
        int rc = poll(p, 2, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (p[1].revents != 0)
            return 0;
        if (p[0].revents != 0)
            return 1;
    }
}

std::uint64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000u +
           static_cast<std::uint64_t>(t.tv_nsec) / 1000000u;
}

int poll_ms(std::uint64_t deadline) {
    std::uint64_t now = now_ms();
    if (deadline == UINT64_MAX)
        return -1;
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

sockaddr_in to_system(const os_sockaddr_in4 &a) {
    sockaddr_in s;
    std::memset(&s, 0, sizeof s);
    s.sin_family = static_cast<sa_family_t>(a.family);
    s.sin_port = a.port;
    s.sin_addr.s_addr = a.addr;
    return s;
}

os_sockaddr_in4 from_system(const sockaddr_in &s) {
    os_sockaddr_in4 a{};
    a.family = static_cast<std::uint16_t>(s.sin_family);
    a.port = s.sin_port;
    a.addr = s.sin_addr.s_addr;
    return a;
}

} // namespace

const int OS_SOMAXCONN = SOMAXCONN;

int os_wsa_startup() {
    FI_OP(wsa_startup);
    if (FI_FAIL())
        return static_cast<int>(FI_CODE(WSASYSNOTREADY));
    return 0;
}

void os_wsa_cleanup() {
    FI_OP(wsa_cleanup);
}

os_socket os_tcp_socket(int family) {
    FI_OP(tcp_socket);
    if (FI_FAIL())
        return invalid_socket(static_cast<int>(FI_CODE(WSAEMFILE)));
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return invalid_socket(wsa_from_errno(errno));
    return socket_of(fd);
}

int os_set_exclusive_addr(os_socket) {
    FI_OP(set_exclusive_addr);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(WSAEINVAL)));
    return 0; // Linux never lets a second socket take over a bound address unasked
}

int os_bind(os_socket s, const os_sockaddr_in4 *address, int len) {
    FI_OP(bind);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(WSAEADDRINUSE)));
    if (address == nullptr || len < static_cast<int>(sizeof(os_sockaddr_in4)))
        return socket_error(WSAEFAULT);
    sockaddr_in sa = to_system(*address);
    if (bind(fd_of(s), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0)
        return fail_errno();
    return 0;
}

int os_listen(os_socket s, int backlog) {
    FI_OP(listen);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(WSAEINVAL)));
    if (listen(fd_of(s), backlog) != 0)
        return fail_errno();
    return 0;
}

int os_getsockname(os_socket s, os_sockaddr_in4 *address, int *len) {
    FI_OP(getsockname);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(WSAEINVAL)));
    if (address == nullptr || len == nullptr || *len < static_cast<int>(sizeof(os_sockaddr_in4)))
        return socket_error(WSAEFAULT);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    socklen_t sl = sizeof sa;
    if (getsockname(fd_of(s), reinterpret_cast<sockaddr *>(&sa), &sl) != 0)
        return fail_errno();
    if (sa.sin_family != AF_INET)
        return socket_error(WSAEINVAL);
    *address = from_system(sa);
    *len = static_cast<int>(sizeof(os_sockaddr_in4));
    return 0;
}

namespace {

// AI_IDN converts the host from the locale's character set; the program's texts are UTF-8
// whatever locale it was started in, so the lookup runs in a UTF-8 one of its own.
locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C.utf8", l);
    }();
    return loc;
}

} // namespace

int os_getaddrinfo(const char *host, const char *port, os_addrinfo **res) {
    FI_OP(getaddrinfo);
    *res = nullptr;
    if (FI_FAIL()) {
        int code = static_cast<int>(FI_CODE(WSAHOST_NOT_FOUND));
        set_wsa_error(code);
        return code;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_IDN;
    addrinfo *list = nullptr;
    locale_t utf8 = utf8_locale();
    locale_t previous =
        utf8 != static_cast<locale_t>(0) ? uselocale(utf8) : static_cast<locale_t>(0);
    int rc = getaddrinfo(host, port, &hints, &list);
    int err = errno;
    if (previous != static_cast<locale_t>(0))
        uselocale(previous);
    if (rc != 0) {
        int code = wsa_from_gai(rc, err);
        set_wsa_error(code);
        return code;
    }
    *res = reinterpret_cast<os_addrinfo *>(list);
    return 0;
}

void os_freeaddrinfo(os_addrinfo *res) {
    FI_OP(freeaddrinfo);
    if (res != nullptr)
        freeaddrinfo(reinterpret_cast<addrinfo *>(res));
}

const os_addrinfo *os_addrinfo_next(const os_addrinfo *entry) {
    FI_OP(addrinfo_next);
    const addrinfo *e = reinterpret_cast<const addrinfo *>(entry);
    return e == nullptr ? nullptr : reinterpret_cast<const os_addrinfo *>(e->ai_next);
}

int os_addrinfo_address(const os_addrinfo *entry, os_sockaddr *out) {
    FI_OP(addrinfo_address);
    const addrinfo *e = reinterpret_cast<const addrinfo *>(entry);
    if (e == nullptr || e->ai_addr == nullptr)
        return 0;
    std::memset(out, 0, sizeof *out);
    if (e->ai_family == AF_INET && e->ai_addrlen >= sizeof(sockaddr_in)) {
        std::memcpy(&out->in4, e->ai_addr, sizeof(sockaddr_in));
        return static_cast<int>(sizeof(sockaddr_in));
    }
    if (e->ai_family == AF_INET6 && e->ai_addrlen >= sizeof(sockaddr_in6)) {
        std::memcpy(&out->in6, e->ai_addr, sizeof(sockaddr_in6));
        return static_cast<int>(sizeof(sockaddr_in6));
    }
    return 0;
}

int os_connect_start(os_socket s, const os_addrinfo *entry) {
    FI_OP(connect_start);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(OS_WSAECONNREFUSED)));
    const addrinfo *e = reinterpret_cast<const addrinfo *>(entry);
    if (e == nullptr)
        return socket_error(WSAEFAULT);
    int flags = fcntl(fd_of(s), F_GETFL);
    if (flags < 0 || fcntl(fd_of(s), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail_errno();
    if (connect(fd_of(s), e->ai_addr, e->ai_addrlen) == 0)
        return 0;
    // The connect goes on after a signal, as if it had been started non-blocking.
    if (errno == EINPROGRESS || errno == EINTR)
        return socket_error(OS_WSAEWOULDBLOCK);
    return fail_errno();
}

namespace {

// Waits up to `ms` (OS_INFINITE: no limit) until at least one of `count` sockets reports
// `events`, a hang-up or an error; marks each such socket in `marked` and returns their count (0
// when the time ran out or a signal cut the wait short).
int poll_sockets(const os_socket *socks, int count, short events, std::uint32_t ms,
                 std::uint8_t *marked) {
    if (count < 0 || count > OS_WAIT_MAX)
        return socket_error(WSAEINVAL);
    pollfd p[OS_WAIT_MAX];
    for (int i = 0; i < count; ++i)
        p[i] = pollfd{fd_of(socks[i]), events, 0};
    int timeout = ms == OS_INFINITE ? -1 : ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms);
    int rc = poll(p, static_cast<nfds_t>(count), timeout);
    if (rc < 0 && errno != EINTR)
        return fail_errno();
    int n = 0;
    for (int i = 0; i < count; ++i) {
        marked[i] = rc > 0 && p[i].revents != 0 ? 1 : 0;
        n += marked[i];
    }
    return n;
}

} // namespace

int os_wait_connects(const os_socket *socks, int count, std::uint32_t ms, std::uint8_t *ended) {
    FI_OP(wait_connects);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(WSAENOTSOCK)));
    return poll_sockets(socks, count, POLLOUT, ms, ended);
}

int os_connect_outcome(os_socket s) {
    FI_OP(connect_outcome);
    if (FI_FAIL()) {
        int code = static_cast<int>(FI_CODE(OS_WSAETIMEDOUT));
        set_wsa_error(code);
        return code;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err == 0) {
        int flags = fcntl(fd_of(s), F_GETFL);
        if (flags < 0 || fcntl(fd_of(s), F_SETFL, flags & ~O_NONBLOCK) != 0)
            err = errno;
    }
    if (err == 0)
        return 0;
    int code = wsa_from_errno(err);
    set_wsa_error(code);
    return code;
}

os_socket os_accept(os_socket listener) {
    FI_OP(accept);
    if (FI_FAIL())
        return invalid_socket(static_cast<int>(FI_CODE(WSAEMFILE)));
    int fd = accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return invalid_socket(wsa_from_errno(errno));
    return socket_of(fd);
}

int os_set_nodelay(os_socket s) {
    FI_OP(set_nodelay);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(WSAEINVAL)));
    int on = 1;
    if (setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return fail_errno();
    return 0;
}

int os_recv(os_socket s, void *buf, int len) {
    FI_OP(recv);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(OS_WSAECONNRESET)));
    if (len < 0)
        return socket_error(WSAEINVAL);
    ssize_t n = recv(fd_of(s), buf, static_cast<std::size_t>(len), 0);
    if (n < 0)
        return fail_errno();
    return static_cast<int>(n);
}

int os_shutdown_send(os_socket s) {
    FI_OP(shutdown_send);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(WSAENOTCONN)));
    if (shutdown(fd_of(s), SHUT_WR) != 0)
        return fail_errno();
    return 0;
}

int os_abort_close(os_socket s) {
    FI_OP(abort_close);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(WSAENOTSOCK)));
    linger l{1, 0};
    // A failed option still leaves the close to do: the descriptor must not stay behind.
    setsockopt(fd_of(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (close(fd_of(s)) != 0)
        return fail_errno();
    return 0;
}

int os_unacknowledged(os_socket s) {
    FI_OP(unacknowledged);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(WSAENOTSOCK))); // -1: cannot tell
    // SIOCOUTQ: what the send queue still holds, sent or not, until the peer acknowledges it.
    int queued = 0;
    if (ioctl(fd_of(s), SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}

int os_closesocket(os_socket s) {
    FI_OP(closesocket);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(WSAENOTSOCK)));
    // Linux releases the descriptor even when close reports EINTR, so there is no retry.
    if (close(fd_of(s)) != 0)
        return fail_errno();
    return 0;
}

int os_wait_readable(const os_socket *socks, int count, std::uint32_t ms, std::uint8_t *ready) {
    FI_OP(wait_readable);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(WSAENOTSOCK)));
    return poll_sockets(socks, count, POLLIN, ms, ready);
}

namespace {

// A transfer that would wait reports WSAEWOULDBLOCK and says so in *waits (errno's EAGAIN
// otherwise means an expired SO_RCVTIMEO, which a relay socket never has).
int fail_now(bool *waits) {
    *waits = errno == EAGAIN || errno == EWOULDBLOCK;
    return *waits ? socket_error(OS_WSAEWOULDBLOCK) : fail_errno();
}

// One receive and one send that never wait (a signal is no failure): the count, or
// OS_SOCKET_ERROR, with *waits set when nothing can move now.
int recv_without_waiting(os_socket s, void *buf, int len, bool *waits) {
    for (;;) {
        ssize_t n = recv(fd_of(s), buf, static_cast<std::size_t>(len), MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return fail_now(waits);
    }
}

int send_without_waiting(os_socket s, const void *buf, int len, bool *waits) {
    for (;;) {
        ssize_t n = send(fd_of(s), buf, static_cast<std::size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return fail_now(waits);
    }
}

} // namespace

// Both transfers try without waiting first, so that a busy relay makes one call per chunk, and
// wait in poll on the socket and the stop event only when the socket is not ready.
int os_recv_stoppable(os_socket s, void *buf, int len, os_handle, os_handle stop) {
    FI_OP(recv_stoppable);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(10054)));
    if (len < 0)
        return socket_error(WSAEINVAL);
    for (;;) {
        bool waits = false;
        int n = recv_without_waiting(s, buf, len, &waits);
        if (!waits)
            return n;
        int w = ready_or_stopped(fd_of(s), POLLIN, stop);
        if (w == 0)
            return socket_error(OS_WSAEINTR);
        if (w < 0)
            return fail_errno();
    }
}

int os_recv_within(os_socket s, void *buf, int len, os_handle, std::uint32_t ms) {
    FI_OP(recv_within);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(10054)));
    if (len < 0)
        return socket_error(WSAEINVAL);
    const std::uint64_t deadline = ms == OS_INFINITE ? UINT64_MAX : now_ms() + ms;
    for (;;) {
        bool waits = false;
        int n = recv_without_waiting(s, buf, len, &waits);
        if (!waits)
            return n;
        int left = poll_ms(deadline);
        if (left == 0)
            return socket_error(OS_WSAETIMEDOUT);
        pollfd p{fd_of(s), POLLIN, 0};
        if (poll(&p, 1, left) < 0 && errno != EINTR)
            return fail_errno();
    }
}

int os_watch_source(os_socket, os_handle) {
    FI_OP(watch_source);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(10038)));
    return 0; // poll asks the socket itself while a send waits
}

int os_send_stoppable(os_socket s, const void *buf, int len, os_socket source, os_handle, os_handle,
                      os_handle stop, std::uint32_t owed_ms, bool *source_ended) {
    FI_OP(send_stoppable);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(10054)));
    if (len < 0)
        return socket_error(WSAEINVAL);
    // Once the relay is ending, the wait has a limit; it restarts with each byte accepted, that
    // is with each call, since a call returns as soon as any byte was taken.
    std::uint64_t deadline = *source_ended ? now_ms() + owed_ms : UINT64_MAX;
    bool watch_source = source != OS_INVALID_SOCKET && !*source_ended;
    bool watch_stop = true;
    for (;;) {
        bool waits = false;
        int n = send_without_waiting(s, buf, len, &waits);
        if (!waits)
            return n;
        // The descriptors whose state stays set once seen (the stop event, the source's end)
        // leave the set then, or poll would return at once for ever.
        pollfd p[3];
        nfds_t count = 0;
        p[count++] = pollfd{fd_of(s), POLLOUT, 0};
        int at_stop = -1, at_source = -1;
        if (watch_stop) {
            at_stop = static_cast<int>(count);
            p[count++] = pollfd{static_cast<int>(stop), POLLIN, 0};
        }
        if (watch_source) {
            at_source = static_cast<int>(count);
            p[count++] = pollfd{fd_of(source), POLLRDHUP, 0};
        }
        int left = poll_ms(deadline);
        if (left == 0)
            return socket_error(OS_WSAETIMEDOUT);
        int rc = poll(p, count, left);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno();
        }
        if (at_source >= 0 && p[at_source].revents != 0) {
            if ((p[at_source].revents & POLLERR) != 0)
                return socket_error(OS_WSAEDISCON);
            // An orderly end (or both directions down): the bytes are still owed.
            *source_ended = true;
            watch_source = false;
        }
        if (at_stop >= 0 && p[at_stop].revents != 0)
            watch_stop = false;
        if (deadline == UINT64_MAX && (*source_ended || !watch_stop))
            deadline = now_ms() + owed_ms;
    }
}

int os_recv_now(os_socket s, void *buf, int len) {
    FI_OP(recv_now);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(10054)));
    if (len < 0)
        return socket_error(WSAEINVAL);
    bool waits = false;
    return recv_without_waiting(s, buf, len, &waits);
}

int os_send_now(os_socket s, const void *buf, int len) {
    FI_OP(send_now);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(10054)));
    if (len < 0)
        return socket_error(WSAEINVAL);
    bool waits = false;
    return send_without_waiting(s, buf, len, &waits);
}

int os_relay_wait(const os_socket *socks, const std::uint8_t *want, int count, os_handle stop,
                  std::uint32_t ms, std::uint8_t *ready) {
    FI_OP(relay_wait);
    if (FI_FAIL())
        return socket_error(static_cast<int>(FI_CODE(10038))); // WSAENOTSOCK
    if (count < 0 || count > 2)
        return socket_error(WSAEINVAL);
    // Level-triggered on purpose: a peer's end stays reported until it has been received, so it
    // cannot be lost behind the last bytes as an edge can.
    pollfd p[3];
    for (int i = 0; i < count; ++i) {
        short events = 0;
        if ((want[i] & OS_RELAY_IN) != 0)
            events |= POLLIN;
        if ((want[i] & OS_RELAY_OUT) != 0)
            events |= POLLOUT;
        if ((want[i] & OS_RELAY_END) != 0)
            events |= POLLRDHUP;
        // Errors and hang-ups come unasked; a negative descriptor is left out by poll.
        int fd = socks[i] == OS_INVALID_SOCKET ? -1 : fd_of(socks[i]);
        p[i] = pollfd{fd, events, 0};
        ready[i] = 0;
    }
    nfds_t n = static_cast<nfds_t>(count);
    if (stop != OS_NULL_HANDLE)
        p[n++] = pollfd{static_cast<int>(stop), POLLIN, 0};
    const std::uint64_t deadline = ms == OS_INFINITE ? UINT64_MAX : now_ms() + ms;
    int rc;
    for (;;) {
        rc = poll(p, n, ms == 0 ? 0 : poll_ms(deadline));
        if (rc >= 0 || errno != EINTR)
            break;
        if (ms != OS_INFINITE && poll_ms(deadline) == 0)
            return 0;
    }
    if (rc < 0)
        return fail_errno();
    if (rc == 0)
        return 0;
    if (stop != OS_NULL_HANDLE && p[count].revents != 0)
        return 2;
    for (int i = 0; i < count; ++i) {
        const short r = p[i].revents;
        // An error or hang-up is also what the next receive or send reports.
        const short gone = POLLERR | POLLHUP | POLLNVAL;
        std::uint8_t got = 0;
        if ((r & (POLLIN | gone)) != 0 && (want[i] & OS_RELAY_IN) != 0)
            got |= OS_RELAY_IN;
        if ((r & (POLLOUT | gone)) != 0 && (want[i] & OS_RELAY_OUT) != 0)
            got |= OS_RELAY_OUT;
        if ((r & (POLLRDHUP | POLLHUP)) != 0)
            got |= OS_RELAY_END;
        if ((r & (POLLERR | POLLNVAL)) != 0)
            got |= OS_RELAY_RESET;
        ready[i] = got;
    }
    return 1;
}

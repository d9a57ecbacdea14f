// Windows Sockets 2: TCP over IPv4 and IPv6; blocking sockets, but for the connects that a dial
// starts side by side.

// SIO_TCP_INFO and its records are declared for Windows 10 1703 and later. The call is asked for
// at run time, and a system that lacks it answers with a failure the relay does without.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003 // NTDDI_WIN10_RS2
#endif

#include "platform/win32/win32.h"

#include <mstcpip.h>

#include <atomic>
#include <cstddef>
#include <cstring>

static SOCKET to_sock(os_socket s) {
    return static_cast<SOCKET>(s);
}

const int OS_SOMAXCONN = SOMAXCONN;
const std::uint16_t OS_AF_INET6 = AF_INET6;

static_assert(sizeof(sockaddr_in6) == sizeof(os_sockaddr_in6), "IPv6 address records match");

int os_wsa_startup() {
    // The record is required by the call; nothing in it is read.
    static WSADATA data;
    return WSAStartup(0x0202, &data);
}

void os_wsa_cleanup() {
    WSACleanup();
}

os_socket os_tcp_socket(int family) {
    return static_cast<os_socket>(socket(family, SOCK_STREAM, IPPROTO_TCP));
}

int os_set_exclusive_addr(os_socket s) {
    BOOL on = TRUE;
    return setsockopt(to_sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char *>(&on), sizeof on);
}

int os_bind(os_socket s, const os_sockaddr_in4 *a, int len) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    if (len < 0 || len > static_cast<int>(sizeof sa)) {
        // The local record is all there is to read from.
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    sa.sin_family = a->family;
    sa.sin_port = a->port;
    sa.sin_addr.s_addr = a->addr;
    std::memcpy(sa.sin_zero, a->zero, sizeof sa.sin_zero);
    return bind(to_sock(s), reinterpret_cast<const sockaddr *>(&sa), len);
}

int os_listen(os_socket s, int backlog) {
    return listen(to_sock(s), backlog);
}

int os_getsockname(os_socket s, os_sockaddr_in4 *a, int *len) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    int n = *len;
    if (n < 0 || n > static_cast<int>(sizeof sa))
        n = sizeof sa;
    int r = getsockname(to_sock(s), reinterpret_cast<sockaddr *>(&sa), &n);
    if (r != 0)
        return r;
    a->family = sa.sin_family;
    a->port = sa.sin_port;
    a->addr = sa.sin_addr.s_addr;
    std::memcpy(a->zero, sa.sin_zero, sizeof a->zero);
    *len = n;
    return 0;
}

// The list is GetAddrInfoW's: the wide call takes the host as UTF-16 and looks up an
// internationalised name by its IDNA form, where the ANSI call would see the code page's
// reading of the UTF-8 bytes.
static const ADDRINFOW *entry_of(const os_addrinfo *list) {
    return reinterpret_cast<const ADDRINFOW *>(list);
}

int os_getaddrinfo(const char *host, const char *port, os_addrinfo **res) {
    *res = nullptr;
    // Hosts are at most 255 bytes and port texts a few digits.
    wchar_t whost[512];
    wchar_t wport[16];
    if (!utf8_to_wide(host, whost, 512) || !utf8_to_wide(port, wport, 16)) {
        WSASetLastError(WSAHOST_NOT_FOUND);
        return WSAHOST_NOT_FOUND;
    }
    ADDRINFOW hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW *list = nullptr;
    int r = GetAddrInfoW(whost, wport, &hints, &list);
    *res = r == 0 ? reinterpret_cast<os_addrinfo *>(list) : nullptr;
    return r;
}

void os_freeaddrinfo(os_addrinfo *list) {
    if (list)
        FreeAddrInfoW(reinterpret_cast<ADDRINFOW *>(list));
}

const os_addrinfo *os_addrinfo_next(const os_addrinfo *entry) {
    const ADDRINFOW *e = entry_of(entry);
    return e ? reinterpret_cast<const os_addrinfo *>(e->ai_next) : nullptr;
}

int os_addrinfo_address(const os_addrinfo *entry, os_sockaddr *out) {
    const ADDRINFOW *e = entry_of(entry);
    if (!e || !e->ai_addr)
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

static bool set_blocking(SOCKET s, bool blocking) {
    u_long nonblocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

int os_connect_start(os_socket s, const os_addrinfo *entry) {
    const ADDRINFOW *e = entry_of(entry);
    if (!e) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (!set_blocking(to_sock(s), false))
        return SOCKET_ERROR;
    if (connect(to_sock(s), e->ai_addr, static_cast<int>(e->ai_addrlen)) == 0)
        return 0;
    return SOCKET_ERROR; // WSAEWOULDBLOCK while under way
}

int os_wait_connects(const os_socket *socks, int count, std::uint32_t ms, std::uint8_t *ended) {
    if (count < 0 || count > OS_WAIT_MAX) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // A connect that succeeds makes its socket writable; one that fails reports in the
    // exception set (WSAPoll does not report failed connects on every Windows version).
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (int i = 0; i < count; ++i) {
        FD_SET(to_sock(socks[i]), &writable);
        FD_SET(to_sock(socks[i]), &failed);
    }
    timeval tv;
    tv.tv_sec = static_cast<long>(ms / 1000);
    tv.tv_usec = static_cast<long>(ms % 1000) * 1000;
    int rc = select(0, nullptr, &writable, &failed, ms == OS_INFINITE ? nullptr : &tv);
    if (rc == SOCKET_ERROR)
        return SOCKET_ERROR;
    int n = 0;
    for (int i = 0; i < count; ++i) {
        SOCKET one = to_sock(socks[i]);
        ended[i] = rc > 0 && (FD_ISSET(one, &writable) || FD_ISSET(one, &failed)) ? 1 : 0;
        n += ended[i];
    }
    return n;
}

int os_connect_outcome(os_socket s) {
    int err = 0;
    int len = sizeof err;
    if (getsockopt(to_sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0)
        err = WSAGetLastError();
    if (err == 0 && !set_blocking(to_sock(s), true))
        err = WSAGetLastError();
    if (err != 0)
        WSASetLastError(err);
    return err;
}

os_socket os_accept(os_socket listener) {
    return static_cast<os_socket>(accept(to_sock(listener), nullptr, nullptr));
}

int os_set_nodelay(os_socket s) {
    int on = 1;
    return setsockopt(to_sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
                      sizeof on);
}

int os_recv(os_socket s, void *buf, int len) {
    return recv(to_sock(s), static_cast<char *>(buf), len, 0);
}

int os_shutdown_send(os_socket s) {
    return shutdown(to_sock(s), SD_SEND);
}

int os_abort_close(os_socket s) {
    linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    // A failed option still leaves the close to do: the socket must not stay behind.
    setsockopt(to_sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l);
    return closesocket(to_sock(s));
}

int os_closesocket(os_socket s) {
    return closesocket(to_sock(s));
}

int os_wsa_last_error() {
    return WSAGetLastError();
}

int os_wait_readable(const os_socket *socks, int count, std::uint32_t ms, std::uint8_t *ready) {
    static_assert(OS_WAIT_MAX <= FD_SETSIZE, "a set holds every socket waited for");
    if (count < 0 || count > OS_WAIT_MAX) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    fd_set set;
    FD_ZERO(&set);
    for (int i = 0; i < count; ++i)
        FD_SET(to_sock(socks[i]), &set);
    timeval tv;
    tv.tv_sec = static_cast<long>(ms / 1000);
    tv.tv_usec = static_cast<long>(ms % 1000) * 1000;
    // The first argument is ignored by Winsock.
    int rc = select(0, &set, nullptr, nullptr, ms == OS_INFINITE ? nullptr : &tv);
    if (rc == SOCKET_ERROR)
        return SOCKET_ERROR;
    int n = 0;
    for (int i = 0; i < count; ++i) {
        ready[i] = rc > 0 && FD_ISSET(to_sock(socks[i]), &set) ? 1 : 0;
        n += ready[i];
    }
    return n;
}

namespace {

// The result of a finished overlapped transfer; false with WSA_IO_INCOMPLETE while it runs.
// The count comes from here alone: an overlapped call is given no count pointer, as the
// documentation asks, since the one it would fill may not be final.
bool transfer_result(SOCKET s, WSAOVERLAPPED *ov, int *result) {
    DWORD done = 0, flags = 0;
    if (WSAGetOverlappedResult(s, ov, &done, FALSE, &flags)) {
        *result = static_cast<int>(done);
        return true;
    }
    if (WSAGetLastError() == WSA_IO_INCOMPLETE)
        return false;
    *result = SOCKET_ERROR;
    return true;
}

// Takes a pending transfer back: cancels it and waits until the system is done with its buffer
// and record. Then fails with `code`.
int take_back(SOCKET s, WSAOVERLAPPED *ov, HANDLE io, int code) {
    int result = SOCKET_ERROR;
    CancelIoEx(reinterpret_cast<HANDLE>(s), ov);
    while (!transfer_result(s, ov, &result)) {
        ResetEvent(io);
        if (transfer_result(s, ov, &result))
            break;
        WaitForSingleObject(io, INFINITE);
    }
    WSASetLastError(code);
    return SOCKET_ERROR;
}

// True once the pending transfer has ended, with its result. A transfer that finished at once
// earlier left `io` set, so a set `io` is only trusted once the transfer says it has ended;
// otherwise it is cleared and looked at again before waiting on.
bool ended(SOCKET s, WSAOVERLAPPED *ov, HANDLE io, int *result) {
    if (transfer_result(s, ov, result))
        return true;
    ResetEvent(io);
    return transfer_result(s, ov, result);
}

// Starts an overlapped receive: 1 pending, 0 finished at once (*result set), -1 failed.
int start_recv(SOCKET s, void *buf, int len, WSAOVERLAPPED *ov, HANDLE io, int *result) {
    if (len < 0) {
        WSASetLastError(WSAEINVAL);
        *result = SOCKET_ERROR;
        return -1;
    }
    WSABUF b;
    b.len = static_cast<ULONG>(len);
    b.buf = static_cast<char *>(buf);
    std::memset(ov, 0, sizeof *ov);
    ov->hEvent = io;
    DWORD flags = 0;
    if (WSARecv(s, &b, 1, nullptr, &flags, ov, nullptr) == 0) {
        if (!ended(s, ov, io, result)) // finished at once, so its result is there
            return 1;
        return 0;
    }
    if (WSAGetLastError() != WSA_IO_PENDING) {
        *result = SOCKET_ERROR;
        return -1;
    }
    return 1;
}

// Waits for a pending receive until it ends, `stop` is set (WSAEINTR) or `ms` pass (WSAETIMEDOUT).
int finish_recv(SOCKET s, WSAOVERLAPPED *ov, HANDLE io, HANDLE stop, DWORD ms) {
    HANDLE both[2] = {io, stop};
    const DWORD count = stop != nullptr ? 2 : 1;
    const ULONGLONG deadline = ms == INFINITE ? 0 : GetTickCount64() + ms;
    int result = SOCKET_ERROR;
    for (;;) {
        DWORD limit = INFINITE;
        if (ms != INFINITE) {
            ULONGLONG now = GetTickCount64();
            limit = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        }
        DWORD w = WaitForMultipleObjects(count, both, FALSE, limit);
        if (w == WAIT_OBJECT_0) {
            if (ended(s, ov, io, &result))
                return result;
            continue;
        }
        if (ended(s, ov, io, &result)) // it may have ended just as the wait left
            return result;
        return take_back(s, ov, io, w == WAIT_TIMEOUT ? WSAETIMEDOUT : WSAEINTR);
    }
}

} // namespace

int os_recv_stoppable(os_socket s, void *buf, int len, os_handle io, os_handle stop) {
    WSAOVERLAPPED ov;
    int result = SOCKET_ERROR;
    if (start_recv(to_sock(s), buf, len, &ov, to_win(io), &result) <= 0)
        return result;
    return finish_recv(to_sock(s), &ov, to_win(io), to_win(stop), INFINITE);
}

int os_recv_within(os_socket s, void *buf, int len, os_handle io, std::uint32_t ms) {
    WSAOVERLAPPED ov;
    int result = SOCKET_ERROR;
    if (start_recv(to_sock(s), buf, len, &ov, to_win(io), &result) <= 0)
        return result;
    return finish_recv(to_sock(s), &ov, to_win(io), nullptr, ms);
}

int os_watch_source(os_socket source, os_handle watch) {
    // FD_CLOSE is the documented notice of a connection's end, with its error code: 0 for an
    // orderly end, WSAECONNRESET or WSAECONNABORTED for the others. The socket becomes
    // non-blocking, which the relay's overlapped transfers do not mind.
    return WSAEventSelect(to_sock(source), to_win(watch), FD_CLOSE);
}

bool tcp_state_peer_ended(int state) {
    switch (state) {
    case TCPSTATE_CLOSE_WAIT: // the peer's FIN is in, ours not yet sent
    case TCPSTATE_CLOSING:    // both FINs crossed
    case TCPSTATE_LAST_ACK:   // ours sent after theirs
    case TCPSTATE_TIME_WAIT:  // both FINs acknowledged
    case TCPSTATE_CLOSED:     // over (by both FINs or a reset, which FD_CLOSE tells apart)
        return true;
    default: // the handshake, an open connection, only our own FIN so far, or a value unknown
        return false;
    }
}

namespace {

// The code of a system that has answered it does not offer SIO_TCP_INFO; 0 while it might.
std::atomic<int> tcp_info_refused{0};

} // namespace

namespace {

// The TCP_INFO_v0 record of `s`: 0, else the failure's code (WSAEOPNOTSUPP, remembered, where the
// system does not offer the call).
int tcp_info_of(SOCKET s, TCP_INFO_v0 *info, DWORD *got) {
    const int refused = tcp_info_refused.load(std::memory_order_relaxed);
    if (refused != 0)
        return refused;
    DWORD version = 0; // TCP_INFO_v0, the record every system with the call answers
    std::memset(info, 0, sizeof *info);
    *got = 0;
    if (WSAIoctl(s, SIO_TCP_INFO, &version, sizeof version, info, sizeof *info, got, nullptr,
                 nullptr) != 0) {
        const int code = WSAGetLastError();
        if (code == WSAEOPNOTSUPP)
            tcp_info_refused.store(code, std::memory_order_relaxed);
        return code;
    }
    return 0;
}

} // namespace

int tcp_state_of(SOCKET s, int *state) {
    TCP_INFO_v0 info;
    DWORD got = 0;
    const int code = tcp_info_of(s, &info, &got);
    if (code != 0)
        return code;
    if (got < sizeof info.State)
        return WSAEINVAL; // no state in the answer: nothing to tell by
    *state = static_cast<int>(info.State);
    return 0;
}

int os_unacknowledged(os_socket s) {
    TCP_INFO_v0 info;
    DWORD got = 0;
    if (tcp_info_of(to_sock(s), &info, &got) != 0 ||
        got < offsetof(TCP_INFO_v0, SndWnd) + sizeof info.SndWnd)
        return -1;
    if (info.BytesInFlight > 0)
        return static_cast<int>(info.BytesInFlight > 0x7fffffffUL ? 0x7fffffffUL
                                                                  : info.BytesInFlight);
    // Nothing in flight. With the peer's window open, bytes still queued would be in flight (the
    // relay's sockets do not delay small sends); with it closed they may be waiting for it.
    return info.SndWnd > 0 ? 0 : 1;
}

bool peer_end_poll::look(ULONGLONG now) {
    if (!asking || now < next)
        return false;
    int state = 0;
    if (query(source, &state) != 0) {
        asking = false; // the system cannot tell: FD_CLOSE alone tells the end
        return false;
    }
    if (tcp_state_peer_ended(state)) {
        asking = false;
        return true;
    }
    next = now + TCP_STATE_POLL_MS;
    return false;
}

DWORD peer_end_poll::limit(ULONGLONG now) const {
    if (!asking)
        return INFINITE;
    return now >= next ? 0 : static_cast<DWORD>(next - now);
}

namespace {

// A zero-byte overlapped receive on a send's source while the send waits: it fails with the
// source's reset (WSAECONNRESET), and succeeds, moving nothing, once data or the end of stream
// is there. It tells a reset at once where FD_CLOSE's code does not (Wine reports 0 for every
// end); with data already waiting it ends at once and tells nothing, and FD_CLOSE is left.
struct reset_probe {
    SOCKET source;
    WSAOVERLAPPED ov;
    bool pending;

    void start(SOCKET s, HANDLE event) {
        source = s;
        std::memset(&ov, 0, sizeof ov);
        ov.hEvent = event;
        WSABUF none;
        none.len = 0;
        none.buf = nullptr;
        DWORD flags = 0;
        pending = WSARecv(s, &none, 1, nullptr, &flags, &ov, nullptr) == 0 ||
                  WSAGetLastError() == WSA_IO_PENDING;
    }
    // 1: the source was reset; 0: it ended without telling; -1: still pending.
    int look() {
        DWORD moved = 0, flags = 0;
        if (WSAGetOverlappedResult(source, &ov, &moved, FALSE, &flags)) {
            pending = false;
            return 0;
        }
        int code = WSAGetLastError();
        if (code == WSA_IO_INCOMPLETE)
            return -1;
        pending = false;
        return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAENETRESET ? 1 : 0;
    }
    void stop() {
        if (!pending)
            return;
        CancelIoEx(reinterpret_cast<HANDLE>(source), &ov);
        DWORD moved = 0, flags = 0;
        WSAGetOverlappedResult(source, &ov, &moved, TRUE, &flags);
        pending = false;
    }
};

} // namespace

int os_send_stoppable(os_socket s, const void *buf, int len, os_socket source, os_handle watch,
                      os_handle io, os_handle stop, std::uint32_t owed_ms, bool *source_ended) {
    if (len < 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    const SOCKET sock = to_sock(s);
    const HANDLE io_event = to_win(io);
    WSABUF b;
    b.len = static_cast<ULONG>(len);
    b.buf = static_cast<char *>(const_cast<void *>(buf)); // WSASend only reads it
    WSAOVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = io_event;
    int result = SOCKET_ERROR;
    if (WSASend(sock, &b, 1, nullptr, 0, &ov, nullptr) != 0) {
        if (WSAGetLastError() != WSA_IO_PENDING)
            return SOCKET_ERROR;
    }
    if (ended(sock, &ov, io_event, &result))
        return result;

    // Once the relay is ending the wait has a limit. An overlapped send shows no partial
    // progress, so the limit counts from the moment the end was seen, for the whole call; the
    // relay sends its owed bytes in small pieces then.
    bool watching = source != OS_INVALID_SOCKET && !*source_ended;
    bool stop_seen = WaitForSingleObject(to_win(stop), 0) == WAIT_OBJECT_0;
    ULONGLONG deadline = 0;
    reset_probe probe;
    probe.pending = false;
    // The source's FIN may be queued behind bytes it sent that are not read yet (they wait for
    // this very send), and FD_CLOSE comes only after them; its TCP state tells the end at once.
    peer_end_poll fin;
    if (watching) {
        probe.start(to_sock(source), to_win(watch));
        fin.start(tcp_state_of, to_sock(source), GetTickCount64());
    }
    int failure = 0;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (*source_ended)
            fin.quit();
        else if (fin.look(now))
            *source_ended = true; // still watched: a reset that follows is told as a reset
        if (deadline == 0 && (stop_seen || *source_ended))
            deadline = now + owed_ms;

        HANDLE set[3];
        DWORD count = 0;
        set[count++] = io_event;
        const DWORD at_stop = stop_seen ? MAXDWORD : count;
        if (!stop_seen)
            set[count++] = to_win(stop);
        const DWORD at_watch = watching ? count : MAXDWORD;
        if (watching)
            set[count++] = to_win(watch);
        DWORD limit = fin.limit(now);
        bool limit_is_deadline = false;
        if (deadline != 0) {
            const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
            limit_is_deadline = left <= limit;
            if (limit_is_deadline)
                limit = left;
        }
        DWORD w = WaitForMultipleObjects(count, set, FALSE, limit);
        if (w == WAIT_OBJECT_0 || w == WAIT_TIMEOUT) {
            if (ended(sock, &ov, io_event, &result))
                break;
            if (w == WAIT_TIMEOUT && limit_is_deadline) {
                failure = WSAETIMEDOUT;
                break;
            }
            continue; // a look at the source's state is due, or the event was stale
        }
        if (w == WAIT_OBJECT_0 + at_stop) {
            stop_seen = true;
        } else if (w == WAIT_OBJECT_0 + at_watch) {
            // The event is cleared first, then both are looked at: whatever comes later sets it
            // again.
            WSANETWORKEVENTS events;
            std::memset(&events, 0, sizeof events);
            bool closed = WSAEnumNetworkEvents(to_sock(source), to_win(watch), &events) == 0 &&
                          (events.lNetworkEvents & FD_CLOSE) != 0;
            int probed = probe.pending ? probe.look() : 0;
            if (probed == 1 || (closed && events.iErrorCode[FD_CLOSE_BIT] != 0)) {
                failure = WSAEDISCON;
                break;
            }
            if (closed) {
                *source_ended = true;
                watching = false;
            }
        } else {
            failure = WSAEINTR; // the wait failed
            break;
        }
    }
    // The send's own failure code is what the caller reads, whatever taking the probe back sets.
    const int send_code = result == SOCKET_ERROR ? WSAGetLastError() : 0;
    probe.stop();
    if (failure == 0) {
        if (result == SOCKET_ERROR)
            WSASetLastError(send_code);
        return result;
    }
    return take_back(sock, &ov, io_event, failure);
}

// This provider's relay keeps one thread per direction (OS_RELAY_ONE_THREAD is false), so the
// one-thread calls are not made by it; they fail plainly should one be.
int os_recv_now(os_socket, void *, int) {
    WSASetLastError(WSAEOPNOTSUPP);
    return SOCKET_ERROR;
}

int os_send_now(os_socket, const void *, int) {
    WSASetLastError(WSAEOPNOTSUPP);
    return SOCKET_ERROR;
}

int os_relay_wait(const os_socket *, const std::uint8_t *, int, os_handle, std::uint32_t,
                  std::uint8_t *) {
    WSASetLastError(WSAEOPNOTSUPP);
    return SOCKET_ERROR;
}

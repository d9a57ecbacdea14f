// Sockets of the Linux provider on real loopback connections, with the error numbers they give.
#include "support.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <pthread.h>
#include <string>
#include <thread>

using posix_test::dial;
using posix_test::listener;
using posix_test::tcp_pair;

namespace {

std::uint64_t elapsed_since(std::uint64_t t0) {
    return os_tick64() - t0;
}

TEST(PosixSockets, ListenerReportsItsPortAndCarriesBytesBothWays) {
    listener lsn;
    ASSERT_NE(lsn.port, 0);
    EXPECT_EQ(os_set_exclusive_addr(lsn.sock), 0);

    os_sockaddr_in4 bound{};
    int len = sizeof bound;
    ASSERT_EQ(os_getsockname(lsn.sock, &bound, &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(bound.family, OS_AF_INET);
    EXPECT_EQ(bound.addr, os_htonl(OS_INADDR_LOOPBACK));
    EXPECT_EQ(os_ntohs(bound.port), lsn.port);

    int wsa = 0;
    os_socket client = dial(lsn.port, &wsa);
    ASSERT_NE(client, OS_INVALID_SOCKET) << wsa;
    os_socket server = os_accept(lsn.sock);
    ASSERT_NE(server, OS_INVALID_SOCKET);
    EXPECT_EQ(os_set_nodelay(server), 0);
    EXPECT_NE(fcntl(static_cast<int>(server), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(static_cast<int>(client), F_GETFD) & FD_CLOEXEC, 0);

    ASSERT_EQ(os_send(client, "ping", 4), 4);
    char buf[8] = {};
    ASSERT_EQ(os_recv(server, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(os_send(server, "pong!", 5), 5);
    ASSERT_EQ(os_recv(client, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "pong!");

    // End of stream reads as 0, not as an error.
    ASSERT_EQ(os_closesocket(client), 0);
    EXPECT_EQ(os_recv(server, buf, sizeof buf), 0);
    EXPECT_EQ(os_closesocket(server), 0);
}

TEST(PosixSockets, SecondBindToTheSamePortFails) {
    listener first;
    os_socket s = os_tcp_socket();
    ASSERT_NE(s, OS_INVALID_SOCKET);
    os_sockaddr_in4 a{};
    a.family = OS_AF_INET;
    a.port = os_ntohs(first.port); // the byte swap is its own inverse
    a.addr = os_htonl(OS_INADDR_LOOPBACK);
    EXPECT_EQ(os_bind(s, &a, sizeof a), OS_SOCKET_ERROR);
    EXPECT_EQ(os_wsa_last_error(), 10048); // WSAEADDRINUSE
    os_closesocket(s);
}

TEST(PosixSockets, RefusedConnectGivesConnRefused) {
    std::uint16_t port;
    {
        listener gone; // a port that was just free, and nobody listens on it any more
        port = gone.port;
    }
    int wsa = 0;
    EXPECT_EQ(dial(port, &wsa), OS_INVALID_SOCKET);
    EXPECT_EQ(wsa, OS_WSAECONNREFUSED);
}

TEST(PosixSockets, ResolverGivesIpv4OnlyAsked) {
    struct resolve_case {
        const char *host;
        bool resolves;
    };
    const resolve_case cases[] = {{"127.0.0.1", true}, {"localhost", true}, {"::1", false}};
    for (const resolve_case &c : cases) {
        os_addrinfo *res = reinterpret_cast<os_addrinfo *>(&res); // must be overwritten
        int rc = os_getaddrinfo(c.host, "22", &res);
        if (c.resolves) {
            EXPECT_EQ(rc, 0) << c.host;
            EXPECT_FALSE(os_addrinfo_empty(res)) << c.host;
        } else {
            EXPECT_NE(rc, 0) << c.host;
            EXPECT_EQ(res, nullptr) << c.host;
            EXPECT_TRUE(os_addrinfo_empty(res));
        }
        os_freeaddrinfo(res);
    }
}

TEST(PosixSockets, ExpiredReceiveTimeoutGivesTimedOutAndZeroClearsIt) {
    tcp_pair p;
    ASSERT_EQ(os_set_rcvtimeo(p.server, 150), 0);
    char c;
    std::uint64_t t0 = os_tick64();
    EXPECT_EQ(os_recv(p.server, &c, 1), OS_SOCKET_ERROR);
    EXPECT_EQ(os_wsa_last_error(), OS_WSAETIMEDOUT);
    EXPECT_GE(elapsed_since(t0), 140u);
    EXPECT_LT(elapsed_since(t0), 2000u);

    // 0 means no time-out: a byte sent after longer than the old limit still arrives.
    ASSERT_EQ(os_set_rcvtimeo(p.server, 0), 0);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        os_send(p.client, "x", 1);
    });
    EXPECT_EQ(os_recv(p.server, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    late.join();
}

TEST(PosixSockets, ResetByPeerGivesConnReset) {
    tcp_pair p;
    // Linger 0: closing sends a reset instead of an orderly end.
    linger l{1, 0};
    ASSERT_EQ(setsockopt(static_cast<int>(p.client), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    os_closesocket(p.client);
    p.client = OS_INVALID_SOCKET;
    char c;
    EXPECT_EQ(os_recv(p.server, &c, 1), OS_SOCKET_ERROR);
    EXPECT_EQ(os_wsa_last_error(), OS_WSAECONNRESET);
}

TEST(PosixSockets, SendToAClosedPeerFailsWithoutSigpipe) {
    std::signal(SIGPIPE, SIG_DFL); // a SIGPIPE would end this test process
    tcp_pair p;
    os_closesocket(p.server);
    p.server = OS_INVALID_SOCKET;
    char chunk[4096] = {};
    int rc = 0;
    for (int i = 0; i < 100 && rc != OS_SOCKET_ERROR; ++i) {
        rc = os_send(p.client, chunk, sizeof chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(rc, OS_SOCKET_ERROR);
    int wsa = os_wsa_last_error();
    EXPECT_TRUE(wsa == OS_WSAECONNRESET || wsa == 10058) << wsa; // reset, or sent after the end
}

TEST(PosixSockets, ShutdownWakesAReceiveBlockedInAnotherThread) {
    tcp_pair p;
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread reader([&] {
        char c;
        result.set_value(os_recv(p.server, &c, 1));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let it block
    EXPECT_EQ(os_shutdown_both(p.server), 0);
    bool woke = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(woke) << "recv still blocked after shutdown";
    if (!woke)
        os_shutdown_both(p.client); // the peer's end releases it
    reader.join();
    if (woke) {
        EXPECT_LE(done.get(), 0);
    }
}

std::atomic<int> g_signals{0};
void count_signal(int) {
    g_signals.fetch_add(1);
}

TEST(PosixSockets, InterruptedReceiveGivesWsaEintr) {
    struct sigaction sa {};
    sa.sa_handler = count_signal; // no SA_RESTART: the blocked call returns EINTR
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    tcp_pair p;
    std::atomic<bool> returned{false};
    int rc = 0, wsa = 0;
    std::thread reader([&] {
        char c;
        rc = os_recv(p.server, &c, 1);
        wsa = os_wsa_last_error();
        returned = true;
    });
    // Signal until the receive returns: a signal that lands before recv blocks is absorbed.
    for (int i = 0; i < 200 && !returned; ++i) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!returned)
        os_shutdown_both(p.client);
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(rc, OS_SOCKET_ERROR);
    EXPECT_EQ(wsa, OS_WSAEINTR);
    EXPECT_GT(g_signals.load(), 0);
}

TEST(PosixSockets, LastErrorIsKeptPerThread) {
    tcp_pair p;
    ASSERT_EQ(os_set_rcvtimeo(p.server, 50), 0);
    char c;
    ASSERT_EQ(os_recv(p.server, &c, 1), OS_SOCKET_ERROR);
    ASSERT_EQ(os_wsa_last_error(), OS_WSAETIMEDOUT);
    int other = -1;
    std::thread t([&] {
        int wsa = 0;
        EXPECT_EQ(dial(1, &wsa), OS_INVALID_SOCKET); // port 1: refused on loopback
        other = os_wsa_last_error();
    });
    t.join();
    EXPECT_EQ(other, OS_WSAECONNREFUSED);
    EXPECT_EQ(os_wsa_last_error(), OS_WSAETIMEDOUT); // untouched by the other thread's failure
}

} // namespace

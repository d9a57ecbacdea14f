// Sockets of the Linux provider on real loopback connections, with the error numbers they give.
#include "frame/byte_order.h"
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
#include <vector>

using posix_test::dial;
using posix_test::listener;
using posix_test::tcp_pair;

namespace {

// Milliseconds since an earlier os_tick64() reading; the subtraction is unsigned, so t0 must not
// lie after the current tick.
std::uint64_t elapsed_since(std::uint64_t t0) {
    return os_tick64() - t0;
}

TEST(PosixSockets, ListenerReportsItsPortAndCarriesBytesBothWays) {
    listener lsn;
    ASSERT_NE(lsn.port, 0);
    EXPECT_EQ(os_set_exclusive_addr(lsn.sock), 0);

    os_sockaddr_in4 bound{};
    // Goes in as the room available and comes back as the length of the address written, 16 for an
    // IPv4 record.
    int len = sizeof bound;
    ASSERT_EQ(os_getsockname(lsn.sock, &bound, &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(bound.family, OS_AF_INET);
    EXPECT_EQ(bound.addr, host_to_net32(OS_INADDR_LOOPBACK));
    EXPECT_EQ(net_to_host16(bound.port), lsn.port);

    int wsa = 0;
    // The kernel finishes the handshake while the connection sits in the listen queue, so dial()
    // returns before os_accept() is called and one thread can play both ends.
    os_socket client = dial(lsn.port, &wsa);
    ASSERT_NE(client, OS_INVALID_SOCKET) << wsa;
    os_socket server = os_accept(lsn.sock);
    ASSERT_NE(server, OS_INVALID_SOCKET);
    EXPECT_EQ(os_set_nodelay(server), 0);
    EXPECT_NE(fcntl(static_cast<int>(server), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(static_cast<int>(client), F_GETFD) & FD_CLOEXEC, 0);

    ASSERT_EQ(test_steps::send_some(client, "ping", 4), 4);
    char buf[8] = {};
    ASSERT_EQ(os_recv(server, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(test_steps::send_some(server, "pong!", 5), 5);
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
    a.port = net_to_host16(first.port); // the byte swap is its own inverse
    a.addr = host_to_net32(OS_INADDR_LOOPBACK);
    EXPECT_EQ(os_bind(s, &a, sizeof a), OS_SOCKET_ERROR);
    // Read before os_closesocket(), so that the value is still the one left by the failed bind.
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
    // On failure dial() has already closed its socket and freed the address list, so there is
    // nothing to release here.
    EXPECT_EQ(dial(port, &wsa), OS_INVALID_SOCKET);
    EXPECT_EQ(wsa, OS_WSAECONNREFUSED);
}

TEST(PosixSockets, ResolverGivesBothFamiliesWithTheirRecords) {
    struct resolve_case {
        const char *host;
        int family; // of the first entry; 0: any
        int length;
    };
    // A numeric address fixes both family and record length. "localhost" may resolve to either
    // family first, depending on the machine's set-up, so its family of 0 selects the looser
    // check.
    const resolve_case cases[] = {
        {"127.0.0.1", AF_INET, 16}, {"::1", AF_INET6, 28}, {"localhost", 0, 0}};
    for (const resolve_case &c : cases) {
        os_addrinfo *res = reinterpret_cast<os_addrinfo *>(&res); // must be overwritten
        ASSERT_EQ(os_getaddrinfo(c.host, "2222", &res), 0) << c.host;
        ASSERT_NE(res, nullptr) << c.host;
        os_sockaddr a;
        int len = os_addrinfo_address(res, &a);
        if (c.family != 0) {
            EXPECT_EQ(len, c.length) << c.host;
            EXPECT_EQ(a.family, c.family) << c.host;
            // Without a socket type in its hints, getaddrinfo lists the same address once per
            // type; a single entry shows that the lookup was limited to streams.
            EXPECT_EQ(os_addrinfo_next(res), nullptr) << c.host << ": one stream address";
        } else {
            EXPECT_TRUE(len == 16 || len == 28) << c.host;
        }
        // The port sits at the same place in both records.
        EXPECT_EQ(net_to_host16(a.in4.port), 2222) << c.host;
        if (len == 28) {
            EXPECT_EQ(net_to_host16(a.in6.port), 2222) << c.host;
        }
        os_freeaddrinfo(res);
    }
    // The cases above compare with the system's AF_INET6; this ties the provider's own constant to
    // the same value.
    EXPECT_EQ(OS_AF_INET6, AF_INET6);
}

// Started connects to a listener (connected, blocking again), to a refused port (10061), and
// the wait that reports each as ended.
TEST(PosixSockets, StartedConnectsEndConnectedOrRefused) {
    listener lsn;
    std::uint16_t refused;
    {
        listener gone;
        refused = gone.port;
    }
    os_addrinfo *live = nullptr, *dead = nullptr;
    ASSERT_EQ(os_getaddrinfo("127.0.0.1", std::to_string(lsn.port).c_str(), &live), 0);
    ASSERT_EQ(os_getaddrinfo("127.0.0.1", std::to_string(refused).c_str(), &dead), 0);
    os_socket socks[2] = {os_tcp_socket(), os_tcp_socket()};
    int started[2] = {os_connect_start(socks[0], live), os_connect_start(socks[1], dead)};
    // -1 stands for "not known yet", 0 for connected, and a positive value is the WSA error the
    // connect ended with.
    int outcomes[2] = {-1, -1};
    for (int i = 0; i < 2; ++i)
        if (started[i] != 0 && os_wsa_last_error() != OS_WSAEWOULDBLOCK)
            outcomes[i] = os_wsa_last_error(); // failed at once
    const std::uint64_t t0 = os_tick64();
    // The two connects may end in different rounds, so the loop goes on until both outcomes are
    // known, with 10 seconds as the limit against a hang.
    while ((outcomes[0] < 0 || outcomes[1] < 0) && elapsed_since(t0) < 10000) {
        // The 9s must be overwritten with 0 or 1, or the sum below cannot match n. If only the
        // refused connect has ended, the array is {0, 1} and n is 1.
        std::uint8_t ended[2] = {9, 9};
        int n = os_wait_connects(socks, 2, 1000, ended);
        ASSERT_GE(n, 0);
        EXPECT_EQ(n, ended[0] + ended[1]);
        for (int i = 0; i < 2; ++i)
            if (ended[i] && outcomes[i] < 0)
                outcomes[i] = os_connect_outcome(socks[i]);
    }
    EXPECT_EQ(outcomes[0], 0);
    EXPECT_EQ(outcomes[1], OS_WSAECONNREFUSED);
    EXPECT_EQ(fcntl(static_cast<int>(socks[0]), F_GETFL) & O_NONBLOCK, 0)
        << "a connected socket is blocking again";
    // Only the first connect went to this listener, so a single accept finds its other end.
    os_socket server = os_accept(lsn.sock);
    ASSERT_NE(server, OS_INVALID_SOCKET);
    ASSERT_EQ(test_steps::send_some(socks[0], "hi", 2), 2);
    char buf[4];
    EXPECT_EQ(os_recv(server, buf, sizeof buf), 2);
    os_closesocket(server);
    for (os_socket s : socks)
        os_closesocket(s);
    os_freeaddrinfo(live);
    os_freeaddrinfo(dead);
}

// A connect that nobody answers is still under way when the wait's time runs out.
TEST(PosixSockets, WaitForConnectsTimesOutOnSilence) {
    // A listener whose queue is full drops further SYNs.
    os_socket hole = os_tcp_socket();
    os_sockaddr_in4 a{};
    a.family = OS_AF_INET;
    a.addr = host_to_net32(OS_INADDR_LOOPBACK);
    int len = sizeof a;
    // The port is still 0 here, so the system picks one; os_getsockname() then writes it back into
    // a for the lookup below.
    ASSERT_EQ(os_bind(hole, &a, sizeof a), 0);
    ASSERT_EQ(os_listen(hole, 0), 0);
    ASSERT_EQ(os_getsockname(hole, &a, &len), 0);
    os_addrinfo *res = nullptr;
    ASSERT_EQ(os_getaddrinfo("127.0.0.1", std::to_string(net_to_host16(a.port)).c_str(), &res), 0);
    // Holds every socket tried, the probe included. They stay open so that the queue remains full,
    // and closing this list at the end closes the probe as well, exactly once.
    std::vector<os_socket> fillers;
    os_socket probe = OS_INVALID_SOCKET;
    // Fill the queue until a connect stays silent for 300 ms.
    for (int i = 0; i < 8 && probe == OS_INVALID_SOCKET; ++i) {
        os_socket s = os_tcp_socket();
        fillers.push_back(s);
        // Connected at once: this socket took a place in the queue, so try the next one.
        if (os_connect_start(s, res) == 0)
            continue;
        std::uint8_t ended = 0;
        // 0 means that nothing ended within 300 ms, so this socket becomes the probe; any other
        // result leaves the loop searching.
        if (os_wait_connects(&s, 1, 300, &ended) == 0)
            probe = s;
    }
    ASSERT_NE(probe, OS_INVALID_SOCKET) << "the queue never filled";
    std::uint8_t ended = 7;
    const std::uint64_t t0 = os_tick64();
    // The queue is still full and nobody accepts, so the repeated SYNs go unanswered too and the
    // wait has to use up its 400 ms.
    EXPECT_EQ(os_wait_connects(&probe, 1, 400, &ended), 0);
    EXPECT_EQ(ended, 0);
    EXPECT_GE(elapsed_since(t0), 390u);
    for (os_socket s : fillers)
        os_closesocket(s);
    os_closesocket(hole);
    os_freeaddrinfo(res);
}

TEST(PosixSockets, ResetByPeerGivesConnReset) {
    tcp_pair p;
    // Linger 0: closing sends a reset instead of an orderly end.
    linger l{1, 0};
    ASSERT_EQ(setsockopt(static_cast<int>(p.client), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    os_closesocket(p.client);
    // Marks the end as closed, so that the destructor of tcp_pair does not close the same
    // descriptor again.
    p.client = OS_INVALID_SOCKET;
    char c;
    // A reset must surface as an error; the orderly close in the first test reads as 0 instead.
    EXPECT_EQ(os_recv(p.server, &c, 1), OS_SOCKET_ERROR);
    EXPECT_EQ(os_wsa_last_error(), OS_WSAECONNRESET);
}

TEST(PosixSockets, SendToAClosedPeerFailsWithoutSigpipe) {
    // Set back to the default because an ignored signal would hide a send that raises it.
    std::signal(SIGPIPE, SIG_DFL); // a SIGPIPE would end this test process
    tcp_pair p;
    os_closesocket(p.server);
    p.server = OS_INVALID_SOCKET;
    char chunk[4096] = {};
    int rc = 0;
    // The first send after the close can still succeed, since the kernel just takes the bytes. The
    // peer's reset arrives a little later and makes a following send fail, hence the pause in each
    // round and the limit of 100.
    for (int i = 0; i < 100 && rc != OS_SOCKET_ERROR; ++i) {
        rc = test_steps::send_some(p.client, chunk, sizeof chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(rc, OS_SOCKET_ERROR);
    int wsa = os_wsa_last_error();
    EXPECT_TRUE(wsa == OS_WSAECONNRESET || wsa == 10058) << wsa; // reset, or sent after the end
}

// Atomic because the handler adds to it on the reader thread while the test's own thread reads it.
std::atomic<int> g_signals{0};
void count_signal(int) {
    g_signals.fetch_add(1);
}

TEST(PosixSockets, InterruptedReceiveGivesWsaEintr) {
    struct sigaction sa {};
    sa.sa_handler = count_signal; // no SA_RESTART: the blocked call returns EINTR
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    // Installed before the first signal is sent, since the default action of SIGUSR1 ends the
    // process. The old action is kept and put back at the end because it applies to the whole
    // process.
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    tcp_pair p;
    std::atomic<bool> returned{false};
    int rc = 0, wsa = 0;
    std::thread reader([&] {
        char c;
        rc = os_recv(p.server, &c, 1);
        // Must be read on this thread: the last error is kept per thread, so the test's thread
        // would not see it.
        wsa = os_wsa_last_error();
        // Set last, after rc and wsa are stored; the main thread reads those two only after
        // join().
        returned = true;
    });
    // Signal until the receive returns: a signal that lands before recv blocks is absorbed.
    for (int i = 0; i < 200 && !returned; ++i) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!returned)
        os_shutdown_send(p.client);
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(rc, OS_SOCKET_ERROR);
    EXPECT_EQ(wsa, OS_WSAEINTR);
    EXPECT_GT(g_signals.load(), 0);
}

TEST(PosixSockets, LastErrorIsKeptPerThread) {
    tcp_pair p;
    os_handle io = os_event_create();
    char c;
    // Nobody sends, so the receive gives up after 50 ms and leaves a time-out as this thread's
    // last error.
    ASSERT_EQ(os_recv_within(p.server, &c, 1, io, 50), OS_SOCKET_ERROR);
    os_close_handle(io);
    ASSERT_EQ(os_wsa_last_error(), OS_WSAETIMEDOUT);
    int other = -1;
    std::thread t([&] {
        int wsa = 0;
        EXPECT_EQ(dial(1, &wsa), OS_INVALID_SOCKET); // port 1: refused on loopback
        // Read after dial() has freed the list and closed the socket, so it also shows that this
        // clean-up keeps the connect's error.
        other = os_wsa_last_error();
    });
    t.join();
    EXPECT_EQ(other, OS_WSAECONNREFUSED);
    EXPECT_EQ(os_wsa_last_error(), OS_WSAETIMEDOUT); // untouched by the other thread's failure
}

} // namespace

// The Win32 provider's Windows Sockets calls, exercised for real on the loopback address.

// The TCP states' names, declared for Windows 10 1703 and later (as the provider has them).
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003 // NTDDI_WIN10_RS2
#endif

#include "frame/byte_order.h"
#include "platform/win32/win32.h"
#include "tests/unit/platform/common/socket_steps.h"
#include "tests/unit/platform/win32/stopwatch.h"

#include <mstcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

class Sockets : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(os_wsa_startup(), 0); }
    static void TearDownTestSuite() { os_wsa_cleanup(); }

    void TearDown() override {
        for (os_socket s : open_)
            os_closesocket(s);
    }

    os_socket keep(os_socket s) {
        if (s != OS_INVALID_SOCKET)
            open_.push_back(s);
        return s;
    }

    // A socket bound to 127.0.0.1 on a port the system picks; its port in host order.
    os_socket bound_loopback(std::uint16_t *port) {
        os_socket s = keep(os_tcp_socket());
        EXPECT_NE(s, OS_INVALID_SOCKET);
        os_sockaddr_in4 a{};
        a.family = OS_AF_INET;
        a.port = 0;
        a.addr = host_to_net32(OS_INADDR_LOOPBACK);
        EXPECT_EQ(os_bind(s, &a, sizeof a), 0) << os_wsa_last_error();
        os_sockaddr_in4 got{};
        int len = sizeof got;
        EXPECT_EQ(os_getsockname(s, &got, &len), 0) << os_wsa_last_error();
        *port = net_to_host16(got.port);
        return s;
    }

    // Connects a fresh socket to 127.0.0.1:port through name resolution: 0 or the error code.
    int dial(std::uint16_t port, os_socket *out) {
        os_addrinfo *list = nullptr;
        int r = os_getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &list);
        EXPECT_EQ(r, 0);
        EXPECT_NE(list, nullptr);
        *out = keep(os_tcp_socket());
        int result = test_steps::connect_first(*out, list) == 0 ? 0 : os_wsa_last_error();
        os_freeaddrinfo(list);
        return result;
    }

    // A connected pair: the dialled end and the accepted end.
    void connected_pair(os_socket *client, os_socket *server) {
        std::uint16_t port = 0;
        os_socket l = bound_loopback(&port);
        ASSERT_EQ(os_listen(l, 1), 0);
        ASSERT_EQ(dial(port, client), 0);
        *server = keep(os_accept(l));
        ASSERT_NE(*server, OS_INVALID_SOCKET) << os_wsa_last_error();
    }

  private:
    std::vector<os_socket> open_;
};

TEST_F(Sockets, ExclusiveListenerReportsTheChosenLoopbackPort) {
    os_socket s = keep(os_tcp_socket());
    ASSERT_NE(s, OS_INVALID_SOCKET);
    ASSERT_EQ(os_set_exclusive_addr(s), 0) << os_wsa_last_error();
    BOOL exclusive = FALSE;
    int optlen = sizeof exclusive;
    ASSERT_EQ(getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char *>(&exclusive), &optlen),
              0);
    EXPECT_TRUE(exclusive);

    os_sockaddr_in4 a{};
    a.family = OS_AF_INET;
    a.addr = host_to_net32(OS_INADDR_LOOPBACK);
    ASSERT_EQ(os_bind(s, &a, 16), 0) << os_wsa_last_error();
    ASSERT_EQ(os_listen(s, 1), 0);

    os_sockaddr_in4 got;
    std::memset(&got, 0xAB, sizeof got);
    int len = sizeof got;
    ASSERT_EQ(os_getsockname(s, &got, &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(got.family, OS_AF_INET);
    EXPECT_NE(net_to_host16(got.port), 0);
    const unsigned char *addr = reinterpret_cast<const unsigned char *>(&got.addr);
    EXPECT_EQ(addr[0], 127);
    EXPECT_EQ(addr[1], 0);
    EXPECT_EQ(addr[2], 0);
    EXPECT_EQ(addr[3], 1);
    for (unsigned char z : got.zero)
        EXPECT_EQ(z, 0);
}

TEST_F(Sockets, ConnectAcceptAndExchangeBothWays) {
    os_socket client = OS_INVALID_SOCKET, server = OS_INVALID_SOCKET;
    connected_pair(&client, &server);
    for (os_socket s : {client, server}) {
        ASSERT_EQ(os_set_nodelay(s), 0);
        int on = 0, optlen = sizeof on;
        ASSERT_EQ(getsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY,
                             reinterpret_cast<char *>(&on), &optlen),
                  0);
        EXPECT_NE(on, 0);
    }

    ASSERT_EQ(test_steps::send_some(client, "hello", 5), 5);
    char small[16] = {};
    ASSERT_EQ(os_recv(server, small, sizeof small), 5);
    EXPECT_EQ(std::string(small, 5), "hello");

    std::vector<unsigned char> out(8192), in(8192);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(i * 7 + 3);
    int sent = 0;
    while (sent < 8192) {
        int n = test_steps::send_some(server, out.data() + sent, 8192 - sent);
        ASSERT_GT(n, 0) << os_wsa_last_error();
        sent += n;
    }
    int got = 0;
    while (got < 8192) {
        int n = os_recv(client, in.data() + got, 8192 - got);
        ASSERT_GT(n, 0) << os_wsa_last_error();
        got += n;
    }
    EXPECT_EQ(in, out);

    ASSERT_EQ(os_closesocket(client), 0);
    EXPECT_EQ(os_recv(server, small, sizeof small), 0); // end of stream
}

TEST_F(Sockets, ConnectToAClosedPortIsRefused) {
    std::uint16_t port = 0;
    os_socket s = bound_loopback(&port);
    ASSERT_NE(port, 0);
    os_closesocket(s); // the port is free again and nobody listens on it
    os_socket c = OS_INVALID_SOCKET;
    EXPECT_EQ(dial(port, &c), OS_WSAECONNREFUSED);
}

TEST_F(Sockets, AcceptOnANonListeningSocketFails) {
    std::uint16_t port = 0;
    os_socket s = bound_loopback(&port);
    EXPECT_EQ(os_accept(s), OS_INVALID_SOCKET);
    EXPECT_EQ(os_wsa_last_error(), WSAEINVAL);
}

struct Resolution {
    const char *label;
    const char *host;
    const char *port;
    int family; // of the only entry
    int length;
};

// Test names show the label, not the record's bytes.
void PrintTo(const Resolution &c, std::ostream *os) {
    *os << c.label;
}

class ResolutionCases : public Sockets, public ::testing::WithParamInterface<Resolution> {};

TEST_P(ResolutionCases, BothFamiliesResolveToTheirRecords) {
    const Resolution &c = GetParam();
    os_addrinfo *list = reinterpret_cast<os_addrinfo *>(&list); // must be overwritten
    ASSERT_EQ(os_getaddrinfo(c.host, c.port, &list), 0);
    ASSERT_NE(list, nullptr);
    os_sockaddr a;
    EXPECT_EQ(os_addrinfo_address(list, &a), c.length);
    EXPECT_EQ(a.family, c.family);
    EXPECT_EQ(net_to_host16(a.in4.port), std::stoi(c.port)); // the same place in both records
    EXPECT_EQ(os_addrinfo_next(list), nullptr) << "one stream address";
    os_freeaddrinfo(list);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ResolutionCases,
    ::testing::Values(Resolution{"ipv4", "127.0.0.1", "22", AF_INET, 16},
                      Resolution{"ipv4_top_port", "127.0.0.1", "65535", AF_INET, 16},
                      Resolution{"ipv6", "::1", "22", AF_INET6, 28}),
    [](const ::testing::TestParamInfo<Resolution> &i) { return std::string(i.param.label); });

// Started connects to a listener (connected, then usable as a blocking socket) and to a port
// nobody listens on (10061), waited for together.
TEST_F(Sockets, StartedConnectsEndConnectedOrRefused) {
    std::uint16_t live_port = 0, dead_port = 0;
    os_socket l = bound_loopback(&live_port);
    ASSERT_EQ(os_listen(l, 1), 0);
    bound_loopback(&dead_port); // bound, not listening: refused
    os_addrinfo *live = nullptr, *dead = nullptr;
    ASSERT_EQ(os_getaddrinfo("127.0.0.1", std::to_string(live_port).c_str(), &live), 0);
    ASSERT_EQ(os_getaddrinfo("127.0.0.1", std::to_string(dead_port).c_str(), &dead), 0);
    os_socket socks[2] = {keep(os_tcp_socket()), keep(os_tcp_socket())};
    int outcomes[2] = {-1, -1};
    const os_addrinfo *targets[2] = {live, dead};
    for (int i = 0; i < 2; ++i)
        if (os_connect_start(socks[i], targets[i]) != 0 && os_wsa_last_error() != OS_WSAEWOULDBLOCK)
            outcomes[i] = os_wsa_last_error();
    const std::uint64_t t0 = os_tick64();
    while ((outcomes[0] < 0 || outcomes[1] < 0) && os_tick64() - t0 < 10000) {
        std::uint8_t ended[2] = {9, 9};
        int n = os_wait_connects(socks, 2, 1000, ended);
        ASSERT_GE(n, 0) << os_wsa_last_error();
        EXPECT_EQ(n, ended[0] + ended[1]);
        for (int i = 0; i < 2; ++i)
            if (ended[i] && outcomes[i] < 0)
                outcomes[i] = os_connect_outcome(socks[i]);
    }
    EXPECT_EQ(outcomes[0], 0);
    EXPECT_EQ(outcomes[1], OS_WSAECONNREFUSED);
    os_socket server = keep(os_accept(l));
    ASSERT_NE(server, OS_INVALID_SOCKET);
    // Blocking again: a receive waits for the bytes instead of failing with WSAEWOULDBLOCK.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        test_steps::send_some(server, "hi", 2);
    });
    char buf[4];
    EXPECT_EQ(os_recv(socks[0], buf, sizeof buf), 2) << os_wsa_last_error();
    later.join();
    os_freeaddrinfo(live);
    os_freeaddrinfo(dead);
}

// ---- a waiting send's look at its source's TCP state ----------------------------------------

struct StateCase {
    int state;
    const char *name;
    bool peer_ended;
};

TEST(TcpState, EveryStateIsReadAsThePeersFinReceivedOrNot) {
    const StateCase cases[] = {
        {TCPSTATE_CLOSED, "closed", true},
        {TCPSTATE_LISTEN, "listen", false},
        {TCPSTATE_SYN_SENT, "syn_sent", false},
        {TCPSTATE_SYN_RCVD, "syn_rcvd", false},
        {TCPSTATE_ESTABLISHED, "established", false},
        {TCPSTATE_FIN_WAIT_1, "fin_wait_1 (only our FIN)", false},
        {TCPSTATE_FIN_WAIT_2, "fin_wait_2 (only our FIN)", false},
        {TCPSTATE_CLOSE_WAIT, "close_wait", true},
        {TCPSTATE_CLOSING, "closing", true},
        {TCPSTATE_LAST_ACK, "last_ack", true},
        {TCPSTATE_TIME_WAIT, "time_wait", true},
        {TCPSTATE_MAX, "max (no state)", false},
        {-1, "negative", false},
        {1000, "unknown", false},
    };
    bool covered[TCPSTATE_MAX] = {};
    for (const StateCase &c : cases) {
        EXPECT_EQ(tcp_state_peer_ended(c.state), c.peer_ended) << c.name;
        if (c.state >= 0 && c.state < TCPSTATE_MAX)
            covered[c.state] = true;
    }
    for (int state = 0; state < TCPSTATE_MAX; ++state)
        EXPECT_TRUE(covered[state]) << "state " << state << " has no case";
}

// A stand-in for the system's answer: an open connection until `fin_at`, then CLOSE_WAIT; or
// a failure with `code`.
struct fake_tcp {
    static int asked;
    static int code;
    static ULONGLONG now;
    static ULONGLONG fin_at;
    static int query(SOCKET, int *state) {
        ++asked;
        if (code != 0)
            return code;
        *state = now >= fin_at ? TCPSTATE_CLOSE_WAIT : TCPSTATE_ESTABLISHED;
        return 0;
    }
};
int fake_tcp::asked = 0;
int fake_tcp::code = 0;
ULONGLONG fake_tcp::now = 0;
ULONGLONG fake_tcp::fin_at = 0;

TEST(TcpState, APollAsksEveryIntervalUntilThePeersFinAndThenNoMore) {
    fake_tcp::asked = 0;
    fake_tcp::code = 0;
    fake_tcp::fin_at = 5350;
    peer_end_poll poll;
    poll.start(fake_tcp::query, INVALID_SOCKET, 5000);
    EXPECT_EQ(poll.limit(5000), 0u) << "the first look is due at once";
    ULONGLONG seen_at = 0;
    // A wait that wakes every millisecond for its own reasons asks only when a look is due.
    for (fake_tcp::now = 5000; fake_tcp::now <= 8000; ++fake_tcp::now) {
        if (poll.look(fake_tcp::now)) {
            EXPECT_EQ(seen_at, 0u) << "the end was told twice";
            seen_at = fake_tcp::now;
        }
        if (fake_tcp::now == 5030) {
            EXPECT_EQ(poll.limit(fake_tcp::now), 70u);
        }
    }
    EXPECT_EQ(seen_at, 5400u) << "the first look after the FIN";
    EXPECT_EQ(fake_tcp::asked, 5) << "at 5000, 5100, 5200, 5300 and 5400";
    EXPECT_EQ(poll.limit(8000), INFINITE);
}

TEST(TcpState, AFailingQueryIsAskedOnceAndTheWaitGoesOnWithoutIt) {
    for (int code : {WSAEOPNOTSUPP, WSAEINVAL, WSAENOTCONN}) {
        fake_tcp::asked = 0;
        fake_tcp::code = code;
        fake_tcp::fin_at = 0;
        peer_end_poll poll;
        poll.start(fake_tcp::query, INVALID_SOCKET, 0);
        bool told = false;
        for (ULONGLONG t = 0; t <= 60000; t += 7)
            told = poll.look(t) || told;
        EXPECT_FALSE(told) << code;
        EXPECT_EQ(fake_tcp::asked, 1) << code;
        EXPECT_EQ(poll.limit(60000), INFINITE) << code << ": the wait would wake for nothing";
    }
}

// What the system answers for a connection: its state as it goes, or a refusal it keeps to.
TEST_F(Sockets, TheSystemTellsAConnectionsStateOrRefusesForGood) {
    os_socket client = OS_INVALID_SOCKET, server = OS_INVALID_SOCKET;
    connected_pair(&client, &server);
    int state = -1;
    const int first = tcp_state_of(static_cast<SOCKET>(server), &state);
    if (first == 0) {
        std::printf("SIO_TCP_INFO answers\n");
        EXPECT_EQ(state, TCPSTATE_ESTABLISHED);
        // The FIN behind bytes not read yet.
        ASSERT_EQ(test_steps::send_some(client, "last", 4), 4);
        ASSERT_EQ(os_shutdown_send(client), 0);
        stopwatch clock;
        while (state != TCPSTATE_CLOSE_WAIT && clock.ms() < 5000) {
            ASSERT_EQ(tcp_state_of(static_cast<SOCKET>(server), &state), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(state, TCPSTATE_CLOSE_WAIT);
        EXPECT_TRUE(tcp_state_peer_ended(state));
        ASSERT_EQ(tcp_state_of(static_cast<SOCKET>(client), &state), 0);
        EXPECT_TRUE(state == TCPSTATE_FIN_WAIT_1 || state == TCPSTATE_FIN_WAIT_2) << state;
        EXPECT_FALSE(tcp_state_peer_ended(state));
        return;
    }
    std::printf("SIO_TCP_INFO refused: %d\n", first);
    EXPECT_TRUE(first == WSAEOPNOTSUPP || first == WSAEINVAL) << first;
    if (first == WSAEOPNOTSUPP) {
        // Not asked again: the refusal comes back without a system call setting the last error.
        WSASetLastError(12345);
        EXPECT_EQ(tcp_state_of(static_cast<SOCKET>(client), &state), WSAEOPNOTSUPP);
        EXPECT_EQ(WSAGetLastError(), 12345);
    }
}

// The source's last bytes and its FIN arrive while a send of earlier bytes waits for window.
// Where the system tells the TCP state the send sees the end at once and its progress deadline
// runs from there; where it does not (Wine) the send goes on as it always has, the end being told
// only once nothing unread precedes it, and the relay's stop starts the deadline instead.
TEST_F(Sockets, ASendSeesItsSourcesFinBehindUnreadBytesWhereTheSystemTellsTheState) {
    os_socket reader = OS_INVALID_SOCKET, dst = OS_INVALID_SOCKET;
    os_socket writer = OS_INVALID_SOCKET, source = OS_INVALID_SOCKET;
    connected_pair(&reader, &dst); // `reader` never reads
    connected_pair(&writer, &source);
    const os_handle io = os_event_create(), watch = os_event_create(), stop = os_event_create();
    ASSERT_NE(io, OS_NULL_HANDLE);
    ASSERT_NE(watch, OS_NULL_HANDLE);
    ASSERT_NE(stop, OS_NULL_HANDLE);
    ASSERT_EQ(os_watch_source(source, watch), 0);
    int state = 0;
    const bool told = tcp_state_of(static_cast<SOCKET>(source), &state) == 0;

    std::atomic<long> sent{0};
    std::atomic<bool> done{false};
    std::atomic<int> code{0};
    std::atomic<bool> source_ended{false};
    std::thread sender([&] {
        std::vector<char> chunk(64 * 1024, 'x');
        bool ended = false;
        for (;;) {
            int n = os_send_stoppable(dst, chunk.data(), static_cast<int>(chunk.size()), source,
                                      watch, io, stop, 700, &ended);
            if (n <= 0) {
                code = os_wsa_last_error();
                source_ended = ended;
                done = true;
                return;
            }
            sent += n;
        }
    });
    // Blocked once the count stops growing.
    long last = -1;
    for (int i = 0; i < 100 && sent.load() != last; ++i) {
        last = sent.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const bool blocked = sent.load() == last && last > 0 && !done;

    ASSERT_EQ(test_steps::send_some(writer, "last", 4), 4);
    ASSERT_EQ(os_shutdown_send(writer), 0);
    stopwatch since_fin;
    if (told) {
        while (!done && since_fin.ms() < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const long took = since_fin.ms();
        os_event_set(stop); // a send still waiting leaves by its deadline
        sender.join();
        EXPECT_TRUE(blocked) << "the sends never blocked";
        EXPECT_EQ(code.load(), OS_WSAETIMEDOUT);
        EXPECT_TRUE(source_ended.load()) << "the FIN was not seen";
        EXPECT_GE(took, 600);
        EXPECT_LT(took, 700 + 3 * static_cast<long>(TCP_STATE_POLL_MS) + 1000);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const bool waited = !done;
        stopwatch since_stop;
        os_event_set(stop);
        sender.join();
        const long took = since_stop.ms();
        EXPECT_TRUE(blocked) << "the sends never blocked";
        EXPECT_TRUE(waited) << "the send ended with no end known to it";
        EXPECT_EQ(code.load(), OS_WSAETIMEDOUT);
        EXPECT_FALSE(source_ended.load());
        EXPECT_GE(took, 600);
        EXPECT_LT(took, 3000);
    }
    // The case was what it claims: the bytes were still unread, and the FIN came after them.
    char b[8];
    EXPECT_EQ(os_recv(source, b, sizeof b), 4);
    EXPECT_EQ(os_recv(source, b, sizeof b), 0);
    os_close_handle(io);
    os_close_handle(watch);
    os_close_handle(stop);
    static_cast<void>(reader);
}

} // namespace

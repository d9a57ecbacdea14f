// The Win32 provider's Windows Sockets calls, exercised for real on the loopback address.
#include "frame/byte_order.h"
#include "platform/win32/win32.h"
#include "tests/unit/platform/common/socket_steps.h"
#include "tests/unit/platform/win32/stopwatch.h"

#include <gtest/gtest.h>

#include <chrono>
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

} // namespace

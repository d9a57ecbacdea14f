// The relay's interruptible transfers and the accept loop's readiness wait, on either provider,
// through platform/os.h alone: real loopback connections, a stop event set from another thread.
#include "frame/byte_order.h"
#include "platform/os.h"
#include "tests/unit/platform/common/socket_steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

long ms_since(steady::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count());
}

class RelayIo : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(os_wsa_startup(), 0); }
    static void TearDownTestSuite() { os_wsa_cleanup(); }

    void SetUp() override {
        stop_ = os_event_create();
        io_ = os_event_create();
        watch_ = os_event_create();
        ASSERT_NE(stop_, OS_NULL_HANDLE);
        ASSERT_NE(io_, OS_NULL_HANDLE);
        ASSERT_NE(watch_, OS_NULL_HANDLE);
    }
    void TearDown() override {
        for (os_socket s : open_)
            os_closesocket(s);
        os_close_handle(stop_);
        os_close_handle(io_);
        os_close_handle(watch_);
    }

    os_socket keep(os_socket s) {
        if (s != OS_INVALID_SOCKET)
            open_.push_back(s);
        return s;
    }

    void close_now(os_socket s) {
        for (auto i = open_.begin(); i != open_.end(); ++i)
            if (*i == s) {
                open_.erase(i);
                break;
            }
        os_closesocket(s);
    }

    // A loopback listener with a queue of `backlog`; its port in host order.
    os_socket listener(std::uint16_t *port, int backlog = 4) {
        os_socket s = keep(os_tcp_socket());
        EXPECT_NE(s, OS_INVALID_SOCKET);
        os_sockaddr_in4 a{};
        a.family = OS_AF_INET;
        a.addr = host_to_net32(OS_INADDR_LOOPBACK);
        int len = sizeof a;
        EXPECT_EQ(os_bind(s, &a, sizeof a), 0) << os_wsa_last_error();
        EXPECT_EQ(os_listen(s, backlog), 0) << os_wsa_last_error();
        EXPECT_EQ(os_getsockname(s, &a, &len), 0);
        *port = net_to_host16(a.port);
        return s;
    }

    os_socket dial(std::uint16_t port) {
        os_addrinfo *list = nullptr;
        EXPECT_EQ(os_getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &list), 0);
        os_socket s = keep(os_tcp_socket());
        EXPECT_EQ(test_steps::connect_first(s, list), 0) << os_wsa_last_error();
        os_freeaddrinfo(list);
        return s;
    }

    void pair(os_socket *client, os_socket *server) {
        std::uint16_t port = 0;
        os_socket l = listener(&port);
        *client = dial(port);
        *server = keep(os_accept(l));
        ASSERT_NE(*server, OS_INVALID_SOCKET) << os_wsa_last_error();
    }

    os_handle stop_ = OS_NULL_HANDLE;
    os_handle io_ = OS_NULL_HANDLE;
    os_handle watch_ = OS_NULL_HANDLE;

  private:
    std::vector<os_socket> open_;
};

TEST_F(RelayIo, BytesAndTheEndOfTheStreamPassAsWithPlainCalls) {
    os_socket client, server;
    pair(&client, &server);
    ASSERT_EQ(os_watch_source(server, watch_), 0);
    // Several transfers on one io event: an earlier one that finished at once must not make a
    // later one that waits look finished.
    for (int round = 0; round < 3; ++round) {
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            bool ended = false;
            EXPECT_EQ(
                os_send_stoppable(client, "hello", 5, server, watch_, io_, stop_, 1000, &ended), 5);
        });
        char b[64];
        int got = 0;
        while (got < 5) {
            int n = os_recv_stoppable(server, b + got, sizeof b - got, io_, stop_);
            ASSERT_GT(n, 0) << os_wsa_last_error();
            got += n;
        }
        late.join();
        EXPECT_EQ(std::string(b, 5), "hello");
    }
    os_shutdown_send(client);
    char b[4];
    EXPECT_EQ(os_recv_stoppable(server, b, sizeof b, io_, stop_), 0);
}

TEST_F(RelayIo, StopLetsABlockedReceiveGoAtOnce) {
    os_socket client, server;
    pair(&client, &server);
    std::atomic<int> result{1};
    std::atomic<int> code{0};
    std::thread reader([&] {
        char b[16];
        result = os_recv_stoppable(server, b, sizeof b, io_, stop_);
        code = os_wsa_last_error();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // it waits by now
    EXPECT_EQ(result.load(), 1) << "the receive returned without data";
    steady::time_point set_at = steady::now();
    os_event_set(stop_);
    reader.join();
    long left_after = ms_since(set_at);
    EXPECT_EQ(result.load(), OS_SOCKET_ERROR);
    EXPECT_EQ(code.load(), OS_WSAEINTR);
    EXPECT_LT(left_after, 100);

    // Once set, a receive that would wait returns at once; data already there is still read.
    steady::time_point t = steady::now();
    char b[4];
    EXPECT_EQ(os_recv_stoppable(server, b, sizeof b, io_, stop_), OS_SOCKET_ERROR);
    EXPECT_EQ(os_wsa_last_error(), OS_WSAEINTR);
    EXPECT_LT(ms_since(t), 100);
}

// Fills `dst` (whose peer never reads) on a thread of its own until the send waits; the thread
// records how the send that finally returned ended, and when.
struct blocked_sender {
    std::atomic<long> sent{0};
    std::atomic<bool> done{false};
    std::atomic<int> result{1};
    std::atomic<int> code{0};
    std::atomic<bool> source_ended{false};
    steady::time_point ended_at;
    std::thread thread;
    os_handle stop_event;

    blocked_sender(os_socket dst, os_socket source, os_handle watch, os_handle io, os_handle stop,
                   std::uint32_t owed_ms)
        : stop_event(stop) {
        thread = std::thread([this, dst, source, watch, io, stop, owed_ms] {
            std::vector<char> chunk(64 * 1024, 'x');
            bool ended = false;
            for (;;) {
                int n = os_send_stoppable(dst, chunk.data(), static_cast<int>(chunk.size()), source,
                                          watch, io, stop, owed_ms, &ended);
                if (n <= 0) {
                    ended_at = steady::now();
                    result = n;
                    code = os_wsa_last_error();
                    source_ended = ended;
                    done = true;
                    return;
                }
                sent += n;
            }
        });
    }
    ~blocked_sender() {
        if (thread.joinable()) { // a failed check left it waiting: its deadline ends it
            os_event_set(stop_event);
            thread.join();
        }
    }
    // True once the count has stopped growing for a while.
    bool wait_blocked() {
        long last = -1;
        for (int i = 0; i < 100 && sent.load() != last; ++i) {
            last = sent.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return sent.load() == last && last > 0 && !done;
    }
    long ms_after(steady::time_point t) const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - t).count());
    }
};

TEST_F(RelayIo, AStoppedSendIsOwedItsBytesUntilNoneMoveForTheDeadline) {
    os_socket reader, dst;
    pair(&reader, &dst);
    blocked_sender s(dst, OS_INVALID_SOCKET, watch_, io_, stop_, 800);
    ASSERT_TRUE(s.wait_blocked()) << "the sends never blocked";
    // Stopping does not cut it short: the bytes it holds are still owed.
    steady::time_point set_at = steady::now();
    os_event_set(stop_);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(s.done.load()) << "the stop cut an owed send short";
    // Nobody reads: 800 ms after the stop it gives up.
    s.thread.join();
    EXPECT_EQ(s.result.load(), OS_SOCKET_ERROR);
    EXPECT_EQ(s.code.load(), OS_WSAETIMEDOUT);
    EXPECT_GE(s.ms_after(set_at), 700);
    EXPECT_LT(s.ms_after(set_at), 3000);
}

TEST_F(RelayIo, BytesNotYetAcknowledgedAreCountedUntilThePeerHasTakenThem) {
    os_socket reader, dst;
    pair(&reader, &dst);
    const int size = 4 * 1024 * 1024; // more than the buffers on the way hold
    std::vector<char> bytes(static_cast<std::size_t>(size), 'u');
    std::thread sender([&] {
        bool ended = false;
        int sent = 0;
        while (sent < size) {
            int n = os_send_stoppable(dst, bytes.data() + sent, size - sent, OS_INVALID_SOCKET,
                                      watch_, io_, stop_, 20000, &ended);
            if (n <= 0)
                return;
            sent += n;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // every buffer is full by now
    const int while_unread = os_unacknowledged(dst);
    long got = 0;
    std::vector<char> b(64 * 1024);
    while (got < size) {
        int n = os_recv(reader, b.data(), static_cast<int>(b.size()));
        if (n <= 0)
            break;
        got += n;
    }
    sender.join();
    ASSERT_EQ(got, size);
    int after = os_unacknowledged(dst);
    for (int i = 0; i < 500 && after > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = os_unacknowledged(dst);
    }
    if (while_unread == -1) {
        // A system that cannot tell (Wine refuses SIO_TCP_INFO) says so every time.
        std::printf("the system cannot tell unacknowledged bytes\n");
        EXPECT_EQ(after, -1);
    } else {
        EXPECT_GT(while_unread, 0) << "bytes held for a peer that does not read";
        EXPECT_EQ(after, 0) << "every byte has been read by the peer";
    }
}

TEST_F(RelayIo, AStoppedSendToAReaderThatKeepsReadingIsNotCut) {
    os_socket reader, dst;
    pair(&reader, &dst);
    os_event_set(stop_);
    // 4 MiB in pieces, each with a 1 s deadline; the reader takes 64 KiB every 20 ms, so each
    // piece is taken long before its deadline.
    std::atomic<bool> reading{true};
    std::atomic<long> got{0};
    std::thread slow([&] {
        std::vector<char> b(64 * 1024);
        while (reading) {
            int n = os_recv(reader, b.data(), static_cast<int>(b.size()));
            if (n <= 0)
                return;
            got += n;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<char> piece(16 * 1024, 'y');
    long sent = 0;
    bool ended = false;
    while (sent < 4L * 1024 * 1024) {
        int n = os_send_stoppable(dst, piece.data(), static_cast<int>(piece.size()),
                                  OS_INVALID_SOCKET, watch_, io_, stop_, 1000, &ended);
        ASSERT_GT(n, 0) << "the send gave up after " << sent << " bytes: " << os_wsa_last_error();
        sent += n;
    }
    steady::time_point t = steady::now();
    while (got.load() < sent && ms_since(t) < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reading = false;
    slow.join();
    EXPECT_EQ(got.load(), sent);
}

TEST_F(RelayIo, ASendWaitingForWindowGetsItsDeadlineOnceItsSourceEndsInOrder) {
    os_socket reader, dst, writer, source;
    pair(&reader, &dst);    // `reader` never reads
    pair(&writer, &source); // `source` is where the sent bytes came from
    ASSERT_EQ(os_watch_source(source, watch_), 0);

    {
        // The writer ends its side in order: its bytes are still owed, now with a deadline.
        blocked_sender s(dst, source, watch_, io_, stop_, 700);
        ASSERT_TRUE(s.wait_blocked()) << "the sends never blocked";
        steady::time_point end_at = steady::now();
        os_shutdown_send(writer);
        s.thread.join();
        EXPECT_EQ(s.code.load(), OS_WSAETIMEDOUT);
        EXPECT_TRUE(s.source_ended.load()) << "the orderly end was not seen";
        EXPECT_GE(s.ms_after(end_at), 600);
        EXPECT_LT(s.ms_after(end_at), 3000);
    }
}

TEST_F(RelayIo, ASendWaitingForWindowLeavesWithin100msOfItsSourcesReset) {
    os_socket reader, dst, writer, source;
    pair(&reader, &dst);    // `reader` never reads
    pair(&writer, &source); // `source` is where the sent bytes came from
    ASSERT_EQ(os_watch_source(source, watch_), 0);
    blocked_sender s(dst, source, watch_, io_, stop_, 60000);
    ASSERT_TRUE(s.wait_blocked()) << "the sends never blocked";
    // The writer goes away with a byte it never read: its system resets the connection.
    ASSERT_EQ(test_steps::send_some(source, "y", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    steady::time_point reset_at = steady::now();
    close_now(writer);
    s.thread.join();
    EXPECT_LT(s.ms_after(reset_at), 100);
    EXPECT_EQ(s.result.load(), OS_SOCKET_ERROR);
    EXPECT_EQ(s.code.load(), OS_WSAEDISCON);
    EXPECT_FALSE(s.source_ended.load());
    static_cast<void>(reader);
}

TEST_F(RelayIo, AReceiveWithinALimitReadsTheEndOrGivesUp) {
    os_socket client, server;
    pair(&client, &server);
    char b[8];
    steady::time_point t = steady::now();
    EXPECT_EQ(os_recv_within(server, b, sizeof b, io_, 300), OS_SOCKET_ERROR);
    EXPECT_EQ(os_wsa_last_error(), OS_WSAETIMEDOUT);
    EXPECT_GE(ms_since(t), 250);
    ASSERT_EQ(test_steps::send_some(client, "ab", 2), 2);
    ASSERT_EQ(os_shutdown_send(client), 0);
    int got = 0, n = 0;
    while ((n = os_recv_within(server, b + got, sizeof b - got, io_, 5000)) > 0)
        got += n;
    EXPECT_EQ(n, 0) << os_wsa_last_error();
    EXPECT_EQ(std::string(b, static_cast<std::size_t>(got)), "ab");
}

TEST_F(RelayIo, WaitReadableNamesTheReadySockets) {
    std::uint16_t port = 0;
    os_socket l = listener(&port);
    os_socket c1 = dial(port);
    os_socket s1 = keep(os_accept(l));
    os_socket c2 = dial(port);
    os_socket s2 = keep(os_accept(l));
    os_socket set[3] = {s1, s2, l};
    std::uint8_t ready[3] = {7, 7, 7};

    steady::time_point t = steady::now();
    EXPECT_EQ(os_wait_readable(set, 3, 200, ready), 0) << "nothing is waiting";
    EXPECT_GE(ms_since(t), 150);
    EXPECT_EQ(ready[0] + ready[1] + ready[2], 0);

    ASSERT_EQ(test_steps::send_some(c2, "z", 1), 1);
    EXPECT_EQ(os_wait_readable(set, 3, 5000, ready), 1);
    EXPECT_EQ(ready[0], 0);
    EXPECT_EQ(ready[1], 1);
    EXPECT_EQ(ready[2], 0);

    os_socket c3 = dial(port); // a connection waiting for accept makes the listener ready
    os_shutdown_send(c1);      // and the end of a stream is readable too
    t = steady::now();
    int n = 0;
    while (n < 3 && ms_since(t) < 5000)
        n = os_wait_readable(set, 3, 5000, ready);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(ready[0] + ready[1] + ready[2], 3);
    static_cast<void>(c3);
}

// The one-thread relay's calls: transfers that never wait, and one level-triggered wait over
// both sockets of a relay.
class RelayNow : public RelayIo {
  protected:
    void SetUp() override {
        if (!OS_RELAY_ONE_THREAD)
            GTEST_SKIP() << "this provider's relay has a thread per direction";
        RelayIo::SetUp();
    }
    int wait(os_socket a, std::uint8_t want_a, os_socket b, std::uint8_t want_b, std::uint32_t ms,
             std::uint8_t *ready) {
        const os_socket socks[2] = {a, b};
        const std::uint8_t want[2] = {want_a, want_b};
        return os_relay_wait(socks, want, 2, stop_, ms, ready);
    }
};

TEST_F(RelayNow, TransfersNeverWaitAndTheWaitIsLevelTriggered) {
    os_socket client, server, other_client, other_server;
    pair(&client, &server);
    pair(&other_client, &other_server);
    char b[64];
    EXPECT_EQ(os_recv_now(server, b, sizeof b), OS_SOCKET_ERROR);
    EXPECT_EQ(os_wsa_last_error(), OS_WSAEWOULDBLOCK);
    std::uint8_t ready[2] = {9, 9};
    EXPECT_EQ(wait(server, OS_RELAY_IN, other_server, OS_RELAY_IN, 0, ready), 0);

    ASSERT_EQ(os_send_now(client, "abc", 3), 3);
    // Reported on every wait until it is read, not only once.
    for (int look = 0; look < 3; ++look) {
        ASSERT_EQ(wait(other_server, OS_RELAY_IN, server, OS_RELAY_IN, 2000, ready), 1);
        EXPECT_EQ(ready[0], 0);
        EXPECT_EQ(ready[1], OS_RELAY_IN);
    }
    EXPECT_EQ(os_recv_now(server, b, sizeof b), 3);

    // A send fills the socket's queues and then would wait; the wait then does not report room.
    std::vector<char> chunk(256 * 1024, 'x');
    long queued = 0;
    for (;;) {
        int n = os_send_now(server, chunk.data(), static_cast<int>(chunk.size()));
        if (n < 0) {
            EXPECT_EQ(os_wsa_last_error(), OS_WSAEWOULDBLOCK);
            break;
        }
        queued += n;
        ASSERT_LT(queued, 1L << 30) << "the queues never filled";
    }
    EXPECT_EQ(wait(server, OS_RELAY_OUT, OS_INVALID_SOCKET, 0, 50, ready), 0);
    // Reading all of it makes room again.
    std::vector<char> sink(256 * 1024);
    for (long left = queued; left > 0;) {
        int n = os_recv_stoppable(client, sink.data(), static_cast<int>(sink.size()), io_, stop_);
        ASSERT_GT(n, 0) << os_wsa_last_error();
        left -= n;
    }
    ASSERT_EQ(wait(server, OS_RELAY_OUT, OS_INVALID_SOCKET, 0, 2000, ready), 1);
    EXPECT_EQ(ready[0], OS_RELAY_OUT);

    // The peer's orderly end: readable, the end of the stream, and asked for, an end.
    os_shutdown_send(client);
    ASSERT_EQ(wait(server, OS_RELAY_END, OS_INVALID_SOCKET, 0, 2000, ready), 1);
    EXPECT_EQ(ready[0], OS_RELAY_END);
    ASSERT_EQ(wait(server, OS_RELAY_IN, OS_INVALID_SOCKET, 0, 2000, ready), 1);
    EXPECT_NE(ready[0] & OS_RELAY_IN, 0);
    EXPECT_EQ(os_recv_now(server, b, sizeof b), 0);
}

TEST_F(RelayNow, AResetIsReportedUnaskedAndTheStopEndsAWaitWithoutLimit) {
    os_socket client, server;
    pair(&client, &server);
    // The client goes away with a byte it never read: its system resets the connection.
    ASSERT_EQ(os_send_now(server, "y", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close_now(client);
    std::uint8_t ready[2];
    ASSERT_EQ(wait(server, 0, OS_INVALID_SOCKET, 0, 2000, ready), 1);
    EXPECT_NE(ready[0] & OS_RELAY_RESET, 0);

    os_socket c2, s2;
    pair(&c2, &s2);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        os_event_set(stop_);
    });
    const auto t = steady::now();
    EXPECT_EQ(wait(s2, OS_RELAY_IN, c2, OS_RELAY_IN, OS_INFINITE, ready), 2);
    later.join();
    EXPECT_LT(ms_since(t), 5000);
}

} // namespace

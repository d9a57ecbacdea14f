// The hooked provider: chosen calls fail, wait, fill, jump the clock, scan, and are traced.
#include "frame/byte_order.h"
#include "platform/faults/inject.h"
#include "platform/os.h"
#include "tests/unit/platform/common/socket_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Gives each test a directory of its own for trace and report. A test installs a plan with use(),
// makes os_ calls, and then compares what they returned with the lines written to those files.
class FaultHooks : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/quillet-fi-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        trace_ = dir_ + "/trace";
        report_ = dir_ + "/report";
    }
    void TearDown() override {
        // Default settings replace the test's plan before the directory goes, so no rule reaches
        // the next test and no trace is left pointing into a removed directory.
        fi::settings none;
        char err[256];
        EXPECT_TRUE(fi::configure(none, err, sizeof err));
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // Installs a plan with a fresh trace file; the scan list is optional.
    void use(const char *plan, const char *scan = nullptr) {
        unlink(trace_.c_str());
        fi::settings s;
        s.plan = plan;
        s.trace = trace_.c_str();
        s.scan = scan;
        s.report = scan != nullptr ? report_.c_str() : nullptr;
        char err[256] = "";
        ASSERT_TRUE(fi::configure(s, err, sizeof err)) << err;
    }
    std::vector<std::string> read_lines(const std::string &path) const {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // Trace lines of one operation ("op" or "op fail"), in order.
    std::vector<std::string> traced(const std::string &op) const {
        // Whole lines are compared, not prefixes, so asking for "recv" does not also collect
        // "recv_now" or "recv_stoppable".
        std::vector<std::string> out;
        for (const std::string &l : read_lines(trace_))
            if (l == op || l == op + " fail")
                out.push_back(l);
        return out;
    }

    std::string dir_, trace_, report_;
};

TEST_F(FaultHooks, OnlyTheChosenCallFailsAndTheTraceSaysWhich) {
    // Calls are counted from 1, so the second of the three sockets below is the one refused.
    use("tcp_socket#2=fail");
    os_socket a = os_tcp_socket();
    os_socket b = os_tcp_socket();
    // Read before the third socket call, while the code is still that of the failed one. This read
    // is a traced operation too, which is why wsa_last_error stands in the expected order below.
    int wsa = os_wsa_last_error();
    os_socket c = os_tcp_socket();
    EXPECT_NE(a, OS_INVALID_SOCKET);
    EXPECT_EQ(b, OS_INVALID_SOCKET);
    EXPECT_EQ(wsa, 10024); // WSAEMFILE, a plausible reason
    EXPECT_NE(c, OS_INVALID_SOCKET);
    os_closesocket(a);
    os_closesocket(c);
    EXPECT_EQ(traced("tcp_socket"),
              (std::vector<std::string>{"tcp_socket", "tcp_socket fail", "tcp_socket"}));
    const std::vector<std::string> all = read_lines(trace_);
    const std::vector<std::string> order = {"tcp_socket", "tcp_socket fail", "wsa_last_error",
                                            "tcp_socket", "closesocket",     "closesocket"};
    EXPECT_EQ(all, order);
}

TEST_F(FaultHooks, StarFailsEveryCall) {
    use("pipe_peek#*=fail");
    for (int i = 0; i < 3; ++i) {
        std::uint32_t avail = 5;
        EXPECT_EQ(os_pipe_peek(OS_INVALID_HANDLE, &avail), 0);
        // A plain fail carries no code of its own, so the operation supplies one that suits it: a
        // broken pipe here, 10024 for a socket.
        EXPECT_EQ(os_last_error(), OS_ERROR_BROKEN_PIPE);
    }
    EXPECT_EQ(traced("pipe_peek"), std::vector<std::string>(3, "pipe_peek fail"));
}

// One call of an operation that can fail, and whether it came back as the injected failure
// with code 4242 (as its last error, or as its result where the result is the code).
struct failable {
    const char *name;
    std::function<bool()> failed_with_4242;
};

// Stands to the right of && in the table, so it runs only after the operation has returned its
// failure value, and reads the code that call left behind.
bool wsa4242() {
    return os_wsa_last_error() == 4242;
}
bool last4242() {
    return os_last_error() == 4242;
}

TEST_F(FaultHooks, EveryFailableOperationTakesTheInjectedCode) {
    // Invalid handles and null pointers are enough for most rows, because the injected failure is
    // what should come back. The code 4242 tells it from an error that such arguments might cause
    // by themselves.
    const os_socket s = OS_INVALID_SOCKET;
    const os_handle h = OS_INVALID_HANDLE;
    char buf[64];
    std::uint32_t n32 = sizeof buf;
    const failable ops[] = {
        {"wsa_startup", [] { return os_wsa_startup() == 4242; }},
        {"tcp_socket", [] { return os_tcp_socket() == OS_INVALID_SOCKET && wsa4242(); }},
        {"set_exclusive_addr",
         [&] { return os_set_exclusive_addr(s) == OS_SOCKET_ERROR && wsa4242(); }},
        {"bind", [&] { return os_bind(s, nullptr, 16) == OS_SOCKET_ERROR && wsa4242(); }},
        {"listen", [&] { return os_listen(s, 1) == OS_SOCKET_ERROR && wsa4242(); }},
        {"getsockname",
         [&] { return os_getsockname(s, nullptr, nullptr) == OS_SOCKET_ERROR && wsa4242(); }},
        {"getaddrinfo",
         [] {
             os_addrinfo *res = nullptr;
             // The result is itself the code here, but the last error must carry it as well, and
             // the list must stay null so that a caller has nothing to free.
             return os_getaddrinfo("127.0.0.1", "22", &res) == 4242 && res == nullptr && wsa4242();
         }},
        {"connect_start",
         [&] { return os_connect_start(s, nullptr) == OS_SOCKET_ERROR && wsa4242(); }},
        {"wait_connects",
         [&] {
             std::uint8_t ended[1];
             return os_wait_connects(&s, 1, 0, ended) == OS_SOCKET_ERROR && wsa4242();
         }},
        {"connect_outcome", [&] { return os_connect_outcome(s) == 4242 && wsa4242(); }},
        {"accept", [&] { return os_accept(s) == OS_INVALID_SOCKET && wsa4242(); }},
        {"set_nodelay", [&] { return os_set_nodelay(s) == OS_SOCKET_ERROR && wsa4242(); }},
        {"recv", [&] { return os_recv(s, buf, 1) == OS_SOCKET_ERROR && wsa4242(); }},
        {"shutdown_send", [&] { return os_shutdown_send(s) == OS_SOCKET_ERROR && wsa4242(); }},
        {"abort_close", [&] { return os_abort_close(s) == OS_SOCKET_ERROR && wsa4242(); }},
        {"closesocket", [&] { return os_closesocket(s) == OS_SOCKET_ERROR && wsa4242(); }},
        {"unacknowledged", [&] { return os_unacknowledged(s) == -1 && wsa4242(); }},
        {"wait_readable",
         [&] {
             std::uint8_t ready[1];
             return os_wait_readable(&s, 1, 0, ready) == OS_SOCKET_ERROR && wsa4242();
         }},
        {"recv_stoppable",
         [&] { return os_recv_stoppable(s, buf, 1, h, h) == OS_SOCKET_ERROR && wsa4242(); }},
        {"send_stoppable",
         [&] {
             bool ended = false;
             return os_send_stoppable(s, buf, 1, s, h, h, h, 1, &ended) == OS_SOCKET_ERROR &&
                    wsa4242();
         }},
        {"recv_within",
         [&] { return os_recv_within(s, buf, 1, h, 1) == OS_SOCKET_ERROR && wsa4242(); }},
        {"watch_source", [&] { return os_watch_source(s, h) == OS_SOCKET_ERROR && wsa4242(); }},
        {"recv_now", [&] { return os_recv_now(s, buf, 1) == OS_SOCKET_ERROR && wsa4242(); }},
        {"send_now", [&] { return os_send_now(s, buf, 1) == OS_SOCKET_ERROR && wsa4242(); }},
        {"relay_wait",
         [&] {
             const std::uint8_t want[1] = {OS_RELAY_IN};
             std::uint8_t ready[1];
             return os_relay_wait(&s, want, 1, h, 0, ready) == OS_SOCKET_ERROR && wsa4242();
         }},
        {"pipe_open", [] { return os_pipe_open("/x") == OS_INVALID_HANDLE && last4242(); }},
        {"pipe_server_pid", [&] { return os_pipe_server_pid(h, &n32) == 0 && last4242(); }},
        {"pipe_peek", [&] { return os_pipe_peek(h, &n32) == 0 && last4242(); }},
        {"pipe_peer_same_user", [&] { return os_pipe_peer_same_user(h, h) == 0 && last4242(); }},
        {"open_process_query",
         [] { return os_open_process_query(os_current_pid()) == OS_NULL_HANDLE && last4242(); }},
        {"process_image_name",
         [&] { return os_process_image_name(h, buf, &n32) == 0 && last4242(); }},
        {"own_path", [&] { return os_own_path(buf, sizeof buf) == 0 && last4242(); }},
        {"pipe_name_usable", [] { return os_pipe_name_usable("/x") == 0 && last4242(); }},
        {"file_open_read",
         [] { return os_file_open_read("/tmp") == OS_INVALID_HANDLE && last4242(); }},
        {"file_identity",
         [] {
             os_file_id id{};
             return os_file_identity("/tmp", &id) == 0 && last4242();
         }},
        {"process_image_identity",
         [&] {
             os_file_id id{};
             return os_process_image_identity(h, &id) == 0 && last4242();
         }},
        {"log_open", [] { return os_log_open("/tmp/x") == OS_INVALID_HANDLE && last4242(); }},
        {"read", [&] { return os_read(h, buf, 1, &n32) == 0 && n32 == 0 && last4242(); }},
        {"write", [&] { return os_write(h, buf, 1, &n32) == 0 && n32 == 0 && last4242(); }},
        {"close_handle", [&] { return os_close_handle(h) == 0 && last4242(); }},
        {"thread_create",
         [] {
             return os_thread_create([](void *) -> std::uint32_t { return 0; }, nullptr) ==
                        OS_NULL_HANDLE &&
                    last4242();
         }},
        {"event_create", [] { return os_event_create() == OS_NULL_HANDLE && last4242(); }},
        {"event_wait", [&] { return os_event_wait(h, 0) == 0xFFFFFFFFu && last4242(); }},
        {"getenv", [&] { return os_getenv("PATH", buf, sizeof buf) == 0 && last4242(); }},
        {"args_get",
         [] {
             // Starts non-zero, so the row also proves that a failed call resets the count and
             // leaves no stale one beside a null vector.
             int count = 7;
             return os_args_get(&count) == nullptr && count == 0 && last4242();
         }},
        {"arg_to_utf8",
         [&] { return os_arg_to_utf8(nullptr, 0, buf, sizeof buf) == 0 && last4242(); }},
        {"random", [&] { return os_random(buf, 32) == 4242; }},
    };
    // Asks the hooks themselves how many operations can fail. A new failable operation therefore
    // fails this test until it gets a row above.
    int failable_ops = 0;
    for (int i = 0; i < fi::op_count; ++i)
        failable_ops += fi::op_can_fail(static_cast<fi::op>(i));
    EXPECT_EQ(sizeof ops / sizeof ops[0], static_cast<std::size_t>(failable_ops))
        << "an operation that can fail is missing from this table";

    for (const failable &f : ops) {
        // Each row installs its own plan, so only the operation under test fails and the trace
        // starts empty.
        use((std::string(f.name) + "#1=err:4242").c_str());
        EXPECT_TRUE(f.failed_with_4242()) << f.name;
        // Exactly one line, marked as failed: the operation was reached once, under the same name
        // that the plan uses.
        EXPECT_EQ(traced(f.name), std::vector<std::string>{std::string(f.name) + " fail"})
            << f.name;
    }
}

TEST_F(FaultHooks, DelayWaitsAndThenMakesTheRealCall) {
    use("tcp_socket#1=delay:250");
    std::uint64_t t0 = os_tick64();
    os_socket s = os_tcp_socket();
    // One below the 250 of the plan, to allow for a millisecond lost to rounding between two tick
    // readings. The valid socket below shows that the delay did not replace the call.
    EXPECT_GE(os_tick64() - t0, 249u);
    EXPECT_NE(s, OS_INVALID_SOCKET);
    os_closesocket(s);
}

TEST_F(FaultHooks, TimedOutConnectAfterADelayNeverReachesTheServer) {
    // Two rules on the same call both apply: it waits 300 ms and then fails with 10060, the value
    // of OS_WSAETIMEDOUT, as a connect that ran out of time would.
    use("connect_start#1=delay:300;connect_start#1=err:10060");
    os_socket lsn = os_tcp_socket();
    os_sockaddr_in4 a{};
    // The port stays zero, so the system picks a free one at bind and os_getsockname reads it back
    // for the address lookup.
    a.family = OS_AF_INET;
    a.addr = host_to_net32(OS_INADDR_LOOPBACK);
    int len = sizeof a;
    ASSERT_EQ(os_bind(lsn, &a, sizeof a), 0);
    ASSERT_EQ(os_listen(lsn, 1), 0);
    ASSERT_EQ(os_getsockname(lsn, &a, &len), 0);
    os_addrinfo *res = nullptr;
    ASSERT_EQ(os_getaddrinfo("127.0.0.1", std::to_string(net_to_host16(a.port)).c_str(), &res), 0);

    os_socket s = os_tcp_socket();
    std::uint64_t t0 = os_tick64();
    EXPECT_EQ(test_steps::connect_first(s, res), OS_SOCKET_ERROR);
    EXPECT_EQ(os_wsa_last_error(), OS_WSAETIMEDOUT);
    EXPECT_GE(os_tick64() - t0, 299u);
    // A connection waiting to be accepted would make the listener readable. Poll returning 0 after
    // 200 ms means that none arrived, so the failure came instead of the connect and not after it.
    pollfd p{static_cast<int>(lsn), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "a connection reached the listener";

    // The rules named only call 1, so this one goes through. It can use the same socket, since the
    // failed attempt never started a connect on it.
    EXPECT_EQ(test_steps::connect_first(s, res), 0) << "the second connect is real";
    os_freeaddrinfo(res);
    os_closesocket(s);
    os_closesocket(lsn);
}

TEST_F(FaultHooks, BytesRuleFillsTheRandomBuffer) {
    std::string hex;
    unsigned char want[32];
    // Builds the bytes a0, a1 and so on up to bf, and the same as 64 hex digits for the plan. The
    // rule must give exactly as many bytes as the call asks for; another length ends the process,
    // as a later test shows.
    for (int i = 0; i < 32; ++i) {
        want[i] = static_cast<unsigned char>(0xA0 + i);
        char two[3];
        std::snprintf(two, sizeof two, "%02x", want[i]);
        hex += two;
    }
    use(("random#2=bytes:" + hex).c_str());
    // Three draws around a rule for the second: the first and third must stay truly random, and 32
    // random bytes matching the pattern by chance can be ruled out.
    unsigned char got[3][32];
    for (auto &g : got)
        ASSERT_EQ(os_random(g, sizeof g), 0);
    EXPECT_NE(std::memcmp(got[0], want, 32), 0);
    EXPECT_EQ(std::memcmp(got[1], want, 32), 0);
    EXPECT_NE(std::memcmp(got[2], want, 32), 0);
    // A filled call counts as a success, so its line carries no fail mark.
    EXPECT_EQ(traced("random"), std::vector<std::string>(3, "random"));
}

TEST_F(FaultHooks, ZeroRuleLeavesTheCallSucceedingWithAnAllZeroFileId) {
    use("file_identity#2=zero;process_image_identity#*=zero");
    const std::uint8_t zero[16] = {};
    os_file_id first{}, second{}, image{};
    ASSERT_EQ(os_file_identity("/tmp", &first), 1);
    ASSERT_EQ(os_file_identity("/tmp", &second), 1);
    // Shows that the real id of /tmp is not zero to begin with; otherwise the zero id of the
    // second lookup would prove nothing.
    EXPECT_NE(std::memcmp(first.file, zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(second.file, zero, sizeof zero), 0);
    EXPECT_EQ(first.volume, second.volume); // only the id is lost
    EXPECT_STREQ(first.final_path, second.final_path);
    os_handle self = os_open_process_query(os_current_pid());
    ASSERT_NE(self, OS_NULL_HANDLE);
    ASSERT_EQ(os_process_image_identity(self, &image), 1);
    os_close_handle(self);
    EXPECT_EQ(std::memcmp(image.file, zero, sizeof zero), 0);
}

TEST_F(FaultHooks, BytesRuleOfTheWrongLengthStopsTheProcess) {
    // Two bytes for a call that asks for 32.
    use("random#1=bytes:0011");
    // The call is made in a child, which inherits the plan, because it is expected to end its
    // process and would take the test runner with it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsigned char buf[32];
        os_random(buf, sizeof buf);
        // Reached only if the call returns after all; status 0 then fails the check for 99 below.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 99);
}

TEST_F(FaultHooks, ClockJumpsOnceTheChosenCallHasReturned) {
    // Each clock rule names the milliseconds to add and the call that triggers them. The last two
    // share one trigger, to show that jumps add up.
    use("clock+5000@tick64#2;clock+30000@current_pid#1;clock+1000@current_pid#1");
    std::uint64_t a = os_tick64();
    std::uint64_t b = os_tick64(); // the jump comes after this call, not within it
    std::uint64_t c = os_tick64();
    EXPECT_LT(b - a, 1000u);
    // The jump of 5000 plus less than a second of real time between the two calls.
    EXPECT_GE(c - b, 5000u);
    EXPECT_LT(c - b, 6000u);

    // Taken before the triggering call, so that the 32-bit clock has a starting point of its own
    // for the same jump.
    std::uint32_t before32 = os_tick32();
    os_current_pid();
    std::uint64_t d = os_tick64();
    std::uint32_t after32 = os_tick32();
    std::uint64_t e = os_tick64();
    EXPECT_GE(d - c, 31000u); // both rules of that call add up
    EXPECT_LT(d - c, 32000u);
    // Subtracting as unsigned 32-bit values stays right when the tick wraps: from 0xFFFFFFF0 to
    // 0x10 is 0x20, or 32 ms.
    EXPECT_GE(static_cast<std::uint32_t>(after32 - before32), 31000u);
    // The 32-bit tick carries the same offset: it lies between the 64-bit reads around it.
    EXPECT_LE(static_cast<std::uint32_t>(after32 - static_cast<std::uint32_t>(d)),
              static_cast<std::uint32_t>(e - d));
}

TEST_F(FaultHooks, CallsAreCountedAcrossThreads) {
    // Four threads make 50 calls each, 200 in all, so call 150 happens exactly once, whichever
    // thread makes it. Counting per thread would never get past 50, and nothing would fail.
    use("tcp_socket#150=fail");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                os_socket s = os_tcp_socket();
                if (s == OS_INVALID_SOCKET)
                    failures.fetch_add(1);
                else
                    os_closesocket(s);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 1);
    std::vector<std::string> lines = traced("tcp_socket");
    EXPECT_EQ(lines.size(), 200u); // one whole line per call, none torn
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "tcp_socket fail"), 1);
}

// A secret known here only reversed; planting writes it forwards.
struct planted {
    // 32 characters and a NUL, so the array can be passed as the scan list, which is a C string.
    char reversed[33] = {};
    explicit planted(const char *seed) {
        // Repeats the seed and adds 0 to 6 by position, so the text does not simply recur:
        // "scanrule" starts s, d, c, q, and its second round starts with t, not s.
        for (int i = 0; i < 32; ++i)
            reversed[i] = seed[i % std::strlen(seed)] + static_cast<char>(i % 7);
    }
    // Writes exactly 32 bytes and no terminator, the last reversed character first. Only the
    // buffer filled here holds the forward form, so the scan list itself should not count as a
    // hit.
    void plant(char *p) const {
        for (int i = 0; i < 32; ++i)
            p[i] = reversed[31 - i];
    }
};

TEST_F(FaultHooks, ScanRuleScansBeforeTheChosenCall) {
    planted s("scanrule");
    use("scan@current_pid#2", s.reversed);
    char *where = new char[32];
    s.plant(where);
    // The first call matches no rule and must not scan; the second scans while the buffer still
    // holds the secret.
    os_current_pid();
    os_current_pid();
    // A plain memset just before delete may be dropped by the compiler, which would leave the
    // secret in freed memory for a later scan to find.
    explicit_bzero(where, 32);
    delete[] where;
    std::vector<std::string> lines = read_lines(report_);
    ASSERT_EQ(lines.size(), 2u);
    // Only the start of the line is compared, as the region that follows differs from run to run.
    EXPECT_EQ(lines[0].rfind("hit current_pid#2 needle=1 region=", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "scan current_pid#2 needle=1 hits=1");
}

TEST_F(FaultHooks, EndingTheProcessScansLastOfAll) {
    planted s("exitscan");
    use("", s.reversed);
    // The child inherits plan, scan list and file paths, and ends itself; the parent lives on to
    // read the report and trace it left.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Static storage lasts until the process ends and is never wiped here, so the final scan
        // must find this one copy.
        static char kept[32];
        s.plant(kept);
        os_terminate_process(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The scan must not change how the process ends: the status asked for, 5, still reaches the
    // parent.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);
    std::vector<std::string> lines = read_lines(report_);
    ASSERT_EQ(lines.size(), 2u);
    // The hit is reported first and the summary last, here with "exit" in the place of an
    // operation and its call number.
    EXPECT_EQ(lines[1], "scan exit needle=1 hits=1");
    EXPECT_EQ(traced("terminate_process"), std::vector<std::string>{"terminate_process"});
}

} // namespace

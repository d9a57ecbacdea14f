// The control socket (the "pipe"), its peer identity, and the append-only log file.
#include "support.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using posix_test::temp_dir;
using posix_test::unix_server;

namespace {

// A connected control channel: our client handle and the server's accepted descriptor.
struct pipe_pair {
    // Declared first, so it is built before the client connects. Its own destructor runs after the
    // body of ~pipe_pair, so the listener closes and the path is unlinked once both ends are
    // closed.
    unix_server server;
    os_handle client = OS_INVALID_HANDLE;
    int peer = -1;

    explicit pipe_pair(const std::string &path) : server(path) {
        // Connecting before accepting works on one thread: the kernel completes a Unix-domain
        // connect as soon as it fits in the listen queue, and accept_one() picks it up afterwards.
        client = os_pipe_open(path.c_str());
        EXPECT_NE(client, OS_INVALID_HANDLE) << "open failed, error " << os_last_error();
        peer = server.accept_one();
        EXPECT_GE(peer, 0);
    }
    // Resetting peer to -1 keeps the destructor from closing the same number twice, which by then
    // could belong to another descriptor.
    void close_peer() {
        close(peer);
        peer = -1;
    }
    ~pipe_pair() {
        if (client != OS_INVALID_HANDLE)
            os_close_handle(client);
        if (peer >= 0)
            close(peer);
    }
};

TEST(PosixPipe, OpenFailsWithFileNotFoundForAMissingOrStalePath) {
    temp_dir dir;
    std::string stale = dir.file("stale.sock");
    {
        // Bound and closed: the path stays, nobody listens behind it.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // std::string::copy adds no terminator; the zeroed record and the byte held back by the -
        // 1 supply it.
        stale.copy(sa.sun_path, sizeof sa.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        close(fd);
    }
    // The kernel tells these cases apart, ENOENT for the missing path and ECONNREFUSED for the
    // stale one, but callers must see the same "not found" error for both.
    const std::string paths[] = {dir.file("missing.sock"), stale};
    for (const std::string &path : paths) {
        EXPECT_EQ(os_pipe_open(path.c_str()), OS_INVALID_HANDLE) << path;
        EXPECT_EQ(os_last_error(), OS_ERROR_FILE_NOT_FOUND) << path;
    }
}

TEST(PosixPipe, FullListenQueueGivesPipeBusyAtOnce) {
    temp_dir dir;
    // Even with a backlog of 0 Linux queues a connection, so the first open may succeed. The loop
    // therefore keeps opening until one fails, 16 tries at most.
    unix_server server(dir.file("busy.sock"), 0);
    std::vector<os_handle> open;
    std::uint32_t err = 0;
    std::uint64_t t0 = os_tick64();
    for (int i = 0; i < 16 && err == 0; ++i) { // nobody accepts: the queue fills
        os_handle h = os_pipe_open(server.path.c_str());
        // The error is fetched straight after the failed open, before another provider call could
        // replace it; a nonzero err also ends the loop.
        if (h == OS_INVALID_HANDLE)
            err = os_last_error();
        else
            open.push_back(h);
    }
    EXPECT_EQ(err, OS_ERROR_PIPE_BUSY);
    EXPECT_LT(os_tick64() - t0, 2000u) << "a full queue must not block the open";
    for (os_handle h : open)
        os_close_handle(h);
}

TEST(PosixPipe, OpenedHandleIsBlockingAndCloseOnExec) {
    temp_dir dir;
    pipe_pair p(dir.file("ctl.sock"));
    int flags = fcntl(static_cast<int>(p.client), F_GETFL);
    // The open must fail at once on a full queue, yet later reads have to wait for the server, so
    // a non-blocking flag must not be left on the returned handle.
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(static_cast<int>(p.client), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(PosixPipe, ServerIdentityIsThisProcessAndUser) {
    temp_dir dir;
    pipe_pair p(dir.file("ctl.sock"));
    std::uint32_t pid = 0;
    // The listening socket was made by this very process, so the peer's pid has to be our own.
    ASSERT_EQ(os_pipe_server_pid(p.client, &pid), 1);
    EXPECT_EQ(pid, static_cast<std::uint32_t>(getpid()));
    os_handle process = os_open_process_query(pid);
    ASSERT_NE(process, OS_NULL_HANDLE);
    EXPECT_EQ(os_pipe_peer_same_user(p.client, process), 1);
    os_close_handle(process);
}

TEST(PosixPipe, ServerIdentityFailsOnAFileHandle) {
    temp_dir dir;
    // A log file gives a valid descriptor that is not a socket, so the failure comes from the kind
    // of handle and not from a bad number.
    os_handle file = os_log_open(dir.file("plain").c_str());
    ASSERT_NE(file, OS_INVALID_HANDLE);
    // An arbitrary start value: finding it unchanged afterwards shows that a failed query leaves
    // the output alone.
    std::uint32_t pid = 12345;
    EXPECT_EQ(os_pipe_server_pid(file, &pid), 0);
    EXPECT_EQ(pid, 12345u);
    EXPECT_EQ(os_pipe_peer_same_user(file, OS_NULL_HANDLE), 0);
    os_close_handle(file);
}

TEST(PosixPipe, PeekCountsWithoutConsumingAndFailsOnceThePeerIsGone) {
    temp_dir dir;
    pipe_pair p(dir.file("ctl.sock"));
    // Starts nonzero so that the 0 expected below must have been written by the peek.
    std::uint32_t avail = 99;
    ASSERT_EQ(os_pipe_peek(p.client, &avail), 1);
    EXPECT_EQ(avail, 0u);

    ASSERT_EQ(write(p.peer, "hello", 5), 5);
    ASSERT_EQ(os_pipe_peek(p.client, &avail), 1);
    EXPECT_EQ(avail, 5u);
    ASSERT_EQ(os_pipe_peek(p.client, &avail), 1);
    EXPECT_EQ(avail, 5u) << "peek consumed bytes";

    // Closed with bytes left: they are still there to read; then the pipe counts as broken.
    p.close_peer();
    ASSERT_EQ(os_pipe_peek(p.client, &avail), 1);
    EXPECT_EQ(avail, 5u);
    char buf[16];
    std::uint32_t done = 0;
    // The buffer holds 16 bytes but only 5 are waiting: the read returns the short count instead
    // of waiting for more.
    ASSERT_EQ(os_read(p.client, buf, sizeof buf, &done), 1);
    EXPECT_EQ(std::string(buf, done), "hello");
    // With the last bytes drained, peek and read report the end differently: peek fails with a
    // broken pipe, while the read below succeeds with a count of 0.
    EXPECT_EQ(os_pipe_peek(p.client, &avail), 0);
    EXPECT_EQ(os_last_error(), OS_ERROR_BROKEN_PIPE);
    // ReadFile at the end: success with nothing read.
    done = 7;
    EXPECT_EQ(os_read(p.client, buf, sizeof buf, &done), 1);
    EXPECT_EQ(done, 0u);
}

TEST(PosixPipe, WriteCarriesTheRequestAndFailsWithBrokenPipeOnceThePeerClosed) {
    // The default action is restored on purpose: were the signal ignored, the write would fail
    // with EPIPE anyway and a raised SIGPIPE would go unnoticed.
    std::signal(SIGPIPE, SIG_DFL); // a SIGPIPE would end this test process
    temp_dir dir;
    pipe_pair p(dir.file("ctl.sock"));
    const char line[] = "{\"token\":\"t\"}\n";
    std::uint32_t done = 0;
    ASSERT_EQ(os_write(p.client, line, sizeof line - 1, &done), 1);
    EXPECT_EQ(done, sizeof line - 1);
    // The line is 14 characters, so sizeof line is 15. The read may take 15 but gets 14, and the
    // zeroed last byte terminates the text for the comparison.
    char got[sizeof line] = {};
    ASSERT_EQ(read(p.peer, got, sizeof got), static_cast<ssize_t>(sizeof line - 1));
    EXPECT_STREQ(got, line);

    p.close_peer();
    done = 5;
    // A failed write must also reset the count, here from 5 to 0, so a caller cannot mistake an
    // old value for progress.
    EXPECT_EQ(os_write(p.client, line, sizeof line - 1, &done), 0);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(os_last_error(), OS_ERROR_BROKEN_PIPE);
}

TEST(PosixPipe, ReadBlocksUntilTheServerWrites) {
    temp_dir dir;
    pipe_pair p(dir.file("ctl.sock"));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ssize_t n = write(p.peer, "bye", 3);
        EXPECT_EQ(n, 3);
    });
    char buf[64];
    std::uint32_t done = 0;
    std::uint64_t t0 = os_tick64();
    ASSERT_EQ(os_read(p.client, buf, sizeof buf, &done), 1);
    // The bound is below the 200 ms sleep because the writer may already have slept for a while
    // before t0 was taken.
    EXPECT_GE(os_tick64() - t0, 150u);
    EXPECT_EQ(std::string(buf, done), "bye");
    writer.join();
}

TEST(PosixPipe, WaitIsADelay) {
    std::uint64_t t0 = os_tick64();
    os_pipe_wait("/nonexistent/quillet.sock", 120);
    std::uint64_t took = os_tick64() - t0;
    // One millisecond of slack below the requested 120; the upper bound only rules out a hang.
    EXPECT_GE(took, 119u);
    EXPECT_LT(took, 2000u);
}

std::vector<std::string> lines_of(const std::string &path) {
    // Binary mode and getline remove just the '\n', so a line written with "\r\n" keeps its '\r',
    // which the log test checks.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

TEST(PosixLog, CreatesPrivateFileAndAppendsWholeLinesFromConcurrentWriters) {
    temp_dir dir;
    const std::string path = dir.file("quillet.log");
    constexpr int per_writer = 300;
    auto writer = [&](char tag) {
        // As the log does it: open, one write, close, for every line.
        for (int i = 0; i < per_writer; ++i) {
            std::string line = std::string(200, tag) + " " + std::to_string(i) + "\r\n";
            os_handle h = os_log_open(path.c_str());
            // Inside the lambda ASSERT returns from this writer only; the other one carries on and
            // the line count below then falls short.
            ASSERT_NE(h, OS_INVALID_HANDLE);
            std::uint32_t done = 0;
            ASSERT_EQ(os_write(h, line.data(), static_cast<std::uint32_t>(line.size()), &done), 1);
            ASSERT_EQ(done, line.size());
            ASSERT_EQ(os_close_handle(h), 1);
        }
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> lines = lines_of(path);
    ASSERT_EQ(lines.size(), 2u * per_writer);
    std::set<std::string> seen;
    for (const std::string &l : lines) {
        // The shortest line is 200 tags, a space, one digit and '\r', which makes 203 once getline
        // has dropped the '\n'.
        ASSERT_GE(l.size(), 203u) << "torn line: " << l;
        char tag = l[0];
        // The first character that is not the tag must be the space at index 200; an earlier one
        // would be the other writer's bytes inside this line.
        EXPECT_EQ(l.find_first_not_of(tag), 200u) << "mixed line: " << l;
        EXPECT_EQ(l.back(), '\r');
        seen.insert(l);
    }
    // Tag and number make each line unique, so 600 distinct lines mean that none was lost or
    // written twice.
    EXPECT_EQ(seen.size(), 2u * per_writer);

    // A second open appends after what is there.
    os_handle h = os_log_open(path.c_str());
    ASSERT_NE(h, OS_INVALID_HANDLE);
    std::uint32_t done = 0;
    ASSERT_EQ(os_write(h, "tail\r\n", 6, &done), 1);
    os_close_handle(h);
    lines = lines_of(path);
    ASSERT_EQ(lines.size(), 2u * per_writer + 1);
    EXPECT_EQ(lines.back(), "tail\r");
}

TEST(PosixLog, RefusesToFollowALinkOrToOpenInAMissingFolder) {
    temp_dir dir;
    const std::string target = dir.file("elsewhere");
    const std::string link = dir.file("quillet.log");
    // The link dangles on purpose: an open that followed it while creating files would make the
    // target, which the stat below would find.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(os_log_open(link.c_str()), OS_INVALID_HANDLE);
    struct stat st;
    EXPECT_NE(stat(target.c_str(), &st), 0) << "the link's target was created";

    EXPECT_EQ(os_log_open(dir.file("no/such/dir/quillet.log").c_str()), OS_INVALID_HANDLE);
    EXPECT_EQ(os_last_error(), OS_ERROR_FILE_NOT_FOUND);
}

TEST(PosixHandles, CloseReportsAnInvalidHandle) {
    EXPECT_EQ(os_close_handle(OS_INVALID_HANDLE), 0);
    EXPECT_EQ(os_last_error(), 6u); // ERROR_INVALID_HANDLE
}

} // namespace

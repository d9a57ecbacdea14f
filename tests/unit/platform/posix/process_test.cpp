// Process queries, the own path with its size rules, and ending the process without flushing.
#include "support.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// The test binary's path as the kernel knows it, read here independently of the provider.
std::string self_exe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(PosixProcess, ImageNameOfThisProcessNeedsRoomForItsTerminator) {
    const std::string exe = self_exe();
    ASSERT_FALSE(exe.empty());
    ASSERT_EQ(exe[0], '/');
    const std::uint32_t len = static_cast<std::uint32_t>(exe.size());

    os_handle process = os_open_process_query(os_current_pid());
    ASSERT_NE(process, OS_NULL_HANDLE);
    struct size_case {
        std::uint32_t size;
        int result;
    };
    const size_case cases[] = {{len, 0}, {len + 1, 1}, {len + 100, 1}};
    for (const size_case &c : cases) {
        std::string buf(c.size + 1, '#');
        std::uint32_t size = c.size;
        EXPECT_EQ(os_process_image_name(process, &buf[0], &size), c.result) << c.size;
        if (c.result == 1) {
            EXPECT_EQ(size, len);
            EXPECT_STREQ(buf.c_str(), exe.c_str());
        } else {
            EXPECT_EQ(size, c.size) << "size changed on failure";
            EXPECT_EQ(buf[0], '#') << "buffer written on failure";
        }
    }
    EXPECT_EQ(os_close_handle(process), 1);
}

TEST(PosixProcess, QueryHandleStaysWithTheProcessItWasOpenedFor) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    // Opened while the child lives (as a zombie at worst) ...
    os_handle process = os_open_process_query(static_cast<std::uint32_t>(child));
    ASSERT_NE(process, OS_NULL_HANDLE);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // ... it never names another process, even if the id comes back in use.
    char buf[PATH_MAX];
    std::uint32_t size = sizeof buf;
    EXPECT_EQ(os_process_image_name(process, buf, &size), 0);
    os_close_handle(process);
    // And the id of a reaped process opens nothing.
    EXPECT_EQ(os_open_process_query(static_cast<std::uint32_t>(child)), OS_NULL_HANDLE);
}

TEST(PosixProcess, OwnPathFollowsTheModuleFileNameRules) {
    const std::string exe = self_exe();
    const std::uint32_t len = static_cast<std::uint32_t>(exe.size());
    struct own_case {
        std::uint32_t size;
        std::uint32_t result;
        std::string text;
    };
    const own_case cases[] = {
        {len + 1, len, exe},                // fits with its terminator
        {len, len, exe.substr(0, len - 1)}, // one short: truncated, terminated, size returned
        {5, 5, exe.substr(0, 4)},           //
        {1, 1, ""},                         //
    };
    for (const own_case &c : cases) {
        std::string buf(c.size + 8, '#');
        EXPECT_EQ(os_own_path(&buf[0], c.size), c.result) << c.size;
        EXPECT_STREQ(buf.c_str(), c.text.c_str()) << c.size;
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer";
    }
}

bool same(const os_file_id &a, const os_file_id &b) {
    return a.volume == b.volume && std::memcmp(a.file, b.file, sizeof a.file) == 0 &&
           std::strcmp(a.final_path, b.final_path) == 0;
}

TEST(PosixProcess, ImageIdentityIsTheFileUnderEveryNameAndACopyIsAnother) {
    const std::string exe = self_exe();
    os_handle process = os_open_process_query(os_current_pid());
    ASSERT_NE(process, OS_NULL_HANDLE);
    os_file_id running{}, by_path{};
    ASSERT_EQ(os_process_image_identity(process, &running), 1);
    os_close_handle(process);
    ASSERT_EQ(os_file_identity(exe.c_str(), &by_path), 1);
    EXPECT_TRUE(same(running, by_path));
    EXPECT_EQ(std::string(running.final_path), exe);

    // A link to it, or to a folder on the way, is the same file under the same final path; a
    // copy is a file of its own.
    char dir[] = "/tmp/quillet-identity-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/link", copy = std::string(dir) + "/copy";
    const std::string folder_link = std::string(dir) + "/folder";
    const std::string exe_dir = exe.substr(0, exe.rfind('/'));
    ASSERT_EQ(symlink(exe.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(exe_dir.c_str(), folder_link.c_str()), 0);
    os_file_id through_folder{};
    ASSERT_EQ(os_file_identity((folder_link + exe.substr(exe.rfind('/'))).c_str(), &through_folder),
              1);
    EXPECT_TRUE(same(through_folder, running));
    unlink(folder_link.c_str());
    std::string cmd = "cp '" + exe + "' '" + copy + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    os_file_id linked{}, copied{};
    ASSERT_EQ(os_file_identity(link.c_str(), &linked), 1);
    ASSERT_EQ(os_file_identity(copy.c_str(), &copied), 1);
    EXPECT_TRUE(same(linked, running));
    EXPECT_FALSE(same(copied, running));
    char real_copy[PATH_MAX];
    ASSERT_NE(realpath(copy.c_str(), real_copy), nullptr);
    EXPECT_STREQ(copied.final_path, real_copy);
    unlink(link.c_str());
    unlink(copy.c_str());
    rmdir(dir);

    os_file_id none{};
    EXPECT_EQ(os_file_identity(copy.c_str(), &none), 0);
    EXPECT_EQ(os_last_error(), OS_ERROR_FILE_NOT_FOUND);
}

TEST(PosixProcess, CurrentPidIsThisProcess) {
    EXPECT_EQ(os_current_pid(), static_cast<std::uint32_t>(getpid()));
}

void mark_atexit() {
    std::fputs("atexit ran", stdout);
}

// The child's exit status and everything it left in its stdout pipe.
struct ended {
    int status;
    std::string out;
};

ended end_child_with(void (*end)(int)) {
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, ""};
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        std::atexit(mark_atexit);
        std::fputs("buffered, never flushed", stdout); // stdout is a pipe: fully buffered
        end(17);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {status, out};
}

TEST(PosixProcess, EndingSkipsAtexitAndBufferedOutput) {
    ended e = end_child_with(os_terminate_process);
    ASSERT_TRUE(WIFEXITED(e.status));
    EXPECT_EQ(WEXITSTATUS(e.status), 17);
    EXPECT_EQ(e.out.find("atexit ran"), std::string::npos);
#if !defined(__SANITIZE_THREAD__) // ThreadSanitizer's own _exit hook flushes stdio
    EXPECT_EQ(e.out, "");
#endif
}

} // namespace

// Environment lookups with their size rule, and the process's own argument vector.
#include "support.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

TEST(PosixEnvironment, ResultFollowsTheBufferSize) {
    ASSERT_EQ(setenv("QUILLET_TEST_VALUE", "abcdef", 1), 0);
    ASSERT_EQ(setenv("QUILLET_TEST_EMPTY", "", 1), 0);
    // Removed first, so that the absent case holds even when the environment this test was started
    // in defines the name.
    unsetenv("QUILLET_TEST_ABSENT");
    struct env_case {
        const char *name;
        std::uint32_t size;
        std::uint32_t result;
        const char *buffer; // the buffer afterwards
    };
    const env_case cases[] = {
        {"QUILLET_TEST_VALUE", 7, 6, "abcdef"},  // value and NUL fit: the length
        {"QUILLET_TEST_VALUE", 64, 6, "abcdef"}, //
        {"QUILLET_TEST_VALUE", 6, 7, "######"},  // one short: the size needed, untouched
        {"QUILLET_TEST_VALUE", 0, 7, "######"},  //
        {"QUILLET_TEST_EMPTY", 64, 0, "######"}, // empty counts as absent
        {"QUILLET_TEST_ABSENT", 64, 0, "######"},
    };
    for (const env_case &c : cases) {
        char buf[65];
        // The fill shows whether a call wrote anything. With the NUL at index 6 an untouched
        // buffer reads as "######", while a successful copy of "abcdef" puts its own NUL in that
        // same place. 65 bytes leave one spare beyond the largest size passed, 64.
        std::memset(buf, '#', sizeof buf);
        buf[6] = '\0';
        EXPECT_EQ(os_getenv(c.name, buf, c.size), c.result) << c.name << " size " << c.size;
        EXPECT_STREQ(buf, c.buffer) << c.name << " size " << c.size;
    }
    unsetenv("QUILLET_TEST_VALUE");
    unsetenv("QUILLET_TEST_EMPTY");
}

// The arguments as the kernel shows them in /proc/<pid>/cmdline.
std::vector<std::string> cmdline_of(const std::string &pid) {
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept,
    // and the last terminator adds nothing. Without a final NUL the rest of the text is the last
    // argument, and at then passes the size and ends the loop.
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

// Rebuilds an argument from single units, up to the zero unit that marks its end. Here a unit is
// one byte, hence the bound of 256; the cast gives back bytes above 127 unchanged.
std::string arg_by_units(const os_argv *a, int index) {
    std::string s;
    for (std::size_t i = 0;; ++i) {
        std::uint32_t unit = os_arg_unit(a, index, i);
        if (unit == 0)
            return s;
        EXPECT_LT(unit, 256u);
        s.push_back(static_cast<char>(unit));
    }
}

TEST(PosixArguments, VectorIsThisProcessesArgv) {
    const std::vector<std::string> expected = cmdline_of("self");
    ASSERT_FALSE(expected.empty());
    // Starts at a value no argument count can have, so a count that was never written fails the
    // comparison below.
    int count = -1;
    os_argv *a = os_args_get(&count);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(count, static_cast<int>(expected.size()));
    for (int i = 0; i < count; ++i) {
        const std::string &arg = expected[static_cast<std::size_t>(i)];
        EXPECT_EQ(arg_by_units(a, i), arg) << i;
        std::size_t bytes = 0;
        const char *chars = static_cast<const char *>(os_arg_storage(a, i, &bytes));
        ASSERT_NE(chars, nullptr);
        EXPECT_EQ(bytes, arg.size());
        EXPECT_EQ(std::string(chars, bytes), arg);

        // UTF-8 copy: the bytes with their terminator when they fit, nothing otherwise.
        const int need = static_cast<int>(arg.size()) + 1;
        // One byte more than the copy needs: for "abc" need is 4 and the buffer holds 5.
        std::vector<char> out(arg.size() + 2, '#');
        EXPECT_EQ(os_arg_to_utf8(a, i, out.data(), need), need);
        EXPECT_STREQ(out.data(), arg.c_str());
        std::fill(out.begin(), out.end(), '#');
        EXPECT_EQ(os_arg_to_utf8(a, i, out.data(), need - 1), 0);
        EXPECT_EQ(out[0], '#');
    }
    EXPECT_EQ(os_arg_unit(a, count, 0), 0u); // past the last argument
    os_args_release(a);

    // Released is only our record: the strings are still the process's.
    EXPECT_EQ(cmdline_of("self"), expected);
}

TEST(PosixArguments, WipingTheStorageClearsWhatTheSystemShows) {
    int count = 0;
    os_argv *a = os_args_get(&count); // before fork: the child allocates nothing
    ASSERT_NE(a, nullptr);
    // ready tells the parent that the wipe is done; go keeps the child alive until the parent has
    // looked.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // After fork the child has its own copy of the argument memory, so this wipe leaves the
        // parent's arguments, and the tests that read them, as they were.
        for (int i = 0; i < count; ++i) {
            std::size_t bytes = 0;
            void *chars = os_arg_storage(a, i, &bytes);
            if (chars != nullptr)
                std::memset(chars, 0, bytes);
        }
        char c = 'w';
        ssize_t n = write(ready[1], &c, 1);
        n = read(go[0], &c, 1); // stay alive while the parent looks
        // _exit leaves out the exit handlers and buffered output inherited from the test runner,
        // which would otherwise run twice.
        _exit(n == 1 ? 0 : 1);
    }
    os_args_release(a);
    char c;
    // Blocks until the child has wiped; reading its cmdline any earlier could still show the
    // arguments.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::ifstream in("/proc/" + std::to_string(child) + "/cmdline", std::ios::binary);
    std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // An exited process shows an empty cmdline, and an empty string would pass the next check too,
    // so there must be bytes here before they can count as wiped.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.find_first_not_of('\0'), std::string::npos) << "still shown: " << shown;
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

} // namespace

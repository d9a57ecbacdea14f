// The Win32 provider's log file, handle and process-ending calls.
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string temp_path(const char *what) {
    char dir[MAX_PATH];
    EXPECT_GT(GetTempPathA(sizeof dir, dir), 0u);
    return std::string(dir) + "quillet-win32-test-" + std::to_string(GetCurrentProcessId()) + "-" +
           what;
}

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(os_handle h, const std::string &text) {
    std::uint32_t done = 0;
    ASSERT_EQ(os_write(h, text.data(), static_cast<std::uint32_t>(text.size()), &done), 1);
    EXPECT_EQ(done, text.size());
}

TEST(LogFile, EveryWriteLandsAtTheEndWhoeverHoldsTheFile) {
    std::string path = temp_path("log");
    DeleteFileA(path.c_str());

    os_handle first = os_log_open(path.c_str());
    ASSERT_NE(first, OS_INVALID_HANDLE) << os_last_error();
    put(first, "one\r\n");
    // A second writer and a reader may hold the file at the same time.
    os_handle second = os_log_open(path.c_str());
    ASSERT_NE(second, OS_INVALID_HANDLE) << os_last_error();
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    put(second, "two\r\n");
    put(first, "three\r\n"); // not over "two": the first handle also appends
    EXPECT_EQ(os_close_handle(second), 1);

    // Append access only: the log handle cannot read back.
    char b[4];
    std::uint32_t done = 0;
    EXPECT_EQ(os_read(first, b, sizeof b, &done), 0);
    EXPECT_EQ(os_close_handle(first), 1);
    if (reader != INVALID_HANDLE_VALUE)
        CloseHandle(reader);

    // Reopening keeps what is there.
    os_handle again = os_log_open(path.c_str());
    ASSERT_NE(again, OS_INVALID_HANDLE);
    put(again, "four\r\n");
    os_close_handle(again);

    EXPECT_EQ(contents(path), "one\r\ntwo\r\nthree\r\nfour\r\n");
    EXPECT_TRUE(DeleteFileA(path.c_str()));
}

TEST(LogFile, MissingDirectoryOpensNothing) {
    std::string path = temp_path("no-such-dir") + "\\quillet.log";
    EXPECT_EQ(os_log_open(path.c_str()), OS_INVALID_HANDLE);
    EXPECT_EQ(os_last_error(), static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
}

// Exit handlers of the runtime must not run when the process is terminated.
void exit_handler_marks_the_code() {
    _exit(99);
}

void terminate_after_exit_handler(int code) {
    std::atexit(exit_handler_marks_the_code);
    os_terminate_process(code);
}

class ProcessEnd : public ::testing::TestWithParam<int> {};

TEST_P(ProcessEnd, TerminateEndsWithTheCodeAndNoExitHandlers) {
    int code = GetParam();
    EXPECT_EXIT(terminate_after_exit_handler(code), ::testing::ExitedWithCode(code), "");
}

INSTANTIATE_TEST_SUITE_P(Codes, ProcessEnd, ::testing::Values(0, 3, 14, 23));

} // namespace

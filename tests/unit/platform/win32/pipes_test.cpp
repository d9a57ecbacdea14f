// The Win32 provider's pipe client and process queries, against a pipe served by this process.
#include "platform/win32/win32.h"
#include "tests/unit/platform/win32/stopwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string unique_pipe_name(const char *what) {
    static std::atomic<int> n{0};
    return "\\\\.\\pipe\\quillet-win32-test-" + std::to_string(GetCurrentProcessId()) + "-" + what +
           "-" + std::to_string(n++);
}

// One instance of a byte-mode pipe, served from this process.
class Pipes : public ::testing::Test {
  protected:
    void SetUp() override {
        name_ = unique_pipe_name("srv");
        server_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                   0, nullptr);
        ASSERT_NE(server_, INVALID_HANDLE_VALUE) << GetLastError();
    }

    void TearDown() override {
        if (client_ != OS_INVALID_HANDLE)
            os_close_handle(client_);
        close_server();
    }

    void close_server() {
        if (server_ != INVALID_HANDLE_VALUE)
            CloseHandle(server_);
        server_ = INVALID_HANDLE_VALUE;
    }

    // Opens the client end and completes the server's side of the connection.
    void open_client() {
        client_ = os_pipe_open(name_.c_str());
        ASSERT_NE(client_, OS_INVALID_HANDLE) << os_last_error();
        BOOL ok = ConnectNamedPipe(server_, nullptr);
        ASSERT_TRUE(ok || GetLastError() == ERROR_PIPE_CONNECTED);
    }

    std::string name_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
    os_handle client_ = OS_INVALID_HANDLE;
};

TEST_F(Pipes, ServerIsThisProcessRunningAsThisUser) {
    open_client();
    std::uint32_t pid = 0;
    ASSERT_EQ(os_pipe_server_pid(client_, &pid), 1);
    EXPECT_EQ(pid, GetCurrentProcessId());
    EXPECT_EQ(pid, os_current_pid());

    os_handle process = os_open_process_query(pid);
    ASSERT_NE(process, OS_NULL_HANDLE) << os_last_error();
    EXPECT_EQ(os_pipe_peer_same_user(client_, process), 1);

    char image[260];
    std::uint32_t size = sizeof image;
    ASSERT_EQ(os_process_image_name(process, image, &size), 1) << os_last_error();
    EXPECT_EQ(size, std::strlen(image));
    char own[260];
    std::uint32_t own_len = os_own_path(own, sizeof own);
    ASSERT_GT(own_len, 0u);
    EXPECT_EQ(own_len, std::strlen(own));
    EXPECT_STREQ(image, own);
    EXPECT_EQ(os_close_handle(process), 1);
}

TEST_F(Pipes, PeekCountsWaitingBytesUntilTheServerCloses) {
    open_client();
    std::uint32_t avail = 99;
    ASSERT_EQ(os_pipe_peek(client_, &avail), 1);
    EXPECT_EQ(avail, 0u);

    DWORD n = 0;
    ASSERT_TRUE(WriteFile(server_, "bye", 3, &n, nullptr));
    for (int look = 0; look < 2; ++look) { // peeking leaves the bytes in the pipe
        ASSERT_EQ(os_pipe_peek(client_, &avail), 1);
        EXPECT_EQ(avail, 3u);
    }
    char buf[8] = {};
    std::uint32_t done = 0;
    ASSERT_EQ(os_read(client_, buf, sizeof buf, &done), 1);
    EXPECT_EQ(std::string(buf, done), "bye");
    ASSERT_EQ(os_pipe_peek(client_, &avail), 1);
    EXPECT_EQ(avail, 0u);

    ASSERT_EQ(os_write(client_, "ping", 4, &done), 1);
    EXPECT_EQ(done, 4u);
    char in[8] = {};
    ASSERT_TRUE(ReadFile(server_, in, sizeof in, &n, nullptr));
    EXPECT_EQ(std::string(in, n), "ping");

    close_server();
    EXPECT_EQ(os_pipe_peek(client_, &avail), 0);
    EXPECT_EQ(os_read(client_, buf, sizeof buf, &done), 0);
    EXPECT_EQ(os_last_error(), OS_ERROR_BROKEN_PIPE);
}

// Wine impersonates the server's own token, whatever level the client allowed.
bool under_wine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST_F(Pipes, ServerCannotActAsTheClient) {
    if (under_wine())
        GTEST_SKIP() << "Wine does not carry the client's impersonation level to the server";
    open_client();
    std::uint32_t done = 0;
    ASSERT_EQ(os_write(client_, "x", 1, &done), 1);
    char c;
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(server_, &c, 1, &n, nullptr));

    // Impersonate on a thread of its own so no other test runs under the client's token.
    SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation;
    bool learnt = false;
    std::thread server_side([&] {
        if (!ImpersonateNamedPipeClient(server_))
            return;
        HANDLE token = nullptr;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            DWORD got = 0;
            learnt = GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level,
                                         &got) != 0;
            CloseHandle(token);
        }
        RevertToSelf();
    });
    server_side.join();
    ASSERT_TRUE(learnt);
    EXPECT_EQ(level, SecurityIdentification);
}

TEST_F(Pipes, SecondClientFindsTheOnlyInstanceBusy) {
    open_client();
    os_handle second = os_pipe_open(name_.c_str());
    EXPECT_EQ(second, OS_INVALID_HANDLE);
    EXPECT_EQ(os_last_error(), OS_ERROR_PIPE_BUSY);
    stopwatch clock;
    os_pipe_wait(name_.c_str(), 250); // nobody frees the instance: the full delay, no more
    EXPECT_GE(clock.ms(), 200);
    EXPECT_LT(clock.ms(), 3000);
}

TEST(PipeClient, MissingPipeIsFileNotFound) {
    std::string name = unique_pipe_name("none");
    EXPECT_EQ(os_pipe_open(name.c_str()), OS_INVALID_HANDLE);
    EXPECT_EQ(os_last_error(), OS_ERROR_FILE_NOT_FOUND);
}

TEST(PipeClient, AnOrdinaryFileHasNoPipeServer) {
    char dir[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof dir, dir), 0u);
    std::string path = std::string(dir) + "quillet-win32-test-" +
                       std::to_string(GetCurrentProcessId()) + "-notapipe";
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);

    os_handle h = os_pipe_open(path.c_str());
    ASSERT_NE(h, OS_INVALID_HANDLE) << os_last_error();
    std::uint32_t pid = 12345;
    EXPECT_EQ(os_pipe_server_pid(h, &pid), 0);
    os_close_handle(h);
    DeleteFileA(path.c_str());
}

TEST(ProcessQueries, BoundsAndFailures) {
    EXPECT_EQ(os_open_process_query(0), OS_NULL_HANDLE);

    os_handle self = os_open_process_query(os_current_pid());
    ASSERT_NE(self, OS_NULL_HANDLE);
    char full[260];
    std::uint32_t full_len = sizeof full;
    ASSERT_EQ(os_process_image_name(self, full, &full_len), 1);

    // A buffer without room for the terminator fails rather than truncating.
    char small[260];
    std::uint32_t size = full_len;
    EXPECT_EQ(os_process_image_name(self, small, &size), 0);
    size = full_len + 1;
    EXPECT_EQ(os_process_image_name(self, small, &size), 1);
    EXPECT_EQ(size, full_len);
    os_close_handle(self);

    // The own path reports truncation as the buffer's size.
    char own[260];
    std::uint32_t own_len = os_own_path(own, sizeof own);
    ASSERT_GT(own_len, 4u);
    char cut[4];
    EXPECT_EQ(os_own_path(cut, sizeof cut), sizeof cut);
    EXPECT_EQ(std::string(cut, 3), std::string(own, 3));
}

} // namespace

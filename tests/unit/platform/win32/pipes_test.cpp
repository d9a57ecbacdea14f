// The Win32 provider's pipe client and process queries, against a pipe served by this process.
#include "platform/win32/win32.h"
#include "tests/unit/platform/win32/child.h"
#include "tests/unit/platform/win32/stopwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The process id keeps names apart between test programs running at once, the counter between
// calls within one program. The first call in process 1234 with "srv" gives a name ending in
// "-1234-srv-0", the next call ends in "-1".
std::string unique_pipe_name(const char *what) {
    static std::atomic<int> n{0};
    return "\\\\.\\pipe\\quillet-win32-test-" + std::to_string(GetCurrentProcessId()) + "-" + what +
           "-" + std::to_string(n++);
}

// One instance of a byte-mode pipe, served from this process.
class Pipes : public ::testing::Test {
  protected:
    // The server end is made for synchronous calls and allows one instance in total, which the
    // busy test depends on. The 4096-byte buffers let the short writes in these tests finish
    // before the other end reads, so one thread can play both sides.
    void SetUp() override {
        name_ = unique_pipe_name("srv");
        server_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                   0, nullptr);
        ASSERT_NE(server_, INVALID_HANDLE_VALUE) << GetLastError();
    }

    // Runs even after a failed assertion in SetUp or the test body. Both handles start at their
    // invalid value, so whatever was not opened is skipped.
    void TearDown() override {
        if (client_ != OS_INVALID_HANDLE)
            os_close_handle(client_);
        close_server();
    }

    // May be called more than once: a test closes the server early to break the pipe, and TearDown
    // calls this again. Resetting the handle keeps the second call from closing it twice.
    void close_server() {
        if (server_ != INVALID_HANDLE_VALUE)
            CloseHandle(server_);
        server_ = INVALID_HANDLE_VALUE;
    }

    // Opens the client end and completes the server's side of the connection.
    void open_client() {
        // The client must open first. ConnectNamedPipe would otherwise block this thread waiting
        // for a client that the same thread has yet to open.
        client_ = os_pipe_open(name_.c_str());
        ASSERT_NE(client_, OS_INVALID_HANDLE) << os_last_error();
        // With the client already there, ConnectNamedPipe usually returns FALSE with
        // ERROR_PIPE_CONNECTED, which means connected just as TRUE does.
        BOOL ok = ConnectNamedPipe(server_, nullptr);
        ASSERT_TRUE(ok || GetLastError() == ERROR_PIPE_CONNECTED);
    }

    // Kept for the whole test because further clients and the wait call need the same name.
    std::string name_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
    os_handle client_ = OS_INVALID_HANDLE;
};

TEST_F(Pipes, ServerIsThisProcessRunningAsThisUser) {
    open_client();
    std::uint32_t pid = 0;
    // The fixture created the pipe in this process, so the server's id, the Win32 id and the
    // provider's own id must all be the same number.
    ASSERT_EQ(os_pipe_server_pid(client_, &pid), 1);
    EXPECT_EQ(pid, GetCurrentProcessId());
    EXPECT_EQ(pid, os_current_pid());

    os_handle process = os_open_process_query(pid);
    ASSERT_NE(process, OS_NULL_HANDLE) << os_last_error();
    EXPECT_EQ(os_pipe_peer_same_user(client_, process), 1);

    char image[260];
    // In and out: the capacity goes in, and the length without the terminator comes back. That
    // length counts UTF-16 units, so it equals strlen only while the path is ASCII.
    std::uint32_t size = sizeof image;
    ASSERT_EQ(os_process_image_name(process, image, &size), 1) << os_last_error();
    EXPECT_EQ(size, std::strlen(image));
    // The own path is the final path of the same file (no link lies on the way here).
    char own[OS_FINAL_PATH_UNITS * OS_UTF8_PER_UNIT];
    std::uint32_t own_len = os_own_path(own, OS_FINAL_PATH_UNITS);
    ASSERT_GT(own_len, 0u);
    EXPECT_EQ(own_len, std::strlen(own));
    // The two calls differ by the four-character long-path prefix: an image path C:\\t\\a.exe is
    // expected as \\\\?\\C:\\t\\a.exe from os_own_path.
    EXPECT_EQ(std::string(own), "\\\\?\\" + std::string(image));
    EXPECT_EQ(os_close_handle(process), 1);
}

TEST_F(Pipes, PeekCountsWaitingBytesUntilTheServerCloses) {
    open_client();
    // Starts at a value no step here expects, so a peek that succeeds without storing a count
    // cannot pass for an empty pipe.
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
    // Asks for 8 bytes while 3 wait: a byte-mode read returns what is there and sets the count to
    // 3. The peeks come first because a read on an empty pipe would block.
    ASSERT_EQ(os_read(client_, buf, sizeof buf, &done), 1);
    EXPECT_EQ(std::string(buf, done), "bye");
    ASSERT_EQ(os_pipe_peek(client_, &avail), 1);
    EXPECT_EQ(avail, 0u);

    ASSERT_EQ(os_write(client_, "ping", 4, &done), 1);
    EXPECT_EQ(done, 4u);
    char in[8] = {};
    ASSERT_TRUE(ReadFile(server_, in, sizeof in, &n, nullptr));
    EXPECT_EQ(std::string(in, n), "ping");

    // The pipe was drained above, so no leftover bytes can satisfy the calls below. The error is
    // checked straight after the read because it belongs to the latest failing call.
    close_server();
    EXPECT_EQ(os_pipe_peek(client_, &avail), 0);
    EXPECT_EQ(os_read(client_, buf, sizeof buf, &done), 0);
    EXPECT_EQ(os_last_error(), OS_ERROR_BROKEN_PIPE);
}

// Wine impersonates the server's own token, whatever level the client allowed.
bool under_wine() {
    // ntdll is loaded in every Win32 process, and the lookup takes no reference, so there is
    // nothing to free. Wine's ntdll exports wine_get_version and the Windows one does not.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST_F(Pipes, ServerCannotActAsTheClient) {
    if (under_wine())
        GTEST_SKIP() << "Wine does not carry the client's impersonation level to the server";
    open_client();
    // Windows refuses ImpersonateNamedPipeClient until the server has read something from the
    // pipe, hence this one-byte exchange.
    std::uint32_t done = 0;
    ASSERT_EQ(os_write(client_, "x", 1, &done), 1);
    char c;
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(server_, &c, 1, &n, nullptr));

    // Impersonate on a thread of its own so no other test runs under the client's token.
    SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation;
    // Set only if the level was really read from the token. The level itself starts at
    // SecurityImpersonation, not the expected value, so an early return in the thread cannot look
    // like success.
    bool learnt = false;
    std::thread server_side([&] {
        if (!ImpersonateNamedPipeClient(server_))
            return;
        HANDLE token = nullptr;
        // TRUE makes the access check use the process's own token. Under an identification-level
        // token the thread could not open even its own token, and the level would stay unknown.
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            DWORD got = 0;
            learnt = GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level,
                                         &got) != 0;
            CloseHandle(token);
        }
        // Drops the client's token before the thread ends.
        RevertToSelf();
    });
    // The thread writes to locals of this test by reference, so they may be read only after the
    // join.
    server_side.join();
    ASSERT_TRUE(learnt);
    // Identification lets a server ask who the client is, but not open anything in the client's
    // name.
    EXPECT_EQ(level, SecurityIdentification);
}

TEST_F(Pipes, SecondClientFindsTheOnlyInstanceBusy) {
    open_client();
    // The first client holds the single instance. The name exists, so the error is "busy" and not
    // "file not found", and a caller can tell waiting from giving up.
    os_handle second = os_pipe_open(name_.c_str());
    EXPECT_EQ(second, OS_INVALID_HANDLE);
    EXPECT_EQ(os_last_error(), OS_ERROR_PIPE_BUSY);
    stopwatch clock;
    os_pipe_wait(name_.c_str(), 250); // nobody frees the instance: the full delay, no more
    // The lower bound is 50 ms under the requested 250 to allow for coarse timers; the upper one
    // is wide so that a loaded machine does not fail the test.
    EXPECT_GE(clock.ms(), 200);
    EXPECT_LT(clock.ms(), 3000);
}

TEST(PipeClient, MissingPipeIsFileNotFound) {
    // The name is generated but no server is created for it.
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
    // The file was created with share mode 0, so the open below would fail with a sharing
    // violation while this handle lived.
    CloseHandle(f);

    // Opening succeeds for an ordinary file too, so a valid handle does not prove a pipe. The
    // failing server query below is what tells the two apart.
    os_handle h = os_pipe_open(path.c_str());
    ASSERT_NE(h, OS_INVALID_HANDLE) << os_last_error();
    std::uint32_t pid = 12345;
    EXPECT_EQ(os_pipe_server_pid(h, &pid), 0);
    os_close_handle(h);
    DeleteFileA(path.c_str());
}

TEST(ProcessQueries, BoundsAndFailures) {
    // Process id 0 cannot be opened. The failure value here is the null handle, while the pipe and
    // file calls return OS_INVALID_HANDLE.
    EXPECT_EQ(os_open_process_query(0), OS_NULL_HANDLE);

    os_handle self = os_open_process_query(os_current_pid());
    ASSERT_NE(self, OS_NULL_HANDLE);
    char full[260];
    std::uint32_t full_len = sizeof full;
    ASSERT_EQ(os_process_image_name(self, full, &full_len), 1);

    // A buffer without room for the terminator fails rather than truncating.
    char small[260];
    // The size is set anew before each call because it is both input and output. For a path of 30
    // units, 30 fails for want of the terminator, while 31 succeeds and comes back as 30.
    std::uint32_t size = full_len;
    EXPECT_EQ(os_process_image_name(self, small, &size), 0);
    size = full_len + 1;
    EXPECT_EQ(os_process_image_name(self, small, &size), 1);
    EXPECT_EQ(size, full_len);
    os_close_handle(self);

    // An own path that does not fit reports the buffer's size, and no part of a path.
    char own[OS_FINAL_PATH_UNITS * OS_UTF8_PER_UNIT];
    std::uint32_t own_len = os_own_path(own, OS_FINAL_PATH_UNITS);
    // Makes sure that the size of 4 used below is too small.
    ASSERT_GT(own_len, 4u);
    // Filled beforehand so that the empty first byte checked below proves the call cleared the
    // buffer.
    char cut[4 * OS_UTF8_PER_UNIT] = "xyz";
    EXPECT_EQ(os_own_path(cut, 4), 4u);
    EXPECT_EQ(cut[0], '\0');
    char exact[OS_FINAL_PATH_UNITS * OS_UTF8_PER_UNIT];
    // The path fits only when the result is below the given size. For 40 units, a size of 40
    // returns 40 and means too long, while 41 also returns 40 but with the path stored. Callers
    // must compare, not just test for zero.
    EXPECT_EQ(os_own_path(exact, own_len), own_len);
    EXPECT_EQ(os_own_path(exact, own_len + 1), own_len);
    EXPECT_STREQ(exact, own);
}

} // namespace

namespace {

// ---- the names and paths of the wide calls ----------------------------------------------------

std::string utf8(const std::wstring &w) {
    // The count passed leaves out the terminator, yet the result is read as a C string, so this
    // relies on wide_to_utf8 ending its output with a null.
    char out[4096];
    EXPECT_TRUE(wide_to_utf8(w.c_str(), static_cast<int>(w.size()), out, sizeof out));
    return out;
}

TEST(PipeClient, NonAsciiPipeNameOpensThatPipe) {
    std::wstring name = L"\\\\.\\pipe\\quillet-win32-test-J\u00FCrgen-\u5C71-" +
                        std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    std::string text = utf8(name);
    os_handle client = os_pipe_open(text.c_str());
    ASSERT_NE(client, OS_INVALID_HANDLE) << os_last_error();
    std::uint32_t pid = 0;
    EXPECT_EQ(os_pipe_server_pid(client, &pid), 1);
    EXPECT_EQ(pid, GetCurrentProcessId());
    os_close_handle(client);
    // The ANSI look-alike of the name ("J?rgen-?") is another pipe, which nobody serves.
    std::string look_alike = text;
    for (std::size_t at; (at = look_alike.find("\xC3\xBC")) != std::string::npos;)
        look_alike.replace(at, 2, "u");
    EXPECT_EQ(os_pipe_open(look_alike.c_str()), OS_INVALID_HANDLE);
    // Bytes that are not UTF-8 name nothing at all.
    EXPECT_EQ(os_pipe_open("\\\\.\\pipe\\quillet-\xFF"), OS_INVALID_HANDLE);
    EXPECT_EQ(os_last_error(), static_cast<std::uint32_t>(ERROR_NO_UNICODE_TRANSLATION));
    CloseHandle(server);
}

struct name_case {
    // Also becomes part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    std::string pipe;
    bool usable;
};

// Keeps raw bytes out of the test output, some of which are deliberately invalid UTF-8.
void PrintTo(const name_case &c, std::ostream *os) {
    *os << c.name;
}

class PipeName : public ::testing::TestWithParam<name_case> {};

TEST_P(PipeName, OnlyLocalPipesAreUsable) {
    EXPECT_EQ(os_pipe_name_usable(GetParam().pipe.c_str()), GetParam().usable ? 1 : 0)
        << GetParam().pipe;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PipeName,
    ::testing::Values(
        name_case{"local_pipe", "\\\\.\\pipe\\varnel-42", true},
        name_case{"prefix_in_capitals", "\\\\.\\PIPE\\varnel", true},
        name_case{"prefix_mixed_case", "\\\\.\\PiPe\\varnel", true},
        name_case{"non_ascii_name", "\\\\.\\pipe\\varnel-J\xC3\xBCrgen-\xE5\xB1\xB1", true},
        name_case{"nested_name", "\\\\.\\pipe\\LOCAL\\varnel", true},
        name_case{"dots_inside_a_component", "\\\\.\\pipe\\varnel..x", true},
        name_case{"remote_server", "\\\\server\\pipe\\x", false},
        name_case{"remote_by_address", "\\\\127.0.0.1\\pipe\\x", false},
        name_case{"file_path", "C:\\Users\\x\\file", false},
        name_case{"relative_path", "varnel", false},
        name_case{"long_path_prefix", "\\\\?\\pipe\\x", false},
        name_case{"nt_path", "\\??\\pipe\\x", false},
        name_case{"device_path_of_a_file", "\\\\.\\C:\\x", false},
        name_case{"non_ascii_look_alike_of_pipe", "\\\\.\\p\xC4\xB1pe\\x", false},
        name_case{"prefix_alone", "\\\\.\\pipe\\", false},
        name_case{"prefix_without_backslash", "\\\\.\\pipe", false},
        name_case{"parent_component", "\\\\.\\pipe\\..\\C:\\Windows\\win.ini", false},
        name_case{"parent_component_later", "\\\\.\\pipe\\a\\..\\..\\UNC\\server\\x", false},
        name_case{"current_component", "\\\\.\\pipe\\.\\x", false},
        name_case{"dots_and_blanks_component", "\\\\.\\pipe\\. .\\x", false},
        name_case{"last_component_dots", "\\\\.\\pipe\\x\\..", false},
        name_case{"empty_component", "\\\\.\\pipe\\a\\\\b", false},
        name_case{"trailing_backslash", "\\\\.\\pipe\\a\\", false},
        name_case{"forward_slash", "\\\\.\\pipe\\a/../../C:/x", false},
        name_case{"forward_slash_prefix", "//./pipe/x", false},
        name_case{"invalid_utf8", "\\\\.\\pipe\\x\xC3", false},
        name_case{"encoded_surrogate", "\\\\.\\pipe\\x\xED\xA0\x80", false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the identity of files --------------------------------------------------------------------

std::wstring own_wide_path() {
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    EXPECT_GT(n, 0u);
    // A path that does not fit is cut and reported as MAX_PATH, so only a smaller count proves it
    // is whole.
    EXPECT_LT(n, static_cast<DWORD>(MAX_PATH));
    return std::wstring(exe, n);
}

bool same(const os_file_id &a, const os_file_id &b) {
    // The final path is compared byte by byte, case included, so two identities match only if the
    // provider brings every spelling to one canonical path.
    return a.volume == b.volume && std::memcmp(a.file, b.file, sizeof a.file) == 0 &&
           std::strcmp(a.final_path, b.final_path) == 0;
}

TEST(FileIdentity, OneFileUnderEveryNameAndACopyIsAnother) {
    std::string own = utf8(own_wide_path());
    os_handle self = os_open_process_query(os_current_pid());
    ASSERT_NE(self, OS_NULL_HANDLE);
    // One identity comes from the running process, the other from opening its path; they must
    // agree for a process to be matched with a file on disk.
    os_file_id running{}, by_path{};
    ASSERT_EQ(os_process_image_identity(self, &running), 1) << os_last_error();
    os_close_handle(self);
    ASSERT_EQ(os_file_identity(own.c_str(), &by_path), 1) << os_last_error();
    EXPECT_TRUE(same(running, by_path));
    EXPECT_EQ(std::string(running.final_path), "\\\\?\\" + own);

    // Other spellings of the same file: letter case, the short name, the long-path prefix.
    std::string upper = own;
    // Changes ASCII letters only; the bytes of multi-byte UTF-8 characters lie outside a to z and
    // stay intact.
    for (char &c : upper)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
    wchar_t short_form[MAX_PATH];
    // On a volume without short names this may return the long name, and the case then merely
    // repeats the plain path.
    DWORD n = GetShortPathNameW(own_wide_path().c_str(), short_form, MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::string spellings[] = {upper, utf8(short_form), "\\\\?\\" + own};
    for (const std::string &path : spellings) {
        os_file_id id{};
        ASSERT_EQ(os_file_identity(path.c_str(), &id), 1) << path;
        EXPECT_TRUE(same(id, running)) << path;
    }

    // A copy under a non-ASCII name is a file of its own.
    wchar_t dir[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
    std::wstring copy = std::wstring(dir) + L"quillet-win32-test-" +
                        std::to_wstring(GetCurrentProcessId()) + L"-V\u00E4rnel \u5C71.exe";
    // FALSE allows overwriting a copy left by an earlier run that had the same process id.
    ASSERT_TRUE(CopyFileW(own_wide_path().c_str(), copy.c_str(), FALSE)) << GetLastError();
    os_file_id copied{};
    ASSERT_EQ(os_file_identity(utf8(copy).c_str(), &copied), 1);
    // The contents are identical, so this shows that identity follows the file and not its bytes.
    EXPECT_FALSE(same(copied, running));
    DeleteFileW(copy.c_str());

    os_file_id none{};
    // The copy has just been deleted, so its name must now fail; the next check does the same for
    // a path that is not UTF-8.
    EXPECT_EQ(os_file_identity(utf8(copy).c_str(), &none), 0);
    EXPECT_EQ(os_file_identity("C:\\\xFF", &none), 0);
}

TEST(FileIdentity, LongPathFormTakesOnlyFullPaths) {
    // A null form means the path must be refused. Accepted paths only gain a prefix: ".." and
    // trailing dots stay as written, since the long form switches off normalization. Network paths
    // swap their two leading backslashes for \\\\?\\UNC\\, and paths already in long form pass
    // unchanged.
    struct {
        const wchar_t *path, *form;
    } cases[] = {
        {L"C:\\Program Files.\\Varnel\\Varnel.exe",
         L"\\\\?\\C:\\Program Files.\\Varnel\\Varnel.exe"},
        {L"z:\\a\\..\\b.exe", L"\\\\?\\z:\\a\\..\\b.exe"},
        {L"\\\\srv\\share\\V.exe", L"\\\\?\\UNC\\srv\\share\\V.exe"},
        {L"\\\\?\\C:\\x.exe", L"\\\\?\\C:\\x.exe"},
        {L"\\\\?\\UNC\\srv\\s\\x.exe", L"\\\\?\\UNC\\srv\\s\\x.exe"},
        {L"\\\\.\\C:\\x.exe", nullptr}, // a device path
        {L"C:x.exe", nullptr},          // drive-relative
        {L"\\x.exe", nullptr},          // relative to the current drive
        {L"x.exe", nullptr},
        {L"\\\\", nullptr},
        {L"", nullptr},
    };
    for (const auto &c : cases) {
        wchar_t out[64];
        bool ok = long_path_form(c.path, out, 64);
        EXPECT_EQ(ok, c.form != nullptr) << utf8(c.path);
        // Both conditions are needed: a path accepted by mistake has no form to compare with, and
        // the check above has already reported it.
        if (ok && c.form) {
            EXPECT_EQ(std::wstring(out), std::wstring(c.form)) << utf8(c.path);
        }
    }
    wchar_t small[8];
    EXPECT_FALSE(long_path_form(L"C:\\a", small, 8)); // 8 units and the terminator
    EXPECT_TRUE(long_path_form(L"C:\\", small, 8));
    EXPECT_EQ(std::wstring(small), L"\\\\?\\C:\\");
}

TEST(FileIdentity, AFolderWithATrailingDotIsAnotherFolder) {
    // "Program Files." can be made only through the long-path form; the plain form of its name
    // is the real "Program Files". Opened as reported, in the long form, it stays the look-alike.
    wchar_t dir[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
    std::wstring base = std::wstring(L"\\\\?\\") + dir + L"quillet-win32-dot-" +
                        std::to_wstring(GetCurrentProcessId());
    std::wstring real = base + L"\\Program Files", dotted = base + L"\\Program Files.";
    // The parent comes first in the list, as CreateDirectoryW makes one level only. Folders left
    // by an earlier run are accepted.
    for (const std::wstring &d : {base, real, dotted})
        ASSERT_TRUE(CreateDirectoryW(d.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
            << GetLastError();
    std::wstring real_exe = real + L"\\Varnel.exe", dotted_exe = dotted + L"\\Varnel.exe";
    ASSERT_TRUE(CopyFileW(own_wide_path().c_str(), real_exe.c_str(), FALSE)) << GetLastError();
    ASSERT_TRUE(CopyFileW(own_wide_path().c_str(), dotted_exe.c_str(), FALSE)) << GetLastError();

    // What the system reports for a program started there, and what it would name in either form.
    std::wstring reported = dotted_exe.substr(4);
    wchar_t form[WIDE_NAME_UNITS];
    ASSERT_TRUE(long_path_form(reported.c_str(), form, WIDE_NAME_UNITS));
    os_file_id as_reported{}, plain{}, host{};
    ASSERT_EQ(file_identity_of(form, &as_reported), 1) << GetLastError();
    // Without the prefix Windows strips the dot that ends the folder name, so this opens the file
    // in the real folder.
    ASSERT_EQ(file_identity_of(reported.c_str(), &plain), 1) << GetLastError();
    ASSERT_EQ(file_identity_of(real_exe.c_str(), &host), 1) << GetLastError();
    EXPECT_TRUE(same(plain, host)) << "the plain form no longer names the real folder's file";
    EXPECT_NE(std::memcmp(as_reported.file, host.file, sizeof host.file), 0)
        << "the long form named the real folder's file";

    // Files go before their folders, since only empty folders can be removed. These names keep the
    // long prefix; a plain dotted name would hit the real folder instead.
    DeleteFileW(real_exe.c_str());
    DeleteFileW(dotted_exe.c_str());
    RemoveDirectoryW(dotted.c_str());
    RemoveDirectoryW(real.c_str());
    RemoveDirectoryW(base.c_str());
}

TEST(ProcessQueries, NonAsciiPathsComeBackAsUtf8) {
    // A copy of this program in a folder whose name the ANSI code page cannot hold, run as a
    // child that reports its own path and its image path as the provider reads them.
    wchar_t dir[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
    std::wstring folder = std::wstring(dir) + L"quillet-win32-test-" +
                          std::to_wstring(GetCurrentProcessId()) + L"-\u0141ukasz \u5C71\u7530";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    std::wstring exe = folder + L"\\copy.exe";
    ASSERT_TRUE(CopyFileW(own_wide_path().c_str(), exe.c_str(), FALSE)) << GetLastError();
    std::wstring report = folder + L"\\report.txt";

    std::wstring cmd = L"\"" + exe + L"\"";
    // The variable switches the copy into the child mode below, where it writes the report and
    // exits. The helper also reads and deletes the report, which leaves the folder removable.
    child_run child =
        run_reporting_child(exe.c_str(), cmd, L"QUILLET_WIN32_TEST_PATHS_REPORT", report);
    // These checks do not stop the test, so the copy and its folder are still cleaned up after a
    // failure.
    EXPECT_TRUE(child.started) << child.error;
    EXPECT_TRUE(child.ended);
    EXPECT_EQ(child.code, 0u);
    EXPECT_TRUE(child.reported) << "the child wrote no report";
    const std::string &got = child.report;
    DeleteFileW(exe.c_str());
    RemoveDirectoryW(folder.c_str());

    // The own path is the file's final path, in the long-path form; the image path is the
    // system's report.
    std::string expect = utf8(exe);
    std::string units = std::to_string(exe.size());
    // The own path is 4 units longer for its prefix: with an exe path of 60 units the report reads
    // "own 64" and "image 60".
    EXPECT_EQ(got, "own " + std::to_string(exe.size() + 4) + " \\\\?\\" + expect + "\nimage " +
                       units + " " + expect + "\n");
}

// Child mode of the test above: report the paths, then end before any test runs.
const bool paths_child = [] {
    wchar_t report[MAX_PATH];
    // Runs while globals are initialized, before main. A result of 0 means the variable is absent,
    // as in a normal run, and MAX_PATH or more means the value did not fit; either way the tests
    // proceed as usual.
    DWORD n = GetEnvironmentVariableW(L"QUILLET_WIN32_TEST_PATHS_REPORT", report, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return false;
    std::string out;
    char own[OS_FINAL_PATH_UNITS * OS_UTF8_PER_UNIT];
    std::uint32_t own_units = os_own_path(own, OS_FINAL_PATH_UNITS);
    out += "own " + std::to_string(own_units) + " " + (own_units ? own : "") + "\n";
    os_handle self = os_open_process_query(os_current_pid());
    char image[260 * OS_UTF8_PER_UNIT];
    // Counted in units, while the buffer above is sized in bytes with OS_UTF8_PER_UNIT for each
    // unit.
    std::uint32_t image_units = 260;
    // If either call fails the image line is left out, and the parent's comparison of the whole
    // report fails.
    if (self != OS_NULL_HANDLE && os_process_image_name(self, image, &image_units))
        out += "image " + std::to_string(image_units) + " " + image + "\n";
    HANDLE f = CreateFileW(report, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        ExitProcess(3);
    DWORD done = 0;
    WriteFile(f, out.data(), static_cast<DWORD>(out.size()), &done, nullptr);
    CloseHandle(f);
    // Ends the child here, so it never reaches the test framework and cannot start children of its
    // own.
    ExitProcess(0);
}();

} // namespace

// The Win32 provider's environment, command-line vector and random generator.
#include "platform/win32/win32.h"
#include "tests/unit/platform/win32/child.h"

#include <gtest/gtest.h>

#include <corecrt_startup.h>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- child mode: report the own argument vector and exit before any test runs ---------------

const wchar_t REPORT_VAR[] = L"QUILLET_WIN32_TEST_ARGS_REPORT";

// One line per argument: the conversion result with ample room, with exactly enough room,
// with one byte too few, then the UTF-8 text.
void report_args(const wchar_t *path) {
    std::ostringstream out;
    int count = -1;
    os_argv *args = os_args_get(&count);
    if (!args)
        ExitProcess(2);
    for (int i = 1; i < count; ++i) {
        char text[2048];
        int full = os_arg_to_utf8(args, i, text, sizeof text);
        char exact[2048], shorter[2048];
        int fits = full > 0 ? os_arg_to_utf8(args, i, exact, full) : 0;
        int one_short = full > 1 ? os_arg_to_utf8(args, i, shorter, full - 1) : -1;
        out << full << ' ' << fits << ' ' << one_short << ' ' << (full > 0 ? text : "") << '\n';
    }
    os_args_release(args);
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        ExitProcess(3);
    const std::string text = out.str();
    DWORD n = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(f);
    ExitProcess(0);
}

// The runtime's own split of our command line, taken before the test framework removes its
// flags from it.
const std::vector<std::string> runtime_args = [] {
    std::vector<std::string> v;
    for (int i = 0; i < __argc; ++i)
        v.push_back(__argv[i]);
    return v;
}();

const bool child_mode = [] {
    wchar_t path[MAX_PATH];
    if (GetEnvironmentVariableW(REPORT_VAR, path, MAX_PATH) - 1u < MAX_PATH - 1u)
        report_args(path);
    return false;
}();

// ---- environment -----------------------------------------------------------------------------

struct EnvCase {
    const char *label;
    int value_len; // -1: the variable is absent; otherwise a value of this many 'v'
    std::uint32_t size;
    std::uint32_t expected;
};

// Test names show the label, not the record's bytes.
void PrintTo(const EnvCase &c, std::ostream *os) {
    *os << c.label;
}

class Environment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(Environment, ResultTellsFitAbsentAndTooLong) {
    const EnvCase &c = GetParam();
    const char *name = "QUILLET_WIN32_TEST_VALUE";
    std::string value(c.value_len < 0 ? 0 : c.value_len, 'v');
    ASSERT_TRUE(SetEnvironmentVariableA(name, c.value_len < 0 ? nullptr : value.c_str()) ||
                c.value_len < 0);
    std::vector<char> buf(c.size * OS_UTF8_PER_UNIT + 1, '#');
    EXPECT_EQ(os_getenv(name, buf.data(), c.size), c.expected);
    if (c.expected > 0 && c.expected < c.size) {
        EXPECT_EQ(std::string(buf.data()), value);
    }
    SetEnvironmentVariableA(name, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Environment,
    ::testing::Values(EnvCase{"short", 3, 260, 3}, EnvCase{"exact_fit", 3, 4, 3},
                      EnvCase{"no_room_for_nul", 3, 3, 4}, EnvCase{"absent", -1, 260, 0},
                      EnvCase{"empty", 0, 260, 0}, EnvCase{"longest_log_dir", 242, 260, 242},
                      EnvCase{"fills_buffer", 260, 260, 261}),
    [](const ::testing::TestParamInfo<EnvCase> &i) { return std::string(i.param.label); });

TEST(EnvironmentText, ValuesComeInUtf8CountedInUnitsAndUnconvertibleIsAbsent) {
    const wchar_t *name = L"QUILLET_WIN32_TEST_TEXT";
    // Five units: a two-byte, a three-byte character and a surrogate pair, then ASCII.
    ASSERT_TRUE(SetEnvironmentVariableW(name, L"\u0141\u5C71\U0001F600x"));
    char buf[6 * OS_UTF8_PER_UNIT];
    EXPECT_EQ(os_getenv("QUILLET_WIN32_TEST_TEXT", buf, 6), 5u);
    EXPECT_EQ(std::string(buf), "\xC5\x81\xE5\xB1\xB1\xF0\x9F\x98\x80x");
    // The length rule counts units as Windows does: five units do not fit a size of 5.
    EXPECT_GE(os_getenv("QUILLET_WIN32_TEST_TEXT", buf, 5), 5u);
    // 242 three-byte characters, the longest TEMP the log takes, fit the log's buffer.
    std::wstring longest(242, L'\u5C71');
    ASSERT_TRUE(SetEnvironmentVariableW(name, longest.c_str()));
    std::vector<char> path(260 * OS_UTF8_PER_UNIT);
    EXPECT_EQ(os_getenv("QUILLET_WIN32_TEST_TEXT", path.data(), 260), 242u);
    EXPECT_EQ(std::string(path.data()).size(), 242u * 3);
    // An unpaired surrogate cannot become UTF-8: the value counts as absent.
    const wchar_t broken[] = {L'a', 0xD800, L'b', 0};
    ASSERT_TRUE(SetEnvironmentVariableW(name, broken));
    EXPECT_EQ(os_getenv("QUILLET_WIN32_TEST_TEXT", buf, 6), 0u);
    SetEnvironmentVariableW(name, nullptr);
}

// ---- randomness ------------------------------------------------------------------------------

TEST(Random, DrawsAreFreshAndNotBlank) {
    unsigned char a[32], b[32], zero[32] = {};
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    ASSERT_EQ(os_random(a, sizeof a), 0);
    ASSERT_EQ(os_random(b, sizeof b), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_NE(std::memcmp(a, zero, sizeof a), 0);
    EXPECT_NE(std::memcmp(b, zero, sizeof b), 0);
}

// ---- command line ----------------------------------------------------------------------------

TEST(CommandLine, VectorOfThisProcessMatchesTheRuntimeSplit) {
    int count = -1;
    os_argv *args = os_args_get(&count);
    ASSERT_NE(args, nullptr);
    ASSERT_EQ(count, static_cast<int>(runtime_args.size()));
    ASSERT_GE(count, 1);

    char path[2048];
    ASSERT_GT(os_arg_to_utf8(args, 0, path, sizeof path), 0);
    std::string lower(path);
    for (char &ch : lower)
        ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    EXPECT_NE(lower.find("quillet_platform_test"), std::string::npos) << path;

    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const std::string &expect = runtime_args[i]; // ANSI, and ASCII here
        char text[2048];
        ASSERT_GT(os_arg_to_utf8(args, i, text, sizeof text), 0);
        EXPECT_EQ(std::string(text), expect);
        for (std::size_t p = 0; p < expect.size(); ++p)
            ASSERT_EQ(os_arg_unit(args, i, p), static_cast<unsigned char>(expect[p]));
        EXPECT_EQ(os_arg_unit(args, i, expect.size()), 0u);

        // The storage is the argument itself: wiping it leaves an empty string.
        std::size_t bytes = 0;
        void *chars = os_arg_storage(args, i, &bytes);
        ASSERT_NE(chars, nullptr);
        EXPECT_EQ(bytes, expect.size() * 2);
        std::memset(chars, 0, bytes);
        EXPECT_EQ(os_arg_unit(args, i, 0), 0u);
        EXPECT_EQ(os_arg_to_utf8(args, i, text, sizeof text), 1);
    }
    os_args_release(args);
}

TEST(CommandLine, SystemSplitAndUtf8OfAChild) {
    wchar_t exe[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
    wchar_t dir[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
    std::wstring report = std::wstring(dir) + L"quillet-win32-test-" +
                          std::to_wstring(GetCurrentProcessId()) + L"-args";
    DeleteFileW(report.c_str());

    // Quotes group words; backslashes before a quote halve; the rest passes unchanged.
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\"" +
                       L" \"two words\" caf\u00e9 SSH://u:p\u00e4ss@h a\\\\\\\"b c\\d \"\"";
    child_run child = run_reporting_child(exe, cmd, REPORT_VAR, report);
    ASSERT_TRUE(child.started) << child.error;
    ASSERT_TRUE(child.ended);
    ASSERT_EQ(child.code, 0u);
    ASSERT_TRUE(child.reported) << "the child wrote no report";
    const std::string &got = child.report;
    EXPECT_EQ(got, "10 10 0 two words\n"
                   "6 6 0 caf\xC3\xA9\n"
                   "16 16 0 SSH://u:p\xC3\xA4ss@h\n"
                   "5 5 0 a\\\"b\n"
                   "4 4 0 c\\d\n"
                   "1 1 -1 \n");
}

} // namespace

namespace {

// ---- the other copies of the command line -----------------------------------------------------

const wchar_t WIPE_VAR[] = L"QUILLET_WIN32_TEST_WIPE_REPORT";

// Child mode: wipe the copies, then report for each whether it still holds a non-zero byte.
const bool wipe_child = [] {
    wchar_t path[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(WIPE_VAR, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return false;
    os_args_from_main(__argc, __argv);
    // What the copies hold before: their lengths, since a wiped string reads as empty.
    std::size_t peb = std::wcslen(GetCommandLineW()), ansi = std::strlen(GetCommandLineA());
    os_args_wipe_copies();
    auto zero = [](const void *p, std::size_t bytes) {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (std::size_t i = 0; i < bytes; ++i)
            if (b[i])
                return false;
        return true;
    };
    std::ostringstream out;
    out << "peb " << (peb > 0 && zero(GetCommandLineW(), peb * 2)) << '\n';
    out << "ansi " << (ansi > 0 && zero(GetCommandLineA(), ansi)) << '\n';
    bool argv_zero = __argv != nullptr;
    for (int i = 0; __argv && i < __argc; ++i)
        argv_zero = argv_zero && __argv[i][0] == '\0';
    out << "argv " << argv_zero << '\n';
    bool wargv_zero = true;
    for (int i = 0; __wargv && i < __argc; ++i)
        wargv_zero = wargv_zero && __wargv[i][0] == L'\0';
    out << "wargv " << wargv_zero << '\n';
    out << "acmdln " << (!_acmdln || _acmdln[0] == '\0') << '\n';
    out << "wcmdln " << (!_wcmdln || _wcmdln[0] == L'\0') << '\n';
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        ExitProcess(3);
    const std::string text = out.str();
    DWORD done = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    CloseHandle(f);
    ExitProcess(0);
}();

TEST(CommandLine, EveryOtherCopyIsZeroAfterTheWipe) {
    wchar_t exe[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
    wchar_t dir[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
    std::wstring report = std::wstring(dir) + L"quillet-win32-test-" +
                          std::to_wstring(GetCurrentProcessId()) + L"-wipe";
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" ssh://u:p\u00e4ss@h";
    child_run child = run_reporting_child(exe, cmd, WIPE_VAR, report);
    ASSERT_TRUE(child.started) << child.error;
    ASSERT_TRUE(child.ended);
    ASSERT_TRUE(child.reported) << "the child wrote no report";
    const std::string &got = child.report;
    EXPECT_EQ(got, "peb 1\nansi 1\nargv 1\nwargv 1\nacmdln 1\nwcmdln 1\n");
}

} // namespace

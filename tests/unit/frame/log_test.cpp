// The log line format and its 511-byte bound, and logline's file in TEMP.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "frame/ending.h"
#include "frame/log.h"
#include "frame/stage.h"
#include "frame/state.h"
#include "tests/unit/frame/test_env.h"

namespace {

const os_local_time k_time{2026, 3, 7, 4, 5, 6, 7};
const std::string k_prefix = "[2026-03-07 04:05:06.007 #42] ";

// Formats into a buffer larger than needed, and checks nothing past the 512 bytes is touched.
std::string format(const os_local_time &t, std::uint32_t pid, const std::string &message) {
    char out[700];
    std::memset(out, 'Q', sizeof out);
    std::size_t n = format_log_line(out, t, pid, message.c_str());
    for (std::size_t i = LOG_LINE_MAX + 1; i < sizeof out; ++i)
        EXPECT_EQ(out[i], 'Q') << "written past the line buffer at " << i;
    EXPECT_LE(n, LOG_LINE_MAX);
    return std::string(out, std::min(n, LOG_LINE_MAX));
}

struct format_case {
    os_local_time t;
    std::uint32_t pid;
    std::string message;
    std::string line;
};

TEST(LogFormat, ExactFieldsWithZeroPadding) {
    const format_case cases[] = {
        {k_time, 42, "hello", "[2026-03-07 04:05:06.007 #42] hello\r\n"},
        {{1999, 12, 31, 23, 59, 59, 999},
         4294967295u,
         "x",
         "[1999-12-31 23:59:59.999 #4294967295] x\r\n"},
        {{987, 1, 1, 0, 0, 0, 0}, 0, "x", "[0987-01-01 00:00:00.000 #0] x\r\n"},
        {{2026, 10, 10, 10, 10, 10, 50}, 7, "y", "[2026-10-10 10:10:10.050 #7] y\r\n"},
        // The message is data: percent signs and the em dash pass unchanged.
        {k_time, 42, "100% %s %d %n %%", k_prefix + "100% %s %d %n %%\r\n"},
        {k_time, 42, "control pipe closed \xE2\x80\x94 exit",
         k_prefix + "control pipe closed \xE2\x80\x94 exit\r\n"},
        // An empty message gives the prefix, its blank, and the line end.
        {k_time, 42, "", k_prefix + "\r\n"},
    };
    for (const format_case &c : cases)
        EXPECT_EQ(format(c.t, c.pid, c.message), c.line);
}

TEST(LogFormat, LineOf511BytesIsWrittenWhole) {
    std::string message(LOG_LINE_MAX - 2 - k_prefix.size(), 'm');
    message.back() = 'E'; // the last byte must survive
    std::string line = format(k_time, 42, message);
    EXPECT_EQ(line, k_prefix + message + "\r\n");
    EXPECT_EQ(line.size(), 511u);
}

TEST(LogFormat, LongerLinesKeepTheirFirst509BytesAndEndWithCrLf) {
    for (std::size_t extra : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1500}}) {
        std::string message;
        for (std::size_t i = 0; i < LOG_LINE_MAX - 2 - k_prefix.size() + extra; ++i)
            message += static_cast<char>('a' + i % 26);
        std::string whole = k_prefix + message + "\r\n";
        std::string line = format(k_time, 42, message);
        ASSERT_EQ(line.size(), 511u) << "extra " << extra;
        EXPECT_EQ(line.substr(0, 509), whole.substr(0, 509)) << "extra " << extra;
        EXPECT_EQ(line.substr(509), "\r\n") << "extra " << extra;
    }
}

// ---- logline and its file ---------------------------------------------------------------------

// Wine does not append atomically through append-only handles: with two writers, lines land
// over one another (seen with wine 8.0: lines lost and torn while every open and write reported
// success). Windows appends each write whole at the end.
bool appends_collide() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// The prefix of a logged line, with the process id captured.
const std::regex k_prefix_pattern(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} #(\d+)\] )");

// Splits a log file into its lines; fails the test on any line not ended by CR LF.
std::vector<std::string> lines_of(const std::string &content) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find("\r\n", pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated tail: " << content.substr(pos);
            break;
        }
        lines.push_back(content.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// The message of a well-formed line of this process, or a failure.
std::string message_of(const std::string &line) {
    std::size_t cut = line.find("] ");
    if (cut == std::string::npos) {
        ADD_FAILURE() << "no prefix: " << line;
        return std::string();
    }
    std::smatch m;
    std::string prefix = line.substr(0, cut + 2);
    if (!std::regex_match(prefix, m, k_prefix_pattern)) {
        ADD_FAILURE() << "bad prefix: " << prefix;
        return std::string();
    }
    EXPECT_EQ(m[1].str(), std::to_string(os_current_pid()));
    return line.substr(cut + 2);
}

class LogFile : public ::testing::Test {
  protected:
    std::string log_path(const std::string &dir) const { return dir + OS_LOG_SUFFIX; }

    // Every regular file below the scratch folder (a log that went anywhere in it).
    std::vector<std::string> files_in_scratch() const {
        std::vector<std::string> found;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_.path()))
            if (entry.is_regular_file())
                found.push_back(entry.path().string());
        return found;
    }

    test_env::saved_var temp_{"TEMP"};
    test_env::saved_var tmp_{"TMP"};
    test_env::saved_var tmpdir_{"TMPDIR"};
    test_env::scratch_dir dir_;
};

TEST_F(LogFile, AppendsOneLinePerCallAndKeepsWhatWasThere) {
    test_env::write_file(log_path(dir_.path()), "an earlier run\r\n");
    test_env::set("TEMP", dir_.path());

    logline("first line \xE2\x80\x94 one");
    logline("second 100% %s");
    std::string content = test_env::read_file(log_path(dir_.path()));
    ASSERT_EQ(content.compare(0, 16, "an earlier run\r\n"), 0) << content;
    std::vector<std::string> lines = lines_of(content.substr(16));
    ASSERT_EQ(lines.size(), 2u) << content;
    EXPECT_EQ(message_of(lines[0]), "first line \xE2\x80\x94 one");
    EXPECT_EQ(message_of(lines[1]), "second 100% %s");
}

TEST_F(LogFile, CreatesTheFileAndCutsAnOverlongLine) {
    test_env::set("TEMP", dir_.path());
    std::string message(2000, 'x');
    logline(message.c_str());
    std::string content = test_env::read_file(log_path(dir_.path()));
    ASSERT_EQ(content.size(), 511u);
    EXPECT_EQ(content.substr(509), "\r\n");
    EXPECT_EQ(content.find('\0'), std::string::npos);
    std::vector<std::string> lines = lines_of(content);
    ASSERT_EQ(lines.size(), 1u);
    std::string kept = message_of(lines[0]);
    EXPECT_EQ(kept, std::string(kept.size(), 'x'));
}

TEST_F(LogFile, TwoWritersLinesStayWhole) {
    if (appends_collide())
        GTEST_SKIP() << "this Wine does not append atomically through append-only handles";
    test_env::set("TEMP", dir_.path());
    constexpr int k_lines = 300;
    auto writer = [](char tag) {
        for (int i = 0; i < k_lines; ++i) {
            std::string message = std::string("writer ") + tag + " " + std::to_string(i) + " ";
            message.append(420 - message.size(), tag);
            logline(message.c_str());
        }
    };
    std::thread a(writer, 'A');
    std::thread b(writer, 'B');
    a.join();
    b.join();

    std::vector<std::string> lines = lines_of(test_env::read_file(log_path(dir_.path())));
    ASSERT_EQ(lines.size(), 2u * k_lines);
    // Every line is one writer's whole line, and each writer's lines keep their order.
    int next[2] = {0, 0};
    for (const std::string &line : lines) {
        std::string message = message_of(line);
        ASSERT_EQ(message.size(), 420u) << line;
        char tag = message[7];
        ASSERT_TRUE(tag == 'A' || tag == 'B') << line;
        int &expected = next[tag - 'A'];
        std::string head = std::string("writer ") + tag + " " + std::to_string(expected) + " ";
        ASSERT_EQ(message.compare(0, head.size(), head), 0) << "out of order or torn: " << line;
        EXPECT_EQ(message.find_first_not_of(tag, head.size()), std::string::npos) << line;
        ++expected;
    }
    EXPECT_EQ(next[0], k_lines);
    EXPECT_EQ(next[1], k_lines);
}

TEST_F(LogFile, TempOf242CharactersIsUsed) {
    std::string temp = dir_.nested_of_length(242);
    ASSERT_EQ(temp.size(), 242u) << "could not make the folder";
    test_env::set("TEMP", temp);
    logline("at the bound");
    std::vector<std::string> lines = lines_of(test_env::read_file(log_path(temp)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "at the bound");
}

enum class temp_state { unset, empty, missing_dir, chars_243 };

const char *temp_state_name(temp_state s) {
    switch (s) {
    case temp_state::unset:
        return "unset";
    case temp_state::empty:
        return "empty";
    case temp_state::missing_dir:
        return "missing_dir";
    case temp_state::chars_243:
        return "chars_243";
    }
    return "unknown";
}

// Test names and failures show the state's name, not its bytes.
void PrintTo(temp_state s, std::ostream *os) {
    *os << temp_state_name(s);
}

class LogFileNowhere : public LogFile, public ::testing::WithParamInterface<temp_state> {};

TEST_P(LogFileNowhere, NothingIsWrittenAnywhere) {
    // A fallback to the other usual variables would land in the scratch folder too.
    test_env::set("TMP", dir_.path());
    test_env::set("TMPDIR", dir_.path());
    std::string missing = dir_.path() + OS_PATH_SEP + "missing";
    switch (GetParam()) {
    case temp_state::unset:
        test_env::unset("TEMP");
        break;
    case temp_state::empty:
        test_env::set("TEMP", "");
        break;
    case temp_state::missing_dir:
        test_env::set("TEMP", missing);
        break;
    case temp_state::chars_243: {
        std::string temp = dir_.nested_of_length(243);
        ASSERT_EQ(temp.size(), 243u) << "could not make the folder";
        test_env::set("TEMP", temp);
        break;
    }
    }
    logline("must go nowhere");
    EXPECT_TRUE(files_in_scratch().empty());
    EXPECT_FALSE(test_env::file_exists(missing));
}

INSTANTIATE_TEST_SUITE_P(TempValues, LogFileNowhere,
                         ::testing::Values(temp_state::unset, temp_state::empty,
                                           temp_state::missing_dir, temp_state::chars_243),
                         [](const auto &info) { return std::string(temp_state_name(info.param)); });

// ---- the last line: once a quit has claimed it, no other line follows ------------------------

// The claim cannot be undone in a process, so each case runs in a child of its own; the child
// exits 0, or 1 after printing what went wrong.
[[noreturn]] void verdict(const std::string &why) {
    if (!why.empty())
        std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(why.empty() ? 0 : 1);
}

std::vector<std::string> messages_in(const std::string &path) {
    std::vector<std::string> out;
    for (const std::string &line : lines_of(test_env::read_file(path)))
        out.push_back(message_of(line));
    return out;
}

std::string joined(const std::vector<std::string> &messages) {
    std::string out;
    for (const std::string &m : messages)
        out += "[" + m + "] ";
    return out;
}

TEST_F(LogFile, AfterTheClaimOnlyTheLastLineIsWritten) {
    test_env::set("TEMP", dir_.path());
    std::string path = log_path(dir_.path());
    EXPECT_EXIT(
        {
            std::string why;
            logline("before");
            if (!log_claim_last_line())
                why += "the first claim failed; ";
            logline("from a thread that lost the race"); // dropped
            std::atomic<int> second{-1};
            std::thread other([&] { second = log_claim_last_line() ? 1 : 0; });
            other.join();
            if (second.load() != 0)
                why += "a second claim succeeded; ";
            log_last_line("the exit line");
            std::vector<std::string> got = messages_in(path);
            if (got != std::vector<std::string>{"before", "the exit line"})
                why += "log: " + joined(got);
            verdict(why);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFile, TheClaimWaitsForALineAlreadyUnderWay) {
    test_env::set("TEMP", dir_.path());
    std::string path = log_path(dir_.path());
    EXPECT_EXIT(
        {
            std::string why;
            // A logline on another thread that has announced itself and not yet written.
            g_log_busy.fetch_add(1);
            std::atomic<int> claimed{-1};
            std::thread quitter([&] {
                claimed = log_claim_last_line() ? 1 : 0;
                if (claimed.load() == 1)
                    log_last_line("the exit line");
            });
            while (g_quitting.load() == 0)
                std::this_thread::yield();
            // A claim that did not wait returns within microseconds of raising the flag.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (claimed.load() != -1)
                why += "the claim returned while a line was under way; ";
            log_last_line("the line under way"); // what that logline writes
            g_log_busy.fetch_sub(1);
            quitter.join();
            if (claimed.load() != 1)
                why += "the claim failed; ";
            std::vector<std::string> got = messages_in(path);
            if (got != std::vector<std::string>{"the line under way", "the exit line"})
                why += "log: " + joined(got);
            verdict(why);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

// The failure tails: the row's line last in the log, its code returned, the password wiped, and
// stage 18 published by the tails that go through die only.
TEST_F(LogFile, FailTailsLogTheirRowWipeAndReturnTheCode) {
    test_env::set("TEMP", dir_.path());
    struct tail_case {
        const char *name;
        int (*call)();
        int code;
        const char *line;
        std::int32_t stage_after;
    };
    const tail_case cases[] = {
        {"fail", [] { return fail(EXIT_ADVERT); }, 12, EXIT_ADVERT.message, STAGE_EXIT},
        {"fail_fmt", [] { return fail_fmt(EXIT_PIPE_REOPEN, 40, 2ul); }, 13,
         "pipe reopen failed (tries=40 err=2)", STAGE_EXIT},
        {"fail_early", [] { return fail_early(EXIT_PARSE); }, 4, "parse failed", STAGE_REQUEST},
    };
    for (const tail_case &c : cases) {
        std::snprintf(g_pw, sizeof g_pw, "%s", "hunter2");
        stage(STAGE_REQUEST);
        EXPECT_EQ(c.call(), c.code) << c.name;
        std::vector<std::string> lines = lines_of(test_env::read_file(log_path(dir_.path())));
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(message_of(lines.back()), c.line) << c.name;
        EXPECT_EQ(std::count(g_pw, g_pw + sizeof g_pw, '\0'), static_cast<long>(sizeof g_pw))
            << c.name;
        stage_snapshot snap;
        ASSERT_TRUE(take_stage_snapshot(&snap));
        EXPECT_EQ(snap.number, c.stage_after) << c.name;
    }
}

TEST_F(LogFile, FormattedLinesAreFilledInAndCutAtTheLine) {
    test_env::set("TEMP", dir_.path());
    logline_fmt("reply: not-ok (%s) %d%% %lums", "bad-token", 7, 12ul);
    logline_fmt("%s", std::string(2000, 'y').c_str());
    std::string content = test_env::read_file(log_path(dir_.path()));
    std::vector<std::string> lines = lines_of(content);
    ASSERT_EQ(lines.size(), 2u) << content;
    EXPECT_EQ(message_of(lines[0]), "reply: not-ok (bad-token) 7% 12ms");
    EXPECT_EQ(content.size() - content.find(lines[1]), LOG_LINE_MAX);
    std::string kept = message_of(lines[1]);
    EXPECT_EQ(kept, std::string(kept.size(), 'y'));
}

} // namespace

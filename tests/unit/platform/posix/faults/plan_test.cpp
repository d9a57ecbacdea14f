// The fault plan's grammar: what it accepts, what it rejects, and the start-up exit on a bad one.
#include "platform/faults/plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using fi::action;
using fi::op;

namespace {

// Runs fault plan texts through the parser and compares the resulting rules, or the error message,
// with tables of expected results. Those checks happen inside the test process. Settings taken
// from the environment are acted on at start-up, so the last test runs this same binary again in a
// child with chosen variables and judges it by exit code and stderr.
struct expected_rule {
    action act;
    op target;
    std::uint32_t call;
    std::uint32_t value;
};

// The rules are listed in the order they appear in the text; an empty list means the text is
// accepted and yields no rules.
struct good_case {
    const char *text;
    std::vector<expected_rule> rules;
};

TEST(FaultPlan, AcceptsEveryRuleForm) {
    // The number forms matter here: 0x2733 must read as 10035, and 3221225473 is 0xC0000001, which
    // does not fit a signed 32-bit integer. In clock+30001@thread_create#3 the value comes before
    // the call number, so 30001 lands in value and 3 in call. Two rules for the same call stay
    // separate and in order.
    const good_case cases[] = {
        {"", {}},
        {";;", {}},
        {"tcp_socket#2=fail", {{action::fail, op::tcp_socket, 2, 0}}},
        {"accept#*=err:10054", {{action::err, op::accept, fi::EVERY_CALL, 10054}}},
        {"wsa_startup#1=err:0x2733", {{action::err, op::wsa_startup, 1, 10035}}},
        {"random#1=err:3221225473", {{action::err, op::random, 1, 0xC0000001u}}},
        {"connect_start#1=delay:5600;connect_start#1=err:10060",
         {{action::delay, op::connect_start, 1, 5600}, {action::err, op::connect_start, 1, 10060}}},
        {"clock+30001@thread_create#3", {{action::clock, op::thread_create, 3, 30001}}},
        {"scan@write#12;", {{action::scan, op::write, 12, 0}}},
        {"sleep#4=delay:0", {{action::delay, op::sleep, 4, 0}}},
    };
    for (const good_case &c : cases) {
        fi::plan p;
        char err[256] = "";
        ASSERT_TRUE(fi::parse_plan(c.text, &p, err, sizeof err)) << c.text << ": " << err;
        // This must be an ASSERT: the loop below indexes c.rules up to p.count, so a surplus rule
        // would read past the end of the vector.
        ASSERT_EQ(p.count, static_cast<int>(c.rules.size())) << c.text;
        for (int i = 0; i < p.count; ++i) {
            const fi::rule &got = p.rules[i];
            const expected_rule &want = c.rules[static_cast<std::size_t>(i)];
            EXPECT_EQ(got.act, want.act) << c.text;
            EXPECT_EQ(got.target, want.target) << c.text;
            EXPECT_EQ(got.call, want.call) << c.text;
            EXPECT_EQ(got.value, want.value) << c.text;
        }
    }
}

TEST(FaultPlan, BytesRuleCarriesItsBytes) {
    std::string hex;
    // Byte i gets (i * 7) % 16 as its high digit and i % 16 as its low one, so byte 1 is 71 and
    // byte 31 is 9f. The differing digits would expose a swap of the two halves.
    for (int i = 0; i < 32; ++i) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[(i * 7) % 16];
        hex += digits[i % 16];
    }
    hex[0] = 'F'; // either case
    fi::plan p;
    char err[256] = "";
    ASSERT_TRUE(fi::parse_plan(("random#1=bytes:" + hex).c_str(), &p, err, sizeof err)) << err;
    ASSERT_EQ(p.count, 1);
    ASSERT_EQ(p.rules[0].act, action::bytes);
    ASSERT_EQ(p.rules[0].fill_len, 32u);
    EXPECT_EQ(p.rules[0].fill[0], 0xF0);
    EXPECT_EQ(p.rules[0].fill[1], 0x71);
    EXPECT_EQ(p.rules[0].fill[31], (((31 * 7) % 16) << 4) | 15);
}

struct bad_case {
    const char *text;
    const char *reason; // a part of the message
};

TEST(FaultPlan, RejectsMalformedRulesNamingThem) {
    // Some rows pin down where parsing stops: "failed" is read as fail with text left over, not as
    // an unknown action, and 4294967296 is one past the largest 32-bit value. The last row shows
    // that a valid first rule does not save a plan with a bad second one.
    const bad_case cases[] = {
        {"tcp_sockett#1=fail", "unknown operation"},
        {"TCP_SOCKET#1=fail", "unknown operation"},
        {"os_tcp_socket#1=fail", "unknown operation"},
        {"tcp_socket=fail", "missing #N"},
        {"tcp_socket#0=fail", "call number"},
        {"tcp_socket#=fail", "call number"},
        {"tcp_socket#x=fail", "call number"},
        {"tcp_socket#1", "missing =action"},
        {"tcp_socket#1=explode", "unknown action"},
        {"tcp_socket#1=fail ", "unexpected text"},
        {"tcp_socket#1=failed", "unexpected text"},
        {"tcp_socket#1=err:", "non-zero code"},
        {"tcp_socket#1=err:0", "non-zero code"},
        {"tcp_socket#1=err:4294967296", "non-zero code"},
        {"tcp_socket#1=err:0x", "non-zero code"},
        {"tcp_socket#1=delay:", "millisecond"},
        {"tcp_socket#1=delay:-5", "millisecond"},
        {"sleep#1=fail", "no failure result"},
        {"tick64#1=err:5", "no failure result"},
        {"recv#1=bytes:00", "random only"},
        {"random#1=bytes:", "even count"},
        {"random#1=bytes:abc", "even count"},
        {"random#1=bytes:zz", "not a hex digit"},
        {"own_path#1=zero", "file_identity and process_image_identity only"},
        {"clock+@tick64#1", "millisecond count"},
        {"clock+5tick64#1", "needs @op#N"},
        {"clock+5@tick64", "missing #N"},
        {"scan@nothing#1", "unknown operation"},
        {"scan@write#1=fail", "unexpected text"},
        {"tcp_socket#1=fail;bind#1=oops", "unknown action"},
    };
    for (const bad_case &c : cases) {
        fi::plan p;
        char err[256] = "";
        EXPECT_FALSE(fi::parse_plan(c.text, &p, err, sizeof err)) << c.text;
        // err starts empty and each expected reason is not, so a rejection that leaves no message
        // fails here too.
        EXPECT_NE(std::string(err).find(c.reason), std::string::npos) << c.text << ": " << err;
    }
    // The message quotes the offending rule alone.
    fi::plan p;
    char err[256] = "";
    ASSERT_FALSE(
        fi::parse_plan("tcp_socket#1=fail;bind#1=oops;listen#1=fail", &p, err, sizeof err));
    // The quotes are part of the search: they show that neither neighbouring rule is included.
    EXPECT_NE(std::string(err).find("\"bind#1=oops\""), std::string::npos) << err;
}

TEST(FaultPlan, RejectsMoreRulesThanItHolds) {
    // Each rule ends in a semicolon, so the text holds exactly MAX_RULES rules and one more can be
    // appended directly.
    std::string text;
    for (int i = 0; i < fi::MAX_RULES; ++i)
        text += "tick64#" + std::to_string(i + 1) + "=delay:0;";
    fi::plan p;
    char err[256] = "";
    ASSERT_TRUE(fi::parse_plan(text.c_str(), &p, err, sizeof err)) << err;
    EXPECT_EQ(p.count, fi::MAX_RULES);
    text += "tick64#99=delay:0";
    EXPECT_FALSE(fi::parse_plan(text.c_str(), &p, err, sizeof err));
    EXPECT_NE(std::string(err).find("too many rules"), std::string::npos) << err;
}

// Turns each value from 0 to op_count - 1 into its name and back. Two operations sharing a name
// would fail, since the lookup can return only one of them.
TEST(FaultPlan, EveryOperationIsNamedForItsFunction) {
    for (int i = 0; i < fi::op_count; ++i) {
        const char *name = fi::op_name(static_cast<op>(i));
        op back;
        ASSERT_TRUE(fi::op_by_name(name, std::string(name).size(), &back)) << name;
        EXPECT_EQ(static_cast<int>(back), i) << name;
    }
}

// This test binary run again with the given environment: its exit code and its stderr.
struct child_result {
    // -1 if the pipe could not be made or the child did not exit normally, for example when killed
    // by a signal.
    int exit_code;
    std::string err;
};

child_result run_self(const std::vector<std::pair<const char *, const char *>> &env) {
    int errs[2];
    if (pipe(errs) != 0)
        return {-1, ""};
    pid_t child = fork();
    if (child == 0) {
        // Cleared first, so settings inherited from the outer test run cannot affect the case.
        for (const char *name :
             {"QUILLET_FAULTS", "QUILLET_FI_TRACE", "QUILLET_FI_SCAN", "QUILLET_FI_REPORT"})
            unsetenv(name);
        for (const auto &e : env)
            setenv(e.first, e.second, 1);
        dup2(errs[1], 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        char self[] = "/proc/self/exe";
        // Listing the tests exits with 0 without running them; otherwise the child would reach
        // this test and start children of its own.
        char list[] = "--gtest_list_tests";
        char *argv[] = {self, list, nullptr};
        execv(self, argv);
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent, and no case expects 127.
        _exit(127);
    }
    // While the parent holds the write end open, the read loop below would never see end of file.
    close(errs[1]);
    std::string text;
    char buf[512];
    // Drain the pipe before waitpid: a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(errs[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(errs[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

struct start_case {
    std::vector<std::pair<const char *, const char *>> env;
    int exit_code;
    const char *message; // in stderr, for the rejected ones
};

TEST(FaultPlan, BadSettingsStopTheProcessBeforeMainWithCode99) {
    // Each rejected row is meant to fail for one reason. The malformed scan list, for instance,
    // comes with a usable report path, so the missing report is not what stops it.
    const start_case cases[] = {
        {{}, 0, ""},
        {{{"QUILLET_FAULTS", "tcp_socket#1=fail;accept#*=err:10054"}}, 0, ""},
        {{{"QUILLET_FAULTS", "tcp_sokcet#1=fail"}}, 99, "bad fault rule \"tcp_sokcet#1=fail\""},
        {{{"QUILLET_FAULTS", "scan@write#1"}}, 99, "needs QUILLET_FI_SCAN"},
        {{{"QUILLET_FI_SCAN", "terces"}}, 99, "needs QUILLET_FI_REPORT"},
        {{{"QUILLET_FI_SCAN", "terces,,x"}, {"QUILLET_FI_REPORT", "/dev/null"}},
         99,
         "QUILLET_FI_SCAN"},
        {{{"QUILLET_FI_TRACE", "/nonexistent/dir/trace"}}, 99, "QUILLET_FI_TRACE"},
        {{{"QUILLET_FI_SCAN", "terces"}, {"QUILLET_FI_REPORT", "/nonexistent/dir/report"}},
         99,
         "QUILLET_FI_REPORT"},
    };
    for (const start_case &c : cases) {
        child_result r = run_self(c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.exit_code == 99) {
            EXPECT_NE(r.err.find("quillet_fi: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
}

} // namespace

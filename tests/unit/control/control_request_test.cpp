// The control request line, byte for byte, and the judging of the host application's reply.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/control_request.h"
#include "control/json_text.h"

namespace {

// Thirty-two bytes as 64 lower-case hex digits. The expected lines spell the same digits out, so a
// change here must be made there too.
const char *const k_nonce_hex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Builds a request from fixed values, with only the password and the capacity left to the caller.
// The buffer is really 16 bytes longer than the capacity handed to compose_request, so an overrun
// lands in the 'Z' bytes and is reported instead of corrupting the heap.
std::string compose(std::size_t capacity, const char *password, std::size_t *length) {
    std::vector<char> out(capacity + 16, 'Z');
    *length = compose_request(out.data(), capacity, "tok-123", 54321, "example.org", 2222, "alice",
                              password, k_nonce_hex);
    // EXPECT rather than ASSERT: the fatal form returns without a value, which a function
    // returning a string cannot do.
    for (std::size_t i = capacity; i < out.size(); ++i)
        EXPECT_EQ(out[i], 'Z') << "written past the capacity at " << i;
    // Built from the returned length, not up to a terminator, so a wrong length shows up as a
    // wrong line; a failed call gives an empty string.
    return std::string(out.data(), *length);
}

TEST(ComposeRequest, ExactLine) {
    const std::string expected =
        "{\"token\":\"tok-123\",\"action\":\"open\",\"localPort\":54321,"
        "\"realHost\":\"example.org\",\"realPort\":2222,\"username\":\"alice\","
        "\"password\":\"p\\\\w\\\"d\",\"keep\":1,"
        "\"nonce\":\"00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0\"}\n";
    std::size_t length = 0;
    // The password is passed already escaped: compose_request copies its backslashes and quote
    // into the line as they are. Escaping again inside it would double them and break the
    // comparison.
    std::string line = compose(REQUEST_SIZE, R"(p\\w\"d)", &length);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(line, expected);
}

TEST(ComposeRequest, EmptyPasswordIsAnEmptyString) {
    const std::string expected =
        "{\"token\":\"tok-123\",\"action\":\"open\",\"localPort\":54321,"
        "\"realHost\":\"example.org\",\"realPort\":2222,\"username\":\"alice\","
        "\"password\":\"\",\"keep\":1,"
        "\"nonce\":\"00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0\"}\n";
    std::size_t length = 0;
    EXPECT_EQ(compose(REQUEST_SIZE, "", &length), expected);
    EXPECT_EQ(length, expected.size());
}

// The capacity includes the terminator: the line needs its length plus one.
TEST(ComposeRequest, TooSmallCapacityGivesZero) {
    // The length of the complete line is measured first with ample room, so the limits below
    // follow from it and stay right when the line's format changes.
    std::size_t whole = 0;
    compose(REQUEST_SIZE, "pw", &whole);
    ASSERT_GT(whole, 0u);
    std::size_t length = 0;
    compose(whole + 1, "pw", &length);
    EXPECT_EQ(length, whole);
    // A capacity of `whole` holds every byte of the line but not its terminator, which makes it
    // the largest one that must fail. The others stop one byte earlier, in the middle of the line,
    // and with room for a terminator alone. The guard check in compose runs for each of them.
    for (std::size_t capacity : {whole, whole - 1, std::size_t{40}, std::size_t{1}}) {
        compose(capacity, "pw", &length);
        EXPECT_EQ(length, 0u) << "capacity " << capacity;
    }
}

// ---- judge_reply ------------------------------------------------------------------------------

struct reply_case {
    const char *name;
    std::string received; // may hold a NUL byte
    bool positive;
    // Compared only for negative replies, because the test returns early on a positive one. The
    // empty reason in a positive row therefore says nothing about what the buffer holds.
    std::string reason;
};

// Test names and failures show the case name, not the record's bytes.
void PrintTo(const reply_case &c, std::ostream *os) {
    *os << c.name;
}

// Cycles through the 11 characters of the alphabet; sizeof counts the literal's terminator, hence
// the minus one. A shorter result is a prefix of a longer one, so reason_of(39) is exactly what a
// cut of reason_of(200) must leave.
std::string reason_of(std::size_t n) {
    std::string s;
    const char alphabet[] = "ABCxyz0189-";
    for (std::size_t i = 0; i < n; ++i)
        s += alphabet[i % (sizeof alphabet - 1)];
    return s;
}

// Two texts with a NUL byte between them.
std::string nul_between(const std::string &a, const std::string &b) {
    // The count-and-character constructor is needed: a "\0" literal would be read as a C string
    // and add nothing.
    return a + std::string(1, '\0') + b;
}

// The reason goes in raw, without escaping, so that rows can place backslashes and UTF-8 bytes in
// it.
std::string error_reply(const std::string &reason) {
    return "{\"ok\":false,\"error\":\"" + reason + "\"}\n";
}

// A reply is positive when the exact bytes "ok":true, quotes included, occur before the first NUL,
// whatever surrounds them. Otherwise the reason comes from the first "error":" written without a
// space. One bad character among its first 39 empties the whole reason, while the 40th is not
// looked at: 38 good characters and a dot give "", but 39 and an underscore give the 39.
std::vector<reply_case> reply_cases() {
    return {
        {"ok", "{\"ok\":true}\n", true, ""},
        {"ok_with_error_member", "{\"ok\":true,\"error\":\"busy\"}\n", true, ""},
        {"error_member_before_ok", "{\"error\":\"busy\",\"ok\":true}\n", true, ""},
        {"ok_anywhere_in_the_bytes", "xx\"ok\":trueish", true, ""},
        {"ok_without_line_feed", "{\"ok\":true", true, ""},
        {"space_after_colon", "{\"ok\": true}\n", false, ""},
        {"space_after_colon_with_reason", "{\"ok\": true,\"error\":\"busy\"}\n", false, "busy"},
        {"space_before_colon", "{\"ok\" :true}\n", false, ""},
        {"ok_false", "{\"ok\":false}\n", false, ""},
        {"ok_in_capitals", "{\"ok\":True}\n", false, ""},
        {"not_json", "hello\n", false, ""},
        {"reason_letters_digits_hyphen", error_reply("bad-Token-42"), false, "bad-Token-42"},
        {"reason_39", error_reply(reason_of(39)), false, reason_of(39)},
        {"reason_40_cut_to_39", error_reply(reason_of(40)), false, reason_of(39)},
        {"reason_200_cut_to_39", error_reply(reason_of(200)), false, reason_of(39)},
        {"reason_40th_never_examined", error_reply(reason_of(39) + "_"), false, reason_of(39)},
        {"reason_empty", error_reply(""), false, ""},
        {"reason_with_space", error_reply("bad token"), false, ""},
        {"reason_with_underscore", error_reply("bad_token"), false, ""},
        {"reason_with_dot", error_reply("v1.2"), false, ""},
        {"reason_with_backslash_escape", error_reply(R"(bad\"x)"), false, ""},
        {"reason_with_u_escape", error_reply(R"(\u0041)"), false, ""},
        {"reason_with_utf8", error_reply("caf\xC3\xA9"), false, ""},
        {"reason_bad_char_at_39", error_reply(reason_of(38) + "."), false, ""},
        {"reason_until_end_of_text", "{\"error\":\"abc", false, "abc"},
        {"reason_line_feed_is_no_reason_char", "{\"error\":\"abc\n", false, ""},
        {"error_key_with_space", "{\"error\": \"busy\"}\n", false, ""},
        {"error_key_in_capitals", "{\"Error\":\"busy\"}\n", false, ""},
        {"error_not_a_string", "{\"error\":42}\n", false, ""},
        {"first_error_member_counts", "{\"error\":\"one\",\"error\":\"two\"}\n", false, "one"},
        {"nul_hides_ok", nul_between("{\"error\":\"x\"}", "{\"ok\":true}\n"), false, "x"},
        {"nul_first_hides_everything", nul_between("", "\"ok\":true\n"), false, ""},
        {"nul_hides_error", nul_between("{\"ok\":0}", "\"error\":\"x\""), false, ""},
        {"nul_ends_reason", nul_between("{\"error\":\"ab", "cd\"}"), false, "ab"},
    };
}

// Holds no state; it lets every row run as a test of its own, so one failing row does not stop the
// others.
class JudgeReply : public ::testing::TestWithParam<reply_case> {};

TEST_P(JudgeReply, FindsTheTwoTexts) {
    const reply_case &c = GetParam();
    // As the reply wait leaves it: the received bytes, then a terminator, in the reply buffer.
    ASSERT_LT(c.received.size(), REPLY_SIZE);
    // Filled with 'R' so that no stray zero follows the terminator set below. memcpy is used
    // because a row may contain a NUL, where a string copy would stop.
    char received[REPLY_SIZE];
    std::memset(received, 'R', sizeof received);
    std::memcpy(received, c.received.data(), c.received.size());
    received[c.received.size()] = '\0';
    // The 16 extra bytes catch an overrun, and the 'Z' fill makes a missing terminator visible.
    char reason[REASON_SIZE + 16];
    std::memset(reason, 'Z', sizeof reason);

    int result = judge_reply(received, reason);
    for (std::size_t i = REASON_SIZE; i < sizeof reason; ++i)
        ASSERT_EQ(reason[i], 'Z') << "reason written past its buffer at " << i;
    ASSERT_EQ(result, c.positive ? 1 : 0);
    if (c.positive)
        return;
    // Must come before the string is built: without a terminator inside REASON_SIZE, that
    // constructor would read on through the guard bytes and past the array.
    ASSERT_NE(std::memchr(reason, '\0', REASON_SIZE), nullptr) << "reason not terminated";
    EXPECT_EQ(std::string(reason), c.reason);
}

// The request's buffers are sized from the longest value each field can take: at that size the
// widest escaping fits and one byte less does not, and the whole line at its longest is exactly
// what the request buffer is checked to hold.
TEST(RequestSizes, LongestValuesFitExactly) {
    // `max_bytes` counts the text alone, whereas `size` includes the terminator.
    struct field {
        std::size_t max_bytes;
        std::size_t size;
    };
    const field fields[] = {{TOKEN_SIZE - 1, ESCAPED_TOKEN_SIZE},
                            {TARGET_FIELD_MAX, ESCAPED_FIELD_SIZE},
                            {PASSWORD_MAX, ESCAPED_PASSWORD_SIZE}};
    std::vector<std::string> escaped;
    for (const field &f : fields) {
        std::string worst(f.max_bytes, '\x1f'); // every byte in its six-byte form
        std::vector<char> out(f.size);
        ASSERT_EQ(json_escape(out.data(), out.size(), worst.c_str()), 1) << f.max_bytes;
        ASSERT_EQ(std::strlen(out.data()), f.size - 1);
        ASSERT_EQ(json_escape(out.data(), out.size() - 1, worst.c_str()), 0) << f.max_bytes;
        // The order of `fields` matters from here on: index 0 is the token, 1 the host and user
        // name, 2 the password.
        escaped.emplace_back(out.data());
    }

    std::vector<char> line(REQUEST_SIZE);
    // 65535 stands for both ports because a port number has at most five digits.
    std::size_t length =
        compose_request(line.data(), line.size(), escaped[0].c_str(), 65535, escaped[1].c_str(),
                        65535, escaped[1].c_str(), escaped[2].c_str(), k_nonce_hex);
    // The returned length leaves out the terminator that REQUEST_MAX counts. Adding or renaming a
    // member of the line breaks this equality until REQUEST_MAX is adjusted.
    EXPECT_EQ(length, REQUEST_MAX - 1);
    EXPECT_EQ(line[length - 1], '\n');
}

// The row's name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, JudgeReply, ::testing::ValuesIn(reply_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

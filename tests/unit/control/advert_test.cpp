// The advert file: decoding "pipe" and "token", and reading the file below APPDATA.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/advert.h"
#include "tests/unit/frame/test_env.h"

namespace {

// Checks how an advert's pipe name and token are decoded, first from texts in memory, then from
// files found through APPDATA. The parse tests go through a table of texts and expected results;
// each text is decoded into buffers followed by k_guard marker bytes, which must survive. The file
// tests share a fixture with a scratch folder: a test writes the file, points APPDATA at it and
// only then reads. They cover the limit on the bytes read and the limit on the path's length.
constexpr std::size_t k_guard = 16;

// Copies of both texts, so a result outlives the buffers it was decoded into. On failure both are
// empty, whatever the buffers hold.
struct advert_result {
    int ok;
    std::string pipe;
    std::string token;
};

// Runs parse_advert with guarded buffers of the sizes the driver gives it.
advert_result parse(const std::string &text) {
    // Filled with 'Z' and not with zeros, so that a stray terminator just past the end shows as
    // well as a stray character.
    std::vector<char> pipe(PIPE_NAME_SIZE + k_guard, 'Z');
    std::vector<char> token(TOKEN_SIZE + k_guard, 'Z');
    // Passed as a C string: the parser gets no length, so a NUL inside the text ends it there.
    int ok = parse_advert(text.c_str(), pipe.data(), token.data());
    for (std::size_t i = PIPE_NAME_SIZE; i < pipe.size(); ++i)
        EXPECT_EQ(pipe[i], 'Z') << "pipe name written past its buffer at " << i;
    for (std::size_t i = TOKEN_SIZE; i < token.size(); ++i)
        EXPECT_EQ(token[i], 'Z') << "token written past its buffer at " << i;
    // Comes after the guard checks, so a text that is refused halfway through decoding is still
    // tested for overruns.
    if (!ok)
        return {0, "", ""};
    EXPECT_NE(std::memchr(pipe.data(), '\0', PIPE_NAME_SIZE), nullptr);
    EXPECT_NE(std::memchr(token.data(), '\0', TOKEN_SIZE), nullptr);
    return {ok, pipe.data(), token.data()};
}

// Nothing is escaped here, so callers pass the values as JSON writes them: `\\\\.\\pipe\\v` in the
// call stands for the pipe `\\.\pipe\v`.
std::string advert(const std::string &pipe, const std::string &token) {
    return "{\"pipe\":\"" + pipe + "\",\"token\":\"" + token + "\"}";
}

std::string rep(const std::string &s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// UTF-16LE of an ASCII text.
std::string utf16le(const std::string &ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        // '{' becomes the bytes 7B 00, so read as a C string the whole text ends after its first
        // character.
        out += '\0';
    }
    return out;
}

// `text` is a std::string because some records hold NUL bytes. `pipe` and `token` are the decoded
// values and are compared only when `ok` is true.
struct parse_case {
    const char *name;
    std::string text;
    bool ok;
    std::string pipe;
    std::string token;
};

// Test names and failures show the case name, not the record's bytes.
void PrintTo(const parse_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<parse_case> parse_cases() {
    // Shared by the byte order mark, UTF-16 and NUL records, so that only what surrounds or
    // encodes this good advert can make them fail.
    const std::string plain = advert("p", "t");
    return {
        {"minimal", plain, true, "p", "t"},
        {"reordered_pretty_printed",
         "{\n  \"token\": \"t0k-1\",\n  \"version\": 3,\n  \"other\": {\"a\": [1, 2], \"b\": null},"
         "\n\t\"pipe\" :\r\n     \"\\\\\\\\.\\\\pipe\\\\varnel-1\"\n}\n",
         true, R"(\\.\pipe\varnel-1)", "t0k-1"},
        {"escaped_backslashes_and_slash", advert(R"(\\\\.\\pipe\\a\/b)", "t"), true,
         R"(\\.\pipe\a/b)", "t"},
        {"token_127_bytes", advert("p", std::string(127, 'k')), true, "p", std::string(127, 'k')},
        {"token_128_bytes", advert("p", std::string(128, 'k')), false, "", ""},
        {"token_127_bytes_from_escapes", advert("p", rep(R"(\u0041)", 127)), true, "p",
         std::string(127, 'A')},
        {"token_128_bytes_from_escapes", advert("p", rep(R"(\u0041)", 128)), false, "", ""},
        {"pipe_511_bytes", advert(std::string(511, 'q'), "t"), true, std::string(511, 'q'), "t"},
        {"pipe_512_bytes", advert(std::string(512, 'q'), "t"), false, "", ""},
        {"pipe_number_first", R"({"pipe":12,"pipe":"p","token":"t"})", false, "", ""},
        {"token_literal_first", R"({"token":null,"pipe":"p","token":"t"})", false, "", ""},
        {"nested_first_occurrence_wins", R"({"meta":{"token":"inner"},"token":"outer","pipe":"p"})",
         true, "p", "inner"},
        {"u_escape_beyond_7F_in_token", advert("p", R"(caf\u00e9)"), false, "", ""},
        {"u_escape_beyond_7F_in_pipe", advert(R"(caf\u00e9)", "t"), false, "", ""},
        {"raw_utf8_in_token", advert("p", "caf\xC3\xA9"), true, "p", "caf\xC3\xA9"},
        {"raw_utf8_in_pipe", advert("caf\xC3\xA9", "t"), true, "caf\xC3\xA9", "t"},
        {"empty_pipe", advert("", "t"), false, "", ""},
        {"empty_token", advert("p", ""), false, "", ""},
        {"pipe_missing", R"({"token":"t"})", false, "", ""},
        {"token_missing", R"({"pipe":"p"})", false, "", ""},
        {"bad_escape", advert(R"(\x41)", "t"), false, "", ""},
        {"utf8_byte_order_mark", "\xEF\xBB\xBF" + plain, true, "p", "t"},
        {"utf16le_with_byte_order_mark", "\xFF\xFE" + utf16le(plain), false, "", ""},
        {"utf16le_without_byte_order_mark", utf16le(plain), false, "", ""},
        {"nul_before_members", std::string("{\"x\":1}\0", 8) + plain, false, "", ""},
    };
}

class ParseAdvert : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParseAdvert, DecodesBothMembers) {
    const parse_case &c = GetParam();
    advert_result r = parse(c.text);
    // Compares with exactly 1, not just with any nonzero value, and stops the test here so that a
    // wrong verdict is not followed by misleading text differences.
    ASSERT_EQ(r.ok, c.ok ? 1 : 0);
    if (!c.ok)
        return;
    EXPECT_EQ(r.pipe, c.pipe);
    EXPECT_EQ(r.token, c.token);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ParseAdvert, ::testing::ValuesIn(parse_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- read_advert ------------------------------------------------------------------------------

// Pipe names every system takes as a local pipe (Windows wants "\\.\pipe\" in front), as the
// advert writes them and as they decode.
#define LOCAL_PIPE(tail) R"(\\\\.\\pipe\\)" tail
// Both macros rely on adjacent literals being joined, so `tail` must itself be a string literal
// and not a variable.
#define LOCAL_PIPE_DECODED(tail) R"(\\.\pipe\)" tail

class ReadAdvert : public ::testing::Test {
  protected:
    advert_result read() {
        char pipe[PIPE_NAME_SIZE] = {};
        char token[TOKEN_SIZE] = {};
        int ok = read_advert(pipe, token);
        if (!ok)
            return {0, "", ""};
        return {ok, pipe, token};
    }

    std::string advert_path(const std::string &appdata) const { return appdata + OS_ADVERT_SUFFIX; }

    // Built before each test body runs, hence before the body changes either variable; gtest makes
    // a new fixture for every test.
    test_env::saved_var appdata_{"APPDATA"};
    test_env::saved_var localappdata_{"LOCALAPPDATA"};
    test_env::scratch_dir dir_;
};

TEST_F(ReadAdvert, ReadsTheFileBelowAppdata) {
    test_env::write_file(advert_path(dir_.path()), advert(R"(\\\\.\\pipe\\v)", "tok"));
    test_env::set("APPDATA", dir_.path());
    advert_result r = read();
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.pipe, R"(\\.\pipe\v)");
    EXPECT_EQ(r.token, "tok");
}

TEST_F(ReadAdvert, MissingFileFails) {
    // APPDATA is set and only the file is absent, which keeps this case apart from the unset
    // variable below.
    test_env::set("APPDATA", dir_.path());
    EXPECT_EQ(read().ok, 0);
}

TEST_F(ReadAdvert, AppdataUnsetFails) {
    // A good advert where another variable points: it must not be looked for there.
    test_env::write_file(advert_path(dir_.path()), advert(LOCAL_PIPE("p"), "t"));
    test_env::set("LOCALAPPDATA", dir_.path());
    test_env::unset("APPDATA");
    EXPECT_EQ(read().ok, 0);
}

TEST_F(ReadAdvert, LongFileWithMembersNearTheStart) {
    // More than 3000 bytes, so the part that is read stops inside "pad", in the middle of a
    // string. Both members are complete before that point, and the unfinished rest must not spoil
    // them.
    std::string text = "{\"token\":\"t\",\"pipe\":\"" LOCAL_PIPE("p") "\",\"pad\":\"" +
                       std::string(3000, 'x') + "\",\"pipe\":\"later\"}";
    test_env::write_file(advert_path(dir_.path()), text);
    test_env::set("APPDATA", dir_.path());
    advert_result r = read();
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.pipe, LOCAL_PIPE_DECODED("p"));
    EXPECT_EQ(r.token, "t");
}

// Only the first 2047 bytes are read: a member whose closing quotation mark is the 2047th byte
// is found, one whose closing mark is the 2048th is not.
struct boundary_case {
    const char *name;
    // Chooses the member that ends at the boundary; the other one stands at the start of the text,
    // where it is read in full.
    bool token_last;
    std::size_t end_of_member; // bytes up to and including the member's closing quote
    bool ok;
};

void PrintTo(const boundary_case &c, std::ostream *os) {
    *os << c.name;
}

class ReadAdvertBoundary : public ReadAdvert,
                           public ::testing::WithParamInterface<boundary_case> {};

TEST_P(ReadAdvertBoundary, MembersMustEndWithinTheFirst2047Bytes) {
    const boundary_case &c = GetParam();
    std::string head =
        c.token_last ? R"({"pipe":")" LOCAL_PIPE("p") R"(","pad":")" : R"({"token":"t","pad":")";
    std::string tail =
        c.token_last ? R"(","token":"tok")" : R"(","pipe":")" LOCAL_PIPE("pip") R"(")";
    // The lengths are unsigned: without this check, a head and tail longer than the target would
    // wrap the padding size below to a huge number.
    ASSERT_GT(c.end_of_member, head.size() + tail.size());
    // For "token_inside" the head has 32 bytes and the tail 15, so 2047 - 32 - 15 gives 2000
    // padding bytes and the closing quote is byte 2047. "token_beyond" gets one more, which pushes
    // the quote to byte 2048.
    std::string text = head + std::string(c.end_of_member - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(text.size(), c.end_of_member);
    // Makes the file longer than the limit in all four cases, so the outcome depends on the cut
    // and not on where the file ends.
    text += "}\n" + std::string(500, ' ');
    test_env::write_file(advert_path(dir_.path()), text);
    test_env::set("APPDATA", dir_.path());
    advert_result r = read();
    ASSERT_EQ(r.ok, c.ok ? 1 : 0);
    if (c.ok) {
        EXPECT_EQ(r.pipe, c.token_last ? LOCAL_PIPE_DECODED("p") : LOCAL_PIPE_DECODED("pip"));
        EXPECT_EQ(r.token, c.token_last ? "tok" : "t");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReadAdvertBoundary,
                         ::testing::Values(boundary_case{"token_inside", true, 2047, true},
                                           boundary_case{"token_beyond", true, 2048, false},
                                           boundary_case{"pipe_inside", false, 2047, true},
                                           boundary_case{"pipe_beyond", false, 2048, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// APPDATA values near the 259-character bound of the path: the suffix is cut to fit, and only
// a file of exactly the shortened name is then read.
TEST_F(ReadAdvert, SuffixThatFitsExactly) {
    std::size_t suffix = std::strlen(OS_ADVERT_SUFFIX);
    // With a suffix of 20 characters the folder's path gets 239, and the two together are exactly
    // 259.
    std::string appdata = dir_.nested_of_length(259 - suffix);
    ASSERT_FALSE(appdata.empty()) << "could not make the folder";
    test_env::write_file(appdata + OS_ADVERT_SUFFIX, advert(LOCAL_PIPE("p"), "t"));
    test_env::set("APPDATA", appdata);
    EXPECT_EQ(read().ok, 1);
}

TEST_F(ReadAdvert, SuffixCutByOneReadsOnlyTheShortenedName) {
    std::size_t suffix = std::strlen(OS_ADVERT_SUFFIX);
    // One character more than in the test above, so the joined path has 260 and loses the last
    // character of its suffix.
    std::string appdata = dir_.nested_of_length(259 - suffix + 1);
    ASSERT_FALSE(appdata.empty()) << "could not make the folder";
    std::string full = appdata + OS_ADVERT_SUFFIX;
    std::string shortened = full.substr(0, full.size() - 1);
    ASSERT_EQ(shortened.size(), 259u);
    test_env::set("APPDATA", appdata);

    // The full name has to be tried alone first: once the shortened file exists, a read succeeds
    // and would prove nothing about this one.
    test_env::write_file(full, advert(LOCAL_PIPE("p"), "t"));
    EXPECT_EQ(read().ok, 0) << "the full name does not fit the path";

    // Both files exist by now, so the different pipe name is what shows which of them was read.
    test_env::write_file(shortened, advert(LOCAL_PIPE("short"), "t"));
    advert_result r = read();
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.pipe, LOCAL_PIPE_DECODED("short"));
}

} // namespace

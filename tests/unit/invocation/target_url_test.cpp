// The target URL parser over a table of URLs, every output field checked.
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "invocation/target_url.h"

namespace {

// One row of the table: the URL given to parse_target and what must come back. The fields after ok
// are compared only when ok is true.
struct url_case {
    std::string name;
    std::string url; // the whole URL copy, prefix included
    bool ok;
    std::string user;
    std::string password;
    std::string host;
    int port;
};

// Test names and failures show the case name, not the record's bytes.
void PrintTo(const url_case &c, std::ostream *os) {
    *os << c.name;
}

std::string rep(char c, std::size_t n) {
    return std::string(n, c);
}

// Repeats a whole string, so the size in bytes is n times its length: rep(e_acute, 127) is 254
// bytes, and one more letter makes the 255 that a user may have.
std::string rep(const std::string &s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// Builds a row that must parse; rest is what follows the scheme. A URL without a password expects
// the empty string, just as "alice:@" does, and one without a port expects 22.
url_case good(std::string name, std::string rest, std::string user, std::string password,
              std::string host, int port) {
    return {std::move(name),     "ssh://" + rest, true, std::move(user),
            std::move(password), std::move(host), port};
}

// Builds a row that must be refused. The empty strings and the 0 are fillers, since the test
// returns before comparing fields.
url_case bad(std::string name, std::string rest) {
    return {std::move(name), "ssh://" + rest, false, "", "", "", 0};
}

// The same row with the prefix written in another letter case.
url_case with_prefix(url_case c, const std::string &prefix) {
    c.url = prefix + c.url.substr(6);
    return c;
}

// The rows fix where a URL is split. The last at sign ends the credentials, even one in a path,
// and the first colon before it ends the user. Without brackets the last colon gives the port, so
// "u@h/srv:2222" yields host h and port 2222, and "u@2001:db8::1" yields host "2001:db8:" and port
// 1. After a closing bracket a port counts only if its colon follows at once: "u@[::1]/srv/x:99"
// keeps 22.
std::vector<url_case> url_cases() {
    const std::string e_acute = "\xC3\xA9"; // two bytes of UTF-8
    // Limits count bytes, not characters: 128 two-byte letters make 256 bytes and are refused as a
    // user. Ports must lie in 1 to 65535 before any wrapping: 4294967318 is 2^32 + 22, so a parser
    // that kept only the low 32 bits would wrongly accept it as 22.
    return {
        good("user_at_host", "alice@example.org", "alice", "", "example.org", 22),
        good("all_four_fields", "alice:s3cret@example.org:2222", "alice", "s3cret", "example.org",
             2222),
        good("empty_password", "alice:@example.org", "alice", "", "example.org", 22),
        good("password_with_colons_and_at_signs", "alice:p:a@s:s@w@example.org", "alice",
             "p:a@s:s@w", "example.org", 22),
        good("user_with_at_signs_no_colon", "a@b@c@example.org", "a@b@c", "", "example.org", 22),
        good("user_with_at_sign_then_password", "a@b:c@example.org", "a@b", "c", "example.org", 22),
        bad("no_at_sign", "example.org"),
        bad("at_sign_first", "@example.org"),
        bad("colon_first", ":secret@example.org"),
        good("user_255_bytes", rep('u', 255) + "@h", rep('u', 255), "", "h", 22),
        bad("user_256_bytes", rep('u', 256) + "@h"),
        bad("user_256_bytes_with_password", rep('u', 256) + ":pw@h"),
        good("user_255_bytes_of_utf8", rep(e_acute, 127) + "a@h", rep(e_acute, 127) + "a", "", "h",
             22),
        bad("user_128_characters_256_bytes", rep(e_acute, 128) + "@h"),
        good("password_511_bytes", "u:" + rep('p', 511) + "@h", "u", rep('p', 511), "h", 22),
        bad("password_512_bytes", "u:" + rep('p', 512) + "@h"),
        good("host_255_bytes", "u@" + rep('h', 255), "u", "", rep('h', 255), 22),
        bad("host_256_bytes", "u@" + rep('h', 256)),
        good("bracketed_ipv6", "u@[fe80::1]", "u", "", "fe80::1", 22),
        good("bracketed_ipv6_with_port", "u@[fe80::1]:2222", "u", "", "fe80::1", 2222),
        good("bracketed_ipv6_with_path", "u@[::1]/srv/x:99", "u", "", "::1", 22),
        good("bracketed_ipv6_port_and_path", "u@[::1]:2200/srv", "u", "", "::1", 2200),
        good("bracketed_text_after_bracket_ignored", "u@[::1]x:99", "u", "", "::1", 22),
        good("bracketed_255_bytes", "u@[" + rep('a', 255) + "]", "u", "", rep('a', 255), 22),
        bad("bracketed_256_bytes", "u@[" + rep('a', 256) + "]"),
        bad("bracket_without_close", "u@[fe80::1"),
        bad("bracket_without_close_then_port", "u@[fe80::1:22"),
        bad("empty_brackets", "u@[]"),
        bad("empty_brackets_with_port", "u@[]:22"),
        bad("bracketed_port_zero", "u@[::1]:0"),
        bad("port_0", "u@h:0"),
        bad("port_65536", "u@h:65536"),
        bad("port_negative", "u@h:-22"),
        bad("port_empty", "u@h:"),
        bad("port_letters", "u@h:ssh"),
        good("port_1", "u@h:1", "u", "", "h", 1),
        good("port_65535", "u@h:65535", "u", "", "h", 65535),
        good("port_then_path", "u@h:2222/some/path", "u", "", "h", 2222),
        good("port_followed_by_letters", "u@h:2222abc", "u", "", "h", 2222),
        good("plus_before_digits", "u@h:+2222", "u", "", "h", 2222),
        good("blanks_before_digits", "u@h:  2222", "u", "", "h", 2222),
        good("tab_and_blank_then_plus", "u@h:\t +2222", "u", "", "h", 2222),
        good("vertical_tab_form_feed_before_digits", "u@h:\v\f2222", "u", "", "h", 2222),
        bad("blank_between_sign_and_digits", "u@h:+ 2222"),
        bad("two_signs", "u@h:+-22"),
        bad("beyond_32_bits_equal_22_mod_2_32", "u@h:4294967318"),
        bad("beyond_32_bits_equal_22_mod_2_64", "u@h:18446744073709551638"),
        bad("int_max_plus_one", "u@h:2147483648"),
        bad("many_digits", "u@h:" + rep('9', 40)),
        bad("negative_equal_22_mod_2_32", "u@h:-4294967274"),
        bad("int_min", "u@h:-2147483648"),
        good("leading_zeros", "u@h:000000000000000000002222", "u", "", "h", 2222),
        good("host_with_path", "u@h/srv/x", "u", "", "h", 22),
        good("path_with_colon_and_port", "u@h/srv:2222", "u", "", "h", 2222),
        good("path_with_two_colons_last_decides", "u@h/a:1/b:2222", "u", "", "h", 2222),
        bad("path_with_colon_and_letters", "u@h/srv:abc"),
        good("unbracketed_ipv6", "u@2001:db8::1", "u", "", "2001:db8:", 1),
        good("unbracketed_ipv6_loopback", "u@::1", "u", "", ":", 1),
        bad("nothing_after_at_sign", "u@"),
        bad("slash_right_after_at_sign", "u@/path"),
        bad("colon_right_after_at_sign", "u@:22"),
        good("at_sign_in_path", "u@h/x@evil.example/y", "u@h/x", "", "evil.example", 22),
        good("percent_signs_untouched", "u%40x:p%3Aw%25@h%2Eexample:22", "u%40x", "p%3Aw%25",
             "h%2Eexample", 22),
        with_prefix(good("prefix_in_capitals", "al:pw@HOST:2200", "al", "pw", "HOST", 2200),
                    "SSH://"),
        with_prefix(good("prefix_mixed_case", "al@h", "al", "", "h", 22), "sSh://"),
        bad("nothing_after_prefix", ""),
        good("utf8_in_all_fields", e_acute + ":" + e_acute + "@" + e_acute, e_acute, e_acute,
             e_acute, 22),
    };
}

class TargetUrl : public ::testing::TestWithParam<url_case> {};

// The output buffers, each followed by a guard that must stay untouched.
struct guarded_output {
    ssh_target target;
    // A char array needs no alignment, so each guard begins at the byte right after the member it
    // watches.
    char target_guard[16];
    // Room for the longest accepted password, 511 bytes, and its terminator.
    char password[512];
    char password_guard[16];
};

TEST_P(TargetUrl, ParsesAsTheGrammarSays) {
    const url_case &c = GetParam();
    guarded_output out;
    // Leftovers from an earlier use must not survive into the result.
    std::memset(&out, 'Z', sizeof out);
    // Ending the leftovers keeps them valid C strings. A field left unwritten or without its
    // terminator then shows as a wrong value full of Z, not as a read past the array.
    out.target.user[255] = '\0';
    out.target.host[255] = '\0';
    // No row expects -7, so a port left unset fails even where the default 22 is due.
    out.target.port = -7;
    out.password[511] = '\0';

    int result = parse_target(c.url.c_str(), &out.target, out.password);
    // The guards are checked before the result, so that refused URLs, which leave the test early,
    // are covered too.
    for (char g : out.target_guard)
        ASSERT_EQ(g, 'Z') << "written past the target";
    for (char g : out.password_guard)
        ASSERT_EQ(g, 'Z') << "written past the password buffer";
    // Success must be exactly 1, not just any nonzero value.
    ASSERT_EQ(result, c.ok ? 1 : 0) << "url: " << c.url;
    if (!c.ok)
        return;
    EXPECT_EQ(std::string(out.target.user), c.user);
    EXPECT_EQ(std::string(out.password), c.password);
    EXPECT_EQ(std::string(out.target.host), c.host);
    EXPECT_EQ(out.target.port, c.port);
}

// GoogleTest takes the row's name as part of the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, TargetUrl, ::testing::ValuesIn(url_cases()),
                         [](const auto &info) { return info.param.name; });

struct atoi_case {
    const char *text;
    int value;
};

// As with atoi, leading white space and one sign are taken, reading stops at the first non-digit,
// and no digits give 0. Out of range the nearest limit is returned, where atoi itself promises
// nothing: "-2147483648" is INT_MIN exactly, and "-2147483649" stays there. The bound is on the
// value, not the digit count, so a long run of leading zeros still gives 65535.
TEST(SaturatingAtoi, FollowsAtoiAndStopsAtTheLimits) {
    const atoi_case cases[] = {
        {"", 0},
        {"-", 0},
        {"+", 0},
        {"abc", 0},
        {"+-1", 0},
        {"- 1", 0},
        {" \t\n\v\f\r42", 42},
        {"-17x", -17},
        {"+0", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"4294967318", INT_MAX},
        {"99999999999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"-99999999999999999999999999", INT_MIN},
        {"00000000000000000000000000065535", 65535},
    };
    for (const atoi_case &c : cases)
        EXPECT_EQ(saturating_atoi(c.text), c.value) << "text: \"" << c.text << "\"";
}

} // namespace

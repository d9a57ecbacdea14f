// The JSON text helpers: finding a string member, unescaping a body, escaping a text.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/json_text.h"

namespace {

// ---- json_find_value --------------------------------------------------------------------------

struct find_case {
    const char *name;
    std::string text;
    // Written with its quotes, as "pipe" in the text; that is why "pipeline" does not match.
    const char *key;
    bool found;
    // Still escaped: finding a value does not decode it, so a\"b keeps its backslash here.
    std::string body; // the bytes between value start and value end
    std::string from; // the text from the value start on: tells which occurrence was taken
    // Bytes placed after the text's terminator: a scan that runs past the terminator finds
    // them, and the address sanitizer flags any read past them.
    std::string beyond = "";
};

// Test names and failures show the case name, not the record's bytes.
void PrintTo(const find_case &c, std::ostream *os) {
    *os << c.name;
}

// Two outcomes must be kept apart. An occurrence of the key with no colon after it, such as a
// value equal to the key, is passed over and the search goes on. Once a colon follows, that
// occurrence decides: a number, literal or object there means not found, even if a later member
// has a string. Only space, tab, carriage return and line feed count as white space, so a vertical
// tab before the colon means no member, and one after it ends the search.
std::vector<find_case> find_cases() {
    // In the restart row, "aa"aa":"v", the first occurrence covers bytes 0 to 3 and is followed by
    // a letter. The second begins at byte 3, sharing the quote that closed the first, and has the
    // colon. A search resuming at byte 4 would miss it.
    return {
        {"plain", R"({"pipe":"abc"})", R"("pipe")", true, "abc", R"(abc"})"},
        {"white_space_around_colon", "{\"pipe\" \t\r\n: \t\r\n \"abc\"}", R"("pipe")", true, "abc",
         "abc\"}"},
        {"vertical_tab_before_colon_is_no_member", "{\"pipe\"\v:\"bad\",\"pipe\":\"good\"}",
         R"("pipe")", true, "good", "good\"}"},
        {"form_feed_before_colon_is_no_member", "{\"pipe\"\f:\"bad\",\"pipe\":\"good\"}",
         R"("pipe")", true, "good", "good\"}"},
        {"vertical_tab_after_colon_ends_search", "{\"pipe\":\v\"bad\",\"pipe\":\"good\"}",
         R"("pipe")", false, "", ""},
        {"form_feed_after_colon_ends_search", "{\"pipe\":\f\"bad\",\"pipe\":\"good\"}", R"("pipe")",
         false, "", ""},
        // The second occurrence starts inside the first: found only when the search restarts
        // one byte after the start of an occurrence, not after its end.
        {"restart_one_byte_after_occurrence", R"("aa"aa":"v")", R"("aa")", true, "v", R"(v")"},
        {"value_equal_to_key_passed_over", R"({"name":"pipe","pipe":"v"})", R"("pipe")", true, "v",
         R"(v"})"},
        {"value_equal_to_key_before_brace", R"({"a":{"b":"pipe"},"pipe":"v"})", R"("pipe")", true,
         "v", R"(v"})"},
        {"only_value_equal_to_key", R"({"name":"pipe"})", R"("pipe")", false, "", ""},
        {"number_first_member_decides", R"({"pipe":5,"pipe":"v"})", R"("pipe")", false, "", ""},
        {"literal_first_member_decides", R"({"pipe":true,"pipe":"v"})", R"("pipe")", false, "", ""},
        {"object_first_member_decides", R"({"pipe":{"pipe":"v"}})", R"("pipe")", false, "", ""},
        {"first_at_any_depth_wins", R"({"o":{"pipe":"inner"},"pipe":"outer"})", R"("pipe")", true,
         "inner", R"(inner"},"pipe":"outer"})"},
        {"longer_name_is_not_the_key", R"({"pipeline":"x","pipe":"v"})", R"("pipe")", true, "v",
         R"(v"})"},
        {"escaped_quote_inside_body", R"({"pipe":"a\"b","x":"y"})", R"("pipe")", true, R"(a\"b)",
         R"(a\"b","x":"y"})"},
        {"trailing_double_backslash", R"({"pipe":"ab\\","x":"y"})", R"("pipe")", true, R"(ab\\)",
         R"(ab\\","x":"y"})"},
        {"escaped_quote_at_end_unterminated", R"({"pipe":"ab\")", R"("pipe")", false, "", "",
         R"("})"},
        {"unterminated_body", R"({"pipe":"abc)", R"("pipe")", false, "", "", R"("})"},
        {"backslash_last_byte_of_text", R"({"pipe":"abc\)", R"("pipe")", false, "", "", R"("})"},
        {"key_at_end_before_terminator", R"({"pipe")", R"("pipe")", false, "", "", R"(:"v"})"},
        {"empty_body", R"({"pipe":""})", R"("pipe")", true, "", R"("})"},
        {"case_sensitive_key", R"({"Pipe":"v"})", R"("pipe")", false, "", ""},
        {"case_sensitive_key_later_match", R"({"PIPE":"x","pipe":"v"})", R"("pipe")", true, "v",
         R"(v"})"},
        {"key_absent", R"({"token":"t"})", R"("pipe")", false, "", ""},
        {"key_at_end_of_text", R"({"x":1,"pipe")", R"("pipe")", false, "", ""},
        {"colon_at_end_of_text", R"({"pipe":)", R"("pipe")", false, "", ""},
        {"no_valid_object_around", "garbage \"pipe\" : \"v\" trailing", R"("pipe")", true, "v",
         "v\" trailing"},
        {"raw_bytes_in_body", "{\"pipe\":\"\t\xC3\xA9\x01\"}", R"("pipe")", true, "\t\xC3\xA9\x01",
         "\t\xC3\xA9\x01\"}"},
    };
}

// Each row is a separate test; what a row needs is built in the test body, so nothing carries over
// between rows.
class JsonFind : public ::testing::TestWithParam<find_case> {};

// The pointers are checked for range before anything is read through them, which is why those
// checks are fatal: a bad pointer must stop the test, not crash it.
TEST_P(JsonFind, LocatesTheFirstStringMember) {
    const find_case &c = GetParam();
    // Starting from null shows whether a successful call really set both. After a failed call
    // their values are not examined.
    const char *start = nullptr, *end = nullptr;
    // Laid out as the text, its terminator, then the bytes of `beyond`. In the unterminated_body
    // row a quote follows directly after the terminator, so a scan that ignores the terminator
    // would find an end and wrongly report success.
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    buffer.insert(buffer.end(), c.beyond.begin(), c.beyond.end());
    const char *text = buffer.data();
    int result = json_find_value(text, c.key, &start, &end);
    ASSERT_EQ(result, c.found ? 1 : 0);
    if (!c.found)
        return;
    ASSERT_NE(start, nullptr);
    ASSERT_NE(end, nullptr);
    // At least one byte must come before the value, since its opening quote is read at start[-1]
    // below.
    ASSERT_GE(start, text + 1);
    // Equality is allowed: an empty body has both pointers on the closing quote.
    ASSERT_LE(start, end);
    // Strictly below the terminator's position, so the closing quote has to be a byte of the text
    // itself and not one from `beyond`.
    ASSERT_LT(end, text + c.text.size());
    EXPECT_EQ(start[-1], '"');
    EXPECT_EQ(*end, '"');
    EXPECT_EQ(std::string(start, end), c.body);
    // Runs from the value to the terminator. Two members with the same value would give the same
    // body, but not the same rest of the text.
    EXPECT_EQ(std::string(start), c.from);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonFind, ::testing::ValuesIn(find_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- json_unescape ----------------------------------------------------------------------------

constexpr std::size_t k_guard = 16; // bytes after the capacity that must stay untouched

// `capacity` is the size handed to json_unescape, with the terminator included; `out` counts only
// when `ok` is set.
struct unescape_case {
    const char *name;
    std::string text;   // the body, and possibly more text after it
    std::size_t length; // the body's length within `text`
    std::size_t capacity;
    bool ok;
    std::string out;
};

void PrintTo(const unescape_case &c, std::ostream *os) {
    *os << c.name;
}

// Makes a row whose body is the whole text. Rows where the text goes on after the body are written
// out in full, with their own length.
unescape_case unesc(const char *name, std::string body, bool ok, std::string out,
                    std::size_t capacity = 256) {
    // Taken before the move below, since a moved-from string no longer has a dependable size.
    std::size_t length = body.size();
    return {name, std::move(body), length, capacity, ok, std::move(out)};
}

std::vector<unescape_case> unescape_cases() {
    return {
        unesc("plain", "abc", true, "abc"),
        unesc("empty_body", "", true, ""),
        unesc("quote", R"(\")", true, "\""),
        unesc("backslash", R"(\\)", true, "\\"),
        unesc("slash", R"(\/)", true, "/"),
        unesc("b", R"(\b)", true, "\x08"),
        unesc("f", R"(\f)", true, "\x0C"),
        unesc("n", R"(\n)", true, "\n"),
        unesc("r", R"(\r)", true, "\r"),
        unesc("t", R"(\t)", true, "\t"),
        unesc("every_short_escape_in_a_row", R"(a\"\\\/\b\f\n\r\tz)", true,
              "a\"\\/\x08\x0C\n\r\tz"),
        unesc("pipe_path", R"(\\\\.\\pipe\\varnel)", true, R"(\\.\pipe\varnel)"),
        unesc("u0041", R"(\u0041)", true, "A"),
        unesc("u007F", R"(\u007F)", true, "\x7F"),
        unesc("u0001", R"(\u0001)", true, "\x01"),
        unesc("hex_digits_any_case", R"(\u004a\u004A\u007f)", true, "JJ\x7F"),
        unesc("u0000", R"(\u0000)", false, ""),
        unesc("u0080", R"(\u0080)", false, ""),
        unesc("u00e9", R"(\u00e9)", false, ""),
        unesc("u0100", R"(\u0100)", false, ""),
        unesc("uFFFF", R"(\uFFFF)", false, ""),
        unesc("high_surrogate", R"(\uD83D)", false, ""),
        unesc("surrogate_pair", R"(\uD83D\uDE00)", false, ""),
        unesc("low_surrogate", R"(\uDC00)", false, ""),
        unesc("letter_x", R"(\x41)", false, ""),
        unesc("single_quote", R"(\')", false, ""),
        unesc("letter_a", R"(\a)", false, ""),
        unesc("capital_U", R"(\U0041)", false, ""),
        unesc("digit_zero", R"(\0)", false, ""),
        unesc("byte_above_7F_after_backslash", "\\\xC3\xA9", false, ""),
        unesc("non_hex_digit", R"(\u00G1)", false, ""),
        unesc("plus_sign_in_digits", R"(\u+041)", false, ""),
        unesc("blank_in_digits", R"(\u 041)", false, ""),
        unesc("minus_sign_in_digits", R"(\u-041)", false, ""),
        unesc("lone_backslash_at_end", R"(abc\)", false, ""),
        unesc("u_with_three_digits", R"(\u041)", false, ""),
        unesc("u_alone", R"(\u)", false, ""),
        // The text goes on after the body: escapes must not borrow bytes from it.
        {"u_cut_by_body_end_text_goes_on", R"(ab\u0041xyz)", 6, 256, false, ""},
        {"u_two_digits_in_body", R"(ab\u0041xyz)", 7, 256, false, ""},
        {"backslash_last_in_body_text_goes_on", R"(ab\nxyz)", 3, 256, false, ""},
        {"body_shorter_than_text", R"(abc\ndef)", 5, 256, true, "abc\n"},
        unesc("raw_tab_and_utf8", "a\tb\xC3\xA9\xE2\x80\x94", true, "a\tb\xC3\xA9\xE2\x80\x94"),
        unesc("raw_control_bytes", "\x01\x1F\x7F", true, "\x01\x1F\x7F"),
        // Capacity N holds N - 1 bytes of output and the terminator.
        unesc("capacity_holds_n_minus_1", "abcd", true, "abcd", 5),
        unesc("capacity_n_bytes_fails", "abcd", false, "", 4),
        unesc("capacity_escape_n_minus_1", R"(ab\n)", true, "ab\n", 4),
        unesc("capacity_escape_n_fails", R"(ab\n)", false, "", 3),
        unesc("capacity_u_escapes_n_minus_1", R"(\u0041\u0042)", true, "AB", 3),
        unesc("capacity_u_escapes_n_fails", R"(\u0041\u0042)", false, "", 2),
        unesc("capacity_1_empty_body", "", true, "", 1),
        unesc("capacity_1_one_byte_fails", "a", false, "", 1),
    };
}

class JsonUnescape : public ::testing::TestWithParam<unescape_case> {};

// The guard bytes are checked before the result, so a call that fails is also held to its
// capacity. What a failed call leaves inside the capacity is not checked.
TEST_P(JsonUnescape, DecodesExactlyTheListedEscapes) {
    const unescape_case &c = GetParam();
    ASSERT_LE(c.length, c.text.size());
    // The text sits in an allocation of exactly its size, so that a read past it is caught by
    // the address sanitizer; rows whose text goes on after the body check the length bound.
    std::vector<char> body(c.text.begin(), c.text.end());
    // json_unescape is told the capacity alone, not the k_guard bytes added behind it.
    std::vector<char> out(c.capacity + k_guard, 'Z');
    // The body has no terminator, so the length is the only thing that ends it. For an empty body
    // the vector's data pointer may be null, and nothing may be read through it.
    int result = json_unescape(out.data(), c.capacity, body.data(), c.length);
    for (std::size_t i = c.capacity; i < out.size(); ++i)
        ASSERT_EQ(out[i], 'Z') << "written past the capacity at " << i;
    ASSERT_EQ(result, c.ok ? 1 : 0);
    if (!c.ok)
        return;
    // Limits the search to the capacity, so that the string built next is sure to end inside the
    // buffer.
    ASSERT_NE(std::memchr(out.data(), '\0', c.capacity), nullptr) << "no terminator";
    EXPECT_EQ(std::string(out.data()), c.out);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonUnescape, ::testing::ValuesIn(unescape_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- json_escape ------------------------------------------------------------------------------

struct escape_case {
    const char *name;
    // Passed on as a C string, so a row cannot hold a NUL byte: the input would end there.
    std::string in;
    // Counts the terminator: \n takes two bytes of output and needs a capacity of 3.
    std::size_t capacity;
    bool ok;
    std::string out;
};

void PrintTo(const escape_case &c, std::ostream *os) {
    *os << c.name;
}

// Quote, backslash, line feed, carriage return and tab have two-byte forms; other bytes below 0x20
// take six, with lower-case hex digits. Backspace and form feed are among those six-byte ones,
// although json_unescape also accepts \b and \f. Bytes from 0x80 must stay as they are, so the
// test against 0x20 has to be made on unsigned values: where char is signed, 0x80 is negative and
// would look like a control byte.
std::vector<escape_case> escape_cases() {
    // The letter a followed by byte 01 gives 1 + 6 bytes and a terminator, so capacity 8 succeeds
    // and 7 fails. At 5 the escape's first bytes would fit, yet the call must still report failure
    // rather than leave a cut escape as a result.
    return {
        {"plain", "abc", 64, true, "abc"},
        {"empty", "", 64, true, ""},
        {"quote", "\"", 64, true, R"(\")"},
        {"backslash", "\\", 64, true, R"(\\)"},
        {"line_feed", "\n", 64, true, R"(\n)"},
        {"carriage_return", "\r", 64, true, R"(\r)"},
        {"tab", "\t", 64, true, R"(\t)"},
        {"byte_01", "\x01", 64, true, R"(\u0001)"},
        {"byte_1F_lower_case", "\x1F", 64, true, R"(\u001f)"},
        {"backspace_long_form", "\x08", 64, true, R"(\u0008)"},
        {"form_feed_long_form", "\x0C", 64, true, R"(\u000c)"},
        {"vertical_tab", "\x0B", 64, true, R"(\u000b)"},
        {"escape_byte", "\x1B", 64, true, R"(\u001b)"},
        {"byte_0E", "\x0E", 64, true, R"(\u000e)"},
        {"slash_unchanged", "/a/b", 64, true, "/a/b"},
        {"byte_7F_unchanged", "\x7F", 64, true, "\x7F"},
        {"bytes_from_80_unchanged", "\x80\xC3\xA9\xFF", 64, true, "\x80\xC3\xA9\xFF"},
        {"mixed", "p\"w\\d\t\x02!", 64, true, R"(p\"w\\d\t\u0002!)"},
        // Capacity N: N - 1 bytes of output succeed; a form that would reach N fails.
        {"capacity_n_minus_1", "abc", 4, true, "abc"},
        {"capacity_n_fails", "abc", 3, false, ""},
        {"two_byte_form_n_minus_1", "a\"", 4, true, R"(a\")"},
        {"two_byte_form_reaching_n", "a\"", 3, false, ""},
        {"six_byte_form_n_minus_1", "a\x01", 8, true, R"(a\u0001)"},
        {"six_byte_form_reaching_n", "a\x01", 7, false, ""},
        {"six_byte_form_first_bytes_would_fit", "a\x01", 5, false, ""},
        {"capacity_1_empty", "", 1, true, ""},
        {"capacity_1_one_byte_fails", "a", 1, false, ""},
    };
}

class JsonEscape : public ::testing::TestWithParam<escape_case> {};

// Follows the same order as the unescape test: guard bytes, result, terminator, then content. Each
// step makes the next one meaningful or keeps its read inside the buffer.
TEST_P(JsonEscape, WritesEachByteInItsForm) {
    const escape_case &c = GetParam();
    std::vector<char> out(c.capacity + k_guard, 'Z');
    int result = json_escape(out.data(), c.capacity, c.in.c_str());
    for (std::size_t i = c.capacity; i < out.size(); ++i)
        ASSERT_EQ(out[i], 'Z') << "written past the capacity at " << i;
    ASSERT_EQ(result, c.ok ? 1 : 0);
    if (!c.ok)
        return;
    ASSERT_NE(std::memchr(out.data(), '\0', c.capacity), nullptr) << "no terminator";
    EXPECT_EQ(std::string(out.data()), c.out);
}

// The generated test names come from the rows, so renaming a row also changes any test filter that
// selects it.
INSTANTIATE_TEST_SUITE_P(Table, JsonEscape, ::testing::ValuesIn(escape_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Every byte but NUL survives escaping and unescaping unchanged, and the escape capacity of
// six bytes per input byte plus one always suffices.
TEST(JsonRoundTrip, EveryByteValueSurvives) {
    // Starts at 1 because the text is handed over through c_str(), where a zero byte would end it.
    std::string all;
    for (int b = 1; b <= 255; ++b)
        all += static_cast<char>(b);
    // Room for 6 * 255 + 1 = 1531 bytes. Far less is used: 28 control bytes take six each, five
    // bytes take two and the other 222 take one, 400 in total.
    std::vector<char> escaped(6 * all.size() + 1);
    ASSERT_EQ(json_escape(escaped.data(), escaped.size(), all.c_str()), 1);
    // Leaves out the terminator, as json_unescape expects the length of the body alone.
    std::size_t len = std::strlen(escaped.data());
    // An exact fit: 255 bytes and the terminator. Any escape that decoded to more than one byte
    // would make the call fail.
    std::vector<char> back(all.size() + 1);
    ASSERT_EQ(json_unescape(back.data(), back.size(), escaped.data(), len), 1);
    EXPECT_EQ(std::string(back.data()), all);

    std::string worst(255, '\x01'); // every byte in its six-byte form
    // The longest form needs 6 * 255 = 1530 bytes and a terminator; these 1537 leave six spare.
    // The exact limit is covered by the capacity rows of the table above.
    std::vector<char> worst_out(6 * 256 + 1);
    EXPECT_EQ(json_escape(worst_out.data(), worst_out.size(), worst.c_str()), 1);
    EXPECT_EQ(std::strlen(worst_out.data()), 6u * 255);
}

} // namespace

// The UTF-8 / UTF-16 edge of the Win32 provider: invalid sequences are refused, never replaced,
// characters beyond the BMP pass whole, and results that do not fit fail instead of being cut.
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the ToWide table. `name` also becomes the gtest case name, so it must be unique and
// hold only letters, digits and underscores. `utf8` is passed through c_str(), so a NUL inside it
// would end the input early.
struct to_wide_case {
    const char *name;
    std::string utf8;
    std::u16string wide; // the expected result; ignored when `ok` is false
    bool ok;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the struct.
void PrintTo(const to_wide_case &c, std::ostream *os) {
    *os << c.name;
}

class ToWide : public ::testing::TestWithParam<to_wide_case> {};

TEST_P(ToWide, ConvertsValidTextAndRefusesTheRest) {
    const to_wide_case &c = GetParam();
    // The '#' fill makes a missing terminator show: the string read back below would run on into
    // the filler and differ from `wide`. No row comes near 64 units, so size is never the reason
    // for a refusal.
    std::vector<wchar_t> out(64, L'#');
    // Cleared so that the code checked below can't be left over from an earlier call.
    SetLastError(0);
    bool ok = utf8_to_wide(c.utf8.c_str(), out.data(), static_cast<int>(out.size()));
    ASSERT_EQ(ok, c.ok);
    if (!ok) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
        return;
    }
    // wchar_t is 16 bits wide on Windows, so each element is one UTF-16 unit.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(out.data())), c.wide);
}

// The refused rows sit on the edges of the encoding: C0 AF would decode to 2F, a slash that needs
// one byte; ED A0 80 and ED BF BF to D800 and DFFF, the ends of the surrogate range; F4 90 80 80
// to 110000, one past the highest code point.
INSTANTIATE_TEST_SUITE_P(
    Table, ToWide,
    ::testing::Values(to_wide_case{"ascii", "Varnel.exe", u"Varnel.exe", true},
                      to_wide_case{"empty", "", u"", true},
                      to_wide_case{"two_byte", "\xC5\x81ukasz", u"\u0141ukasz", true},
                      to_wide_case{"three_byte", "\xE5\xB1\xB1\xE7\x94\xB0", u"\u5C71\u7530", true},
                      to_wide_case{"four_byte_is_a_surrogate_pair", "a\xF0\x9F\x98\x80z",
                                   u"a\U0001F600z", true},
                      to_wide_case{"highest_code_point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
                      to_wide_case{"lone_continuation_byte", "a\x80z", u"", false},
                      to_wide_case{"lead_byte_without_continuation", "a\xC3z", u"", false},
                      to_wide_case{"sequence_cut_by_the_end", "a\xE5\xB1", u"", false},
                      to_wide_case{"overlong_slash", "\xC0\xAF", u"", false},
                      to_wide_case{"overlong_three_byte", "\xE0\x80\xAF", u"", false},
                      to_wide_case{"encoded_high_surrogate", "\xED\xA0\x80", u"", false},
                      to_wide_case{"encoded_low_surrogate", "\xED\xBF\xBF", u"", false},
                      to_wide_case{"beyond_10FFFF", "\xF4\x90\x80\x80", u"", false},
                      to_wide_case{"byte_F5", "\xF5\x80\x80\x80", u"", false},
                      to_wide_case{"byte_FF", "\xFF", u"", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ToWide, SizeCountsTheTerminatorAndNothingIsCut) {
    const char *text = "\xE5\xB1\xB1\xF0\x9F\x98\x80"; // one BMP unit and a surrogate pair
    wchar_t out[8];
    // The size is in UTF-16 units, not bytes: the seven input bytes become 1 + 2 units.
    EXPECT_TRUE(utf8_to_wide(text, out, 4)); // three units and the terminator
    EXPECT_EQ(out[3], L'\0');
    std::fill(out, out + 8, L'#');
    SetLastError(0);
    // Three slots would hold the characters but not the terminator, and that must count as a
    // failure.
    EXPECT_FALSE(utf8_to_wide(text, out, 3));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // MultiByteToWideChar takes a size of zero as a request for the needed length and succeeds, so
    // a zero size needs its own check here.
    EXPECT_FALSE(utf8_to_wide(text, out, 0));
}

struct to_utf8_case {
    const char *name;
    std::u16string wide;
    std::string utf8;
    bool ok;
};

void PrintTo(const to_utf8_case &c, std::ostream *os) {
    *os << c.name;
}

class ToUtf8 : public ::testing::TestWithParam<to_utf8_case> {};

TEST_P(ToUtf8, ConvertsValidTextAndRefusesUnpairedSurrogates) {
    const to_utf8_case &c = GetParam();
    char out[64];
    std::fill(out, out + sizeof out, '#');
    // The input is counted, not terminated. The empty row therefore passes a length of 0, which
    // must still succeed and write a terminator.
    bool ok = wide_to_utf8(reinterpret_cast<const wchar_t *>(c.wide.data()),
                           static_cast<int>(c.wide.size()), out, sizeof out);
    ASSERT_EQ(ok, c.ok);
    if (ok) {
        EXPECT_EQ(std::string(out), c.utf8);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToUtf8,
    ::testing::Values(
        to_utf8_case{"ascii", u"C:\\Temp", "C:\\Temp", true}, to_utf8_case{"empty", u"", "", true},
        to_utf8_case{"bmp", u"J\u00FCrgen \u5C71", "J\xC3\xBCrgen \xE5\xB1\xB1", true},
        to_utf8_case{"surrogate_pair", u"\U0001F600", "\xF0\x9F\x98\x80", true},
        to_utf8_case{"lone_high_surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", "",
                     false},
        to_utf8_case{"lone_low_surrogate", std::u16string(u"a") + char16_t(0xDC00), "", false},
        to_utf8_case{"high_surrogate_at_the_end", std::u16string(u"ab") + char16_t(0xDBFF), "",
                     false},
        to_utf8_case{"pair_in_the_wrong_order",
                     std::u16string(1, char16_t(0xDC00)) + char16_t(0xD800), "", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ToUtf8, TheWorstCaseFitsThreeBytesPerUnitAndOneByteLessFails) {
    // 259 units of a three-byte character: 777 bytes and the terminator.
    std::u16string wide(259, u'\u5C71');
    // 259 * 3 + 1 = 778 bytes.
    std::vector<char> out(259 * OS_UTF8_PER_UNIT + 1, '#');
    const wchar_t *w = reinterpret_cast<const wchar_t *>(wide.data());
    ASSERT_TRUE(wide_to_utf8(w, 259, out.data(), static_cast<int>(out.size())));
    EXPECT_EQ(std::string(out.data()).size(), 777u);
    // 777 bytes hold all the text but leave no room for the terminator.
    EXPECT_FALSE(wide_to_utf8(w, 259, out.data(), static_cast<int>(out.size()) - 1));
    // A surrogate pair is two units and four bytes: less than three per unit.
    std::u16string pairs;
    // 129 pairs are 258 units and give 516 bytes, well inside the 775 allotted.
    for (int i = 0; i < 129; ++i)
        pairs += u"\U0001F600";
    std::vector<char> out2(258 * OS_UTF8_PER_UNIT + 1);
    ASSERT_TRUE(wide_to_utf8(reinterpret_cast<const wchar_t *>(pairs.data()), 258, out2.data(),
                             static_cast<int>(out2.size())));
    EXPECT_EQ(std::string(out2.data()).size(), 129u * 4);
}

} // namespace

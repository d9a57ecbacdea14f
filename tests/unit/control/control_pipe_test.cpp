// The path rules of the peer check: the install root's host, and the basename fallback.
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/control_pipe.h"

namespace {

std::string sep() {
    return std::string(1, OS_PATH_SEP);
}

// A path from its components, joined with the platform's separator.
std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string &p : parts) {
        if (!out.empty())
            out += OS_PATH_SEP;
        out += p;
    }
    return out;
}

std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 0x20);
    return s;
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 0x20);
    return s;
}

// Alternates the case of the ASCII letters: "AbCd...".
std::string mixed(std::string s) {
    bool up = true;
    for (char &c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                   : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            up = !up;
        }
    }
    return s;
}

// ---- the install layout: which file the server must run ------------------------------------

struct install_case {
    std::string name;
    std::string own;
    bool install;         // the own path is in the install layout
    std::string expected; // then the path of the host executable that must serve the pipe
};

// Test names and failures show the case name, not the record's bytes.
void PrintTo(const install_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<install_case> install_cases() {
    const std::string root = join({"D:", "Apps", "X"});
    const std::string own = root + OS_INSTALL_SUFFIX;
    const std::string host = join({root, OS_HOST_EXE});
    const std::string suffix = OS_INSTALL_SUFFIX;
    // A root that makes the own path one unit shorter than its buffer: the longest that is read.
    const std::size_t longest = OWN_PATH_UNITS - 1;
    const std::string long_root = join({"D:", std::string(longest - 3 - suffix.size(), 'r')});
    // The same in three-byte characters, and the host path still fits.
    std::string wide_dir;
    while (wide_dir.size() / 3 < longest - 3 - suffix.size())
        wide_dir += "\xE5\xB1\xB1"; // U+5C71
    const std::string cjk_root = join({"D:", wide_dir});
    // UTF-8 bytes are taken as they are: the root keeps them, nothing above 0x7F is folded.
    const std::string utf8_root = join({"C:", "Program Files", "V\xC3\xA4rnel \xE5\xB1\xB1"});
    // Final paths come in the long-path form; the root keeps it, so the host is opened in it too.
    const std::string long_form = "\\\\?\\" + root;
    const std::string unc_form = "\\\\?\\UNC\\srv\\share\\X";
    return {
        {"root_host", own, true, host},
        {"long_path_form_kept", long_form + suffix, true, join({long_form, OS_HOST_EXE})},
        {"unc_long_path_form_kept", unc_form + suffix, true, join({unc_form, OS_HOST_EXE})},
        {"own_path_in_capitals", upper(own), true, join({upper(root), OS_HOST_EXE})},
        {"own_path_in_lower_case", lower(own), true, join({lower(root), OS_HOST_EXE})},
        {"own_path_mixed_case", mixed(own), true, join({mixed(root), OS_HOST_EXE})},
        {"utf8_root_kept_byte_for_byte", utf8_root + suffix, true, join({utf8_root, OS_HOST_EXE})},
        {"longest_ascii_own_path", long_root + suffix, true, join({long_root, OS_HOST_EXE})},
        {"longest_cjk_own_path", cjk_root + suffix, true, join({cjk_root, OS_HOST_EXE})},
        {"one_character_root", "D" + suffix, true, "D" + sep() + OS_HOST_EXE},
        {"own_equal_to_suffix", suffix, false, ""},
        {"own_without_suffix", join({root, "quillet.exe"}), false, ""},
        {"suffix_not_at_end", own + ".old", false, ""},
        {"suffix_without_leading_separator", root + suffix.substr(1), false, ""},
        {"suffix_cut_short", own.substr(0, own.size() - 1), false, ""},
        {"empty_own_path", "", false, ""},
    };
}

class InstallLayout : public ::testing::TestWithParam<install_case> {};

TEST_P(InstallLayout, ExpectedHostIsTheRootsOwnExecutable) {
    const install_case &c = GetParam();
    ASSERT_LT(c.own.size(), OWN_PATH_BYTES);
    // Guarded: the host path is written within the buffer the driver gives it.
    std::vector<char> expected(OWN_PATH_BYTES + 16, 'Z');
    int install = install_host_path(c.own.c_str(), expected.data());
    for (std::size_t i = OWN_PATH_BYTES; i < expected.size(); ++i)
        ASSERT_EQ(expected[i], 'Z') << "written past the buffer at " << i;
    EXPECT_EQ(install, c.install ? 1 : 0) << "own: " << c.own;
    if (c.install) {
        EXPECT_EQ(std::string(expected.data()), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InstallLayout, ::testing::ValuesIn(install_cases()),
                         [](const auto &info) { return info.param.name; });

// ---- the install root's host: one and the same file ------------------------------------------

os_file_id identity(std::uint64_t volume, std::uint8_t fill, const char *final_path) {
    os_file_id id{};
    id.volume = volume;
    for (std::size_t i = 0; i < sizeof id.file; ++i)
        id.file[i] = static_cast<std::uint8_t>(fill + (i < 8 ? i : 0)); // a 64-bit index
    std::strcpy(id.final_path, final_path);
    return id;
}

TEST(SameHostFile, OnlyAKnownIdUnderOneFinalPath) {
    const char *host = "\\\\?\\C:\\Apps\\X\\Varnel.exe";
    const os_file_id want = identity(7, 0x10, host);
    os_file_id zero = want, ones = want, no_path = want;
    std::memset(zero.file, 0, sizeof zero.file);
    std::memset(ones.file, 0xFF, sizeof ones.file);
    no_path.final_path[0] = '\0';
    struct {
        const char *what;
        os_file_id want, got;
        int same;
    } cases[] = {
        {"the same file", want, identity(7, 0x10, host), 1},
        {"another file id", want, identity(7, 0x11, host), 0},
        {"another volume", want, identity(8, 0x10, host), 0},
        // A look-alike folder that the name rules fold into the real one ("Program Files.").
        {"another final path", want, identity(7, 0x10, "\\\\?\\C:\\Apps\\X.\\Varnel.exe"), 0},
        {"final path in other letter case", want,
         identity(7, 0x10, "\\\\?\\C:\\apps\\x\\varnel.exe"), 0},
        {"both ids all zero", zero, zero, 0},
        {"the host's id all zero", zero, want, 0},
        {"the server's id all zero", want, zero, 0},
        {"both ids all ones (no id)", ones, ones, 0},
        {"no final path on either", no_path, no_path, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(same_host_file(c.want, c.got), c.same) << c.what;
}

// ---- outside the install layout: the name of the server's executable --------------------------

struct basename_case {
    std::string name;
    std::string peer;
    bool accepted;
};

void PrintTo(const basename_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<basename_case> basename_cases() {
    const std::string host = OS_HOST_EXE;
    return {
        {"host_name", join({"E:", "tmp", host}), true},
        {"host_name_in_capitals", join({"E:", "tmp", upper(host)}), true},
        {"host_name_mixed_case", join({"E:", mixed(host)}), true},
        {"under_a_non_ascii_folder", join({"E:", "\xE5\xB1\xB1\xE7\x94\xB0", host}), true},
        {"bare_name", host, true},
        {"other_name", join({"E:", "notepad.exe"}), false},
        {"name_with_prefix", join({"E:", "x" + host}), false},
        {"name_with_tail", join({"E:", host + ".bak"}), false},
        // A character whose code-page-932 form ends in the byte 0x5C: in UTF-8 no byte of it is
        // a separator, so the last component is the whole of it and the name.
        {"name_after_a_cjk_character", join({"E:", "\xE8\xA1\xA8" + host}), false},
        // Folding stops at ASCII: a non-ASCII letter is never equal to an ASCII one.
        {"non_ascii_look_alike", join({"E:", "V\xC3\xA1rnel" + host.substr(6)}), false},
        {"name_of_a_folder", join({"E:", host, "other"}), false},
        {"other_without_separator", "other", false},
        {"ends_with_separator", join({"E:", host}) + sep(), false},
    };
}

class Basename : public ::testing::TestWithParam<basename_case> {};

TEST_P(Basename, AcceptsOnlyTheHostsName) {
    const basename_case &c = GetParam();
    EXPECT_EQ(host_basename_matches(c.peer.c_str()), c.accepted ? 1 : 0) << "peer: " << c.peer;
}

INSTANTIATE_TEST_SUITE_P(Table, Basename, ::testing::ValuesIn(basename_cases()),
                         [](const auto &info) { return info.param.name; });

} // namespace

// The path rule of the peer check: install layout versus the basename fallback.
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

struct peer_case {
    std::string name;
    std::string own;
    long own_length; // -1: the own path's own length
    std::string peer;
    bool accepted;
    bool fallback;
};

// Test names and failures show the case name, not the record's bytes.
void PrintTo(const peer_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<peer_case> peer_cases() {
    const std::string root = join({"D:", "Apps", "X"});
    const std::string own = root + OS_INSTALL_SUFFIX;
    const std::string host = join({root, OS_HOST_EXE});
    const std::string elsewhere = join({"D:", "Other", OS_HOST_EXE});
    const std::string suffix = OS_INSTALL_SUFFIX;
    // A root that makes the own path exactly 259 characters long: the longest that fits.
    const std::string long_root = join({"D:", std::string(259 - 3 - suffix.size(), 'r')});
    const std::string long_own = long_root + suffix;
    // Bytes above 0x7F are never folded, even where a code page has letters there.
    const std::string latin_root = join({"D:", "Caf\xC9"});
    return {
        {"install_accepts_root_host", own, -1, host, true, false},
        {"install_own_path_in_capitals", upper(own), -1, host, true, false},
        {"install_peer_in_capitals", own, -1, upper(host), true, false},
        {"install_both_mixed_case", mixed(own), -1, lower(host), true, false},
        {"install_refuses_host_elsewhere", own, -1, elsewhere, false, false},
        {"install_refuses_host_in_bin", own, -1, join({root, "resources", "bin", OS_HOST_EXE}),
         false, false},
        {"install_refuses_host_in_parent", own, -1, join({"D:", "Apps", OS_HOST_EXE}), false,
         false},
        {"install_refuses_longer_name", own, -1, host + "x", false, false},
        {"install_refuses_prefix_of_name", own, -1, host.substr(0, host.size() - 1), false, false},
        {"install_refuses_bare_name", own, -1, OS_HOST_EXE, false, false},
        {"install_refuses_root_alone", own, -1, root, false, false},
        {"install_non_ascii_not_folded", latin_root + suffix, -1,
         join({"D:", "caf\xE9", OS_HOST_EXE}), false, false},
        {"install_non_ascii_equal", latin_root + suffix, -1, join({latin_root, OS_HOST_EXE}), true,
         false},
        {"install_own_length_259", long_own, 259, join({long_root, OS_HOST_EXE}), true, false},
        {"install_own_length_259_refuses_elsewhere", long_own, 259, elsewhere, false, false},
        {"own_equal_to_suffix_falls_back", suffix, -1, elsewhere, true, true},
        {"own_without_suffix_falls_back", join({root, "quillet.exe"}), -1, elsewhere, true, true},
        {"own_with_suffix_not_at_end_falls_back", own + ".old", -1, elsewhere, true, true},
        {"own_suffix_without_leading_separator_falls_back", root + suffix.substr(1), -1, elsewhere,
         true, true},
        {"own_length_0_falls_back", own, 0, elsewhere, true, true},
        {"own_length_260_falls_back", own, 260, elsewhere, true, true},
        {"own_length_300_falls_back", own, 300, elsewhere, true, true},
        {"fallback_name_any_case", join({root, "bin", "q"}), -1,
         join({"E:", "tmp", upper(OS_HOST_EXE)}), true, true},
        {"fallback_name_mixed_case", join({root, "q"}), -1, join({"E:", mixed(OS_HOST_EXE)}), true,
         true},
        {"fallback_refuses_other_name", join({root, "q"}), -1, join({"E:", "notepad.exe"}), false,
         true},
        {"fallback_refuses_name_with_prefix", join({root, "q"}), -1,
         join({"E:", std::string("x") + OS_HOST_EXE}), false, true},
        {"fallback_refuses_name_with_tail", join({root, "q"}), -1,
         join({"E:", std::string(OS_HOST_EXE) + ".bak"}), false, true},
        {"fallback_name_in_folder_not_file", join({root, "q"}), -1,
         join({"E:", OS_HOST_EXE, "other"}), false, true},
        {"fallback_peer_without_separator", join({root, "q"}), -1, OS_HOST_EXE, true, true},
        {"fallback_peer_without_separator_other", join({root, "q"}), -1, "other", false, true},
        {"fallback_peer_ends_with_separator", join({root, "q"}), -1,
         join({"E:", OS_HOST_EXE}) + sep(), false, true},
    };
}

class PeerImage : public ::testing::TestWithParam<peer_case> {};

TEST_P(PeerImage, AcceptsOnlyTheHostExecutable) {
    const peer_case &c = GetParam();
    std::uint32_t own_length = c.own_length < 0 ? static_cast<std::uint32_t>(c.own.size())
                                                : static_cast<std::uint32_t>(c.own_length);
    ASSERT_LT(c.own.size(), 260u);
    ASSERT_LT(c.peer.size(), 260u);
    bool fallback = !c.fallback; // the opposite, so that an unset flag shows
    int accepted = peer_image_accepted(c.own.c_str(), own_length, c.peer.c_str(), &fallback);
    EXPECT_EQ(accepted, c.accepted ? 1 : 0) << "own: " << c.own << "\npeer: " << c.peer;
    EXPECT_EQ(fallback, c.fallback);
}

INSTANTIATE_TEST_SUITE_P(Table, PeerImage, ::testing::ValuesIn(peer_cases()),
                         [](const auto &info) { return info.param.name; });

} // namespace

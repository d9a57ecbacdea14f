// The target URL parser: "ssh://user[:password]@host[:port][/...]" into ssh_target.
#pragma once

#include <cstddef>

// The URL's scheme, matched in any case.
inline constexpr char SSH_SCHEME[] = "ssh://";
constexpr std::size_t SSH_SCHEME_LENGTH = sizeof SSH_SCHEME - 1;

// The longest user name and host, and the longest password, in bytes.
constexpr std::size_t TARGET_FIELD_MAX = 255;
constexpr std::size_t PASSWORD_MAX = 511;
constexpr std::size_t PASSWORD_SIZE = PASSWORD_MAX + 1;

struct ssh_target {
    char user[TARGET_FIELD_MAX + 1]; // 1 to 255 bytes
    char host[TARGET_FIELD_MAX + 1]; // 1 to 255 bytes, without brackets
    int port;                        // 1 to 65535, 22 when absent
};

// Parses the URL copy (which begins with "ssh://" in any case) into `target`, the password into
// `password` (PASSWORD_SIZE bytes). Returns 1 on success, 0 on any malformed URL. Wipes nothing.
int parse_target(const char *url, ssh_target *target, char *password);

// atoi's rules, saturating at the limits of the signed 32-bit range instead of wrapping.
int saturating_atoi(const char *text);

// The target URL parser: "ssh://user[:password]@host[:port][/...]" into ssh_target.
#pragma once

#include <cstddef>

struct ssh_target {
    char user[256]; // 1 to 255 bytes
    char host[256]; // 1 to 255 bytes, without brackets
    int port;       // 1 to 65535, 22 when absent
};

// Parses the URL copy (which begins with "ssh://" in any case) into `target`, the password into
// `password` (512 bytes). Returns 1 on success, 0 on any malformed URL. Wipes nothing.
int parse_target(const char *url, ssh_target *target, char *password);

// atoi's rules, saturating at the limits of the signed 32-bit range instead of wrapping.
int saturating_atoi(const char *text);

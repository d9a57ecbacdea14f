// Checking a control request line, and the small text codecs the stand-in uses.
#pragma once

#include <string>
#include <vector>

namespace host {

// One member of a JSON object, as read from the request.
struct json_member {
    std::string key;
    char type = '?'; // 's' string (value decoded), 'n' number (value as written), 'o' anything else
    std::string value;
};

// Parses a JSON object that must stand alone, with no white space outside strings.
// On failure `reason` says what is wrong and where.
bool parse_compact_object(const std::string &text, std::vector<json_member> &members,
                          std::string &reason);

// What a request line (the received bytes up to and including the line feed) carries.
struct request_report {
    bool ok = false;
    std::string reason; // why it is not ok
    int local_port = 0; // 0 when the member is not usable
    std::string nonce;  // empty when the member is not 64 lower-case hex digits
};

request_report check_request(const std::string &line, const std::string &expected_token);

// Decodes the body of a JSON string (no quotation marks around it); false on a bad escape or a
// raw control character.
bool json_decode(const std::string &body, std::string &out);
// Escapes a text for use inside a JSON string.
std::string json_escape(const std::string &text);

// Decodes \n, \r, \t, \\ and \xHH in a command-line literal; false (with `error`) otherwise.
bool decode_literal(const std::string &text, std::string &out, std::string &error);

std::string to_hex(const std::string &bytes);
bool from_hex(const std::string &hex, std::string &bytes); // any case, even length

} // namespace host

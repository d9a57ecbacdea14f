// Strict reading of the control request line: every member, in its place, of its type.
#include "request_check.h"

#include <cstdio>
#include <cstdlib>

namespace host {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Picks the length by code point range, with the high bits in the lead byte and six bits in each
// later one: 0x20AC takes three bytes, E2 82 AC. Surrogates are not tested for here; json_decode
// sorts them out before calling.
void append_utf8(std::string &out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The length test up front keeps s[i] in range. v holds a partial value when a digit is bad, so
// callers use it only after true.
bool read_u4(const std::string &s, std::size_t at, unsigned long &v) {
    if (at + 4 > s.size())
        return false;
    v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        int d = hex_digit(s[i]);
        if (d < 0)
            return false;
        v = v * 16 + static_cast<unsigned long>(d);
    }
    return true;
}

// Reads a JSON string starting at the quotation mark s[i]; leaves i after the closing one.
bool read_string(const std::string &s, std::size_t &i, std::string &out, std::string &reason) {
    std::size_t start = i++;
    std::size_t body = i;
    while (i < s.size() && s[i] != '"') {
        // Skips the escaped character too, so the quotation mark in \" does not end the string. A
        // backslash as the last byte moves i past the size, which the test below takes as a string
        // without an end.
        if (s[i] == '\\')
            ++i;
        ++i;
    }
    if (i >= s.size()) {
        reason = "string at byte " + std::to_string(start) + " does not end";
        return false;
    }
    if (!json_decode(s.substr(body, i - body), out)) {
        reason = "string at byte " + std::to_string(start) +
                 " has a bad escape or a raw control character";
        return false;
    }
    ++i;
    return true;
}

// Works on the digits as written: 080, 8e1 and 0 fail, and the five-digit limit keeps strtol far
// from overflow, leaving 65536 to 99999 for the range test.
bool is_plain_port(const json_member &m) {
    if (m.type != 'n' || m.value.empty() || m.value.size() > 5 || m.value[0] == '0')
        return false;
    for (char c : m.value)
        if (c < '0' || c > '9')
            return false;
    long v = std::strtol(m.value.c_str(), nullptr, 10);
    return v >= 1 && v <= 65535;
}

// 64 digits spell the 32 bytes of a nonce; capitals are refused, so a nonce has one spelling.
bool is_nonce_hex(const std::string &v) {
    if (v.size() != 64)
        return false;
    for (char c : v)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

// Expects the text between the quotation marks. Bytes from 0x20 up, other than the backslash, are
// copied as they are, while lower ones must come escaped. On false, out holds the part decoded so
// far.
bool json_decode(const std::string &body, std::string &out) {
    out.clear();
    for (std::size_t i = 0; i < body.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (c < 0x20)
            return false;
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (++i >= body.size())
            return false;
        switch (body[i]) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            unsigned long cp;
            if (!read_u4(body, i + 1, cp))
                return false;
            // Leaves i on the last hex digit; the loop's own ++i steps past it.
            i += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                unsigned long lo;
                if (i + 2 >= body.size() || body[i + 1] != '\\' || body[i + 2] != 'u' ||
                    !read_u4(body, i + 3, lo) || lo < 0xDC00 || lo > 0xDFFF)
                    return false;
                i += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return false;
            }
            append_utf8(out, cp);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

std::string json_escape(const std::string &text) {
    std::string out;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

// Walks the line once with i and allows no white space outside strings. Values are stored with a
// type letter: s holds decoded text, n and o hold the raw characters. When it fails, members keeps
// the ones completed before, which check_request uses for its report.
bool parse_compact_object(const std::string &s, std::vector<json_member> &members,
                          std::string &reason) {
    members.clear();
    std::size_t i = 0;
    // Captures i by reference, so the message names the position reached when it is called.
    auto at = [&](const char *what) {
        if (i >= s.size())
            return std::string(what) + " expected at the end of the line";
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            return "white space at byte " + std::to_string(i);
        return std::string(what) + " expected at byte " + std::to_string(i);
    };
    if (i >= s.size() || s[i] != '{') {
        reason = at("'{'");
        return false;
    }
    ++i;
    if (i < s.size() && s[i] == '}') {
        ++i;
    } else {
        for (;;) {
            json_member m;
            if (i >= s.size() || s[i] != '"') {
                reason = at("a member name");
                return false;
            }
            if (!read_string(s, i, m.key, reason))
                return false;
            if (i >= s.size() || s[i] != ':') {
                reason = at("':'");
                return false;
            }
            ++i;
            if (i < s.size() && s[i] == '"') {
                m.type = 's';
                if (!read_string(s, i, m.value, reason))
                    return false;
            } else if (i < s.size() && (s[i] == '-' || (s[i] >= '0' && s[i] <= '9'))) {
                m.type = 'n';
                std::size_t start = i;
                if (s[i] == '-')
                    ++i;
                // Gathers number characters without checking their order, so 1-2 passes as n here;
                // is_plain_port and the keep test judge the text later.
                while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' ||
                                        s[i] == 'e' || s[i] == 'E' || s[i] == '+' || s[i] == '-'))
                    ++i;
                m.value = s.substr(start, i - start);
            } else {
                // true, false, null, objects, arrays: not a type the request uses.
                m.type = 'o';
                std::size_t start = i;
                int depth = 0;
                while (i < s.size()) {
                    char c = s[i];
                    // Strings are skipped whole, so brackets and commas inside them do not count.
                    // read_string has already moved i past the closing mark, hence no ++i.
                    if (c == '"') {
                        std::string ignored;
                        if (!read_string(s, i, ignored, reason))
                            return false;
                        continue;
                    }
                    if (c == '{' || c == '[')
                        ++depth;
                    else if (c == '}' || c == ']') {
                        // At depth 0 this bracket belongs to the enclosing object. In {"a":[1,2]}
                        // the comma is passed at depth 1 and the last brace ends the value [1,2].
                        if (depth == 0)
                            break;
                        --depth;
                    } else if (c == ',' && depth == 0)
                        break;
                    else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                        reason = "white space at byte " + std::to_string(i);
                        return false;
                    }
                    ++i;
                }
                m.value = s.substr(start, i - start);
                if (m.value.empty()) {
                    reason = at("a value");
                    return false;
                }
            }
            members.push_back(m);
            if (i < s.size() && s[i] == ',') {
                // After a comma the loop demands another name, so {"a":1,} fails.
                ++i;
                continue;
            }
            if (i < s.size() && s[i] == '}') {
                ++i;
                break;
            }
            reason = at("',' or '}'");
            return false;
        }
    }
    if (i != s.size()) {
        reason = at("nothing more");
        return false;
    }
    return true;
}

// Judges a line in stages: line ending, syntax, names in order, number of members, then values.
// The first failure fixes the reason, but a port and nonce already found are returned with it. A
// line {} with its line feed parses and ends as "0 members, not 9".
request_report check_request(const std::string &line, const std::string &expected_token) {
    request_report r;
    static const char *const keys[] = {"token",    "action",   "localPort", "realHost", "realPort",
                                       "username", "password", "keep",      "nonce"};
    const std::size_t n_keys = sizeof keys / sizeof keys[0];

    std::string body = line;
    bool has_lf = !body.empty() && body.back() == '\n';
    if (has_lf)
        body.pop_back();

    std::vector<json_member> members;
    std::string parse_reason;
    bool parsed = parse_compact_object(body, members, parse_reason);

    // Report what can be found even when something else is wrong.
    for (const auto &m : members) {
        // is_plain_port never accepts 0, so 0 can stand for not found yet, and the first usable
        // value is kept.
        if (m.key == "localPort" && is_plain_port(m) && r.local_port == 0)
            r.local_port = std::atoi(m.value.c_str());
        if (m.key == "nonce" && m.type == 's' && is_nonce_hex(m.value) && r.nonce.empty())
            r.nonce = m.value;
    }

    auto fail = [&](const std::string &why) {
        r.ok = false;
        r.reason = why;
        return r;
    };
    if (!has_lf)
        return fail("no line feed at the end");
    if (!body.empty() && body.back() == '\r')
        return fail("carriage return before the line feed");
    if (!parsed)
        return fail(parse_reason);
    // Runs before the count test so that a missing member is reported by the name found in its
    // place: without action, member 2 is "localPort", not "action".
    for (std::size_t k = 0; k < members.size() && k < n_keys; ++k)
        if (members[k].key != keys[k])
            return fail("member " + std::to_string(k + 1) + " is \"" + members[k].key +
                        "\", not \"" + keys[k] + "\"");
    // The references below index members 0 to 8, so this test has to stay ahead of them.
    if (members.size() != n_keys)
        return fail(std::to_string(members.size()) + " members, not " + std::to_string(n_keys));

    const json_member &token = members[0], &action = members[1], &local_port = members[2],
                      &real_host = members[3], &real_port = members[4], &username = members[5],
                      &password = members[6], &keep = members[7], &nonce = members[8];
    if (token.type != 's')
        return fail("token is not a string");
    // Compared after decoding, so an escaped spelling of the same token also matches.
    if (token.value != expected_token)
        return fail("token differs from the advert's");
    if (action.type != 's' || action.value != "open")
        return fail("action is not \"open\"");
    if (!is_plain_port(local_port))
        return fail("localPort is not a number from 1 to 65535");
    if (real_host.type != 's')
        return fail("realHost is not a string");
    if (real_host.value.empty())
        return fail("realHost is empty");
    if (!is_plain_port(real_port))
        return fail("realPort is not a number from 1 to 65535");
    if (username.type != 's')
        return fail("username is not a string");
    if (username.value.empty())
        return fail("username is empty");
    // Unlike realHost and username, the password may be empty.
    if (password.type != 's')
        return fail("password is not a string");
    // Compared as text: 1.0 and 01 are refused.
    if (keep.type != 'n' || keep.value != "1")
        return fail("keep is not 1");
    if (nonce.type != 's' || !is_nonce_hex(nonce.value))
        return fail("nonce is not 64 lower-case hex digits");
    r.ok = true;
    return r;
}

bool decode_literal(const std::string &text, std::string &out, std::string &error) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) {
            error = "a lone backslash at the end of \"" + text + "\"";
            return false;
        }
        char e = text[++i];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x': {
            int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                error = "\\x needs two hex digits in \"" + text + "\"";
                return false;
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default:
            error = std::string("unknown escape \\") + e + " in \"" + text + "\"";
            return false;
        }
    }
    return true;
}

std::string to_hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        // char may be signed, and 0xAF as a negative value would index outside digits. Unsigned,
        // it picks digits[10] and digits[15], giving af.
        unsigned char c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Accepts capitals too, unlike what to_hex writes. An empty text gives no bytes and true; on a bad
// digit, bytes keeps the pairs before it.
bool from_hex(const std::string &hex, std::string &bytes) {
    bytes.clear();
    // An even length keeps hex[i + 1] in range throughout the loop.
    if (hex.size() % 2)
        return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

} // namespace host

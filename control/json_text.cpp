// Textual JSON helpers: exactly what the advert and the control request need, nothing more.
#include "control/json_text.h"

#include <cstdio>
#include <cstring>

namespace {

// Works directly on NUL-terminated text, without building a tree or keeping state between calls.
// json_find_value returns two pointers into the caller's own text, around a body that is still
// escaped; json_unescape takes such a body by length and decodes it. json_escape goes the other
// way, for text about to be placed between quotation marks. Both writers return 0 when the output
// has no room, and may then leave a partial result without its NUL.
bool is_space(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

const char *skip_space(const char *p) {
    while (is_space(*p))
        ++p;
    return p;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// The key is matched as plain text at whatever depth, and an occurrence counts only when a colon
// follows it, after optional white space. The outputs are set only on success.
int json_find_value(const char *text, const char *key, const char **value_start,
                    const char **value_end) {
    const char *search = text;
    for (;;) {
        const char *hit = std::strstr(search, key);
        if (hit == nullptr)
            return 0;
        const char *p = skip_space(hit + std::strlen(key));
        if (*p != ':') {
            search = hit + 1; // one byte on, not past the occurrence
            continue;
        }
        p = skip_space(p + 1);
        if (*p != '"')
            return 0; // the first member of that name decides, whatever its type
        const char *start = ++p;
        for (;;) {
            if (*p == '\0')
                return 0;
            // An escape is stepped over as a pair, so an escaped quotation mark does not end the
            // body: in a\"b" the last mark does. The NUL test keeps the double step inside the
            // text.
            if (*p == '\\') {
                if (p[1] == '\0')
                    return 0;
                p += 2;
                continue;
            }
            if (*p == '"') {
                *value_start = start;
                *value_end = p;
                return 1;
            }
            ++p;
        }
    }
}

int json_unescape(char *out, std::size_t capacity, const char *body, std::size_t length) {
    std::size_t written = 0;
    std::size_t i = 0;
    while (i < length) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (c == '\\') {
            if (i + 1 >= length)
                return 0;
            char e = body[i + 1];
            i += 2;
            switch (e) {
            case '"':
                c = 0x22;
                break;
            case '\\':
                c = 0x5C;
                break;
            case '/':
                c = 0x2F;
                break;
            case 'b':
                c = 0x08;
                break;
            case 'f':
                c = 0x0C;
                break;
            case 'n':
                c = 0x0A;
                break;
            case 'r':
                c = 0x0D;
                break;
            case 't':
                c = 0x09;
                break;
            case 'u': {
                if (length - i < 4)
                    return 0;
                int value = 0;
                for (int k = 0; k < 4; ++k) {
                    int h = hex_value(body[i + k]);
                    if (h < 0)
                        return 0;
                    value = value * 16 + h;
                }
                if (value < 0x01 || value > 0x7F)
                    return 0; // no NUL, nothing beyond ASCII, no surrogates
                c = static_cast<unsigned char>(value);
                i += 4;
                break;
            }
            default:
                return 0;
            }
        } else {
            ++i;
        }
        // Room for this byte and the final NUL: a capacity of 4 takes three bytes, and a fourth
        // fails as 3 + 2 > 4.
        if (written + 2 > capacity)
            return 0;
        out[written++] = static_cast<char>(c);
    }
    if (capacity < 1)
        return 0;
    out[written] = '\0';
    return 1;
}

int json_escape(char *out, std::size_t capacity, const char *in) {
    std::size_t written = 0;
    // Read as unsigned, bytes from 0x80 up are copied unchanged; as signed char they would be
    // negative and pass the control character test below.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p; ++p) {
        // Six characters at most, plus the NUL that snprintf adds and the copy leaves out.
        char form[7];
        std::size_t n;
        unsigned char c = *p;
        if (c == 0x22 || c == 0x5C) {
            form[0] = '\\';
            form[1] = static_cast<char>(c);
            n = 2;
        } else if (c == 0x0A || c == 0x0D || c == 0x09) {
            form[0] = '\\';
            form[1] = c == 0x0A ? 'n' : c == 0x0D ? 'r' : 't';
            n = 2;
        } else if (c < 0x20) {
            std::snprintf(form, sizeof form, "\\u%04x", c);
            n = 6;
        } else {
            form[0] = static_cast<char>(c);
            n = 1;
        }
        // A form is written whole or not at all, and one byte stays free for the NUL: a capacity
        // of 7 just holds one six-byte form.
        if (written + n >= capacity)
            return 0;
        std::memcpy(out + written, form, n);
        written += n;
    }
    if (capacity < 1)
        return 0;
    out[written] = '\0';
    return 1;
}

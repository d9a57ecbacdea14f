// The JSON text rules read afresh for the fuzz targets, written for clarity rather than speed
// and sharing nothing with control/json_text.cpp: the oracle the targets compare against.
#pragma once

#include <cstddef>
#include <string>

namespace model {

inline bool white(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

struct member {
    bool found = false;
    std::size_t start = 0, end = 0; // the body: [start, end) of the text
};

// The first occurrence of `key` followed (after white space) by a colon decides: a string value
// is found, anything else ends the search with nothing.
inline member find_value(const std::string &text, const std::string &key) {
    member m;
    for (std::size_t from = 0;;) {
        std::size_t hit = text.find(key, from);
        if (hit == std::string::npos)
            return m;
        std::size_t p = hit + key.size();
        while (p < text.size() && white(text[p]))
            ++p;
        if (p >= text.size() || text[p] != ':') {
            from = hit + 1;
            continue;
        }
        ++p;
        while (p < text.size() && white(text[p]))
            ++p;
        if (p >= text.size() || text[p] != '"')
            return m;
        std::size_t q = p + 1;
        while (q < text.size() && text[q] != '"') {
            if (text[q] == '\\') {
                if (q + 1 >= text.size())
                    return m; // a backslash right before the end of the text
                ++q;
            }
            ++q;
        }
        if (q >= text.size())
            return m; // no closing quotation mark
        m.found = true;
        m.start = p + 1;
        m.end = q;
        return m;
    }
}

struct decoded {
    bool ok = false;
    std::string text;
};

inline int hex_digit(char c) {
    const std::string digits = "0123456789abcdef";
    std::size_t at = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c));
    return at == std::string::npos || c == '\0' ? -1 : static_cast<int>(at);
}

// The escapes of the table and nothing else; "\u" only for 0x01 to 0x7F.
inline decoded unescape(const std::string &body) {
    decoded d;
    const std::string singles = "\"\\/bfnrt";
    const std::string values = "\"\\/\b\f\n\r\t";
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\') {
            d.text += body[i];
            continue;
        }
        if (i + 1 >= body.size())
            return d;
        char e = body[++i];
        std::size_t k = singles.find(e);
        if (e != '\0' && k != std::string::npos) {
            d.text += values[k];
            continue;
        }
        if (e != 'u' || i + 4 >= body.size()) // "u" and four digits, all within the body
            return d;
        int v = 0;
        for (std::size_t j = 1; j <= 4; ++j) {
            int h = hex_digit(body[i + j]);
            if (h < 0)
                return d;
            v = v * 16 + h;
        }
        if (v < 0x01 || v > 0x7F)
            return d;
        d.text += static_cast<char>(v);
        i += 4;
    }
    d.ok = true;
    return d;
}

// Each byte in its one written form: two-byte escapes for the quotation mark, the backslash,
// LF, CR and tab; "\u00XX" in lower case for the other bytes below 0x20; every other byte as
// it is.
inline std::string escape(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += "0123456789abcdef"[c >> 4];
                out += "0123456789abcdef"[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

} // namespace model

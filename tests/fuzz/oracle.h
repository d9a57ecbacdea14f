// Shared pieces of the fuzz targets: a check that names what differed, and bounded texts.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace oracle {

// Prints the input in C escapes (bounded), so that a finding reads without a hex dump.
inline void print_escaped(const std::string &s) {
    std::size_t shown = s.size() < 600 ? s.size() : 600;
    for (std::size_t i = 0; i < shown; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\' || c == '"')
            std::fprintf(stderr, "\\%c", c);
        else if (c >= 0x20 && c < 0x7F)
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02x", c);
    }
    if (shown < s.size())
        std::fprintf(stderr, "... (%zu bytes)", s.size());
}

// Ends the run (a libFuzzer finding) when the code's answer differs from the oracle's.
inline void require(bool condition, const char *what, const std::string &input) {
    if (condition)
        return;
    std::fprintf(stderr, "ORACLE MISMATCH: %s\n  input: \"", what);
    print_escaped(input);
    std::fprintf(stderr, "\"\n");
    std::abort();
}

inline void require(bool condition, const char *what) {
    require(condition, what, std::string());
}

// The NUL-terminated text in a buffer of `capacity` bytes; a missing terminator is a finding.
inline std::string terminated_text(const char *buf, std::size_t capacity) {
    const void *nul = std::memchr(buf, '\0', capacity);
    require(nul != nullptr, "output not terminated within its capacity");
    return std::string(buf, static_cast<const char *>(nul));
}

} // namespace oracle

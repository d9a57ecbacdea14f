// Fuzzes the JSON text helpers: bounded outputs, terminated results, and lossless escaping.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/json_text.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

bool terminated_within(const std::vector<char> &out, std::size_t capacity) {
    return std::memchr(out.data(), '\0', capacity) != nullptr;
}

} // namespace

// The first byte chooses an output capacity (1 to 256); the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    std::size_t capacity = static_cast<std::size_t>(data[0]) + 1;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    std::size_t length = size - 1;

    // The text as a NUL-terminated string in an allocation of its exact size.
    std::vector<char> text(bytes, bytes + length);
    text.push_back('\0');

    for (const char *key : {"\"pipe\"", "\"token\""}) {
        const char *start = nullptr, *end = nullptr;
        if (json_find_value(text.data(), key, &start, &end) != 1)
            continue;
        require(start > text.data() && start <= end && end < text.data() + length);
        require(start[-1] == '"' && *end == '"');
        std::vector<char> out(capacity);
        if (json_unescape(out.data(), capacity, start, static_cast<std::size_t>(end - start)))
            require(terminated_within(out, capacity));
    }

    // The raw bytes as a body span (not terminated: the length alone bounds the reads).
    {
        std::vector<char> body(bytes, bytes + length);
        std::vector<char> out(capacity);
        if (json_unescape(out.data(), capacity, body.data(), length)) {
            require(terminated_within(out, capacity));
            require(std::strlen(out.data()) <= length);
        }
    }

    // Escaping into the capacity: terminated within it when it fits.
    {
        std::vector<char> out(capacity);
        if (json_escape(out.data(), capacity, text.data()))
            require(terminated_within(out, capacity));
    }

    // Escape then unescape gives the input back whenever both fit (text up to its first NUL).
    {
        std::size_t in_len = std::strlen(text.data());
        std::vector<char> escaped(6 * in_len + 1);
        require(json_escape(escaped.data(), escaped.size(), text.data()) == 1);
        std::size_t escaped_len = std::strlen(escaped.data());
        std::vector<char> back(in_len + 1);
        require(json_unescape(back.data(), back.size(), escaped.data(), escaped_len) == 1);
        require(std::memcmp(back.data(), text.data(), in_len + 1) == 0);
    }
    return 0;
}

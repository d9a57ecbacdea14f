// Fuzzes the JSON text helpers against readings of their rules written here: which member
// json_find_value picks and where it stops, the exact escape form of every byte, the escapes
// json_unescape takes and those it refuses, and the capacities, at the callers' real sizes and
// at small ones.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/json_text.h"
#include "tests/fuzz/json_model.h"
#include "tests/fuzz/oracle.h"

namespace {

// The real capacities (the advert's pipe name and token, the request's escaped fields), then
// the small one the input chooses.
constexpr std::size_t REAL_UNESCAPE_CAPACITIES[] = {512, 128};
constexpr std::size_t REAL_ESCAPE_CAPACITIES[] = {1537, 3073};

void check_unescape(const std::string &body, std::size_t capacity, const std::string &input) {
    std::vector<char> out(capacity, 0x5A);
    int ok = json_unescape(out.data(), capacity, body.data(), body.size());
    model::decoded want = model::unescape(body);
    bool fits = want.ok && want.text.size() + 1 <= capacity;
    oracle::require(ok == (fits ? 1 : 0), "json_unescape verdict", input);
    // Compared as bytes: a raw NUL in the body is an output byte like any other.
    if (ok)
        oracle::require(std::string(out.data(), want.text.size()) == want.text &&
                            out[want.text.size()] == '\0',
                        "json_unescape output", input);
}

void check_escape(const std::string &text, std::size_t capacity, const std::string &input) {
    std::vector<char> out(capacity, 0x5A);
    int ok = json_escape(out.data(), capacity, text.c_str());
    std::string want = model::escape(text);
    bool fits = want.size() + 1 <= capacity;
    oracle::require(ok == (fits ? 1 : 0), "json_escape verdict", input);
    if (ok)
        oracle::require(oracle::terminated_text(out.data(), capacity) == want, "json_escape output",
                        input);
}

} // namespace

// The first byte chooses a small capacity (1 to 256); the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t small = static_cast<std::size_t>(data[0]) + 1;
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::string bytes = input.substr(1);

    // The text as a C string (up to its first NUL), in an allocation of its exact size.
    std::string text = bytes.substr(0, bytes.find('\0'));
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');

    for (const char *key : {"\"pipe\"", "\"token\""}) {
        const char *start = nullptr, *end = nullptr;
        int found = json_find_value(buffer.data(), key, &start, &end);
        model::member want = model::find_value(text, key);
        oracle::require(found == (want.found ? 1 : 0), "json_find_value verdict", input);
        if (!found)
            continue;
        oracle::require(start == buffer.data() + want.start && end == buffer.data() + want.end,
                        "json_find_value span", input);
        std::string body(start, end);
        for (std::size_t capacity : REAL_UNESCAPE_CAPACITIES)
            check_unescape(body, capacity, input);
    }

    // The raw bytes (NULs included) as a body span, not terminated: the length alone bounds it.
    for (std::size_t capacity : REAL_UNESCAPE_CAPACITIES)
        check_unescape(bytes, capacity, input);
    check_unescape(bytes, small, input);

    for (std::size_t capacity : REAL_ESCAPE_CAPACITIES)
        check_escape(text, capacity, input);
    check_escape(text, small, input);
    return 0;
}

// Fuzzes the reply judging: the reason is at most 39 letters, digits and hyphens, and the verdict
// follows the positive marker alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/control_request.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

bool reason_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > REPLY_SIZE - 1)
        return 0; // the reply buffer holds at most 511 received bytes
    std::vector<char> received(reinterpret_cast<const char *>(data),
                               reinterpret_cast<const char *>(data) + size);
    received.push_back('\0');
    std::vector<char> reason(REASON_SIZE, 0x5A);

    int positive = judge_reply(received.data(), reason.data());
    require(positive == (std::strstr(received.data(), "\"ok\":true") != nullptr ? 1 : 0));
    if (positive)
        return 0;
    std::size_t len = strnlen(reason.data(), reason.size());
    require(len <= REASON_SIZE - 1);
    for (std::size_t i = 0; i < len; ++i)
        require(reason_char(reason[i]));
    if (len > 0) {
        // A reason is always the start of the first "error" string value.
        const char *error = std::strstr(received.data(), "\"error\":\"");
        require(error != nullptr);
        require(std::strncmp(error + 9, reason.data(), len) == 0);
    }
    return 0;
}

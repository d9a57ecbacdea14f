// Fuzzes the reply judging against a reading of its rules written here: the verdict, and the
// exact reason that the log would show.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/control_request.h"
#include "tests/fuzz/oracle.h"

namespace {

struct verdict {
    bool positive = false;
    std::string reason;
};

// Positive with "ok":true anywhere before the first NUL; otherwise the reason is the first 39
// characters after "error":" up to a quotation mark, and only when all of them are letters,
// digits or hyphens.
verdict judge(const std::string &received) {
    verdict v;
    const std::string text = received.substr(0, received.find('\0'));
    if (text.find("\"ok\":true") != std::string::npos) {
        v.positive = true;
        return v;
    }
    std::size_t at = text.find("\"error\":\"");
    if (at == std::string::npos)
        return v;
    std::string reason = text.substr(at + 9, 39);
    reason = reason.substr(0, reason.find('"'));
    for (char c : reason)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-'))
            return v;
    v.reason = reason;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > REPLY_SIZE - 1)
        return 0; // the reply buffer holds at most 511 received bytes
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<char> received(input.begin(), input.end());
    received.push_back('\0');
    std::vector<char> reason(REASON_SIZE, 0x5A);

    int positive = judge_reply(received.data(), reason.data());
    verdict want = judge(input);
    oracle::require(positive == (want.positive ? 1 : 0), "verdict", input);
    if (!positive)
        oracle::require(oracle::terminated_text(reason.data(), reason.size()) == want.reason,
                        "reason", input);
    return 0;
}

// Fuzzes the target URL parser: whatever follows "ssh://", a success keeps every field in range.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "invocation/target_url.h"

namespace {

constexpr std::size_t URL_COPY_SIZE = 2048; // the URL copy holds at most 2047 bytes

void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > URL_COPY_SIZE - 1 - 6)
        return 0;
    // Exactly the URL and its terminator, so that any read beyond is caught.
    std::vector<char> url(6 + size + 1);
    std::memcpy(url.data(), "ssh://", 6);
    std::memcpy(url.data() + 6, data, size);
    url[6 + size] = '\0';

    ssh_target target;
    std::memset(&target, 0x5A, sizeof target);
    std::vector<char> password(512, 0x5A);
    if (parse_target(url.data(), &target, password.data()) != 1)
        return 0;

    std::size_t user = strnlen(target.user, sizeof target.user);
    std::size_t host = strnlen(target.host, sizeof target.host);
    std::size_t pw = strnlen(password.data(), password.size());
    require(user >= 1 && user <= 255);
    require(host >= 1 && host <= 255);
    require(pw <= 511);
    require(target.port >= 1 && target.port <= 65535);
    require(std::memchr(target.user, ':', user) == nullptr);
    // Every field is a piece of the URL, taken unchanged.
    const char *text = url.data() + 6;
    require(std::strstr(text, target.user) == text);
    require(std::strstr(text, target.host) != nullptr);
    require(std::strstr(text, password.data()) != nullptr);
    return 0;
}

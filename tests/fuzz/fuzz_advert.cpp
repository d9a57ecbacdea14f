// Fuzzes the advert decoding: a success always gives two non-empty, bounded texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/advert.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > ADVERT_TEXT_SIZE - 1)
        return 0; // the advert text holds at most 2047 bytes of the file
    std::vector<char> text(reinterpret_cast<const char *>(data),
                           reinterpret_cast<const char *>(data) + size);
    text.push_back('\0');
    // Buffers of exactly the driver's sizes, so that any write beyond is caught.
    std::vector<char> pipe(PIPE_NAME_SIZE, 0x5A);
    std::vector<char> token(TOKEN_SIZE, 0x5A);
    if (parse_advert(text.data(), pipe.data(), token.data()) != 1)
        return 0;
    std::size_t pipe_len = strnlen(pipe.data(), pipe.size());
    std::size_t token_len = strnlen(token.data(), token.size());
    require(pipe_len >= 1 && pipe_len <= PIPE_NAME_SIZE - 1);
    require(token_len >= 1 && token_len <= TOKEN_SIZE - 1);
    // Both names occur in the text: a value never comes from nowhere.
    require(std::strstr(text.data(), "\"pipe\"") != nullptr);
    require(std::strstr(text.data(), "\"token\"") != nullptr);
    return 0;
}

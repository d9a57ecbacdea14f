// Reading the advert file once: no retry, no wait for it to appear.
#include "control/advert.h"

#include <cstdio>
#include <cstring>

#include "control/json_text.h"
#include "platform/os.h"

namespace {
constexpr std::uint32_t ADVERT_PATH_SIZE = 260;
}

int parse_advert(const char *text, char *pipe_name, char *token) {
    const char *pipe_start, *pipe_end, *token_start, *token_end;
    if (!json_find_value(text, "\"pipe\"", &pipe_start, &pipe_end))
        return 0;
    if (!json_find_value(text, "\"token\"", &token_start, &token_end))
        return 0;
    if (!json_unescape(pipe_name, PIPE_NAME_SIZE, pipe_start,
                       static_cast<std::size_t>(pipe_end - pipe_start)))
        return 0;
    if (!json_unescape(token, TOKEN_SIZE, token_start,
                       static_cast<std::size_t>(token_end - token_start)))
        return 0;
    return pipe_name[0] != '\0' && token[0] != '\0';
}

int read_advert(char *pipe_name, char *token) {
    char path[ADVERT_PATH_SIZE];
    std::uint32_t len = os_getenv("APPDATA", path, sizeof path);
    if (len == 0 || len > ADVERT_PATH_SIZE - 1)
        return 0;
    // A suffix that does not fit is cut, and the shortened path is tried as it stands.
    std::strncat(path, OS_ADVERT_SUFFIX, ADVERT_PATH_SIZE - 1 - len);

    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr)
        return 0;
    char text[ADVERT_TEXT_SIZE];
    std::size_t got = std::fread(text, 1, ADVERT_TEXT_SIZE - 1, file);
    std::fclose(file);
    text[got] = '\0';
    return parse_advert(text, pipe_name, token);
}

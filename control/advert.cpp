// Reading the advert file once: no retry, no wait for it to appear.
#include "control/advert.h"

#include <cstring>

#include "control/json_text.h"
#include "frame/ending.h"
#include "frame/stage.h"
#include "platform/os.h"

namespace {
// The advert path with its terminator, in system text units (the buffer holds their UTF-8 form).
constexpr std::uint32_t ADVERT_PATH_SIZE = 260;
} // namespace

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
    char path[ADVERT_PATH_SIZE * OS_UTF8_PER_UNIT];
    std::uint32_t units = os_getenv("APPDATA", path, ADVERT_PATH_SIZE);
    if (units == 0 || units > ADVERT_PATH_SIZE - 1)
        return 0;
    // A suffix that does not fit the 259 units is cut, and the shortened path is tried as it
    // stands. The suffix is ASCII: one unit per byte.
    std::strncat(path, OS_ADVERT_SUFFIX, ADVERT_PATH_SIZE - 1 - units);

    os_handle file = os_file_open_read(path);
    if (file == OS_INVALID_HANDLE)
        return 0;
    // The first 2047 bytes, or the whole of a shorter file; a read error ends the text too.
    char text[ADVERT_TEXT_SIZE];
    std::size_t got = 0;
    while (got < ADVERT_TEXT_SIZE - 1) {
        std::uint32_t done = 0;
        if (!os_read(file, text + got, static_cast<std::uint32_t>(ADVERT_TEXT_SIZE - 1 - got),
                     &done) ||
            done == 0)
            break;
        got += done;
    }
    os_close_handle(file);
    text[got] = '\0';
    // Only a name this system opens as a local pipe is usable.
    return parse_advert(text, pipe_name, token) && os_pipe_name_usable(pipe_name);
}

int take_advert(char *pipe_name, char *token) {
    stage(STAGE_ADVERT);
    if (!read_advert(pipe_name, token))
        return fail(EXIT_ADVERT);
    return 0;
}

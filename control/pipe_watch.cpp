// The pipe watch thread: the host's close or "bye" ends the process in any phase.
#include "control/pipe_watch.h"

#include <cstring>

#include "frame/ending.h"
#include "frame/exit_codes.h"
#include "platform/os.h"

std::uint32_t pipe_watch(void *pipe_handle) {
    os_handle pipe = reinterpret_cast<os_handle>(pipe_handle);
    for (;;) {
        char buffer[64];
        std::uint32_t got = 0;
        if (!os_read(pipe, buffer, sizeof buffer, &got) || got == 0)
            quit(EXIT_PIPE_CLOSED);
        // Only at the start of one read, in lower case.
        if (got >= 3 && std::memcmp(buffer, "bye", 3) == 0)
            quit(EXIT_PIPE_BYE);
    }
}

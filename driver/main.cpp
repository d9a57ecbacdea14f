// quillet's entry: run the set-up, wipe, and end with the code of the step that failed.
#include <cstdio>

#include "driver/run.h"
#include "frame/exit_codes.h"
#include "frame/log.h"
#include "frame/secure_zero.h"
#include "frame/stage.h"
#include "frame/state.h"
#include "platform/os.h"

int main(int argc, char **argv) {
    // The runtime may hand main a copy of the arguments of its own: it is wiped with the rest.
    os_args_from_main(argc, argv);
    int code = run();
    secure_zero(g_pw, sizeof g_pw);
    stage(STAGE_DONE);
    char line[LOG_MESSAGE_SIZE];
    std::snprintf(line, sizeof line, EXIT_LINE_FORMAT, code, ms_since_start());
    // The exit line is the last, as quit's is: a stall report that is under way is written
    // first, a later one not at all.
    if (!log_claim_last_line())
        for (;;)
            os_sleep(OS_INFINITE);
    log_last_line(line);
    os_terminate_process(code);
}

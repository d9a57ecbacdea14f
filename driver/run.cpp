// The driver: every set-up step in its fixed order, then the accept loop. Each step logs its own
// failure and returns its exit code; the driver passes the first non-zero one on.
#include "driver/run.h"
#include "control/advert.h"
#include "control/control_request.h"
#include "forwarding/accept_loop.h"
#include "forwarding/admission.h"
#include "forwarding/listener.h"
#include "forwarding/upstream.h"
#include "frame/ending.h"
#include "frame/log.h"
#include "frame/secure_zero.h"
#include "frame/stage.h"
#include "frame/stall_watch.h"
#include "frame/state.h"
#include "invocation/invocation.h"

static_assert(PW_SIZE == PASSWORD_SIZE, "g_pw holds the longest password");

int run() {
    g_t_start = os_tick64();
    stage(STAGE_PARSE);
    logline("=== quillet start");
    const char *watch_status = start_stall_watch();

    ssh_target target;
    if (int code = read_invocation(&target, g_pw))
        return code;

    stage(STAGE_WSASTARTUP);
    if (os_wsa_startup() != 0)
        return fail_early(EXIT_WSASTARTUP);

    std::uint16_t local_port = 0;
    if (int code = open_listener(&local_port))
        return code;

    char pipe_name[PIPE_NAME_SIZE];
    char token[TOKEN_SIZE];
    if (int code = take_advert(pipe_name, token))
        return code;

    control_pipe_state pipe{pipe_name, 0, 0, 0};
    if (int code = open_control_pipe(&pipe))
        return code;

    char port_text[PORT_TEXT_SIZE];
    if (int code = dial_upstream(&target, port_text, pipe.attempts, watch_status))
        return code;

    stage(STAGE_REQUEST);
    if (int code = make_nonce()) {
        // The password is not the nonce generator's to wipe: the driver wipes it here.
        secure_zero(g_pw, sizeof g_pw);
        return code;
    }
    if (int code = send_control_request(&target, local_port, token, g_pw, g_nonce, &pipe))
        return code;
    if (int code = await_control_reply(g_pipe))
        return code;

    accept_loop(g_pipe, target.host, port_text);
}

// The driver: every set-up step in its fixed order, then the accept loop.
#include <cstdio>

#include "control/advert.h"
#include "control/control_pipe.h"
#include "control/control_request.h"
#include "driver/run.h"
#include "forwarding/accept_loop.h"
#include "forwarding/admission.h"
#include "forwarding/listener.h"
#include "forwarding/upstream.h"
#include "frame/ending.h"
#include "frame/exit_codes.h"
#include "frame/log.h"
#include "frame/secure_zero.h"
#include "frame/stage.h"
#include "frame/stall_watch.h"
#include "frame/state.h"
#include "invocation/arguments.h"
#include "invocation/target_url.h"

int run() {
    g_t_start = os_tick64();
    stage(0);
    logline("=== quillet start");
    const char *watch_status = start_stall_watch();

    // Invocation: the URL copy holds the password until it is parsed.
    char url[URL_COPY_SIZE];
    if (!select_argument(url)) {
        secure_zero(url, sizeof url);
        logline(EXIT_NO_ARG.message);
        return EXIT_NO_ARG.code;
    }
    ssh_target target;
    if (!parse_target(url, &target, g_pw)) {
        secure_zero(url, sizeof url);
        secure_zero(g_pw, sizeof g_pw);
        logline(EXIT_PARSE.message);
        return EXIT_PARSE.code;
    }
    secure_zero(url, sizeof url);

    stage(1);
    if (os_wsa_startup() != 0) {
        secure_zero(g_pw, sizeof g_pw);
        logline(EXIT_WSASTARTUP.message);
        return EXIT_WSASTARTUP.code;
    }

    std::uint16_t local_port = 0;
    if (int code = open_listener(&local_port))
        return code;

    stage(6);
    char pipe_name[PIPE_NAME_SIZE];
    char token[TOKEN_SIZE];
    if (!read_advert(pipe_name, token)) {
        logline(EXIT_ADVERT.message);
        return die(EXIT_ADVERT.code);
    }

    stage(7);
    control_pipe_state pipe{pipe_name, 0, 0, 0};
    g_pipe = open_pipe(pipe_name, &pipe.attempts, &pipe.last_error);
    if (g_pipe == OS_INVALID_HANDLE) {
        char line[96];
        std::snprintf(line, sizeof line, EXIT_PIPE_OPEN.format, pipe.attempts,
                      static_cast<unsigned long>(pipe.last_error));
        logline(line);
        return die(EXIT_PIPE_OPEN.code);
    }
    pipe.open_time = os_tick64();
    stage(8);
    if (!verify_pipe_peer(g_pipe)) {
        logline(EXIT_PEER.message);
        return die(EXIT_PEER.code);
    }

    char port_text[PORT_TEXT_SIZE];
    if (int code = dial_upstream(&target, port_text, pipe.attempts, watch_status))
        return code;

    stage(13);
    if (int code = make_nonce())
        return code;
    if (int code = send_control_request(&target, local_port, token, &pipe))
        return code;
    if (int code = await_control_reply(g_pipe))
        return code;

    accept_loop(g_pipe, target.host, port_text);
}

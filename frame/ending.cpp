// The ways the process ends (die, quit) and the detached threads it starts (spawn).
#include "frame/ending.h"

#include "frame/log.h"
#include "frame/secure_zero.h"
#include "frame/stage.h"
#include "frame/state.h"

int spawn(os_thread_proc procedure, void *argument) {
    os_handle thread = os_thread_create(procedure, argument);
    if (thread == OS_NULL_HANDLE)
        return 0;
    os_thread_close(thread); // detached: nobody waits for these threads
    return 1;
}

int die(int code) {
    secure_zero(g_pw, sizeof g_pw);
    stage(18);
    if (g_pipe != OS_INVALID_HANDLE) {
        os_close_handle(g_pipe);
        g_pipe = OS_INVALID_HANDLE;
    }
    if (g_res != nullptr) {
        os_freeaddrinfo(g_res);
        g_res = nullptr;
    }
    if (g_up != OS_INVALID_SOCKET) {
        os_closesocket(g_up);
        g_up = OS_INVALID_SOCKET;
    }
    if (g_lsn != OS_INVALID_SOCKET) {
        os_closesocket(g_lsn);
        g_lsn = OS_INVALID_SOCKET;
    }
    os_wsa_cleanup();
    return code;
}

void quit(int code, const char *message) {
    // One thread ends the process, and its line is the last: a second quit on another thread
    // leaves both to the first.
    if (!log_claim_last_line())
        for (;;)
            os_sleep(OS_INFINITE);
    log_last_line(message);
    os_terminate_process(code);
}

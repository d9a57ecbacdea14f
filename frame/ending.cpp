// The ways the process ends (die, the fail tails, quit) and the detached threads it starts.
#include "frame/ending.h"

#include <cstdarg>
#include <cstdio>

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
    stage(STAGE_EXIT);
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

int fail(const exit_message &row) {
    logline(row.message);
    return die(row.code);
}

int fail_fmt(exit_format row, ...) {
    std::va_list args;
    va_start(args, row);
    logline_vfmt(row.format, args);
    va_end(args);
    return die(row.code);
}

int fail_early(const exit_message &row) {
    secure_zero(g_pw, sizeof g_pw);
    logline(row.message);
    return row.code;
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

void quit(const exit_message &row) {
    quit(row.code, row.message);
}

void quit_fmt(exit_format row, ...) {
    char line[LOG_MESSAGE_SIZE];
    std::va_list args;
    va_start(args, row);
    if (std::vsnprintf(line, sizeof line, row.format, args) < 0)
        line[0] = '\0';
    va_end(args);
    quit(row.code, line);
}

// The control request: composed once, written once, its secret buffers wiped right after.
#include "control/control_request.h"

#include <cstdio>
#include <cstring>

#include "control/control_pipe.h"
#include "control/json_text.h"
#include "frame/ending.h"
#include "frame/exit_codes.h"
#include "frame/log.h"
#include "frame/secure_zero.h"
#include "frame/stage.h"
#include "frame/state.h"

namespace {

// The buffers that hold the password or the nonce text, wiped together with the password.
struct secret_buffers {
    char escaped_password[ESCAPED_PASSWORD_SIZE];
    char request[REQUEST_SIZE];
    char nonce_hex[NONCE_HEX_SIZE];
};

void wipe_secrets(secret_buffers *s, char *password) {
    secure_zero(password, PASSWORD_SIZE);
    secure_zero(s->escaped_password, sizeof s->escaped_password);
    secure_zero(s->request, sizeof s->request);
    secure_zero(s->nonce_hex, sizeof s->nonce_hex);
}

bool is_reason_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Opens the pipe into g_pipe under `open_stage`, then checks its server under `check_stage`;
// `*opened` is when the open succeeded. 0, or the exit code after logging.
int open_and_check(control_pipe_state *pipe, stage_id open_stage, exit_format open_failed,
                   stage_id check_stage, std::uint64_t *opened) {
    stage(open_stage);
    g_pipe = open_pipe(pipe->name, &pipe->attempts, &pipe->last_error);
    if (g_pipe == OS_INVALID_HANDLE)
        return fail_fmt(open_failed, pipe->attempts, static_cast<unsigned long>(pipe->last_error));
    *opened = os_tick64();
    stage(check_stage);
    if (!verify_pipe_peer(g_pipe))
        return fail(EXIT_PEER);
    return 0;
}

// Fills `length` with the request line's size. 0, or the exit code after logging.
int build_request(secret_buffers *s, const ssh_target *target, std::uint16_t local_port,
                  const char *token, const char *password, const std::uint8_t *nonce,
                  std::size_t *length) {
    char escaped_token[ESCAPED_TOKEN_SIZE];
    char escaped_host[ESCAPED_FIELD_SIZE];
    char escaped_user[ESCAPED_FIELD_SIZE];

    for (std::size_t i = 0; i < NONCE_SIZE; ++i)
        std::snprintf(s->nonce_hex + 2 * i, 3, "%02x", nonce[i]);

    // The token is escaped like every other text, so that advert content cannot add members
    // to the request or break its line.
    if (!json_escape(escaped_token, sizeof escaped_token, token) ||
        !json_escape(escaped_host, sizeof escaped_host, target->host) ||
        !json_escape(escaped_user, sizeof escaped_user, target->user) ||
        !json_escape(s->escaped_password, sizeof s->escaped_password, password))
        return fail(EXIT_ESCAPE);

    *length =
        compose_request(s->request, sizeof s->request, escaped_token, local_port, escaped_host,
                        target->port, escaped_user, s->escaped_password, s->nonce_hex);
    if (*length == 0)
        return fail(EXIT_COMPOSE);
    return 0;
}

// Nothing is written yet: a pipe open for longer than the host may wait on an idle client is
// closed and opened afresh. 0, or the exit code after logging.
int reopen_if_old(control_pipe_state *pipe) {
    if (os_tick64() - pipe->open_time > PIPE_MAX_AGE_MS) {
        std::uint64_t closing = os_tick64();
        os_close_handle(g_pipe);
        g_pipe = OS_INVALID_HANDLE;
        std::uint64_t reopened = 0;
        if (int code = open_and_check(pipe, STAGE_PIPE_REOPEN, EXIT_PIPE_REOPEN,
                                      STAGE_PEER_REVERIFY, &reopened))
            return code;
        logline_fmt(
            "pipe reopened after slow upstream (age %lums, tries=%d)",
            static_cast<unsigned long>(static_cast<std::uint32_t>(closing - pipe->open_time)),
            pipe->attempts);
        pipe->open_time = reopened;
    }
    return 0;
}

// Writes the request once and wipes the secrets right after. 0, or the exit code after logging.
int write_request(secret_buffers *s, std::size_t length, char *password,
                  const control_pipe_state *pipe) {
    stage(STAGE_REQUEST_WRITE);
    std::uint32_t written = 0;
    std::uint32_t write_error = 0;
    int wrote = os_write(g_pipe, s->request, static_cast<std::uint32_t>(length), &written);
    if (!wrote)
        write_error = os_last_error();
    bool ok = wrote && written == length;
    std::uint64_t write_time = os_tick64();
    wipe_secrets(s, password);

    if (!ok)
        return fail_fmt(
            EXIT_WRITE, static_cast<unsigned long>(write_error),
            static_cast<unsigned long>(static_cast<std::uint32_t>(write_time - pipe->open_time)));
    logline("control request sent");
    return 0;
}

} // namespace

std::size_t compose_request(char *out, std::size_t capacity, const char *escaped_token,
                            int local_port, const char *escaped_host, int real_port,
                            const char *escaped_user, const char *escaped_password,
                            const char *nonce_hex) {
    int n = std::snprintf(out, capacity, REQUEST_FORMAT, escaped_token, local_port, escaped_host,
                          real_port, escaped_user, escaped_password, nonce_hex);
    // The whole line must fit: a cut line would lose its line feed.
    if (n < 0 || static_cast<std::size_t>(n) >= capacity)
        return 0;
    return static_cast<std::size_t>(n);
}

int open_control_pipe(control_pipe_state *pipe) {
    return open_and_check(pipe, STAGE_PIPE_OPEN, EXIT_PIPE_OPEN, STAGE_PEER_VERIFY,
                          &pipe->open_time);
}

int send_control_request(const ssh_target *target, std::uint16_t local_port, const char *token,
                         char *password, const std::uint8_t *nonce, control_pipe_state *pipe) {
    secret_buffers s;
    std::size_t length = 0;
    int code = build_request(&s, target, local_port, token, password, nonce, &length);
    if (code == 0)
        code = reopen_if_old(pipe);
    if (code != 0) {
        wipe_secrets(&s, password);
        return code;
    }
    return write_request(&s, length, password, pipe);
}

int judge_reply(const char *received, char *reason) {
    reason[0] = '\0';
    if (std::strstr(received, "\"ok\":true") != nullptr)
        return 1;
    static const char error_key[] = "\"error\":\"";
    const char *error = std::strstr(received, error_key);
    if (error != nullptr) {
        const char *p = error + (sizeof error_key - 1);
        std::size_t n = 0;
        while (n < REASON_SIZE - 1 && p[n] != '"' && p[n] != '\0') {
            if (!is_reason_char(p[n])) {
                n = 0;
                break;
            }
            reason[n] = p[n];
            ++n;
        }
        reason[n] = '\0';
    }
    return 0;
}

int await_control_reply(os_handle pipe) {
    stage(STAGE_REPLY_WAIT);
    std::uint32_t started = os_tick32();
    char reply[REPLY_SIZE];
    std::uint32_t received = 0;

    for (;;) {
        std::uint32_t available = 0;
        if (!os_pipe_peek(pipe, &available))
            break;
        if (available == 0) {
            if (static_cast<std::uint32_t>(os_tick32() - started) > REPLY_WAIT_MS) {
                logline("reply wait timed out");
                break;
            }
            os_sleep(REPLY_POLL_MS);
            continue;
        }
        if (received > REPLY_SIZE - 2)
            break; // 511 bytes: the buffer is full
        std::uint32_t got = 0;
        if (!os_read(pipe, reply + received, static_cast<std::uint32_t>(REPLY_SIZE - 1) - received,
                     &got) ||
            got == 0)
            break;
        received += got;
        if (std::memchr(reply, '\n', received) != nullptr)
            break;
    }
    reply[received] = '\0';

    if (received == 0) {
        logline("reply: (none)");
        return fail(EXIT_REJECTED);
    }
    char reason[REASON_SIZE];
    if (judge_reply(reply, reason)) {
        logline("reply: ok");
        return 0;
    }
    if (reason[0] != '\0') {
        logline_fmt("reply: not-ok (%s)", reason);
    } else {
        logline("reply: not-ok");
    }
    return fail(EXIT_REJECTED);
}

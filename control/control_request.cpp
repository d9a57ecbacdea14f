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

// The buffers that hold the password or the nonce text, wiped together.
struct secret_buffers {
    char escaped_password[ESCAPED_PASSWORD_SIZE];
    char request[REQUEST_SIZE];
    char nonce_hex[NONCE_HEX_SIZE];
};

void wipe_secrets(secret_buffers *s) {
    secure_zero(g_pw, sizeof g_pw);
    secure_zero(s->escaped_password, sizeof s->escaped_password);
    secure_zero(s->request, sizeof s->request);
    secure_zero(s->nonce_hex, sizeof s->nonce_hex);
}

bool is_reason_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

std::size_t compose_request(char *out, std::size_t capacity, const char *escaped_token,
                            int local_port, const char *escaped_host, int real_port,
                            const char *escaped_user, const char *escaped_password,
                            const char *nonce_hex) {
    int n = std::snprintf(out, capacity,
                          "{\"token\":\"%s\",\"action\":\"open\",\"localPort\":%d,"
                          "\"realHost\":\"%s\",\"realPort\":%d,\"username\":\"%s\","
                          "\"password\":\"%s\",\"keep\":1,\"nonce\":\"%s\"}\n",
                          escaped_token, local_port, escaped_host, real_port, escaped_user,
                          escaped_password, nonce_hex);
    // The whole line must fit: a cut line would lose its line feed.
    if (n < 0 || static_cast<std::size_t>(n) >= capacity)
        return 0;
    return static_cast<std::size_t>(n);
}

int send_control_request(const ssh_target *target, std::uint16_t local_port, const char *token,
                         control_pipe_state *pipe) {
    secret_buffers s;
    char escaped_token[ESCAPED_TOKEN_SIZE];
    char escaped_host[ESCAPED_FIELD_SIZE];
    char escaped_user[ESCAPED_FIELD_SIZE];

    for (std::size_t i = 0; i < NONCE_SIZE; ++i)
        std::snprintf(s.nonce_hex + 2 * i, 3, "%02x", g_nonce[i]);

    // The token is escaped like every other text, so that advert content cannot add members
    // to the request or break its line.
    if (!json_escape(escaped_token, sizeof escaped_token, token) ||
        !json_escape(escaped_host, sizeof escaped_host, target->host) ||
        !json_escape(escaped_user, sizeof escaped_user, target->user) ||
        !json_escape(s.escaped_password, sizeof s.escaped_password, g_pw)) {
        logline(EXIT_ESCAPE.message);
        wipe_secrets(&s);
        return die(EXIT_ESCAPE.code);
    }

    std::size_t length =
        compose_request(s.request, sizeof s.request, escaped_token, local_port, escaped_host,
                        target->port, escaped_user, s.escaped_password, s.nonce_hex);
    if (length == 0) {
        logline(EXIT_COMPOSE.message);
        wipe_secrets(&s);
        return die(EXIT_COMPOSE.code);
    }

    if (os_tick64() - pipe->open_time > PIPE_MAX_AGE_MS) {
        // The host may have given up on an idle client: start afresh, nothing written yet.
        std::uint64_t closing = os_tick64();
        os_close_handle(g_pipe);
        g_pipe = OS_INVALID_HANDLE;
        stage(14);
        g_pipe = open_pipe(pipe->name, &pipe->attempts, &pipe->last_error);
        if (g_pipe == OS_INVALID_HANDLE) {
            wipe_secrets(&s);
            char line[96];
            std::snprintf(line, sizeof line, EXIT_PIPE_REOPEN.format, pipe->attempts,
                          static_cast<unsigned long>(pipe->last_error));
            logline(line);
            return die(EXIT_PIPE_REOPEN.code);
        }
        std::uint64_t reopened = os_tick64();
        stage(15);
        if (!verify_pipe_peer(g_pipe)) {
            wipe_secrets(&s);
            logline(EXIT_PEER.message);
            return die(EXIT_PEER.code);
        }
        char line[96];
        std::snprintf(
            line, sizeof line, "pipe reopened after slow upstream (age %lums, tries=%d)",
            static_cast<unsigned long>(static_cast<std::uint32_t>(closing - pipe->open_time)),
            pipe->attempts);
        logline(line);
        pipe->open_time = reopened;
    }

    stage(16);
    std::uint32_t written = 0;
    std::uint32_t write_error = 0;
    int wrote = os_write(g_pipe, s.request, static_cast<std::uint32_t>(length), &written);
    if (!wrote)
        write_error = os_last_error();
    bool ok = wrote && written == length;
    std::uint64_t write_time = os_tick64();
    wipe_secrets(&s);

    if (!ok) {
        char line[96];
        std::snprintf(
            line, sizeof line, EXIT_WRITE.format, static_cast<unsigned long>(write_error),
            static_cast<unsigned long>(static_cast<std::uint32_t>(write_time - pipe->open_time)));
        logline(line);
        return die(EXIT_WRITE.code);
    }
    logline("control request sent");
    return 0;
}

int judge_reply(const char *received, char *reason) {
    reason[0] = '\0';
    if (std::strstr(received, "\"ok\":true") != nullptr)
        return 1;
    const char *error = std::strstr(received, "\"error\":\"");
    if (error != nullptr) {
        const char *p = error + 9;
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
    stage(17);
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
        logline(EXIT_REJECTED.message);
        return die(EXIT_REJECTED.code);
    }
    char reason[REASON_SIZE];
    if (judge_reply(reply, reason)) {
        logline("reply: ok");
        return 0;
    }
    if (reason[0] != '\0') {
        char line[64];
        std::snprintf(line, sizeof line, "reply: not-ok (%s)", reason);
        logline(line);
    } else {
        logline("reply: not-ok");
    }
    logline(EXIT_REJECTED.message);
    return die(EXIT_REJECTED.code);
}

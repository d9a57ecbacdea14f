// The control request to the host application, and the wait for its one-line reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/advert.h"
#include "control/json_text.h"
#include "frame/state.h"
#include "invocation/target_url.h"
#include "platform/os.h"

// Each buffer holds the largest value it can be given, so json_escape never fails on the request:
// "json escape failed (field too long)" (exit code 16) cannot happen.
constexpr std::size_t NONCE_HEX_SIZE = 2 * NONCE_SIZE + 1;
constexpr std::size_t ESCAPED_FIELD_SIZE = json_escaped_size(TARGET_FIELD_MAX);
constexpr std::size_t ESCAPED_PASSWORD_SIZE = json_escaped_size(PASSWORD_MAX);
constexpr std::size_t ESCAPED_TOKEN_SIZE = json_escaped_size(TOKEN_SIZE - 1);
constexpr std::size_t REQUEST_SIZE = 8192;

// The request line; %s stands for an escaped text, %d for a port.
inline constexpr char REQUEST_FORMAT[] = "{\"token\":\"%s\",\"action\":\"open\",\"localPort\":%d,"
                                         "\"realHost\":\"%s\",\"realPort\":%d,\"username\":\"%s\","
                                         "\"password\":\"%s\",\"keep\":1,\"nonce\":\"%s\"}\n";
// The format's own bytes: everything but its five %s and two %d.
constexpr std::size_t REQUEST_FIXED_BYTES = sizeof REQUEST_FORMAT - 1 - 5 * 2 - 2 * 2;
constexpr std::size_t PORT_DIGITS_MAX = 5; // 1 to 65535
// The longest request line with its NUL: every field at its largest escaped form.
constexpr std::size_t REQUEST_MAX = REQUEST_FIXED_BYTES + (ESCAPED_TOKEN_SIZE - 1) +
                                    2 * PORT_DIGITS_MAX + 2 * (ESCAPED_FIELD_SIZE - 1) +
                                    (ESCAPED_PASSWORD_SIZE - 1) + (NONCE_HEX_SIZE - 1) + 1;
// So "request compose failed (too large)" (exit code 17) cannot happen either.
static_assert(REQUEST_MAX <= REQUEST_SIZE, "the largest request fits its buffer");
constexpr std::size_t REPLY_SIZE = 512;
constexpr std::size_t REASON_SIZE = 40;
constexpr std::uint64_t PIPE_MAX_AGE_MS = 3000;
constexpr std::uint32_t REPLY_WAIT_MS = 3000;
constexpr std::uint32_t REPLY_POLL_MS = 20;

// The control pipe as the driver keeps it between the steps.
struct control_pipe_state {
    const char *name;
    int attempts;
    std::uint32_t last_error;
    std::uint64_t open_time;
};

// The pipe steps: publish the open's stage and open the pipe into g_pipe (its open_time set to
// when the open succeeded), then the check's stage and check its server. 0, or the exit code
// after logging.
int open_control_pipe(control_pipe_state *pipe);

// Builds the request from the target, the local port, the advert's token, the password
// (PASSWORD_SIZE bytes, wiped here on every path) and the nonce (NONCE_SIZE bytes), and writes it
// on g_pipe, reopening a pipe older than 3000 ms first. 0 once written, else the exit code after
// logging.
int send_control_request(const ssh_target *target, std::uint16_t local_port, const char *token,
                         char *password, const std::uint8_t *nonce, control_pipe_state *pipe);

// Waits for and judges the reply: 0 on "reply: ok", else die(19).
int await_control_reply(os_handle pipe);

// Composes the request line; returns its length, or 0 when it does not fit `capacity`.
std::size_t compose_request(char *out, std::size_t capacity, const char *escaped_token,
                            int local_port, const char *escaped_host, int real_port,
                            const char *escaped_user, const char *escaped_password,
                            const char *nonce_hex);

// Judges the received reply text: 1 when positive; otherwise 0, with the reason to log (maybe
// empty) in `reason` (REASON_SIZE bytes).
int judge_reply(const char *received, char *reason);

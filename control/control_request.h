// The control request to the host application, and the wait for its one-line reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "invocation/target_url.h"
#include "platform/os.h"

constexpr std::size_t NONCE_HEX_SIZE = 65;
constexpr std::size_t ESCAPED_FIELD_SIZE = 6 * 256 + 1;
constexpr std::size_t ESCAPED_PASSWORD_SIZE = 6 * 512 + 1;
constexpr std::size_t ESCAPED_TOKEN_SIZE = 6 * 128 + 1;
constexpr std::size_t REQUEST_SIZE = 8192;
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

// Builds and writes the request on g_pipe (reopening a pipe older than 3000 ms first).
// Returns 0 once written, else the driver's exit code through die.
int send_control_request(const ssh_target *target, std::uint16_t local_port, const char *token,
                         control_pipe_state *pipe);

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

// The stage record: which set-up step the main thread is in, and since when.
#pragma once

#include <cstddef>
#include <cstdint>

// The set-up steps in their order; each value indexes k_stage_name.
enum stage_id : std::int32_t {
    STAGE_PARSE,
    STAGE_WSASTARTUP,
    STAGE_LISTENER_SOCKET,
    STAGE_LISTENER_BIND,
    STAGE_LISTENER_LISTEN,
    STAGE_LISTENER_NAME,
    STAGE_ADVERT,
    STAGE_PIPE_OPEN,
    STAGE_PEER_VERIFY,
    STAGE_RESOLVE,
    STAGE_UPSTREAM_SOCKET,
    STAGE_UPSTREAM_CONNECT,
    STAGE_UPSTREAM_RETRY,
    STAGE_REQUEST,
    STAGE_PIPE_REOPEN,
    STAGE_PEER_REVERIFY,
    STAGE_REQUEST_WRITE,
    STAGE_REPLY_WAIT,
    STAGE_EXIT, // published by die only; the last stage the stall watch watches
    STAGE_DONE, // the accept loop, or main's exit line: never watched
    STAGE_COUNT
};

inline constexpr const char *k_stage_name[] = {
    "parse",           "wsastartup",       "listener-socket", "listener-bind", "listener-listen",
    "listener-name",   "advert",           "pipe-open",       "peer-verify",   "resolve",
    "upstream-socket", "upstream-connect", "upstream-retry",  "request",       "pipe-reopen",
    "peer-reverify",   "request-write",    "reply-wait",      "exit",          "done",
};
static_assert(sizeof k_stage_name / sizeof k_stage_name[0] == STAGE_COUNT,
              "one name for each stage");

// Publishes a stage; main thread only (the single writer of the record).
void stage(stage_id id);

struct stage_snapshot {
    std::uint32_t seq;
    std::int32_t number;
    std::uint64_t t0;
};

// The read side of the sequence lock: false when a publication was under way or intervened.
bool take_stage_snapshot(stage_snapshot *out);

// Milliseconds since g_t_start as an unsigned 32-bit difference, as the log lines print them.
unsigned long ms_since_start();

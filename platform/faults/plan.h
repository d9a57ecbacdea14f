// The fault plan: which calls of which platform operations fail, wait, jump the clock or scan.
//
// QUILLET_FAULTS holds rules separated by ";". Calls are counted per operation, from 1, across
// all threads; "#N" picks the N-th call and "#*" every call.
//   op#N=fail        fail as the system would, with a plausible last-error code
//   op#N=err:CODE    fail with CODE as the (Windows Sockets or Win32) last error, or as the
//                    result for operations that return their code (wsa_startup, getaddrinfo,
//                    random's status); CODE is decimal or 0x-hex, not 0
//   op#N=delay:MS    sleep MS first, then go on (with the real call, or a failure of another rule)
//   random#N=bytes:HEX   fill the buffer with these bytes (as many as asked for), status 0
//   op#N=zero        the call succeeds, but the file id it gives reads as all zero, as a volume
//                    that keeps no file ids reports it (file_identity, process_image_identity)
//   clock+MS@op#N    once that call has returned, os_tick64 and os_tick32 run MS ahead (adds up)
//   scan@op#N        scan the memory for the secrets of QUILLET_FI_SCAN before that call
// Operation names are the os_ functions without their prefix.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fi {

// Every operation of platform/os.h, with whether it has a failure result to inject.
#define QUILLET_FI_OPERATIONS(X)                                                                   \
    X(wsa_startup, true)                                                                           \
    X(wsa_cleanup, false)                                                                          \
    X(tcp_socket, true)                                                                            \
    X(set_exclusive_addr, true)                                                                    \
    X(bind, true)                                                                                  \
    X(listen, true)                                                                                \
    X(getsockname, true)                                                                           \
    X(getaddrinfo, true)                                                                           \
    X(freeaddrinfo, false)                                                                         \
    X(addrinfo_next, false)                                                                        \
    X(addrinfo_address, false)                                                                     \
    X(connect_start, true)                                                                         \
    X(wait_connects, true)                                                                         \
    X(connect_outcome, true)                                                                       \
    X(accept, true)                                                                                \
    X(set_nodelay, true)                                                                           \
    X(recv, true)                                                                                  \
    X(shutdown_send, true)                                                                         \
    X(abort_close, true)                                                                           \
    X(closesocket, true)                                                                           \
    X(unacknowledged, true)                                                                        \
    X(wsa_last_error, false)                                                                       \
    X(wait_readable, true)                                                                         \
    X(recv_stoppable, true)                                                                        \
    X(send_stoppable, true)                                                                        \
    X(recv_within, true)                                                                           \
    X(watch_source, true)                                                                          \
    X(recv_now, true)                                                                              \
    X(send_now, true)                                                                              \
    X(relay_wait, true)                                                                            \
    X(micros, false)                                                                               \
    X(last_error, false)                                                                           \
    X(pipe_open, true)                                                                             \
    X(pipe_wait, false)                                                                            \
    X(pipe_server_pid, true)                                                                       \
    X(pipe_peek, true)                                                                             \
    X(pipe_peer_same_user, true)                                                                   \
    X(open_process_query, true)                                                                    \
    X(process_image_name, true)                                                                    \
    X(own_path, true)                                                                              \
    X(pipe_name_usable, true)                                                                      \
    X(file_open_read, true)                                                                        \
    X(file_identity, true)                                                                         \
    X(process_image_identity, true)                                                                \
    X(log_open, true)                                                                              \
    X(read, true)                                                                                  \
    X(write, true)                                                                                 \
    X(close_handle, true)                                                                          \
    X(terminate_process, false)                                                                    \
    X(current_pid, false)                                                                          \
    X(thread_create, true)                                                                         \
    X(thread_wait, false)                                                                          \
    X(thread_close, false)                                                                         \
    X(event_create, true)                                                                          \
    X(event_set, false)                                                                            \
    X(event_wait, true)                                                                            \
    X(sleep, false)                                                                                \
    X(tick64, false)                                                                               \
    X(tick32, false)                                                                               \
    X(get_local_time, false)                                                                       \
    X(getenv, true)                                                                                \
    X(args_get, true)                                                                              \
    X(arg_unit, false)                                                                             \
    X(arg_storage, false)                                                                          \
    X(arg_to_utf8, true)                                                                           \
    X(args_release, false)                                                                         \
    X(args_from_main, false)                                                                       \
    X(args_wipe_copies, false)                                                                     \
    X(random, true)

enum class op : int {
#define QUILLET_FI_ENUM(name, can_fail) name,
    QUILLET_FI_OPERATIONS(QUILLET_FI_ENUM)
#undef QUILLET_FI_ENUM
};

#define QUILLET_FI_ONE(name, can_fail) +1
constexpr int op_count = 0 QUILLET_FI_OPERATIONS(QUILLET_FI_ONE);
#undef QUILLET_FI_ONE

const char *op_name(op o);
bool op_can_fail(op o);
// The operation of that name; false when there is none.
bool op_by_name(const char *name, std::size_t len, op *out);

enum class action { fail, err, delay, bytes, zero, clock, scan };

constexpr std::uint32_t EVERY_CALL = 0; // "#*"
constexpr int MAX_RULES = 64;
constexpr std::size_t MAX_FILL_BYTES = 256;

struct rule {
    action act;
    op target;
    std::uint32_t call;  // 1-based call number, or EVERY_CALL
    std::uint32_t value; // err: the code; delay and clock: milliseconds
    std::uint32_t fill_len;
    std::uint8_t fill[MAX_FILL_BYTES];
};

struct plan {
    int count;
    rule rules[MAX_RULES];
};

inline bool rule_matches(const rule &r, op o, std::uint32_t n) {
    return r.target == o && (r.call == EVERY_CALL || r.call == n);
}

// Parses a whole plan. On a malformed rule returns false with a message naming it in `err`;
// `out` is then unspecified. An empty or null text is an empty plan.
bool parse_plan(const char *text, plan *out, char *err, std::size_t err_size);

} // namespace fi

// Definitions of the process-wide state with its initial values.
#include "frame/state.h"

// Gives the shared variables their starting values: the pipe and the sockets hold the invalid
// markers, and g_res stays null, until something is opened.
std::atomic<std::int32_t> g_first{1};
std::atomic<std::uint32_t> g_phase{PHASE_RELAY}; // generation 0
os_handle g_pipe = OS_INVALID_HANDLE;
os_socket g_up = OS_INVALID_SOCKET;
os_socket g_lsn = OS_INVALID_SOCKET;
char g_pw[PW_SIZE] = {};
os_addrinfo *g_res = nullptr;
std::uint8_t g_nonce[NONCE_SIZE] = {};
std::atomic<std::int64_t> g_deadline{0};
std::atomic<std::int32_t> g_quitting{0};
std::atomic<std::uint32_t> g_log_busy{0};
std::atomic<std::int32_t> g_stage{0};
std::atomic<std::uint32_t> g_stage_seq{0};
std::atomic<std::uint64_t> g_stage_t0{0};
std::uint64_t g_t_start = 0;
// Null rather than invalid: stall_watch compares it with OS_NULL_HANDLE before setting the event.
os_handle g_watch_ready = OS_NULL_HANDLE;

// The process-wide state: every g_ variable of the program, in one place.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/os.h"

// Phases shared by the accept loop and the watchdog; g_phase moves only by compare-and-swap.
constexpr std::int32_t PHASE_ACCEPT = 0;
constexpr std::int32_t PHASE_ADMIT = 1;
constexpr std::int32_t PHASE_RELAY = 2;
constexpr std::int32_t PHASE_QUIT = 3;

// The phase word: the phase in the low two bits, above them a generation that every move of the
// main thread counts up. A swap from a word read earlier fails once the main thread has moved,
// even when it has come back to the same phase since (ADMIT, RELAY, ACCEPT, ADMIT). The count
// wraps after 2^30 moves, far beyond the moves one watchdog poll can miss.
constexpr std::uint32_t PHASE_MASK = 3;
constexpr std::uint32_t PHASE_GENERATION_STEP = PHASE_MASK + 1;

constexpr std::int32_t phase_of(std::uint32_t word) {
    return static_cast<std::int32_t>(word & PHASE_MASK);
}

// The word after a move of the main thread from `word` to the phase `to`.
constexpr std::uint32_t phase_word_after(std::uint32_t word, std::int32_t to) {
    return ((word & ~PHASE_MASK) + PHASE_GENERATION_STEP) | static_cast<std::uint32_t>(to);
}

extern std::atomic<std::uint32_t> g_phase; // the phase word

constexpr std::size_t PW_SIZE = 512;
constexpr std::size_t NONCE_SIZE = 32;

extern std::atomic<std::int32_t> g_first; // 1 until a relay has completed
extern os_handle g_pipe;                  // the control pipe
extern os_socket g_up;                    // the first dial's socket until the accept loop takes it
extern os_socket g_lsn;                   // the loopback listener
extern char g_pw[PW_SIZE];                // the password, NUL-terminated
extern os_addrinfo *g_res;                // the first dial's resolution list
extern std::uint8_t g_nonce[NONCE_SIZE];  // what every local client must present
extern std::atomic<std::int64_t> g_deadline;   // the watchdog's deadline, monotonic ms
extern std::atomic<std::int32_t> g_quitting;   // 1 once a thread's quit owns the last log line
extern std::atomic<std::uint32_t> g_log_busy;  // loglines being written now
extern std::atomic<std::int32_t> g_stage;      // stage record: number,
extern std::atomic<std::uint32_t> g_stage_seq; // sequence counter (odd while publishing),
extern std::atomic<std::uint64_t> g_stage_t0;  // and start time
extern std::uint64_t g_t_start;                // program start, monotonic ms
extern os_handle g_watch_ready;                // readiness event of the stall watch

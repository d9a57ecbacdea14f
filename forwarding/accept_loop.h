// The accept loop and its watchdog: serving local clients one at a time after the reply.
#pragma once

#include <cstdint>

#include "platform/os.h"

constexpr std::int64_t FIRST_CLIENT_MS = 30000;
constexpr std::int64_t RECONNECT_MS = 1800000;
constexpr std::uint32_t WATCHDOG_POLL_MS = 500;

// Runs from the positive reply to the end of the process; never returns.
[[noreturn]] void accept_loop(os_handle pipe, const char *host, const char *port_text);

// Compare-and-swap of g_phase; sleeps for ever when the watchdog has claimed the exit.
void advance_phase(std::int32_t from, std::int32_t to);

// Ends the process as the watchdog would once g_deadline has passed; main thread only.
void enforce_deadline();

// The watchdog's swap to PHASE_QUIT from the phase word `seen` it judged: false when the main
// thread has moved since, even if it is back in the same phase.
bool watchdog_claim(std::uint32_t seen);

// Thread procedure; never returns.
std::uint32_t watchdog(void *unused);

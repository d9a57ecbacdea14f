// The stall watch: reports set-up stages that last 5, 15, 30 and 60 seconds.
#pragma once

#include <cstdint>

// Thread procedure; ends itself at the first consistent snapshot of a stage above 18.
std::uint32_t stall_watch(void *unused);

// The driver's start-up handshake; returns the watch status "ready", "late" or "none".
const char *start_stall_watch();

// The stage record: which set-up step the main thread is in, and since when.
#pragma once

#include <cstdint>

constexpr int STAGE_COUNT = 20;
extern const char *const k_stage_name[STAGE_COUNT];

// Publishes a stage; main thread only (the single writer of the record).
void stage(int number);

struct stage_snapshot {
    std::uint32_t seq;
    std::int32_t number;
    std::uint64_t t0;
};

// The read side of the sequence lock: false when a publication was under way or intervened.
bool take_stage_snapshot(stage_snapshot *out);

// Milliseconds since g_t_start as an unsigned 32-bit difference, as the log lines print them.
unsigned long ms_since_start();

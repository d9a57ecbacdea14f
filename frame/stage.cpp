// The stage record under a sequence lock.
#include "frame/stage.h"

#include "frame/state.h"

// Lets one thread publish the current stage and its start time while another reads them without a
// lock: stage makes the counter odd, stores both values and makes it even again, and
// take_stage_snapshot refuses a copy whose counter was odd or changed meanwhile.
void stage(stage_id id) {
    g_stage_seq.fetch_add(1, std::memory_order_seq_cst); // odd: publication under way
    std::uint64_t now = os_tick64();
    g_stage_t0.store(now, std::memory_order_seq_cst);
    g_stage.store(id, std::memory_order_seq_cst);
    g_stage_seq.fetch_add(1, std::memory_order_seq_cst); // even again
}

bool take_stage_snapshot(stage_snapshot *out) {
    std::uint32_t seq = g_stage_seq.load(std::memory_order_seq_cst);
    if (seq & 1u)
        return false;
    out->number = g_stage.load(std::memory_order_seq_cst);
    out->t0 = g_stage_t0.load(std::memory_order_seq_cst);
    if (g_stage_seq.load(std::memory_order_seq_cst) != seq)
        return false;
    out->seq = seq;
    return true;
}

unsigned long ms_since_start() {
    std::uint32_t now = static_cast<std::uint32_t>(os_tick64());
    std::uint32_t start = static_cast<std::uint32_t>(g_t_start);
    // Unsigned subtraction survives a wrap: start 0xFFFFFF00 and now 0x100 give 512.
    return static_cast<unsigned long>(static_cast<std::uint32_t>(now - start));
}

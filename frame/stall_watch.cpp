// The stall watch thread and its start-up handshake with the driver.
#include "frame/stall_watch.h"

#include "frame/ending.h"
#include "frame/log.h"
#include "frame/stage.h"
#include "frame/state.h"

namespace {
constexpr std::uint32_t POLL_MS = 500;
constexpr std::uint32_t READY_WAIT_MS = 1000;
} // namespace

std::uint32_t stall_watch(void *) {
    static const std::uint32_t marks[] = {5, 15, 30, 60};
    constexpr std::uint32_t MARK_COUNT = sizeof marks / sizeof marks[0];

    // Null when os_event_create failed; the watch still runs, though start_stall_watch then
    // answers "late".
    if (g_watch_ready != OS_NULL_HANDLE)
        os_event_set(g_watch_ready);

    std::uint32_t last_seq = 0xFFFFFFFFu; // odd: no snapshot ever equals it
    std::uint64_t tracked_start = 0;
    std::uint32_t report_index = 0;

    for (;;) {
        os_sleep(POLL_MS);
        stage_snapshot snap;
        if (!take_stage_snapshot(&snap))
            continue;
        if (snap.number > STAGE_EXIT)
            return 0;
        std::uint64_t now = os_tick64();
        // The counter, not the stage number, marks a new stage, so publishing the same stage again
        // restarts its marks.
        if (snap.seq != last_seq) {
            // A new stage record: its own series of reports.
            last_seq = snap.seq;
            tracked_start = snap.t0;
            report_index = 0;
        } else if (report_index >= MARK_COUNT) {
            // Every mark of this stage has been reported.
            continue;
        }
        std::uint32_t threshold = marks[report_index];
        // Time counts from the stage's own start: with report_index 1 nothing is logged before
        // 15000 ms. One pass reports one mark, so a watch that first sees a stage after 16 s logs
        // the 5 s line now and the 15 s line at a later poll.
        if (now - tracked_start < static_cast<std::uint64_t>(threshold) * 1000u)
            continue;
        ++report_index;
        const char *name =
            (snap.number >= 0 && snap.number < STAGE_COUNT) ? k_stage_name[snap.number] : "?";
        logline_fmt("stalled in %s for %us (+%lums since start)", name, threshold,
                    ms_since_start());
    }
}

const char *start_stall_watch() {
    // Created before the spawn because the thread looks at g_watch_ready just once, as it starts.
    g_watch_ready = os_event_create();
    if (!spawn(stall_watch, nullptr)) {
        logline("stall watch thread failed");
        return "none";
    }
    if (g_watch_ready == OS_NULL_HANDLE ||
        os_event_wait(g_watch_ready, READY_WAIT_MS) != OS_WAIT_OBJECT_0) {
        logline("stall watch not ready within 1s");
        return "late";
    }
    return "ready";
}

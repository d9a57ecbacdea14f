// The stage record: publications under the sequence lock, and snapshots that are never torn.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/stage.h"
#include "frame/state.h"

namespace {

TEST(Stage, EachPublicationAddsTwoAndLeavesTheCounterEven) {
    for (stage_id number :
         {STAGE_PARSE, STAGE_PIPE_OPEN, STAGE_REPLY_WAIT, STAGE_EXIT, STAGE_DONE}) {
        std::uint32_t before = g_stage_seq.load();
        std::uint64_t t_before = os_tick64();
        stage(number);
        std::uint64_t t_after = os_tick64();

        EXPECT_EQ(g_stage_seq.load(), before + 2);
        EXPECT_EQ(g_stage_seq.load() % 2, 0u);
        stage_snapshot snap{};
        ASSERT_TRUE(take_stage_snapshot(&snap));
        EXPECT_EQ(snap.seq, before + 2);
        EXPECT_EQ(snap.number, static_cast<int>(number));
        EXPECT_GE(snap.t0, t_before);
        EXPECT_LE(snap.t0, t_after);
    }
}

TEST(Stage, RepublishedNumberIsANewRecord) {
    stage(STAGE_UPSTREAM_SOCKET);
    stage_snapshot first{};
    ASSERT_TRUE(take_stage_snapshot(&first));
    stage(STAGE_UPSTREAM_SOCKET);
    stage_snapshot second{};
    ASSERT_TRUE(take_stage_snapshot(&second));
    EXPECT_EQ(first.number, 10);
    EXPECT_EQ(second.number, 10);
    EXPECT_EQ(second.seq, first.seq + 2);
}

TEST(Stage, SnapshotRefusedWhilePublicationIsUnderWay) {
    stage(STAGE_LISTENER_BIND);
    g_stage_seq.fetch_add(1); // what a writer between its two increments leaves
    stage_snapshot snap{};
    EXPECT_FALSE(take_stage_snapshot(&snap));
    g_stage_seq.fetch_add(1);
    EXPECT_TRUE(take_stage_snapshot(&snap));
}

// A writer thread publishes stage k % STAGE_DONE as its k-th publication; a consistent snapshot
// must then pair the number with its own sequence value, and start times never go backwards. More
// readers than processors make sure that some are preempted between their reads while the
// writer goes on, which is when a torn snapshot would slip through.
TEST(Stage, SnapshotsDuringAConcurrentWriterAreNeverTorn) {
    stage(STAGE_PARSE); // the record before the first publication fits the rule too
    const std::uint32_t base = g_stage_seq.load();
    ASSERT_EQ(base % 2, 0u);
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> published{0};
    std::thread writer([&] {
        std::uint32_t k = 0;
        while (!stop.load(std::memory_order_relaxed))
            stage(static_cast<stage_id>(++k % STAGE_DONE));
        published.store(k);
    });

    unsigned processors = std::thread::hardware_concurrency();
    unsigned reader_count = 2 * (processors == 0 ? 2 : processors) + 1;
    std::vector<std::string> faults(reader_count);
    std::vector<std::uint64_t> consistent(reader_count, 0);
    auto reader = [&](unsigned id) {
        const std::uint64_t until = os_tick64() + 300; // from this reader's own start
        // No assertion may leave the test while the writer runs: the first fault is kept.
        std::string &fault = faults[id];
        std::uint64_t last_t0 = 0;
        std::uint32_t last_seq = base;
        for (std::uint32_t round = 0; fault.empty(); ++round) {
            if ((round & 0xFFF) == 0 && os_tick64() >= until)
                break;
            stage_snapshot snap{};
            if (!take_stage_snapshot(&snap))
                continue;
            ++consistent[id];
            std::uint32_t k = (snap.seq - base) / 2;
            if (snap.seq % 2 != 0)
                fault = "odd sequence value in a snapshot";
            else if (snap.number != static_cast<std::int32_t>(k % STAGE_DONE))
                fault = "number of one record with the sequence value of another (k=" +
                        std::to_string(k) + ", number " + std::to_string(snap.number) + ")";
            else if (snap.seq < last_seq)
                fault = "sequence went backwards";
            else if (snap.t0 < last_t0)
                fault = "start time went backwards";
            else if (snap.t0 > os_tick64())
                fault = "start time in the future";
            last_seq = snap.seq;
            last_t0 = snap.t0;
        }
    };
    std::vector<std::thread> readers;
    for (unsigned id = 0; id < reader_count; ++id)
        readers.emplace_back(reader, id);
    for (std::thread &t : readers)
        t.join();
    stop.store(true);
    writer.join();

    std::uint64_t total = 0;
    for (unsigned id = 0; id < reader_count; ++id) {
        EXPECT_EQ(faults[id], "") << "reader " << id;
        total += consistent[id];
    }
    EXPECT_GT(total, 0u);
    std::uint32_t k = published.load();
    EXPECT_GT(k, 0u);
    EXPECT_EQ(g_stage_seq.load(), base + 2 * k);
    stage_snapshot last{};
    ASSERT_TRUE(take_stage_snapshot(&last));
    EXPECT_EQ(last.number, static_cast<std::int32_t>(k % STAGE_DONE));
}

TEST(Stage, NamesAreTheLoggedTexts) {
    const char *const names[STAGE_COUNT] = {
        "parse",
        "wsastartup",
        "listener-socket",
        "listener-bind",
        "listener-listen",
        "listener-name",
        "advert",
        "pipe-open",
        "peer-verify",
        "resolve",
        "upstream-socket",
        "upstream-connect",
        "upstream-retry",
        "request",
        "pipe-reopen",
        "peer-reverify",
        "request-write",
        "reply-wait",
        "exit",
        "done",
    };
    for (int i = 0; i < STAGE_COUNT; ++i)
        EXPECT_EQ(std::string(k_stage_name[i]), names[i]) << "stage " << i;
}

// Milliseconds since start are an unsigned 32-bit difference of the low halves.
TEST(Stage, MillisecondsSinceStartWrapAt32Bits) {
    const std::uint64_t saved = g_t_start;
    std::uint64_t now = os_tick64();
    g_t_start = now - 1500;
    unsigned long plain = ms_since_start();
    EXPECT_GE(plain, 1500ul);
    EXPECT_LT(plain, 1500ul + 60000ul);

    // A start 2^32 ms after the clock: only the low halves count, so this is 5 ms, not a
    // 64-bit difference near 2^64.
    g_t_start = now + (std::uint64_t{1} << 32) - 5;
    unsigned long wrapped = ms_since_start();
    EXPECT_GE(wrapped, 5ul);
    EXPECT_LT(wrapped, 5ul + 60000ul);
    g_t_start = saved;
}

} // namespace

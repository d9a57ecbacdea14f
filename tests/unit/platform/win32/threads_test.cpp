// The Win32 provider's threads, events, sleeping and clocks.
#include "platform/win32/win32.h"
#include "tests/unit/platform/win32/stopwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

namespace {

struct Handoff {
    os_handle go = OS_NULL_HANDLE;   // the thread waits for it, when set
    os_handle done = OS_NULL_HANDLE; // the thread signals it, when set
    std::atomic<int> ran{0};
    void *seen_arg = nullptr;
};

std::uint32_t worker(void *arg) {
    Handoff *h = static_cast<Handoff *>(arg);
    h->seen_arg = arg;
    if (h->go != OS_NULL_HANDLE)
        os_event_wait(h->go, OS_INFINITE);
    else
        os_sleep(50);
    h->ran.store(1);
    if (h->done != OS_NULL_HANDLE)
        os_event_set(h->done);
    return 0;
}

TEST(Threads, WaitReturnsOnceTheThreadHasRun) {
    Handoff h;
    os_handle t = os_thread_create(worker, &h);
    ASSERT_NE(t, OS_NULL_HANDLE);
    os_thread_wait(t);
    EXPECT_EQ(h.ran.load(), 1);
    EXPECT_EQ(h.seen_arg, &h);
    os_thread_close(t);
}

TEST(Threads, AClosedThreadRunsOn) {
    Handoff h;
    h.go = os_event_create();
    h.done = os_event_create();
    ASSERT_NE(h.go, OS_NULL_HANDLE);
    ASSERT_NE(h.done, OS_NULL_HANDLE);
    os_handle t = os_thread_create(worker, &h);
    ASSERT_NE(t, OS_NULL_HANDLE);
    // A second handle of the test's own, to see the thread end: a process that exits while
    // one of its threads still runs is sometimes ended by SIGKILL under Wine, which fails the
    // test after it has passed.
    HANDLE own = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), to_win(t), GetCurrentProcess(), &own,
                                SYNCHRONIZE, FALSE, 0));
    os_thread_close(t);
    EXPECT_EQ(h.ran.load(), 0);
    os_event_set(h.go);
    EXPECT_EQ(os_event_wait(h.done, 5000), OS_WAIT_OBJECT_0);
    EXPECT_EQ(h.ran.load(), 1);
    EXPECT_EQ(WaitForSingleObject(own, 5000), WAIT_OBJECT_0);
    CloseHandle(own);
    os_close_handle(h.go);
    os_close_handle(h.done);
}

TEST(Events, StartUnsignalledAndStaySignalled) {
    os_handle ev = os_event_create();
    ASSERT_NE(ev, OS_NULL_HANDLE);
    stopwatch clock;
    EXPECT_EQ(os_event_wait(ev, 100), static_cast<std::uint32_t>(WAIT_TIMEOUT));
    EXPECT_GE(clock.ms(), 90);
    os_event_set(ev);
    EXPECT_EQ(os_event_wait(ev, 0), OS_WAIT_OBJECT_0);
    EXPECT_EQ(os_event_wait(ev, 0), OS_WAIT_OBJECT_0); // manual reset: a wait does not clear it
    os_close_handle(ev);
}

TEST(Events, SetFromAnotherThreadEndsTheWait) {
    Handoff h;
    h.done = os_event_create();
    ASSERT_NE(h.done, OS_NULL_HANDLE);
    os_handle t = os_thread_create(worker, &h); // sleeps 50 ms, then signals
    ASSERT_NE(t, OS_NULL_HANDLE);
    stopwatch clock;
    EXPECT_EQ(os_event_wait(h.done, 10000), OS_WAIT_OBJECT_0);
    EXPECT_LT(clock.ms(), 5000);
    os_thread_wait(t);
    os_thread_close(t);
    os_close_handle(h.done);
}

TEST(Clocks, SleepAndTheTickCountsFollowRealTime) {
    stopwatch clock;
    std::uint64_t wide0 = os_tick64();
    std::uint32_t narrow0 = os_tick32();
    os_sleep(200);
    long slept = clock.ms();
    std::uint64_t wide = os_tick64() - wide0;
    std::uint32_t narrow = os_tick32() - narrow0;
    EXPECT_GE(slept, 190);
    // The tick counts may advance in steps of a few tens of milliseconds.
    EXPECT_NEAR(static_cast<double>(wide), static_cast<double>(slept), 50.0);
    EXPECT_NEAR(static_cast<double>(narrow), static_cast<double>(slept), 50.0);
    // One clock: the 32-bit count is the low half of the 64-bit one.
    std::uint32_t low = static_cast<std::uint32_t>(os_tick64());
    EXPECT_LT(static_cast<std::uint32_t>(os_tick32() - low), 50u);
}

TEST(Clocks, LocalTimeMatchesTheRuntimeClock) {
    // Read both clocks until no second boundary falls between them.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::time_t before = std::time(nullptr);
        os_local_time t{};
        os_get_local_time(&t);
        std::time_t after = std::time(nullptr);
        if (before != after)
            continue;
        std::tm lt = *std::localtime(&before);
        EXPECT_EQ(t.year, lt.tm_year + 1900);
        EXPECT_EQ(t.month, lt.tm_mon + 1);
        EXPECT_EQ(t.day, lt.tm_mday);
        EXPECT_EQ(t.hour, lt.tm_hour);
        EXPECT_EQ(t.minute, lt.tm_min);
        EXPECT_EQ(t.second, lt.tm_sec);
        EXPECT_GE(t.millisecond, 0);
        EXPECT_LE(t.millisecond, 999);
        return;
    }
    FAIL() << "the clock kept crossing a second";
}

} // namespace

// Threads, manual-reset events with time-outs, sleeping and the clocks.
#include "support.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr std::uint32_t WAIT_TIMEOUT = 258;

struct job {
    os_handle go;   // the thread waits for this
    os_handle done; // and signals this
    std::atomic<int> ran{0};
};

std::uint32_t run_job(void *p) {
    job *j = static_cast<job *>(p);
    if (j->go != OS_NULL_HANDLE)
        os_event_wait(j->go, OS_INFINITE);
    if (j->done != OS_NULL_HANDLE)
        os_event_set(j->done);
    j->ran.fetch_add(1); // last: once it shows, the thread touches no handle any more
    return 7;
}

TEST(PosixThreads, WaitReturnsOnceTheProcedureHasRun) {
    job j{OS_NULL_HANDLE, OS_NULL_HANDLE};
    os_handle t = os_thread_create(run_job, &j);
    ASSERT_NE(t, OS_NULL_HANDLE);
    os_thread_wait(t);
    EXPECT_EQ(j.ran.load(), 1);
    os_thread_wait(t); // a second wait on an ended thread returns at once
    os_thread_close(t);
}

TEST(PosixThreads, ClosedHandleLeavesTheThreadRunning) {
    job j{os_event_create(), os_event_create()};
    ASSERT_NE(j.go, OS_NULL_HANDLE);
    ASSERT_NE(j.done, OS_NULL_HANDLE);
    os_handle t = os_thread_create(run_job, &j);
    ASSERT_NE(t, OS_NULL_HANDLE);
    os_thread_close(t); // detached while it still waits
    EXPECT_EQ(j.ran.load(), 0);
    os_event_set(j.go);
    EXPECT_EQ(os_event_wait(j.done, 5000), OS_WAIT_OBJECT_0);
    for (int i = 0; i < 500 && j.ran.load() == 0; ++i)
        os_sleep(10);
    ASSERT_EQ(j.ran.load(), 1);
    os_close_handle(j.go);
    os_close_handle(j.done);
}

TEST(PosixEvents, StartUnsignalledTimeOutAndStaySignalledOnceSet) {
    os_handle e = os_event_create();
    ASSERT_NE(e, OS_NULL_HANDLE);
    std::uint64_t t0 = os_tick64();
    EXPECT_EQ(os_event_wait(e, 120), WAIT_TIMEOUT);
    EXPECT_GE(os_tick64() - t0, 119u);
    EXPECT_EQ(os_event_wait(e, 0), WAIT_TIMEOUT);

    os_event_set(e);
    for (int i = 0; i < 3; ++i) // manual reset: waiting does not consume the signal
        EXPECT_EQ(os_event_wait(e, 0), OS_WAIT_OBJECT_0);
    EXPECT_EQ(os_event_wait(e, OS_INFINITE), OS_WAIT_OBJECT_0);
    os_event_set(e); // setting again changes nothing
    EXPECT_EQ(os_event_wait(e, 0), OS_WAIT_OBJECT_0);
    os_close_handle(e);
}

TEST(PosixEvents, SetFromAnotherThreadEndsAnEndlessWait) {
    job j{os_event_create(), OS_NULL_HANDLE};
    os_handle signalled = os_event_create();
    j.done = signalled;
    os_handle t = os_thread_create(run_job, &j);
    ASSERT_NE(t, OS_NULL_HANDLE);
    os_sleep(100);
    EXPECT_EQ(os_event_wait(signalled, 0), WAIT_TIMEOUT) << "the thread did not wait";
    os_event_set(j.go);
    EXPECT_EQ(os_event_wait(signalled, OS_INFINITE), OS_WAIT_OBJECT_0);
    os_thread_wait(t);
    os_thread_close(t);
    os_close_handle(j.go);
    os_close_handle(signalled);
}

TEST(PosixClock, TicksAreMonotonicMillisecondsInBothWidths) {
    std::uint64_t a = os_tick64();
    std::uint32_t a32 = os_tick32();
    os_sleep(150);
    std::uint64_t b = os_tick64();
    std::uint32_t b32 = os_tick32();
    std::uint64_t c = os_tick64();
    EXPECT_GE(b - a, 149u);
    EXPECT_LT(b - a, 2000u);
    EXPECT_GE(static_cast<std::uint32_t>(b32 - a32), 149u);
    // The 32-bit tick is the low half of the 64-bit one: it lies between the two 64-bit reads
    // around it, however long the thread was held between them.
    std::uint32_t b_low = static_cast<std::uint32_t>(b);
    EXPECT_LE(static_cast<std::uint32_t>(b32 - b_low), static_cast<std::uint32_t>(c - b));

    // The system's monotonic clock in whole milliseconds, read between two ticks.
    std::uint64_t before = os_tick64();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t after = os_tick64();
    std::uint64_t mono = static_cast<std::uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    EXPECT_LE(before, mono) << "not CLOCK_MONOTONIC in ms";
    EXPECT_LE(mono, after) << "not CLOCK_MONOTONIC in ms";
}

TEST(PosixClock, LocalTimeMatchesTheCalendar) {
    // The precise system clock around the call: time() reads a coarse copy of it that may
    // still show the last second for a few milliseconds after a second has begun.
    timespec ts_before, ts_after;
    clock_gettime(CLOCK_REALTIME, &ts_before);
    os_local_time t{};
    os_get_local_time(&t);
    clock_gettime(CLOCK_REALTIME, &ts_after);
    std::time_t before = ts_before.tv_sec;
    std::time_t after = ts_after.tv_sec;
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    std::time_t back = std::mktime(&tm); // local time back to the epoch
    EXPECT_GE(back, before);
    EXPECT_LE(back, after);
    EXPECT_GE(t.millisecond, 0);
    EXPECT_LE(t.millisecond, 999);
}

TEST(PosixRandom, FillsWholeBuffersWithFreshBytes) {
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(os_random(a, sizeof a), 0);
    ASSERT_EQ(os_random(b, sizeof b), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    static const unsigned char zero[32] = {};
    EXPECT_NE(std::memcmp(a, zero, sizeof a), 0);

    // A large buffer is filled to its very end.
    std::string big(8u << 20, '\0');
    ASSERT_EQ(os_random(&big[0], static_cast<std::uint32_t>(big.size())), 0);
    std::size_t tail_nonzero = 0;
    for (std::size_t i = big.size() - 4096; i < big.size(); ++i)
        tail_nonzero += big[i] != '\0';
    EXPECT_GT(tail_nonzero, 3900u);
}

} // namespace

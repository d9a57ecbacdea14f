// Threads on pthreads, manual-reset events on eventfd, sleeping, and the clocks.
#include "platform/posix/internal.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

using namespace posix;

namespace {

// The handle of a thread. The procedure and its argument travel separately (`start`), owned by
// the new thread, so closing the handle at once never races with the thread's start.
struct thread_record {
    pthread_t id;
    bool joined;
};

struct start {
    os_thread_proc proc;
    void *arg;
};

void *trampoline(void *p) {
    start s = *static_cast<start *>(p);
    delete static_cast<start *>(p);
    s.proc(s.arg); // the result is for nobody
    return nullptr;
}

thread_record *record_of(os_handle h) {
    return reinterpret_cast<thread_record *>(h);
}

// The vector registers may still hold pieces of the argument block: libc's start-up ran its
// vectorised string functions over argv[0], and their 32- and 64-byte loads reach past its end
// into the URL. libc itself is not linked for immediate binding, so the first thread start binds
// one of its symbols lazily, and the dynamic linker's resolver saves every vector register on
// the stack, where no wipe of ours reaches; a new thread also starts with a copy of them. So they
// are zeroed before each thread is created (all of them are caller-saved: nothing live is lost).
#if defined(__x86_64__)
[[gnu::noinline, gnu::target("avx512f")]] void zero_vector_registers_avx512() {
    asm volatile("vpxord %%zmm0, %%zmm0, %%zmm0\n\tvpxord %%zmm1, %%zmm1, %%zmm1\n\t"
                 "vpxord %%zmm2, %%zmm2, %%zmm2\n\tvpxord %%zmm3, %%zmm3, %%zmm3\n\t"
                 "vpxord %%zmm4, %%zmm4, %%zmm4\n\tvpxord %%zmm5, %%zmm5, %%zmm5\n\t"
                 "vpxord %%zmm6, %%zmm6, %%zmm6\n\tvpxord %%zmm7, %%zmm7, %%zmm7\n\t"
                 "vpxord %%zmm8, %%zmm8, %%zmm8\n\tvpxord %%zmm9, %%zmm9, %%zmm9\n\t"
                 "vpxord %%zmm10, %%zmm10, %%zmm10\n\tvpxord %%zmm11, %%zmm11, %%zmm11\n\t"
                 "vpxord %%zmm12, %%zmm12, %%zmm12\n\tvpxord %%zmm13, %%zmm13, %%zmm13\n\t"
                 "vpxord %%zmm14, %%zmm14, %%zmm14\n\tvpxord %%zmm15, %%zmm15, %%zmm15\n\t"
                 "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                 "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                 "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                 "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                 "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                 "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                 "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                 "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
                 "vzeroupper" ::
                     : "memory");
}

[[gnu::noinline, gnu::target("avx")]] void zero_vector_registers_avx() {
    asm volatile("vzeroall" ::: "memory");
}

[[gnu::noinline]] void zero_vector_registers_sse() {
    asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
                 "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
                 "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
                 "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
                 "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
                 "pxor %%xmm15, %%xmm15" ::
                     : "memory");
}
#endif

void zero_vector_registers() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f"))
        zero_vector_registers_avx512();
    else if (__builtin_cpu_supports("avx"))
        zero_vector_registers_avx();
    else
        zero_vector_registers_sse();
#endif
}

timespec now(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return ts;
}

} // namespace

std::uint64_t posix::monotonic_ms() {
    timespec ts = now(CLOCK_MONOTONIC);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void posix::sleep_ms(std::uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

os_handle os_thread_create(os_thread_proc proc, void *arg) {
    FI_OP(thread_create);
    if (FI_FAIL()) {
        set_last_error(FI_CODE(ERROR_NOT_ENOUGH_MEMORY));
        return OS_NULL_HANDLE;
    }
    thread_record *rec = new (std::nothrow) thread_record{pthread_t{}, false};
    start *s = new (std::nothrow) start{proc, arg};
    if (rec == nullptr || s == nullptr) {
        delete rec;
        delete s;
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return OS_NULL_HANDLE;
    }
    zero_vector_registers();
    int rc = pthread_create(&rec->id, nullptr, trampoline, s); // default attributes and stack
    if (rc != 0) {
        delete rec;
        delete s;
        set_last_error(win32_from_errno(rc));
        return OS_NULL_HANDLE;
    }
    return reinterpret_cast<os_handle>(rec);
}

void os_thread_wait(os_handle thread) {
    FI_OP(thread_wait);
    thread_record *rec = record_of(thread);
    if (rec == nullptr || rec->joined)
        return;
    if (pthread_join(rec->id, nullptr) == 0)
        rec->joined = true;
}

void os_thread_close(os_handle thread) {
    FI_OP(thread_close);
    thread_record *rec = record_of(thread);
    if (rec == nullptr)
        return;
    if (!rec->joined)
        pthread_detach(rec->id); // it runs on and releases itself when it ends
    delete rec;
}

os_handle os_event_create() {
    FI_OP(event_create);
    if (FI_FAIL()) {
        set_last_error(FI_CODE(ERROR_NOT_ENOUGH_MEMORY));
        return OS_NULL_HANDLE;
    }
    // Never read: once written, the counter stays non-zero and the event stays signalled.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0)
        fd = off_zero(fd);
    if (fd < 0) {
        set_last_error(win32_from_errno(errno));
        return OS_NULL_HANDLE;
    }
    return fd;
}

void os_event_set(os_handle event) {
    FI_OP(event_set);
    std::uint64_t one = 1;
    ssize_t n = write(static_cast<int>(event), &one, sizeof one);
    static_cast<void>(n); // a counter near its limit is already signalled
}

std::uint32_t os_event_wait(os_handle event, std::uint32_t ms) {
    FI_OP(event_wait);
    if (FI_FAIL()) {
        set_last_error(FI_CODE(ERROR_INVALID_HANDLE));
        return WAIT_FAILED;
    }
    const bool forever = ms == OS_INFINITE;
    const std::uint64_t deadline = monotonic_ms() + ms;
    for (;;) {
        int timeout = -1;
        if (!forever) {
            std::uint64_t t = monotonic_ms();
            std::uint64_t left = t < deadline ? deadline - t : 0;
            timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd p{static_cast<int>(event), POLLIN, 0};
        int rc = poll(&p, 1, timeout);
        if (rc > 0) {
            if (p.revents & POLLIN)
                return OS_WAIT_OBJECT_0;
            set_last_error(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (rc == 0) {
            if (forever || monotonic_ms() >= deadline)
                return WAIT_TIMEOUT;
            continue; // a time-out cut at INT_MAX
        }
        if (errno != EINTR) {
            set_last_error(win32_from_errno(errno));
            return WAIT_FAILED;
        }
    }
}

void os_sleep(std::uint32_t ms) {
    FI_OP(sleep);
    if (ms == OS_INFINITE) {
        for (;;)
            pause();
    }
    sleep_ms(ms);
}

std::uint64_t os_tick64() {
    FI_OP(tick64);
    return monotonic_ms() + FI_CLOCK_OFFSET();
}

std::uint64_t os_micros() {
    FI_OP(micros);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::uint32_t os_tick32() {
    FI_OP(tick32);
    return static_cast<std::uint32_t>(monotonic_ms() + FI_CLOCK_OFFSET());
}

void os_get_local_time(os_local_time *t) {
    FI_OP(get_local_time);
    timespec ts = now(CLOCK_REALTIME);
    std::tm tm;
    localtime_r(&ts.tv_sec, &tm);
    t->year = tm.tm_year + 1900;
    t->month = tm.tm_mon + 1;
    t->day = tm.tm_mday;
    t->hour = tm.tm_hour;
    t->minute = tm.tm_min;
    t->second = tm.tm_sec > 59 ? 59 : tm.tm_sec; // a leap second is not a SYSTEMTIME value
    t->millisecond = static_cast<int>(ts.tv_nsec / 1000000L);
}

// Threads, events, sleeping and the clocks.
#include "platform/win32/win32.h"

os_handle os_thread_create(os_thread_proc proc, void *arg) {
    // On x64 there is one calling convention, and DWORD and uint32_t are both 32 bits wide,
    // so the procedure is called exactly as the system expects. The detour through a plain
    // function pointer type only tells the compiler that the cast is meant.
    auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(proc));
    HANDLE h = CreateThread(nullptr, 0, start, arg, 0, nullptr);
    return h ? from_win(h) : OS_NULL_HANDLE;
}

void os_thread_wait(os_handle thread) {
    WaitForSingleObject(to_win(thread), INFINITE);
}

void os_thread_close(os_handle thread) {
    CloseHandle(to_win(thread));
}

os_handle os_event_create() {
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return h ? from_win(h) : OS_NULL_HANDLE;
}

void os_event_set(os_handle ev) {
    SetEvent(to_win(ev));
}

std::uint32_t os_event_wait(os_handle ev, std::uint32_t ms) {
    return WaitForSingleObject(to_win(ev), ms);
}

void os_sleep(std::uint32_t ms) {
    Sleep(ms);
}

std::uint64_t os_tick64() {
    return GetTickCount64();
}

std::uint64_t os_micros() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<std::uint64_t>(c.QuadPart / frequency * 1000000 +
                                      c.QuadPart % frequency * 1000000 / frequency);
}

std::uint32_t os_tick32() {
    return GetTickCount();
}

void os_get_local_time(os_local_time *t) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    t->year = st.wYear;
    t->month = st.wMonth;
    t->day = st.wDay;
    t->hour = st.wHour;
    t->minute = st.wMinute;
    t->second = st.wSecond;
    t->millisecond = st.wMilliseconds;
}

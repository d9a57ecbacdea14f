// The hook at the top of every operation of the fault-injecting build of the Linux provider.
//
// At start-up the plan and the side files come from the environment:
//   QUILLET_FAULTS     the plan (plan.h); a malformed one ends the process with exit code 99
//   QUILLET_FI_TRACE   file that gets one line per operation call: "op", or "op fail" when the
//                      call was made to fail; one O_APPEND write per line
//   QUILLET_FI_SCAN    reversed secrets for the memory scans (scan.h); with it, a scan labelled
//                      "exit" runs in os_terminate_process before the end
//   QUILLET_FI_REPORT  file the scans append their lines to (required with QUILLET_FI_SCAN)
#pragma once

#include "platform/faults/plan.h"

#include <cstddef>
#include <cstdint>

namespace fi {

// One operation call: counts it, runs its scans, writes its trace line and sleeps its delays on
// construction; jumps the clock as its rules say on destruction, once the call has returned.
class call {
  public:
    explicit call(op o);
    ~call();
    call(const call &) = delete;
    call &operator=(const call &) = delete;

    bool failing() const { return fail_; }
    // The last-error code (or result code) of an injected failure.
    std::uint32_t code(std::uint32_t fallback) const { return has_code_ ? code_ : fallback; }
    // Fills `buf` from a bytes: rule; false when no such rule applies to this call.
    bool fill(void *buf, std::size_t len) const;
    // True when a zero rule applies to this call.
    bool zeroes() const { return zero_; }

  private:
    std::uint32_t number_;
    bool fail_ = false;
    bool has_code_ = false;
    bool zero_ = false;
    std::uint32_t code_ = 0;
    const rule *fill_ = nullptr;
    std::uint64_t clock_jump_ = 0;
};

// How far os_tick64 and os_tick32 run ahead of the real clock.
std::uint64_t clock_offset();

// The scan labelled "exit", when secrets are configured.
void exit_scan();

struct settings {
    const char *plan = nullptr;   // QUILLET_FAULTS
    const char *trace = nullptr;  // QUILLET_FI_TRACE
    const char *scan = nullptr;   // QUILLET_FI_SCAN
    const char *report = nullptr; // QUILLET_FI_REPORT
};

// Replaces the whole configuration and restarts the call counts and the clock offset. Meant for
// start-up and for tests, while no other thread calls an operation. On a malformed setting keeps
// the previous configuration and returns false with the reason in `err`.
bool configure(const settings &s, char *err, std::size_t err_size);

} // namespace fi

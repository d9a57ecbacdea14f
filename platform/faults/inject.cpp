// The fault layer's state: plan, call counts, clock offset, trace file; loaded before main.
#include "platform/faults/inject.h"

#include "platform/faults/scan.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace fi {

namespace {

struct config {
    plan rules;
    char scan[MAX_NEEDLES * (MAX_NEEDLE + 1)];
    char report[PATH_MAX];
};

config active_config;
plan parse_space; // parsing space, so that a rejected plan leaves the active one alone
std::atomic<std::uint32_t> call_counts[op_count];
std::atomic<std::uint64_t> clock_jumped{0};
std::atomic<int> trace_fd{-1};

void pause_ms(std::uint64_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void scan_now(const char *label) {
    if (active_config.scan[0] == '\0')
        return;
    int fd = open(active_config.report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    scan_memory(active_config.scan, label, fd);
    close(fd);
}

bool copy_text(char *dst, std::size_t size, const char *src) {
    std::size_t len = src != nullptr ? std::strlen(src) : 0;
    if (len >= size)
        return false;
    std::memcpy(dst, src != nullptr ? src : "", len + 1);
    return true;
}

bool empty(const char *s) {
    return s == nullptr || *s == '\0';
}

[[noreturn]] void give_up(const char *message) {
    const char prefix[] = "quillet_fi: ";
    write_all(2, prefix, sizeof prefix - 1);
    write_all(2, message, std::strlen(message));
    write_all(2, "\n", 1);
    _exit(99);
}

// Before main, so that a bad plan stops the process before it does anything.
[[gnu::constructor]] void load_environment() {
    settings s;
    s.plan = std::getenv("QUILLET_FAULTS");
    s.trace = std::getenv("QUILLET_FI_TRACE");
    s.scan = std::getenv("QUILLET_FI_SCAN");
    s.report = std::getenv("QUILLET_FI_REPORT");
    char err[512];
    if (!configure(s, err, sizeof err))
        give_up(err);
}

} // namespace

call::call(op o) {
    number_ = call_counts[static_cast<int>(o)].fetch_add(1) + 1;
    std::uint64_t delay = 0;
    bool decided = false;
    for (int i = 0; i < active_config.rules.count; ++i) {
        const rule &r = active_config.rules.rules[i];
        if (!rule_matches(r, o, number_))
            continue;
        switch (r.act) {
        case action::scan: {
            char label[64];
            std::snprintf(label, sizeof label, "%s#%u", op_name(o), number_);
            scan_now(label);
            break;
        }
        case action::delay:
            delay += r.value;
            break;
        case action::clock:
            clock_jump_ += r.value;
            break;
        case action::fail:
        case action::err:
        case action::bytes:
        case action::zero:
            if (decided) // the first of several outcomes for one call wins
                break;
            decided = true;
            if (r.act == action::bytes) {
                fill_ = &r;
            } else if (r.act == action::zero) {
                zero_ = true;
            } else {
                fail_ = true;
                has_code_ = r.act == action::err;
                code_ = r.value;
            }
            break;
        }
    }
    int trace = trace_fd.load();
    if (trace >= 0) {
        char line[64];
        int n = std::snprintf(line, sizeof line, "%s%s\n", op_name(o), fail_ ? " fail" : "");
        write_all(trace, line, static_cast<std::size_t>(n));
    }
    if (delay > 0)
        pause_ms(delay);
}

call::~call() {
    if (clock_jump_ > 0)
        clock_jumped.fetch_add(clock_jump_);
}

bool call::fill(void *buf, std::size_t len) const {
    if (fill_ == nullptr)
        return false;
    if (fill_->fill_len != len) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "random#%u=bytes: gives %u bytes, the call asks for %zu",
                      number_, fill_->fill_len, len);
        give_up(msg);
    }
    std::memcpy(buf, fill_->fill, len);
    return true;
}

std::uint64_t clock_offset() {
    return clock_jumped.load();
}

void exit_scan() {
    scan_now("exit");
}

bool configure(const settings &s, char *err, std::size_t err_size) {
    if (!parse_plan(s.plan, &parse_space, err, err_size))
        return false;
    bool scan_rules = false;
    for (int i = 0; i < parse_space.count; ++i)
        scan_rules = scan_rules || parse_space.rules[i].act == action::scan;
    if (!empty(s.scan) && !check_needles(s.scan, err, err_size))
        return false;
    if (scan_rules && empty(s.scan)) {
        std::snprintf(err, err_size, "a scan@ rule needs QUILLET_FI_SCAN");
        return false;
    }
    if (!empty(s.scan) && empty(s.report)) {
        std::snprintf(err, err_size, "QUILLET_FI_SCAN needs QUILLET_FI_REPORT");
        return false;
    }
    if (!empty(s.report) && std::strlen(s.report) >= sizeof active_config.report) {
        std::snprintf(err, err_size, "QUILLET_FI_REPORT is too long");
        return false;
    }
    if (!empty(s.report)) { // a report that cannot be written would only show "no hits"
        int fd = open(s.report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::snprintf(err, err_size, "cannot open QUILLET_FI_REPORT %s: %s", s.report,
                          std::strerror(errno));
            return false;
        }
        close(fd);
    }
    int trace = -1;
    if (!empty(s.trace)) {
        trace = open(s.trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (trace < 0) {
            std::snprintf(err, err_size, "cannot open QUILLET_FI_TRACE %s: %s", s.trace,
                          std::strerror(errno));
            return false;
        }
    }

    active_config.rules = parse_space;
    copy_text(active_config.scan, sizeof active_config.scan, s.scan);
    copy_text(active_config.report, sizeof active_config.report, s.report);
    int old = trace_fd.exchange(trace);
    if (old >= 0)
        close(old);
    for (std::atomic<std::uint32_t> &c : call_counts)
        c.store(0);
    clock_jumped.store(0);
    return true;
}

} // namespace fi

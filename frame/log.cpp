// The diagnostic log file in TEMP; nothing buffered, nothing allocated, failures silent.
#include "frame/log.h"

#include <cstdio>
#include <cstring>

#include "frame/state.h"

std::size_t format_log_line(char *out, const os_local_time &t, std::uint32_t pid,
                            const char *message) {
    int n = std::snprintf(out, LOG_LINE_MAX + 1, "[%04d-%02d-%02d %02d:%02d:%02d.%03d #%lu] %s\r\n",
                          t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                          static_cast<unsigned long>(pid), message);
    if (n < 0)
        return 0;
    if (static_cast<std::size_t>(n) <= LOG_LINE_MAX)
        return static_cast<std::size_t>(n);
    // Too long: keep the first 509 bytes and end the line properly.
    out[LOG_LINE_MAX - 2] = '\r';
    out[LOG_LINE_MAX - 1] = '\n';
    return LOG_LINE_MAX;
}

namespace {

void write_line(const char *message) {
    char path[LOG_PATH_SIZE * OS_UTF8_PER_UNIT];
    std::uint32_t units = os_getenv("TEMP", path, LOG_PATH_SIZE);
    if (units == 0 || units > LOG_TEMP_MAX)
        return;
    // At most 242 units and the suffix's 12: the whole path always fits the 259 units.
    std::strncat(path, OS_LOG_SUFFIX, sizeof path - 1 - std::strlen(path));

    os_handle file = os_log_open(path);
    if (file == OS_INVALID_HANDLE)
        return;

    os_local_time now;
    os_get_local_time(&now);
    char line[LOG_LINE_MAX + 1];
    std::size_t n = format_log_line(line, now, os_current_pid(), message);
    std::uint32_t written = 0;
    os_write(file, line, static_cast<std::uint32_t>(n), &written);
    os_close_handle(file);
}

} // namespace

// A writer announces itself before it looks at g_quitting, and quit raises g_quitting before it
// looks at the writers (all sequentially consistent): either the writer sees the flag and drops
// its line, or quit sees the writer and waits until its line is in the file.
void logline(const char *message) {
    g_log_busy.fetch_add(1, std::memory_order_seq_cst);
    if (g_quitting.load(std::memory_order_seq_cst) == 0)
        write_line(message);
    g_log_busy.fetch_sub(1, std::memory_order_seq_cst);
}

void logline_vfmt(const char *format, std::va_list args) {
    char message[LOG_MESSAGE_SIZE];
    if (std::vsnprintf(message, sizeof message, format, args) < 0)
        message[0] = '\0';
    logline(message);
}

void logline_fmt(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    logline_vfmt(format, args);
    va_end(args);
}

bool log_claim_last_line() {
    std::int32_t expected = 0;
    if (!g_quitting.compare_exchange_strong(expected, 1, std::memory_order_seq_cst))
        return false;
    while (g_log_busy.load(std::memory_order_seq_cst) != 0)
        os_sleep(1); // a line already under way: one open, write and close
    return true;
}

void log_last_line(const char *message) {
    write_line(message);
}

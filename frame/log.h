// The diagnostic log: one timestamped line per call, appended with a single write.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/os.h"

constexpr std::size_t LOG_LINE_MAX = 511; // CR LF included
// The log path with its terminator, in system text units (the buffer holds their UTF-8 form),
// and the longest TEMP value used, in the same units.
constexpr std::uint32_t LOG_PATH_SIZE = 260;
constexpr std::uint32_t LOG_TEMP_MAX = 242;

// Appends "[date time.ms #pid] message\r\n" to TEMP's quillet.log; fails silently. Once a
// thread has claimed the last line, the line is dropped.
void logline(const char *message);

#if defined(__GNUC__)
#define LOG_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define LOG_PRINTF_FORMAT(f, a)
#endif

// The message buffer of logline_fmt: a message longer than a whole line is cut at the line anyway.
constexpr std::size_t LOG_MESSAGE_SIZE = LOG_LINE_MAX + 1;

// logline with the message formatted as printf does (cut to LOG_MESSAGE_SIZE - 1 bytes).
void logline_fmt(const char *format, ...) LOG_PRINTF_FORMAT(1, 2);
// The same with the arguments already gathered.
void logline_vfmt(const char *format, std::va_list args);

// For quit: claims the last line of the process. The first caller gets true once every line
// already being written is in the file, and no later logline writes anything; every other
// caller gets false at once.
bool log_claim_last_line();

// Writes the claimed last line; only after log_claim_last_line gave true.
void log_last_line(const char *message);

// Formats one line into `out` (at least LOG_LINE_MAX + 1 bytes) and returns the byte count to
// write: the whole line when it fits 511 bytes, else its first 509 bytes and CR LF.
std::size_t format_log_line(char *out, const os_local_time &t, std::uint32_t pid,
                            const char *message);

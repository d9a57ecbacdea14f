// Shared pieces of the Linux provider: last-error state, errno translation, the fault hooks.
#pragma once

#include "platform/os.h"
#include "platform/posix/win32_codes.h"

#include <cstdint>
#include <sys/stat.h>

namespace posix {

// The per-thread codes that os_wsa_last_error and os_last_error report.
void set_wsa_error(int code);
void set_last_error(std::uint32_t code);

// errno (or a getaddrinfo result) translated to the Windows Sockets / Win32 number the logic
// compares against.
int wsa_from_errno(int err);
int wsa_from_gai(int rc, int err);
std::uint32_t win32_from_errno(int err);

// Failure results with their code recorded, for one-line returns.
inline int socket_error(int wsa) {
    set_wsa_error(wsa);
    return OS_SOCKET_ERROR;
}
inline os_socket invalid_socket(int wsa) {
    set_wsa_error(wsa);
    return OS_INVALID_SOCKET;
}

// A socket descriptor as the interface carries it, and back.
inline int fd_of(os_socket s) {
    return static_cast<int>(s);
}
inline os_socket socket_of(int fd) {
    return static_cast<os_socket>(fd);
}

// Failure results of the handle calls, with the last error recorded.
inline os_handle fail_handle(std::uint32_t code) {
    set_last_error(code);
    return OS_INVALID_HANDLE;
}
inline int fail_zero(std::uint32_t code) {
    set_last_error(code);
    return 0;
}

// A descriptor as a handle carries it.
inline int handle_fd(os_handle h) {
    return static_cast<int>(h);
}
inline bool is_socket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A handle-returning call must never hand out 0: the interface reserves it for failure.
int off_zero(int fd);

// A file's identity: its device and inode, with `final_path` (a path the kernel resolved) as its
// final path; false when that does not fit.
bool identity_of(const struct stat &st, const char *final_path, os_file_id *id);

// The monotonic clock in ms, without the fault layer's counting.
std::uint64_t monotonic_ms();
// Sleeps `ms`, resuming after signal interruptions.
void sleep_ms(std::uint32_t ms);

} // namespace posix

// The fault layer: a second build of these sources defines QUILLET_FAULT_HOOKS, and each
// operation starts with FI_OP(name). In the shipped build the hooks are empty and the failure
// branches they guard are constant-false.
#if defined(QUILLET_FAULT_HOOKS)
#include "platform/faults/inject.h"
#define FI_OP(name) fi::call fi_call_(fi::op::name)
#define FI_FAIL() fi_call_.failing()
#define FI_CODE(fallback) fi_call_.code(fallback)
#define FI_FILL(buf, len) fi_call_.fill(buf, len)
#define FI_ZERO() fi_call_.zeroes()
#define FI_CLOCK_OFFSET() fi::clock_offset()
#define FI_EXIT_SCAN() fi::exit_scan()
#else
#define FI_OP(name) static_cast<void>(0)
#define FI_FAIL() false
#define FI_CODE(fallback) (fallback)
#define FI_FILL(buf, len) false
#define FI_ZERO() false
#define FI_CLOCK_OFFSET()                                                                          \
    std::uint64_t {                                                                                \
        0                                                                                          \
    }
#define FI_EXIT_SCAN() static_cast<void>(0)
#endif

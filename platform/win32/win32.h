// The system headers of the Win32 provider, in the order Windows Sockets 2 needs them.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// Windows Sockets 2 first, so that windows.h never brings in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "platform/os.h"

// The interface carries handles as integers; these convert without changing the value.
inline HANDLE to_win(os_handle h) {
    return reinterpret_cast<HANDLE>(h);
}
inline os_handle from_win(HANDLE h) {
    return reinterpret_cast<os_handle>(h);
}

// ---- UTF-8 inside, UTF-16 at the system's edge (text.cpp) --------------------------------------

// Room for any name or path the program hands the provider in UTF-16: the longest is the pipe
// name (511 bytes of UTF-8, so at most 511 units) and a path built in a 260-unit buffer.
constexpr int WIDE_NAME_UNITS = 1024;

// `text` (NUL-terminated UTF-8) into `out` with its terminator, at most `units` units in all.
// False when a sequence is invalid (last error ERROR_NO_UNICODE_TRANSLATION) or it does not fit
// (ERROR_INSUFFICIENT_BUFFER); nothing is replaced or cut.
bool utf8_to_wide(const char *text, wchar_t *out, int units);
// `len` units of `text` (no terminator needed) into `out` as UTF-8 with a terminator, at most
// `size` bytes in all. False when `text` holds an unpaired surrogate or the result does not fit.
bool wide_to_utf8(const wchar_t *text, int len, char *out, int size);

// The identity of the file at a UTF-16 path, taken as it is (files.cpp): 1, or 0.
int file_identity_of(const wchar_t *path, os_file_id *id);
// The "\\?\" form of a full Win32 path, which the system takes as it is, without its text rules
// (trailing dots and blanks dropped, "." and ".." resolved, "/" read as a backslash): a path with a
// drive letter gets "\\?\", a UNC path "\\?\UNC\", one in that form already stays. False
// for any other form (relative, drive-relative, device paths) and when it does not fit `units`.
bool long_path_form(const wchar_t *path, wchar_t *out, int units);
// GetFinalPathNameByHandleW, normalised, with the volume's drive letter: the length in units, 0
// on failure, -1 when it does not fit `units`.
int final_path_of(HANDLE h, wchar_t *out, std::uint32_t units);

// The one block CommandLineToArgvW returned for the vector (environment.cpp), for the tests that
// look at what is left of it.
void *args_block(const os_argv *a);

// ---- a send's source's TCP state (sockets.cpp) -------------------------------------------------

// FD_CLOSE tells a source's orderly end only once its unread data has been read; the TCP state
// tells it as the peer's FIN arrives. A send waiting for window looks at it this often.
constexpr DWORD TCP_STATE_POLL_MS = 100;

// True when a connection in `state` (a TCPSTATE) has received its peer's FIN, or is over: nothing
// more will arrive but what is already queued.
bool tcp_state_peer_ended(int state);

// The TCP state of `s` (WSAIoctl SIO_TCP_INFO, version 0): 0 with *state, else the failure's
// code. Once the system has answered that it does not offer the call (WSAEOPNOTSUPP: Wine), it is
// not asked again in this process and every call fails at once with that code.
int tcp_state_of(SOCKET s, int *state);

// A waiting send's looks at its source's TCP state: one at the start, then one every
// TCP_STATE_POLL_MS while the source has not ended. A query that fails is not asked again for this
// wait, which then relies on FD_CLOSE alone.
struct peer_end_poll {
    using query_fn = int (*)(SOCKET, int *);
    query_fn query = nullptr;
    SOCKET source = INVALID_SOCKET;
    bool asking = false;
    ULONGLONG next = 0; // when the next look is due

    void start(query_fn q, SOCKET s, ULONGLONG now) {
        query = q;
        source = s;
        asking = true;
        next = now;
    }
    void quit() { asking = false; }
    // At `now`: true once a look that was due finds the peer's FIN received (no looks after it).
    bool look(ULONGLONG now);
    // How long a wait may last from `now` before the next look is due; INFINITE when none will be.
    DWORD limit(ULONGLONG now) const;
};

// The one interface between quillet's logic and the operating system.
//
// Every service the program takes from the system is one function here. The common currency is
// Win32's: results and error codes are the numbers the logic compares against (2, 109, 231,
// 10004, 10054, 10060, 10061), handles and sockets have Win32's invalid values. A provider
// (platform/win32 or platform/posix) is chosen at link time; the logic folders include this
// header and the C++ standard library only. Code that needs no system (byte order, say) lives
// with the logic, not here.
//
// Adding an operation:
//   1. declare it here, in its group, with what it returns on failure;
//   2. define it in both providers, in the file of the same name (sockets.cpp; files.cpp,
//      pipes.cpp, process.cpp; threads_time.cpp, environment.cpp for the variables and the
//      command line, random.cpp);
//   3. POSIX: open it with FI_OP(name) and add the name to QUILLET_FI_OPERATIONS in
//      platform/faults/plan.h (the name a fault plan uses);
//   4. give tests/fuzz/scripted_os.cpp its stand-in;
//   5. test it in tests/unit/platform/posix and tests/unit/platform/win32 (or once, in
//      tests/unit/platform/common, through this header alone).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- opaque types and their invalid values --------------------------------------------------

using os_handle = std::intptr_t;  // a kernel handle (pipe, file, process, thread, event)
using os_socket = std::uintptr_t; // a Windows Sockets handle / a descriptor

constexpr os_handle OS_INVALID_HANDLE = -1; // INVALID_HANDLE_VALUE
constexpr os_handle OS_NULL_HANDLE = 0;     // what CreateThread / CreateEventA give on failure
constexpr os_socket OS_INVALID_SOCKET = ~static_cast<os_socket>(0);
constexpr int OS_SOCKET_ERROR = -1;
constexpr std::uint32_t OS_INFINITE = 0xFFFFFFFFu;
constexpr std::uint32_t OS_WAIT_OBJECT_0 = 0;

struct os_addrinfo; // the system's address-resolution result list, owned by the provider

// Error codes the logic compares against or prints.
constexpr std::uint32_t OS_ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t OS_ERROR_BROKEN_PIPE = 109;
constexpr std::uint32_t OS_ERROR_PIPE_BUSY = 231;
constexpr int OS_WSAEINTR = 10004;
constexpr int OS_WSAEWOULDBLOCK = 10035;
constexpr int OS_WSAECONNRESET = 10054;
constexpr int OS_WSAETIMEDOUT = 10060;
constexpr int OS_WSAECONNREFUSED = 10061;
constexpr int OS_WSAEDISCON = 10101; // never from TCP itself: a relay send's source was reset

// ---- platform constants ---------------------------------------------------------------------

extern const char OS_PATH_SEP;             // '\\' or '/'
extern const char *const OS_LOG_SUFFIX;    // "\quillet.log" or "/quillet.log"
extern const char *const OS_ADVERT_SUFFIX; // "\Varnel\quillet.json" or "/Varnel/quillet.json"
extern const char
    *const OS_INSTALL_SUFFIX;         // "\resources\bin\quillet.exe" or "/resources/bin/quillet"
extern const char *const OS_HOST_EXE; // "Varnel.exe" or "Varnel"

// Texts of the system are UTF-8 inside the program. A system text unit (a UTF-16 code unit on
// Windows, a byte on POSIX) takes at most this many UTF-8 bytes (a surrogate pair is two units
// and four bytes), so a buffer for a system text of N units holds N * OS_UTF8_PER_UNIT bytes.
// Lengths that the system limits (paths, variables) are counted in units, as the system counts.
constexpr std::size_t OS_UTF8_PER_UNIT = 3;

// ---- Windows Sockets 2 ----------------------------------------------------------------------

// A 16-byte IPv4 socket address record, laid out as the system's own.
struct os_sockaddr_in4 {
    std::uint16_t family; // OS_AF_INET
    std::uint16_t port;   // network byte order
    std::uint32_t addr;   // network byte order
    std::uint8_t zero[8]; // cleared
};
static_assert(sizeof(os_sockaddr_in4) == 16, "IPv4 socket address record is 16 bytes");
constexpr std::uint16_t OS_AF_INET = 2;
constexpr std::uint32_t OS_INADDR_LOOPBACK = 0x7F000001u; // host byte order

// A 28-byte IPv6 socket address record, laid out as the system's own.
struct os_sockaddr_in6 {
    std::uint16_t family; // OS_AF_INET6
    std::uint16_t port;   // network byte order
    std::uint32_t flowinfo;
    std::uint8_t addr[16];
    std::uint32_t scope_id;
};
static_assert(sizeof(os_sockaddr_in6) == 28, "IPv6 socket address record is 28 bytes");
// Either family's record; `family` tells which one it holds.
union os_sockaddr {
    std::uint16_t family;
    os_sockaddr_in4 in4;
    os_sockaddr_in6 in6;
};
extern const std::uint16_t OS_AF_INET6; // 23 on Windows, 10 on Linux

int os_wsa_startup();  // WSAStartup(0x0202, own WSADATA): 0 on success
void os_wsa_cleanup(); // WSACleanup; result ignored
// socket(family, SOCK_STREAM, IPPROTO_TCP)
os_socket os_tcp_socket(int family = OS_AF_INET);
int os_set_exclusive_addr(os_socket); // SO_EXCLUSIVEADDRUSE (no-op giving 0 where absent)
int os_bind(os_socket, const os_sockaddr_in4 *, int len);   // 0 or OS_SOCKET_ERROR
int os_listen(os_socket, int backlog);                      // 0 or OS_SOCKET_ERROR
int os_getsockname(os_socket, os_sockaddr_in4 *, int *len); // 0 or OS_SOCKET_ERROR
// The addresses of a host, both families, in the resolver's order (hints family AF_UNSPEC, type
// SOCK_STREAM; no AI_ADDRCONFIG, which would drop ::1 where loopback is the only IPv6 address).
// An internationalised name is looked up by its IDNA form: Win32 hands the UTF-16 host to
// GetAddrInfoW, POSIX asks getaddrinfo for AI_IDN with the host read as UTF-8. 0 on success,
// else the Windows Sockets code.
int os_getaddrinfo(const char *host, const char *port, os_addrinfo **res);
void os_freeaddrinfo(os_addrinfo *);
// The entry after `entry` in its list, or null.
const os_addrinfo *os_addrinfo_next(const os_addrinfo *entry);
// The address of `entry` into `out`: its length (16 or 28), or 0 for a family other than IPv4
// and IPv6.
int os_addrinfo_address(const os_addrinfo *entry, os_sockaddr *out);
// Starts a non-blocking connect to the address of `entry` (the socket stays non-blocking until
// os_connect_outcome has been asked): 0 when it connected at once, else OS_SOCKET_ERROR with
// OS_WSAEWOULDBLOCK while it is under way, or the code of its failure.
int os_connect_start(os_socket, const os_addrinfo *entry);
// Waits until at least one of up to OS_WAIT_MAX started connects has ended (connected or
// failed), or until `ms` have passed. The count of ended ones, with ended[i] 1 for each; 0 when
// the time ran out; OS_SOCKET_ERROR on failure.
int os_wait_connects(const os_socket *socks, int count, std::uint32_t ms, std::uint8_t *ended);
// How a started connect ended: 0 connected (the socket is blocking again), else the Windows
// Sockets code of its failure (10060 for the system's own time-out).
int os_connect_outcome(os_socket);
os_socket os_accept(os_socket listener);    // no peer address requested
int os_set_nodelay(os_socket);              // TCP_NODELAY on
int os_recv(os_socket, void *buf, int len); // count, 0 at end, or OS_SOCKET_ERROR
int os_shutdown_send(os_socket);            // SD_SEND: an orderly end, receiving goes on
// SO_LINGER on with a zero time, then closesocket: the peer sees a reset, queued bytes are dropped
int os_abort_close(os_socket);
int os_closesocket(os_socket);
// Bytes handed to the system for `s` that its peer has not acknowledged yet (sent or still
// queued): 0 once every one is; -1 when the system cannot tell. A reset passed on waits for this,
// so that the bytes before it reach the peer.
int os_unacknowledged(os_socket);
int os_wsa_last_error(); // WSAGetLastError: the code of this thread's last failed socket call

// SOMAXCONN: the longest listen queue the system grants.
extern const int OS_SOMAXCONN;

// Readability of up to OS_WAIT_MAX sockets at once (select): waits until at least one of them
// can be received from, or accepted on, without blocking (data, the end of the stream or an
// error is waiting), or until `ms` have passed (OS_INFINITE: no limit). Returns the count of
// ready sockets, with ready[i] 1 for each and 0 for the others; 0 when the time ran out or a
// signal cut the wait short; OS_SOCKET_ERROR on failure.
constexpr int OS_WAIT_MAX = 32;
int os_wait_readable(const os_socket *socks, int count, std::uint32_t ms, std::uint8_t *ready);

// A relay's receive and send. `stop` is a manual-reset event (os_event_create) that is set once
// the relay ends; `io` is the calling thread's own manual-reset event, which the provider may use
// for the completion of the transfer. The receives give os_recv's results; the send gives the count
// accepted or OS_SOCKET_ERROR.
//
// The receive leaves its wait once `stop` is set: a call that has to wait then returns
// OS_SOCKET_ERROR with OS_WSAEINTR (bytes already waiting are still read).
int os_recv_stoppable(os_socket, void *buf, int len, os_handle io, os_handle stop);

// A receive that waits at most `ms`: OS_SOCKET_ERROR with OS_WSAETIMEDOUT when nothing came.
int os_recv_within(os_socket, void *buf, int len, os_handle io, std::uint32_t ms);

// Ties the manual-reset event `watch` to the end of `source` (the socket a send's bytes come
// from), for os_send_stoppable; once per socket, before its first transfer. 0 or OS_SOCKET_ERROR.
int os_watch_source(os_socket source, os_handle watch);

// A send of bytes that are owed: `stop` does not cut it short, since what the relay has taken is
// delivered. While it waits for window it watches `source` (tied to `watch`; OS_INVALID_SOCKET:
// none): a reset of the source ends it at once with OS_WSAEDISCON (the writer is gone, and its
// peer is to see a reset too). Once the relay is ending, that is `stop` is set or the source has
// ended in order
// (*source_ended, which the call sets when it sees that end), a wait that sees no byte accepted
// for `owed_ms` ends with OS_WSAETIMEDOUT. A send left that way moved an unknown part of `buf`.
// Linux sees the source's orderly end as it arrives (POLLRDHUP); Windows 10 1703 and later within
// 100 ms, by the source's TCP state (SIO_TCP_INFO); where the system refuses that call (older
// Windows, Wine) only once nothing unread precedes it (FD_CLOSE is posted after the data has been
// read).
int os_send_stoppable(os_socket, const void *buf, int len, os_socket source, os_handle watch,
                      os_handle io, os_handle stop, std::uint32_t owed_ms, bool *source_ended);

// A relay that waits on its own: both directions on one thread, one wait over both sockets and
// the stop event, transfers that never wait. OS_RELAY_ONE_THREAD says whether the provider's
// relay works this way; where it is false the relay runs one thread per direction on the
// stoppable transfers above, and the calls below are not made by the relay.
extern const bool OS_RELAY_ONE_THREAD;
// A receive and a send that never wait: os_recv's and os_send's results, or OS_SOCKET_ERROR with
// OS_WSAEWOULDBLOCK when nothing can move now.
int os_recv_now(os_socket, void *buf, int len);
int os_send_now(os_socket, const void *buf, int len);
// What a relay asks of each socket (want) and what it finds (ready).
constexpr std::uint8_t OS_RELAY_IN = 1;  // bytes, the end of the stream or an error to receive
constexpr std::uint8_t OS_RELAY_OUT = 2; // room to send, or an error
constexpr std::uint8_t OS_RELAY_END = 4; // the peer has ended its sending (asked: even unread)
// Reported unasked: the socket has failed (a reset); what is still waiting is lost.
constexpr std::uint8_t OS_RELAY_RESET = 8;
// Waits, level-triggered, until one of `count` (at most 2) sockets is ready for what it is asked
// (a socket asked nothing is still watched for its reset and its hang-up, which is reported as
// OS_RELAY_END; OS_INVALID_SOCKET: not watched at all), until `stop` is set (OS_NULL_HANDLE:
// none), or until `ms` have passed (0: only looks; OS_INFINITE). Returns 1 with ready[] set, 0
// when nothing was ready in time, 2 once `stop` is set, or OS_SOCKET_ERROR.
int os_relay_wait(const os_socket *socks, const std::uint8_t *want, int count, os_handle stop,
                  std::uint32_t ms, std::uint8_t *ready);
std::uint64_t os_micros(); // a monotonic clock in microseconds, for waits shorter than a tick

// ---- files, pipes and processes -------------------------------------------------------------

std::uint32_t os_last_error(); // GetLastError

// Every path and name below is UTF-8; the Win32 provider converts it to UTF-16 for the wide
// ("W") call, and a text that does not convert fails the call (ERROR_NO_UNICODE_TRANSLATION).

// CreateFileW(name, GENERIC_READ|GENERIC_WRITE, 0, OPEN_EXISTING, synchronous): the control pipe
os_handle os_pipe_open(const char *name);
// 1 when `name` is a control pipe name this system opens as a local pipe. Win32: it begins with
// "\\.\pipe\" (ASCII letters in any case), converts to UTF-16, and the rest is not empty and
// holds no "/" and no component that is empty or only dots and blanks (those would lead the
// system's path rules out of the pipe namespace). POSIX: any name (a socket path).
int os_pipe_name_usable(const char *name);
void os_pipe_wait(const char *name, std::uint32_t ms);      // WaitNamedPipeW; a delay only
int os_pipe_server_pid(os_handle pipe, std::uint32_t *pid); // GetNamedPipeServerProcessId: 1/0
// PeekNamedPipe with no buffer: 1 with the count of waiting bytes, 0 once the pipe is broken
int os_pipe_peek(os_handle pipe, std::uint32_t *available);
// 1 when the process serving `pipe` (opened as `process`) runs under the same user as we do.
// Each provider asks where the system keeps the answer: Win32 reads the user of `process`'s
// token; POSIX reads the credentials the kernel recorded on `pipe` at connect (SO_PEERCRED).
int os_pipe_peer_same_user(os_handle pipe, os_handle process);
// OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid): OS_NULL_HANDLE on failure
os_handle os_open_process_query(std::uint32_t pid);
// QueryFullProcessImageNameW(process, 0, ...) in UTF-8. *units: in, the capacity in system text
// units (`buf` holds *units * OS_UTF8_PER_UNIT bytes); out, the path's length in units. 1 with the
// whole path; 0 when the query fails, the path does not fit or does not convert
int os_process_image_name(os_handle process, char *buf, std::uint32_t *units);
// The canonical full path of the program's own executable file in UTF-8 (`buf` holds units *
// OS_UTF8_PER_UNIT bytes), never the text it was started by. Win32: the final path
// (GetFinalPathNameByHandleW, normalised, in its "\\?\" form) of the file GetModuleFileNameW
// names; POSIX: /proc/self/exe, which the kernel resolves. The length in units; 0 on failure or
// when it does not convert; `units` when it does not fit (`buf` then holds no path)
std::uint32_t os_own_path(char *buf, std::uint32_t units);

// CreateFileW(path, FILE_APPEND_DATA, share 7, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL)
os_handle os_log_open(const char *path);
// ReadFile / WriteFile, synchronous: 1 on success with *done set, 0 on failure
int os_read(os_handle, void *buf, std::uint32_t len, std::uint32_t *done);
int os_write(os_handle, const void *buf, std::uint32_t len, std::uint32_t *done);
int os_close_handle(os_handle); // pipes, files and processes

// CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING): a file to
// read with os_read (the advert), or OS_INVALID_HANDLE
os_handle os_file_open_read(const char *path);

// What tells two files apart: volume serial number and file id (FileIdInfo, or the 32-bit serial
// and 64-bit index where that is not offered); device and inode on POSIX. With them the file's
// final path, the name the system resolves the open file to (links, short names and letter case
// resolved): GetFinalPathNameByHandleW, normalised, in its "\\?\" form; realpath on POSIX.
constexpr std::uint32_t OS_FINAL_PATH_UNITS = 268; // 260 units and the "\\?\UNC\" prefix
struct os_file_id {
    std::uint64_t volume;
    std::uint8_t file[16];
    char final_path[OS_FINAL_PATH_UNITS * OS_UTF8_PER_UNIT]; // UTF-8
};
// The identity of the file at `path`, opened for its attributes only, the path taken as it is:
// 1, or 0 (also when the final path does not fit)
int os_file_identity(const char *path, os_file_id *id);
// The identity of the executable file that `process` runs: 1, or 0. Win32: the path the system
// reports is opened in its "\\?\" form, so that no text rule (trailing dots and blanks, "..")
// makes it name another file than the one that runs.
int os_process_image_identity(os_handle process, os_file_id *id);

[[noreturn]] void os_terminate_process(int code); // TerminateProcess(GetCurrentProcess(), code)
std::uint32_t os_current_pid();

// ---- threads, time, environment, command line, randomness -----------------------------------

using os_thread_proc = std::uint32_t (*)(void *);
// CreateThread(null, 0, proc, arg, 0, null): the thread handle, or OS_NULL_HANDLE
os_handle os_thread_create(os_thread_proc proc, void *arg);
void os_thread_wait(os_handle thread);  // WaitForSingleObject(thread, INFINITE)
void os_thread_close(os_handle thread); // CloseHandle on a thread handle (the thread runs on)
os_handle os_event_create();            // CreateEventA: manual reset, not signalled, no name
void os_event_set(os_handle);           // SetEvent
std::uint32_t
os_event_wait(os_handle, std::uint32_t ms); // WaitForSingleObject: OS_WAIT_OBJECT_0 when signalled
void os_sleep(std::uint32_t ms);            // OS_INFINITE never returns

std::uint64_t os_tick64(); // GetTickCount64
std::uint32_t os_tick32(); // GetTickCount

struct os_local_time {
    int year, month, day, hour, minute, second, millisecond;
};
void os_get_local_time(os_local_time *);

// GetEnvironmentVariableW in UTF-8 (POSIX: the bytes as they are), `buf` holding
// units * OS_UTF8_PER_UNIT bytes: the value's length in system text units when it is below
// `units`, 0 when absent, empty or not convertible, `units` or more when it does not fit
std::uint32_t os_getenv(const char *name, char *buf, std::uint32_t units);

// The argument vector the system gives (CommandLineToArgvW; the process's own argv on POSIX).
// Arguments are strings of code units: UTF-16 units on Windows, bytes on POSIX.
struct os_argv;
os_argv *os_args_get(int *count);                                            // null on failure
std::uint32_t os_arg_unit(const os_argv *, int index, std::size_t position); // 0 ends the string
void *os_arg_storage(os_argv *, int index, std::size_t *bytes); // the characters, for the wipe
// WideCharToMultiByte(CP_UTF8, 0, arg, -1, out, size, null, null): > 0 on success
int os_arg_to_utf8(const os_argv *, int index, char *out, int size);
void os_args_release(os_argv *); // LocalFree

// The argument vector main received. The C runtime may have made it a copy of its own (mingw-w64
// does), so it is wiped with the other copies by os_args_wipe_copies.
void os_args_from_main(int argc, char **argv);
// Zero-fills every other copy of the command line the process holds. Win32: the C runtime's
// (__argv and __wargv strings, _acmdln, _wcmdln, main's vector) and the system's
// (GetCommandLineW's text, which other processes read, and GetCommandLineA's copy). POSIX: none;
// the argument strings are the system's only copy, and the vector's wipe clears them.
void os_args_wipe_copies();

// BCryptGenRandom(null, buf, len, BCRYPT_USE_SYSTEM_PREFERRED_RNG): 0 on success
long os_random(void *buf, std::uint32_t len);

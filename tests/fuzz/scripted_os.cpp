// The scripted platform of fuzz_request (see scripted_os.h).
#include "tests/fuzz/scripted_os.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using scripted::g_world;

namespace scripted {
// Holds the one scripted world that the platform calls here read and change in place of the
// operating system. `host` has to point at a pipe before the steps run, since peek and read
// dereference it. The request goes through os_write into `written`, the reply comes back through
// os_pipe_peek and os_read, and os_sleep moves the clock that decides when the host's silences
// end. Calls outside that path, or on the pipe once it is closed, abort the run.
world g_world;
}

namespace {

// Set only when a scripted call fails, so it has meaning only right after a failure, as with
// GetLastError. It is not part of g_world: assigning a fresh world leaves the old code in place.
std::uint32_t g_last_error = 0;

// abort() turns a stray call into a libFuzzer finding, with the call's name on stderr.
// [[noreturn]] is what lets the stubs that have a result type end without a return statement.
[[noreturn]] void unexpected(const char *what) {
    std::fprintf(stderr, "fuzz_request: the steps called %s, which they never should\n", what);
    std::abort();
}

} // namespace

const char OS_PATH_SEP = '/';
const char *const OS_LOG_SUFFIX = "/quillet.log";
const char *const OS_ADVERT_SUFFIX = "/Varnel/quillet.json";
const char *const OS_INSTALL_SUFFIX = "/resources/bin/quillet";
const char *const OS_HOST_EXE = "Varnel";

// ---- what the request and the reply wait use ------------------------------------------------

std::uint64_t os_tick64() {
    return g_world.now;
}
// Wraps as GetTickCount does: a start at 0xFFFFFFF0 and a `now` of 0x100000010 read as 0x10, and
// the unsigned difference is still the true 32 ms.
std::uint32_t os_tick32() {
    return static_cast<std::uint32_t>(g_world.now);
}
void os_sleep(std::uint32_t ms) {
    // On a counter clock nothing could ever wake an endless sleep, so it counts as a mistake of
    // the steps.
    if (ms == OS_INFINITE)
        unexpected("Sleep(INFINITE)");
    g_world.now += ms;
}
std::uint32_t os_last_error() {
    return g_last_error;
}

int os_write(os_handle h, const void *buf, std::uint32_t len, std::uint32_t *done) {
    *done = 0;
    if (h == scripted::LOG_HANDLE) {
        // "[date time.ms #pid] message\r\n": keep the message.
        std::string line(static_cast<const char *>(buf), len);
        // With "[d #4242] hi\r\n" the mark is found at 8, the message starts at 10, and 14 - 2 -
        // 10 leaves the two characters of "hi". The first "] " is taken, so a later one inside the
        // message stays in it.
        std::size_t at = line.find("] ");
        // The size test has to come before compare, because size() - 2 is unsigned and would wrap
        // on a shorter line.
        if (at == std::string::npos || line.size() < 2 ||
            line.compare(line.size() - 2, 2, "\r\n") != 0)
            unexpected("logline with a malformed line");
        g_world.log.push_back(line.substr(at + 2, line.size() - 2 - (at + 2)));
        *done = len;
        return 1;
    }
    if (h != scripted::PIPE_HANDLE || g_world.pipe_closed)
        unexpected("WriteFile on a handle other than the open pipe");
    // Counted before the outcome is chosen, so failed and short writes are in the number too.
    ++g_world.writes;
    switch (g_world.write) {
    case scripted::world::write_fails:
        g_last_error = 232; // ERROR_NO_DATA: the host closed its end
        return 0;
    // Reports success with one byte missing, so only a caller that compares *done with the length
    // notices. A length of 0 stays 0 instead of wrapping.
    case scripted::world::write_short:
        g_world.written.append(static_cast<const char *>(buf), len > 0 ? len - 1 : 0);
        *done = len > 0 ? len - 1 : 0;
        return 1;
    case scripted::world::write_ok:
        break;
    }
    g_world.written.append(static_cast<const char *>(buf), len);
    *done = len;
    return 1;
}

int os_pipe_peek(os_handle pipe, std::uint32_t *available) {
    if (pipe != scripted::PIPE_HANDLE || g_world.pipe_closed)
        unexpected("PeekNamedPipe on a handle other than the open pipe");
    if (!g_world.host->peek(g_world.now, available)) {
        g_last_error = OS_ERROR_BROKEN_PIPE;
        return 0;
    }
    return 1;
}

int os_read(os_handle h, void *buf, std::uint32_t len, std::uint32_t *done) {
    if (h != scripted::PIPE_HANDLE || g_world.pipe_closed)
        unexpected("ReadFile on a handle other than the open pipe");
    std::uint32_t available = 0;
    // A real ReadFile would block here, so each read needs bytes that a peek at the same clock
    // value can see. The peek also steps over finished chunks and silences, which leaves the
    // script on the event that read then takes.
    if (!g_world.host->peek(g_world.now, &available) || available == 0)
        unexpected("ReadFile with no byte waiting (it would block)");
    // Still able to fail after a good peek: a read_fails event reports one byte waiting and then
    // refuses the read.
    if (!g_world.host->read(static_cast<char *>(buf), len, done)) {
        g_last_error = OS_ERROR_BROKEN_PIPE;
        return 0;
    }
    return 1;
}

int os_close_handle(os_handle h) {
    if (h == scripted::LOG_HANDLE)
        return 1;
    if (h != scripted::PIPE_HANDLE || g_world.pipe_closed)
        unexpected("CloseHandle on a handle other than the open pipe");
    // No function here clears this flag, so a second close, or any later peek, read or write on
    // the pipe, ends the run.
    g_world.pipe_closed = true;
    return 1;
}

// The reopening finds no pipe: every attempt fails with ERROR_FILE_NOT_FOUND.
os_handle os_pipe_open(const char *) {
    ++g_world.pipe_opens;
    g_last_error = OS_ERROR_FILE_NOT_FOUND;
    return OS_INVALID_HANDLE;
}
// Uses up the whole timeout, as if no pipe had appeared. Apart from os_sleep, this is the only
// function here that moves the clock.
void os_pipe_wait(const char *, std::uint32_t ms) {
    g_world.now += ms;
}

os_handle os_log_open(const char *) {
    return scripted::LOG_HANDLE;
}
std::uint32_t os_getenv(const char *name, char *buf, std::uint32_t size) {
    if (std::strcmp(name, "TEMP") != 0)
        unexpected("GetEnvironmentVariableA of a variable other than TEMP");
    const char value[] = "/scripted-temp";
    // Follows GetEnvironmentVariableA: a buffer that is too small gets the size needed with the
    // terminator (15), a large enough one gets the length without it (14).
    if (size < sizeof value)
        return sizeof value;
    std::memcpy(buf, value, sizeof value);
    return sizeof value - 1;
}
// A fixed time, like the fixed process id below, keeps runs of the same input alike.
void os_get_local_time(os_local_time *t) {
    *t = os_local_time{2026, 12, 18, 10, 26, 14, 123};
}
std::uint32_t os_current_pid() {
    return 4242;
}

// die's releases: nothing is held in these runs.
void os_wsa_cleanup() {}
void os_freeaddrinfo(os_addrinfo *) {
    unexpected("freeaddrinfo");
}
int os_closesocket(os_socket) {
    unexpected("closesocket");
}

// ---- everything else ------------------------------------------------------------------------

int os_wsa_startup() {
    unexpected("WSAStartup");
}
os_socket os_tcp_socket(int) {
    unexpected("socket");
}
int os_set_exclusive_addr(os_socket) {
    unexpected("setsockopt");
}
int os_bind(os_socket, const os_sockaddr_in4 *, int) {
    unexpected("bind");
}
int os_listen(os_socket, int) {
    unexpected("listen");
}
// Out parameters stay unwritten in these stubs, since control never returns to a caller that could
// read them.
int os_getsockname(os_socket, os_sockaddr_in4 *, int *) {
    unexpected("getsockname");
}
int os_getaddrinfo(const char *, const char *, os_addrinfo **) {
    unexpected("getaddrinfo");
}
const os_addrinfo *os_addrinfo_next(const os_addrinfo *) {
    unexpected("addrinfo_next");
}
int os_addrinfo_address(const os_addrinfo *, os_sockaddr *) {
    unexpected("addrinfo_address");
}
int os_connect_start(os_socket, const os_addrinfo *) {
    unexpected("connect");
}
int os_wait_connects(const os_socket *, int, std::uint32_t, std::uint8_t *) {
    unexpected("select");
}
int os_connect_outcome(os_socket) {
    unexpected("SO_ERROR");
}
os_socket os_accept(os_socket) {
    unexpected("accept");
}
int os_set_nodelay(os_socket) {
    unexpected("TCP_NODELAY");
}
int os_recv(os_socket, void *, int) {
    unexpected("recv");
}
int os_wsa_last_error() {
    unexpected("WSAGetLastError");
}
int os_pipe_server_pid(os_handle, std::uint32_t *) {
    unexpected("GetNamedPipeServerProcessId");
}
int os_pipe_peer_same_user(os_handle, os_handle) {
    unexpected("the same-user check");
}
os_handle os_open_process_query(std::uint32_t) {
    unexpected("OpenProcess");
}
int os_process_image_name(os_handle, char *, std::uint32_t *) {
    unexpected("QueryFullProcessImageNameA");
}
std::uint32_t os_own_path(char *, std::uint32_t) {
    unexpected("GetModuleFileNameA");
}
// Aborts instead of exiting, so a step that tries to end the process shows up as a finding.
void os_terminate_process(int) {
    unexpected("TerminateProcess");
}
// With no way to start a thread through this layer, g_world and g_last_error can be plain
// variables without a lock.
os_handle os_thread_create(os_thread_proc, void *) {
    unexpected("CreateThread");
}
void os_thread_wait(os_handle) {
    unexpected("WaitForSingleObject on a thread");
}
void os_thread_close(os_handle) {
    unexpected("CloseHandle on a thread");
}
os_handle os_event_create() {
    unexpected("CreateEventA");
}
void os_event_set(os_handle) {
    unexpected("SetEvent");
}
std::uint32_t os_event_wait(os_handle, std::uint32_t) {
    unexpected("WaitForSingleObject on an event");
}
os_argv *os_args_get(int *) {
    unexpected("CommandLineToArgvW");
}
std::uint32_t os_arg_unit(const os_argv *, int, std::size_t) {
    unexpected("an argument's unit");
}
void *os_arg_storage(os_argv *, int, std::size_t *) {
    unexpected("an argument's storage");
}
int os_arg_to_utf8(const os_argv *, int, char *, int) {
    unexpected("WideCharToMultiByte");
}
void os_args_release(os_argv *) {
    unexpected("LocalFree");
}
long os_random(void *, std::uint32_t) {
    unexpected("BCryptGenRandom");
}
// os_wait_connects reports "select" as well; the stack of the abort tells the two apart.
int os_wait_readable(const os_socket *, int, std::uint32_t, std::uint8_t *) {
    unexpected("select");
}
int os_recv_stoppable(os_socket, void *, int, os_handle, os_handle) {
    unexpected("a relay's recv");
}
int os_send_stoppable(os_socket, const void *, int, os_socket, os_handle, os_handle, os_handle,
                      std::uint32_t, bool *) {
    unexpected("a relay's send");
}
int os_recv_within(os_socket, void *, int, os_handle, std::uint32_t) {
    unexpected("a relay's draining recv");
}
int os_watch_source(os_socket, os_handle) {
    unexpected("WSAEventSelect");
}
int os_shutdown_send(os_socket) {
    unexpected("shutdown for sending");
}
int os_abort_close(os_socket) {
    unexpected("an abortive close");
}
os_handle os_file_open_read(const char *) {
    unexpected("CreateFileW for reading");
}
int os_pipe_name_usable(const char *) {
    unexpected("the pipe name rule");
}
int os_file_identity(const char *, os_file_id *) {
    unexpected("a file's identity");
}
int os_process_image_identity(os_handle, os_file_id *) {
    unexpected("a process image's identity");
}
void os_args_from_main(int, char **) {
    unexpected("main's argument vector");
}
// A stub without a result could simply return, but that would hide the stray call.
void os_args_wipe_copies() {
    unexpected("the command line's copies");
}

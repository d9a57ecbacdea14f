// The few OS services the host stand-in needs, one implementation per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace host {

// ---- control pipe server -------------------------------------------------------------------

struct pipe_server;     // a listening endpoint: Unix socket or named pipe instances
struct pipe_connection; // one connected client

// The name used when none is given. `created_dir` receives a folder made for it (empty when
// none was made), for the caller to remove with remove_directory when done.
std::string default_pipe_name(std::string &created_dir);

// Starts listening at `name` in this very process (the client checks who serves the pipe).
pipe_server *listen_pipe(const std::string &name, std::string &error);
// Waits up to `timeout_ms` for a client; nullptr on time-out or error (`error` says which).
pipe_connection *accept_pipe(pipe_server *, int timeout_ms, std::string &error);
void close_pipe_server(pipe_server *);

enum : int { IO_EOF = 0, IO_ERROR = -1, IO_TIMEOUT = -2 };
// Reads what is there (at most `len`), waiting up to `timeout_ms`: count, IO_EOF, IO_ERROR or
// IO_TIMEOUT.
int read_pipe(pipe_connection *, char *buf, int len, int timeout_ms);
bool write_pipe(pipe_connection *, const void *buf, std::size_t len);
void close_pipe(pipe_connection *);

// ---- child process -------------------------------------------------------------------------

struct child_process;

// An environment change for the child: set `name` to `value`, or remove it when `unset`.
struct env_change {
    std::string name;
    std::string value;
    bool unset = false;
};

// Starts `path` with `args` (argv[1..]), the inherited environment with `changes` applied, and
// nothing inherited but standard input, output and error.
child_process *spawn_child(const std::string &path, const std::vector<std::string> &args,
                           const std::vector<env_change> &changes, std::string &error);
std::uint32_t child_pid(child_process *);
// Blocks until the child ends; its exit code (negative signal number when a signal ended it).
long wait_child(child_process *);
// Ends the child at once (used when Varnel itself gives up).
void kill_child(child_process *);

// ---- files ---------------------------------------------------------------------------------

// Paths and texts are UTF-8; the Windows side converts them for the wide system calls.
char path_separator();
bool make_directory(const std::string &path); // true when it exists afterwards
bool remove_directory(const std::string &path);
bool write_file(const std::string &path, const std::string &content);
bool read_file(const std::string &path, std::string &content);

// ---- loopback TCP for the proxy ------------------------------------------------------------

struct tcp_connection;

tcp_connection *tcp_connect_loopback(int port, std::string &error);
bool tcp_send_all(tcp_connection *, const void *buf, std::size_t len);
int tcp_recv(tcp_connection *, void *buf, int len); // count, 0 at end, -1 on error
void tcp_shutdown_send(tcp_connection *);
void tcp_close(tcp_connection *);

// ---- standard streams, randomness, start-up ------------------------------------------------

void init_process(); // binary standard streams, socket library
// When a signal ends us (POSIX), the socket file and the folder made for it go too.
void remove_on_termination(const std::string &socket_path, const std::string &folder);
// The program's arguments after its name, as UTF-8.
std::vector<std::string> command_line_args(int argc, char **argv);
int read_stdin(void *buf, int len); // count, 0 at end, -1 on error
bool write_stdout_raw(const void *buf, std::size_t len);
void fill_random(void *buf, std::size_t len);
std::uint32_t own_pid();
[[noreturn]] void exit_now(int code); // no destructors: other threads may be blocked in reads

// Starts a detached helper thread. On POSIX it runs with the termination signals blocked, so
// that they are always handled on the main thread: the thread sanitizer defers a signal to a
// safe point of the thread it landed on, and a helper that sits in a system call for good
// (waiting for the child) never reaches one.
void start_helper(std::function<void()> body);

} // namespace host

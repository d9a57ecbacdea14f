// Host stand-in services on Linux: Unix-domain socket server, fork/exec, loopback TCP.
#include "host_os.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Carries out the host's system work through small heap handles around a descriptor or pid: a
// listening socket hands out connections, spawn_child a process, tcp_connect_loopback a stream,
// and the close functions release descriptor and handle together. Failures of these calls come
// back as nullptr, false or a negative number, with a text in error where the caller passes one.
// For termination signals, remove_on_termination stores two paths that the handler deletes, and
// start_helper keeps those signals off the helper threads.
extern char **environ;

namespace host {

struct pipe_server {
    int fd;
    std::string path;
};
struct pipe_connection {
    int fd;
};
struct child_process {
    pid_t pid;
};
struct tcp_connection {
    int fd;
};

static std::string errno_text(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::string default_pipe_name(std::string &created_dir) {
    // sun_path holds at most 107 bytes: keep the folder short and directly under /tmp.
    char templ[64];
    std::snprintf(templ, sizeof templ, "/tmp/varnel-%u-XXXXXX", static_cast<unsigned>(getpid()));
    // mkdtemp fills in the six X characters and creates the folder. When it fails, the empty name
    // returned is one that listen_pipe refuses. With a ten-digit pid the full path has 12 + 10 + 7
    // + 4 = 33 bytes.
    if (!mkdtemp(templ)) {
        created_dir.clear();
        return std::string();
    }
    created_dir = templ;
    return created_dir + "/ctl";
}

pipe_server *listen_pipe(const std::string &name, std::string &error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must keep room for a NUL: with its 108 bytes, a name of 107 passes and one of 108
    // is refused. The zeroed addr supplies the NUL.
    if (name.empty() || name.size() >= sizeof addr.sun_path) {
        error = "socket path empty or longer than " + std::to_string(sizeof addr.sun_path - 1);
        return nullptr;
    }
    std::memcpy(addr.sun_path, name.data(), name.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno_text("socket");
        return nullptr;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // No unlink when bind fails, since the name may be a file that was there before; after a
        // failed listen the file is our own and is removed.
        error = errno_text("bind");
        close(fd);
        return nullptr;
    }
    // The client reads our pid from the listening socket's credentials: listen here, not in a
    // helper process.
    if (listen(fd, 16) != 0) {
        error = errno_text("listen");
        close(fd);
        unlink(name.c_str());
        return nullptr;
    }
    return new pipe_server{fd, name};
}

pipe_connection *accept_pipe(pipe_server *server, int timeout_ms, std::string &error) {
    // An empty error with nullptr means the server is still usable: a time-out, a signal, or a
    // client that left before accept. Other failures set a text.
    error.clear();
    pollfd p{server->fd, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n == 0 || (n < 0 && errno == EINTR))
        return nullptr;
    if (n < 0) {
        error = errno_text("poll");
        return nullptr;
    }
    int fd = accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
            error = errno_text("accept");
        return nullptr;
    }
    return new pipe_connection{fd};
}

void close_pipe_server(pipe_server *server) {
    if (!server)
        return;
    close(server->fd);
    unlink(server->path.c_str());
    delete server;
}

int read_pipe(pipe_connection *c, char *buf, int len, int timeout_ms) {
    pollfd p{c->fd, POLLIN, 0};
    int n;
    do
        n = poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return IO_ERROR;
    if (n == 0)
        return IO_TIMEOUT;
    ssize_t r;
    do
        r = read(c->fd, buf, static_cast<size_t>(len));
    while (r < 0 && errno == EINTR);
    // A peer that closes with unread data left behind can cause ECONNRESET, which counts as a
    // normal end.
    if (r < 0)
        return errno == ECONNRESET ? IO_EOF : IO_ERROR;
    return static_cast<int>(r);
}

// Sends every byte, never raising SIGPIPE: the pipe and the TCP connections alike.
static bool send_all(int fd, const void *buf, std::size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_pipe(pipe_connection *c, const void *buf, std::size_t len) {
    return send_all(c->fd, buf, len);
}

void close_pipe(pipe_connection *c) {
    if (!c)
        return;
    close(c->fd);
    delete c;
}

child_process *spawn_child(const std::string &path, const std::vector<std::string> &args,
                           const std::vector<env_change> &changes, std::string &error) {
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        // A changed or unset variable is left out here by its exact name; the next loop adds the
        // new values, so the inherited value does not stay beside the new one.
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &c : changes)
            if (c.name == name)
                replaced = true;
        if (!replaced)
            env_text.push_back(entry);
    }
    for (const auto &c : changes)
        if (!c.unset)
            env_text.push_back(c.name + "=" + c.value);
    // envp and argv point into the strings of env_text and argv_text, so those vectors must not
    // grow once the pointers are taken, and must live until execve.
    std::vector<char *> envp;
    for (auto &e : env_text)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argv_text;
    argv_text.push_back(path);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_text)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // A close-on-exec pipe tells us whether exec worked.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = errno_text("pipe2");
        return nullptr;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error = errno_text("fork");
        close(report[0]);
        close(report[1]);
        return nullptr;
    }
    if (pid == 0) {
        // If Varnel dies, its child must not outlive it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died between fork and prctl, in which case no signal would come; a
        // changed parent pid shows that. Linux ties the signal to the thread that forked, so that
        // thread has to live as long as the child should.
        if (getppid() != parent)
            _exit(127);
        // An ignored signal stays ignored across execve, so the SIG_IGN from init_process is
        // undone for the child.
        signal(SIGPIPE, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        int e = errno;
        ssize_t ignored = write(report[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    // The parent must drop its own write end, or the read below would never see the end. A
    // successful execve closes the child's copy and read gives 0; a failed one delivers a whole
    // int with the errno, and the child is reaped before nullptr is returned.
    close(report[1]);
    int child_errno = 0;
    ssize_t n;
    do
        n = read(report[0], &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        waitpid(pid, nullptr, 0);
        error = "exec " + path + ": " + std::strerror(child_errno);
        return nullptr;
    }
    return new child_process{pid};
}

std::uint32_t child_pid(child_process *c) {
    return static_cast<std::uint32_t>(c->pid);
}

long wait_child(child_process *c) {
    int status = 0;
    pid_t r;
    do
        r = waitpid(c->pid, &status, 0);
    while (r < 0 && errno == EINTR);
    // Exit code 3 gives 3 and death by SIGKILL gives -9; -1000 lies outside both ranges and means
    // the status could not be learned.
    if (r < 0)
        return -1000;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return -1000;
}

// Does not reap: wait_child still has to collect the child, and must not have done so already,
// since the pid is then free for reuse.
void kill_child(child_process *c) {
    kill(c->pid, SIGKILL);
}

char path_separator() {
    return '/';
}

bool make_directory(const std::string &path) {
    if (mkdir(path.c_str(), 0700) == 0)
        return true;
    struct stat st;
    // errno is tested first because stat may change it. An existing file that is not a directory
    // gives false.
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool remove_directory(const std::string &path) {
    return rmdir(path.c_str()) == 0;
}

bool write_file(const std::string &path, const std::string &content) {
    FILE *f = std::fopen(path.c_str(), "wbe");
    if (!f)
        return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose comes first so that the file is closed even after a short write; it also flushes, so
    // a full disk may show up just here.
    return std::fclose(f) == 0 && ok;
}

bool read_file(const std::string &path, std::string &content) {
    FILE *f = std::fopen(path.c_str(), "rbe");
    if (!f)
        return false;
    content.clear();
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        content.append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

tcp_connection *tcp_connect_loopback(int port, std::string &error) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno_text("socket");
        return nullptr;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        error = errno_text("connect");
        close(fd);
        return nullptr;
    }
    return new tcp_connection{fd};
}

bool tcp_send_all(tcp_connection *c, const void *buf, std::size_t len) {
    return send_all(c->fd, buf, len);
}

int tcp_recv(tcp_connection *c, void *buf, int len) {
    ssize_t n;
    do
        n = recv(c->fd, buf, static_cast<size_t>(len), 0);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

void tcp_shutdown_send(tcp_connection *c) {
    shutdown(c->fd, SHUT_WR);
}

void tcp_close(tcp_connection *c) {
    if (!c)
        return;
    close(c->fd);
    delete c;
}

void init_process() {
    // write has no counterpart to MSG_NOSIGNAL, so without this a closed standard output would end
    // the process instead of making write_stdout_raw return false.
    signal(SIGPIPE, SIG_IGN);
}

// Fixed buffers: the handler may only make async-signal-safe calls.
static char g_socket_to_remove[256];
static char g_folder_to_remove[256];

static void remove_and_die(int sig) {
    // The socket goes first because rmdir removes only an empty folder.
    if (g_socket_to_remove[0])
        unlink(g_socket_to_remove);
    if (g_folder_to_remove[0])
        rmdir(g_folder_to_remove);
    signal(sig, SIG_DFL);
    // The signal is blocked while its handler runs, so the raised copy arrives after the return
    // and, with the default action restored, the process ends as killed by that signal.
    raise(sig);
}

static void termination_signals(sigset_t *set) {
    sigemptyset(set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(set, sig);
}

void start_helper(std::function<void()> body) {
    // The new thread inherits the mask in force while it is created.
    sigset_t block, old;
    termination_signals(&block);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread(std::move(body)).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void remove_on_termination(const std::string &socket_path, const std::string &folder) {
    // Both paths are in place before sigaction installs the handler that reads them; an empty one
    // is skipped there.
    std::snprintf(g_socket_to_remove, sizeof g_socket_to_remove, "%s", socket_path.c_str());
    std::snprintf(g_folder_to_remove, sizeof g_folder_to_remove, "%s", folder.c_str());
    struct sigaction sa {};
    sa.sa_handler = remove_and_die;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

std::vector<std::string> command_line_args(int argc, char **argv) {
    // With argc 0 both ends are argv, giving an empty list rather than a range that starts past
    // its end.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

int read_stdin(void *buf, int len) {
    ssize_t n;
    do
        n = read(0, buf, static_cast<size_t>(len));
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

bool write_stdout_raw(const void *buf, std::size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(1, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

void fill_random(void *buf, std::size_t len) {
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror("getrandom");
            std::abort();
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
}

std::uint32_t own_pid() {
    return static_cast<std::uint32_t>(getpid());
}

void exit_now(int code) {
    // _exit skips the stdio flush that exit would do, so buffered output is written here.
    std::fflush(nullptr);
    _exit(code);
}

} // namespace host

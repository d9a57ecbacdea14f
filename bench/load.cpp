// quillet_load: the load generator of the relay benchmark (server and client sides, loopback).
//
//   quillet_load server                   prints "port N", serves until its standard input ends
//   quillet_load bulk --port P --bytes N [--one-way] [--nonce HEX] [--retry-ms MS]
//   quillet_load ping --port P --count N [--nonce HEX] [--retry-ms MS]
//   quillet_load wwr --port P --count N [--nonce HEX] [--retry-ms MS]
//   quillet_load fdpass --port P [--nonce HEX]   ssh's ProxyCommand with ProxyUseFdpass=yes
//   quillet_load selftest                 a few MB through an in-process server and forwarders
//
// Every connection opens with an optional 32-byte nonce (for quillet's admission) and a 16-byte
// header that tells the server what to do: bulk = sink N bytes and source N bytes at the same
// time, upload = only sink N bytes and confirm them, echo = send back every byte, wwr = N
// write-write-read exchanges started by the client, then N started by the server. Bulk data follows
// a fixed pattern that both ends check, so a figure is never measured on bytes that arrived
// changed, reordered or short.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t CHUNK = 128 * 1024;     // large enough that the tool's own syscalls stay few
constexpr std::size_t PATTERN_PERIOD = 65521; // prime: chunk edges never line up with it
constexpr std::uint32_t MAGIC = 0x31444c51;   // "QLD1"
constexpr std::uint32_t MODE_BULK = 1;
constexpr std::uint32_t MODE_ECHO = 2;
constexpr std::uint32_t MODE_UPLOAD = 3; // sink N bytes only, then answer one byte
constexpr std::uint32_t MODE_WWR = 4;
constexpr char UPLOAD_DONE = 'k';
// An exchange this slow on loopback waited for a delayed ACK (40 ms and more on Linux).
constexpr double DELAYED_ACK_BAND_US = 30000;
constexpr std::size_t NONCE_BYTES = 32;

struct header {
    std::uint32_t magic;
    std::uint32_t mode;
    std::uint64_t count;
};
static_assert(sizeof(header) == 16, "the header is 16 bytes on the wire");

using clock_type = std::chrono::steady_clock;

double seconds_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The bulk pattern, long enough that any window of CHUNK bytes from an offset below the period
// is contiguous. Never destroyed: detached server threads may still read it while the process
// exits.
const std::vector<unsigned char> &pattern() {
    static const std::vector<unsigned char> &p = *new std::vector<unsigned char>([] {
        std::vector<unsigned char> v(PATTERN_PERIOD + CHUNK);
        for (std::size_t j = 0; j < v.size(); ++j) {
            std::size_t k = j % PATTERN_PERIOD;
            v[j] = static_cast<unsigned char>(k * 7 + (k >> 8));
        }
        return v;
    }());
    return p;
}

void set_nodelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool send_all(int fd, const void *data, std::size_t len) {
    const char *p = static_cast<const char *>(data);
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

// Reads exactly len bytes; false at an early end or an error.
bool recv_all(int fd, void *data, std::size_t len) {
    char *p = static_cast<char *>(data);
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

int listen_loopback(std::uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Connects to 127.0.0.1:port, retrying a refused connect until retry_ms have passed (a relay
// that was just started may not listen yet).
int connect_loopback(std::uint16_t port, long retry_ms) {
    auto until = clock_type::now() + std::chrono::milliseconds(retry_ms);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            set_nodelay(fd);
            return fd;
        }
        int e = errno;
        close(fd);
        if (e != ECONNREFUSED || clock_type::now() >= until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// ---- pattern source and sink ---------------------------------------------------------------

bool send_pattern(int fd, std::uint64_t count) {
    const unsigned char *p = pattern().data();
    std::uint64_t offset = 0;
    while (offset < count) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, count - offset));
        if (!send_all(fd, p + offset % PATTERN_PERIOD, n))
            return false;
        offset += n;
    }
    return true;
}

enum class sink_result { ok, short_stream, mismatch };

// Receives count bytes and checks each against the pattern; *got is how many arrived.
sink_result sink_pattern(int fd, std::uint64_t count, std::uint64_t *got) {
    const unsigned char *p = pattern().data();
    std::vector<unsigned char> buf(CHUNK);
    std::uint64_t offset = 0;
    sink_result result = sink_result::ok;
    while (offset < count) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, count - offset));
        ssize_t n = recv(fd, buf.data(), want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            result = sink_result::short_stream;
            break;
        }
        if (std::memcmp(buf.data(), p + offset % PATTERN_PERIOD, static_cast<std::size_t>(n)) !=
            0) {
            result = sink_result::mismatch;
            offset += static_cast<std::uint64_t>(n);
            break;
        }
        offset += static_cast<std::uint64_t>(n);
    }
    *got = offset;
    return result;
}

const char *sink_text(sink_result r) {
    switch (r) {
    case sink_result::ok:
        return "ok";
    case sink_result::short_stream:
        return "stream ended early";
    case sink_result::mismatch:
        return "data differs from the pattern";
    }
    return "?";
}

// ---- server --------------------------------------------------------------------------------

void serve_connection(int fd) {
    set_nodelay(fd);
    header h{};
    char first = 0;
    if (recv(fd, &first, 1, MSG_PEEK) <= 0) {
        close(fd); // closed unused, like a relay's spare upstream connection: nothing to say
        return;
    }
    if (!recv_all(fd, &h, sizeof h) || h.magic != MAGIC) {
        std::fprintf(stderr, "quillet_load server: bad or missing header\n");
        close(fd);
        return;
    }
    if (h.mode == MODE_BULK) {
        std::thread source([fd, &h] {
            if (!send_pattern(fd, h.count))
                std::fprintf(stderr, "quillet_load server: send failed: %s\n",
                             std::strerror(errno));
        });
        std::uint64_t got = 0;
        sink_result r = sink_pattern(fd, h.count, &got);
        if (r != sink_result::ok) {
            std::fprintf(stderr, "quillet_load server: %s after %llu bytes\n", sink_text(r),
                         static_cast<unsigned long long>(got));
            shutdown(fd, SHUT_RDWR); // the client then sees its stream end early
        }
        source.join();
        // Wait for the client to finish before closing, so its last bytes are never reset.
        char c;
        while (recv(fd, &c, 1, 0) > 0) {
        }
    } else if (h.mode == MODE_UPLOAD) {
        std::uint64_t got = 0;
        sink_result r = sink_pattern(fd, h.count, &got);
        if (r != sink_result::ok)
            std::fprintf(stderr, "quillet_load server: %s after %llu bytes\n", sink_text(r),
                         static_cast<unsigned long long>(got));
        else if (send_all(fd, &UPLOAD_DONE, 1)) {
            char c;
            while (recv(fd, &c, 1, 0) > 0) {
            }
        }
    } else if (h.mode == MODE_WWR) {
        // Client-started exchanges: two small writes arrive, one reply goes back. Then
        // server-started ones: each byte from the client asks for two small writes, and the
        // client answers with the next byte once it has read both.
        char b[2];
        bool ok = true;
        for (std::uint64_t i = 0; ok && i < h.count; ++i)
            ok = recv_all(fd, b, 2) && send_all(fd, "r", 1);
        for (std::uint64_t i = 0; ok && i < h.count; ++i)
            ok = recv_all(fd, b, 1) && send_all(fd, "h", 1) && send_all(fd, "d", 1);
        if (ok) {
            char c;
            while (recv(fd, &c, 1, 0) > 0) {
            }
        }
    } else if (h.mode == MODE_ECHO) {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !send_all(fd, buf.data(), static_cast<std::size_t>(n)))
                break;
        }
    } else {
        std::fprintf(stderr, "quillet_load server: unknown mode %u\n", h.mode);
    }
    close(fd);
}

void accept_forever(int lfd) {
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::thread(serve_connection, fd).detach();
    }
}

int run_server() {
    std::uint16_t port = 0;
    int lfd = listen_loopback(&port);
    if (lfd < 0) {
        std::fprintf(stderr, "quillet_load server: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("port %u\n", port);
    std::fflush(stdout);
    // The server lives as long as whoever started it keeps our standard input open.
    std::thread([] {
        char buf[256];
        while (read(0, buf, sizeof buf) > 0) {
        }
        _exit(0);
    }).detach();
    accept_forever(lfd);
    std::fprintf(stderr, "quillet_load server: accept failed: %s\n", std::strerror(errno));
    return 1;
}

// ---- clients -------------------------------------------------------------------------------

struct client_options {
    long port = 0;
    std::uint64_t amount = 0;
    std::string nonce; // raw bytes, empty when the path needs no proof
    long retry_ms = 0;
    bool one_way = false; // bulk: client to server only
};

// The proof (if any) and the header go out in one write, as a host's client would send them.
bool open_session(int fd, const client_options &o, std::uint32_t mode) {
    header h{MAGIC, mode, o.amount};
    std::string first = o.nonce;
    first.append(reinterpret_cast<const char *>(&h), sizeof h);
    return send_all(fd, first.data(), first.size());
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct bulk_result {
    bool ok = false;
    std::string error;
    double seconds = 0, send_seconds = 0, recv_seconds = 0, cpu = 0;
};

bulk_result run_bulk(const client_options &o) {
    bulk_result r;
    int fd = connect_loopback(static_cast<std::uint16_t>(o.port), o.retry_ms);
    if (fd < 0) {
        r.error = std::string("connect failed: ") + std::strerror(errno);
        return r;
    }
    double cpu0 = cpu_seconds();
    auto t0 = clock_type::now();
    if (!open_session(fd, o, o.one_way ? MODE_UPLOAD : MODE_BULK)) {
        close(fd);
        r.error = "could not send the session header";
        return r;
    }
    if (o.one_way) {
        bool sent = send_pattern(fd, o.amount);
        auto t_sent = clock_type::now();
        char answer = 0;
        bool confirmed = sent && recv_all(fd, &answer, 1) && answer == UPLOAD_DONE;
        auto t_confirmed = clock_type::now();
        close(fd);
        r.cpu = cpu_seconds() - cpu0;
        if (!confirmed) {
            r.error =
                sent ? "upload not confirmed by the server" : "upload not confirmed: send failed";
            return r;
        }
        r.send_seconds = seconds_between(t0, t_sent);
        r.recv_seconds = seconds_between(t0, t_confirmed);
        r.seconds = r.recv_seconds;
        r.ok = true;
        return r;
    }
    std::atomic<bool> sent_ok{false};
    clock_type::time_point t_sent;
    std::thread sender([&] {
        sent_ok = send_pattern(fd, o.amount);
        t_sent = clock_type::now();
    });
    std::uint64_t got = 0;
    sink_result s = sink_pattern(fd, o.amount, &got);
    auto t_received = clock_type::now();
    if (s != sink_result::ok)
        shutdown(fd, SHUT_RDWR); // unblocks the sender
    sender.join();
    close(fd);
    r.cpu = cpu_seconds() - cpu0;
    if (s != sink_result::ok) {
        r.error = std::string(sink_text(s)) + " after " + std::to_string(got) + " of " +
                  std::to_string(o.amount) + " bytes";
        return r;
    }
    if (!sent_ok) {
        r.error = "send failed";
        return r;
    }
    r.send_seconds = seconds_between(t0, t_sent);
    r.recv_seconds = seconds_between(t0, t_received);
    r.seconds = std::max(r.send_seconds, r.recv_seconds);
    r.ok = true;
    return r;
}

struct ping_result {
    bool ok = false;
    std::string error;
    double total_us = 0, mean_us = 0, median_us = 0, p99_us = 0, min_us = 0, max_us = 0;
};

ping_result run_ping(const client_options &o) {
    ping_result r;
    int fd = connect_loopback(static_cast<std::uint16_t>(o.port), o.retry_ms);
    if (fd < 0) {
        r.error = std::string("connect failed: ") + std::strerror(errno);
        return r;
    }
    if (!open_session(fd, o, MODE_ECHO)) {
        close(fd);
        r.error = "could not send the session header";
        return r;
    }
    std::vector<double> us(static_cast<std::size_t>(o.amount));
    auto start = clock_type::now();
    for (std::uint64_t i = 0; i < o.amount; ++i) {
        unsigned char out = static_cast<unsigned char>(i * 37 + 1), in = 0;
        auto t0 = clock_type::now();
        if (!send_all(fd, &out, 1) || !recv_all(fd, &in, 1)) {
            close(fd);
            r.error = "stream ended after " + std::to_string(i) + " round trips";
            return r;
        }
        auto t1 = clock_type::now();
        if (in != out) {
            close(fd);
            r.error = "echo differs at round trip " + std::to_string(i);
            return r;
        }
        us[static_cast<std::size_t>(i)] = seconds_between(t0, t1) * 1e6;
    }
    r.total_us = seconds_between(start, clock_type::now()) * 1e6;
    close(fd);
    if (us.empty()) {
        r.error = "no round trips asked for";
        return r;
    }
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : us)
        sum += v;
    r.mean_us = sum / static_cast<double>(us.size());
    r.median_us = sorted[sorted.size() / 2];
    r.p99_us = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    r.min_us = sorted.front();
    r.max_us = sorted.back();
    r.ok = true;
    return r;
}

struct wwr_result {
    bool ok = false;
    std::string error;
    double median_us[2] = {}, p99_us[2] = {}, max_us[2] = {};
    std::size_t band[2] = {}; // exchanges in the delayed-ACK band
};

void summarise(std::vector<double> &us, double *median, double *p99, double *max,
               std::size_t *band) {
    std::sort(us.begin(), us.end());
    *median = us[us.size() / 2];
    *p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    *max = us.back();
    *band = static_cast<std::size_t>(us.end() -
                                     std::lower_bound(us.begin(), us.end(), DELAYED_ACK_BAND_US));
}

// Write-write-read both ways: [0] the client writes two bytes in two sends and waits for the
// reply; [1] the server does, timed here from the byte that asks for them to the second byte.
wwr_result run_wwr(const client_options &o) {
    wwr_result r;
    int fd = connect_loopback(static_cast<std::uint16_t>(o.port), o.retry_ms);
    if (fd < 0) {
        r.error = std::string("connect failed: ") + std::strerror(errno);
        return r;
    }
    if (!open_session(fd, o, MODE_WWR)) {
        close(fd);
        r.error = "could not send the session header";
        return r;
    }
    std::vector<double> us[2];
    for (int way = 0; way < 2; ++way) {
        us[way].resize(static_cast<std::size_t>(o.amount));
        for (std::uint64_t i = 0; i < o.amount; ++i) {
            char b[2];
            auto t0 = clock_type::now();
            bool ok = way == 0 ? send_all(fd, "w", 1) && send_all(fd, "x", 1) && recv_all(fd, b, 1)
                               : send_all(fd, "g", 1) && recv_all(fd, b, 2);
            if (!ok) {
                close(fd);
                r.error = "stream ended in exchange " + std::to_string(i);
                return r;
            }
            us[way][static_cast<std::size_t>(i)] = seconds_between(t0, clock_type::now()) * 1e6;
        }
        summarise(us[way], &r.median_us[way], &r.p99_us[way], &r.max_us[way], &r.band[way]);
    }
    close(fd);
    r.ok = true;
    return r;
}

// ssh's ProxyCommand under ProxyUseFdpass=yes: connects, presents the proof, and hands the
// connected socket to ssh through standard output, so ssh itself talks to the relay.
int run_fdpass(const client_options &o) {
    int fd = connect_loopback(static_cast<std::uint16_t>(o.port), o.retry_ms);
    if (fd < 0 || !send_all(fd, o.nonce.data(), o.nonce.size())) {
        std::fprintf(stderr, "quillet_load fdpass: connect failed: %s\n", std::strerror(errno));
        return 1;
    }
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (sendmsg(1, &m, 0) != 1) {
        std::fprintf(stderr, "quillet_load fdpass: sendmsg failed: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

// ---- selftest: the tool's own checks must notice a relay that loses or changes bytes ---------

enum class fault { none, flip_byte, drop_early };

// A one-connection forwarder on its own thread, optionally faulty in one direction: it flips one
// byte or ends the stream after a few hundred KiB.
struct forwarder {
    std::uint16_t port = 0;
    int lfd = -1;
    std::thread thread;
};

void pump_faulty(int from, int to, fault f) {
    std::vector<char> buf(8192);
    std::uint64_t passed = 0;
    for (;;) {
        ssize_t n = recv(from, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        if (f == fault::flip_byte && passed <= 300000 &&
            passed + static_cast<std::uint64_t>(n) > 300000)
            buf[300000 - passed] ^= 0x01;
        if (f == fault::drop_early && passed + static_cast<std::uint64_t>(n) > 300000)
            break;
        if (!send_all(to, buf.data(), static_cast<std::size_t>(n)))
            break;
        passed += static_cast<std::uint64_t>(n);
    }
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
}

bool start_forwarder(forwarder &fw, std::uint16_t server_port, fault to_client, fault to_server) {
    fw.lfd = listen_loopback(&fw.port);
    if (fw.lfd < 0)
        return false;
    int lfd = fw.lfd;
    fw.thread = std::thread([lfd, server_port, to_client, to_server] {
        int client = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        int up = connect_loopback(server_port, 0);
        if (up < 0) {
            close(client);
            return;
        }
        std::thread back([client, up, to_client] { pump_faulty(up, client, to_client); });
        pump_faulty(client, up, to_server);
        back.join();
        close(client);
        close(up);
    });
    return true;
}

int run_selftest() {
    std::uint16_t server_port = 0;
    int lfd = listen_loopback(&server_port);
    if (lfd < 0) {
        std::fprintf(stderr, "selftest: cannot listen\n");
        return 1;
    }
    std::thread(accept_forever, lfd).detach();

    struct bulk_case {
        const char *name;
        bool one_way;
        fault to_client, to_server;
        const char *want_error; // a text the error must contain; null: must succeed
    };
    const bulk_case cases[] = {
        {"both ways, clean path", false, fault::none, fault::none, nullptr},
        {"both ways, one byte changed", false, fault::flip_byte, fault::none, "differs"},
        {"both ways, stream cut short", false, fault::drop_early, fault::none, "ended early"},
        {"one way, clean path", true, fault::none, fault::none, nullptr},
        {"one way, one byte changed", true, fault::none, fault::flip_byte, "not confirmed"},
        {"one way, stream cut short", true, fault::none, fault::drop_early, "not confirmed"},
    };
    int failures = 0;
    for (const bulk_case &c : cases) {
        forwarder fw;
        if (!start_forwarder(fw, server_port, c.to_client, c.to_server)) {
            std::fprintf(stderr, "selftest: cannot start the forwarder\n");
            return 1;
        }
        client_options o;
        o.port = fw.port;
        o.amount = 4u << 20;
        o.one_way = c.one_way;
        bulk_result r = run_bulk(o);
        fw.thread.join();
        close(fw.lfd);
        bool pass = c.want_error == nullptr
                        ? r.ok
                        : !r.ok && r.error.find(c.want_error) != std::string::npos;
        std::printf("%s bulk 4 MiB, %s: %s%s\n", pass ? "PASS" : "FAIL", c.name,
                    r.ok ? "ok" : "error: ", r.error.c_str());
        failures += pass ? 0 : 1;
    }

    client_options p;
    p.port = server_port;
    p.amount = 500;
    ping_result pr = run_ping(p);
    bool pass = pr.ok && pr.min_us > 0 && pr.min_us <= pr.median_us && pr.median_us <= pr.max_us;
    std::printf("%s ping 500 direct: %s (median %.1f us)\n", pass ? "PASS" : "FAIL",
                pr.ok ? "ok" : pr.error.c_str(), pr.median_us);
    failures += pass ? 0 : 1;
    return failures == 0 ? 0 : 1;
}

// ---- command line --------------------------------------------------------------------------

[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "quillet_load: %s\n"
                 "usage: quillet_load server\n"
                 "       quillet_load bulk --port P --bytes N [--one-way] [--nonce HEX]\n"
                 "                         [--retry-ms MS]\n"
                 "       quillet_load ping --port P --count N [--nonce HEX] [--retry-ms MS]\n"
                 "       quillet_load wwr --port P --count N [--nonce HEX] [--retry-ms MS]\n"
                 "       quillet_load fdpass --port P [--nonce HEX]\n"
                 "       quillet_load selftest\n",
                 why);
    std::exit(2);
}

bool parse_u64(const char *s, std::uint64_t *out) {
    if (*s == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (*end != '\0' || errno != 0 || *s == '-')
        return false;
    *out = v;
    return true;
}

bool parse_hex(const std::string &hex, std::string *out) {
    if (hex.size() != 2 * NONCE_BYTES)
        return false;
    out->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto digit = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

client_options parse_client(int argc, char **argv, const char *amount_flag) {
    client_options o;
    for (int i = 2; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--one-way" && std::strcmp(amount_flag, "--bytes") == 0) {
            o.one_way = true;
            continue;
        }
        if (i + 1 >= argc)
            usage((flag + " needs a value").c_str());
        const char *v = argv[++i];
        std::uint64_t n = 0;
        if (flag == "--port") {
            if (!parse_u64(v, &n) || n == 0 || n > 65535)
                usage("--port takes 1 to 65535");
            o.port = static_cast<long>(n);
        } else if (flag == amount_flag) {
            if (!parse_u64(v, &n) || n == 0)
                usage((flag + " takes a positive number").c_str());
            o.amount = n;
        } else if (flag == "--nonce") {
            if (!parse_hex(v, &o.nonce))
                usage("--nonce takes 64 hex digits");
        } else if (flag == "--retry-ms") {
            if (!parse_u64(v, &n) || n > 600000)
                usage("--retry-ms takes 0 to 600000");
            o.retry_ms = static_cast<long>(n);
        } else {
            usage(("unknown option " + flag).c_str());
        }
    }
    if (o.port == 0 || (amount_flag[0] != '\0' && o.amount == 0))
        usage((std::string("needs --port and ") + amount_flag).c_str());
    return o;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        usage("no command");
    std::string command = argv[1];
    if (command == "server") {
        if (argc != 2)
            usage("server takes no options");
        return run_server();
    }
    if (command == "selftest")
        return run_selftest();
    if (command == "bulk") {
        bulk_result r = run_bulk(parse_client(argc, argv, "--bytes"));
        if (!r.ok) {
            std::fprintf(stderr, "quillet_load bulk: %s\n", r.error.c_str());
            return 1;
        }
        std::printf("bulk seconds=%.6f send_seconds=%.6f recv_seconds=%.6f cpu_seconds=%.6f\n",
                    r.seconds, r.send_seconds, r.recv_seconds, r.cpu);
        return 0;
    }
    if (command == "ping") {
        ping_result r = run_ping(parse_client(argc, argv, "--count"));
        if (!r.ok) {
            std::fprintf(stderr, "quillet_load ping: %s\n", r.error.c_str());
            return 1;
        }
        std::printf("ping total_us=%.1f mean_us=%.3f median_us=%.3f p99_us=%.3f min_us=%.3f "
                    "max_us=%.3f\n",
                    r.total_us, r.mean_us, r.median_us, r.p99_us, r.min_us, r.max_us);
        return 0;
    }
    if (command == "wwr") {
        wwr_result r = run_wwr(parse_client(argc, argv, "--count"));
        if (!r.ok) {
            std::fprintf(stderr, "quillet_load wwr: %s\n", r.error.c_str());
            return 1;
        }
        std::printf("wwr up_median_us=%.3f up_p99_us=%.3f up_max_us=%.3f up_band=%zu "
                    "down_median_us=%.3f down_p99_us=%.3f down_max_us=%.3f down_band=%zu\n",
                    r.median_us[0], r.p99_us[0], r.max_us[0], r.band[0], r.median_us[1],
                    r.p99_us[1], r.max_us[1], r.band[1]);
        return 0;
    }
    if (command == "fdpass")
        return run_fdpass(parse_client(argc, argv, ""));
    usage(("unknown command " + command).c_str());
}

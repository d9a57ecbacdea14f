// Dialling the SSH server: every address of the host, in the resolver's order with the families
// interleaved, attempts started 250 ms apart and raced; the first to connect is kept. With a
// single address a timed-out attempt is retried once.
#include "forwarding/upstream.h"

#include <cstdio>

#include "frame/ending.h"
#include "frame/exit_codes.h"
#include "frame/log.h"
#include "frame/stage.h"
#include "frame/state.h"

namespace {

// A new attempt starts this long after the previous one, unless that one has already ended.
constexpr std::uint32_t NEXT_ATTEMPT_MS = 250;
// How long one dial may last: Windows' own connect time-out (a SYN and two retransmissions,
// 3 + 6 + 12 s). Linux would wait about two minutes per black hole; the limit holds on both.
constexpr std::uint32_t DIAL_LIMIT_MS = 21000;
// Addresses beyond this many are not tried.
constexpr int MAX_ADDRESSES = OS_WAIT_MAX;

unsigned long elapsed_since(std::uint64_t start) {
    return static_cast<unsigned long>(static_cast<std::uint32_t>(os_tick64() - start));
}

struct address {
    const os_addrinfo *entry;
    int family;
};

// The usable entries of `list` (IPv4 and IPv6), in the resolver's order but alternating between
// the family of the first entry and the other one, as long as both have entries left.
int order_addresses(const os_addrinfo *list, address *out) {
    address first[MAX_ADDRESSES];
    address other[MAX_ADDRESSES];
    int nf = 0, no = 0;
    for (const os_addrinfo *e = list; e != nullptr && nf + no < MAX_ADDRESSES;
         e = os_addrinfo_next(e)) {
        os_sockaddr a;
        if (os_addrinfo_address(e, &a) == 0)
            continue;
        if (nf == 0 || a.family == first[0].family)
            first[nf++] = address{e, a.family};
        else
            other[no++] = address{e, a.family};
    }
    int n = 0;
    for (int i = 0; i < nf || i < no; ++i) {
        if (i < nf)
            out[n++] = first[i];
        if (i < no)
            out[n++] = other[i];
    }
    return n;
}

struct race_result {
    // The connected socket; after a failure the last failed attempt's socket when the caller
    // keeps it (the first dial's g_up, which die closes), else invalid.
    os_socket sock = OS_INVALID_SOCKET;
    int outcome = OS_WSAETIMEDOUT; // 0, or the code of the last attempt to fail
    int attempt = 0;               // the number of the attempt that outcome belongs to
    std::uint64_t start = 0;       // when that attempt started
    bool made_socket = false;      // at least one attempt had a socket
};

struct pending {
    os_socket sock;
    int number;
    std::uint64_t start;
};

class race {
  public:
    race(const address *addrs, int n, int first_number, bool keep_last)
        : addrs_(addrs), n_(n), first_number_(first_number), keep_last_(keep_last) {}

    // `premade`: attempt 1's socket, made by the caller (its creation failed when it is the
    // invalid socket, with `premade_error`), or none when `has_premade` is false.
    race_result run(bool has_premade, os_socket premade, int premade_error) {
        const std::uint64_t dial_start = os_tick64();
        while (!won_) {
            const std::uint64_t now = os_tick64();
            const bool over = now - dial_start >= DIAL_LIMIT_MS;
            if (next_ < n_ && (next_ == 0 || (!over && (!last_pending_ ||
                                                        now - last_start_ >= NEXT_ATTEMPT_MS)))) {
                if (next_ == 0 && has_premade)
                    start(premade, premade_error);
                else
                    start(os_tcp_socket(addrs_[next_].family), 0);
                continue;
            }
            if (count_ == 0)
                break; // every attempt has ended, none connected
            if (over) {
                // The dial has lasted as long as the system would wait for one connect.
                // Oldest first, so that the one reported is the last attempt started.
                while (count_ > 0)
                    fail(take(0), OS_WSAETIMEDOUT);
                break;
            }
            std::uint64_t wait = DIAL_LIMIT_MS - (now - dial_start);
            if (next_ < n_) {
                std::uint64_t due = NEXT_ATTEMPT_MS - (now - last_start_);
                if (due < wait)
                    wait = due;
            }
            collect(static_cast<std::uint32_t>(wait));
        }
        return result_;
    }

  private:
    void start(os_socket s, int socket_error) {
        const int number = first_number_ + next_;
        const os_addrinfo *entry = addrs_[next_].entry;
        ++next_;
        last_start_ = os_tick64();
        last_pending_ = false;
        pending p{s, number, last_start_};
        if (s == OS_INVALID_SOCKET) {
            fail(p, socket_error != 0 ? socket_error : os_wsa_last_error());
            return;
        }
        result_.made_socket = true;
        if (os_connect_start(s, entry) == 0) {
            win(p);
            return;
        }
        int code = os_wsa_last_error();
        if (code != OS_WSAEWOULDBLOCK) {
            fail(p, code);
            return;
        }
        live_[count_++] = p;
        last_pending_ = true;
    }

    // Waits up to `ms` for the attempts under way and settles the ones that ended.
    void collect(std::uint32_t ms) {
        os_socket socks[MAX_ADDRESSES];
        std::uint8_t ended[MAX_ADDRESSES];
        for (int i = 0; i < count_; ++i)
            socks[i] = live_[i].sock;
        int rc = os_wait_connects(socks, count_, ms, ended);
        if (rc == OS_SOCKET_ERROR) {
            // Nothing can be learnt about these attempts any more.
            int code = os_wsa_last_error();
            while (count_ > 0)
                fail(take(0), code);
            return;
        }
        if (rc == 0)
            return;
        // Highest index first, so that taking one out leaves the lower ones where they are.
        for (int i = count_ - 1; i >= 0 && !won_; --i) {
            if (ended[i] == 0)
                continue;
            pending p = take(i);
            int outcome = os_connect_outcome(p.sock);
            if (outcome == 0)
                win(p);
            else
                fail(p, outcome);
        }
    }

    pending take(int i) {
        pending p = live_[i];
        for (int j = i + 1; j < count_; ++j)
            live_[j - 1] = live_[j];
        --count_;
        if (p.number == first_number_ + next_ - 1)
            last_pending_ = false;
        return p;
    }

    void fail(const pending &p, int code) {
        if (result_.sock != OS_INVALID_SOCKET)
            os_closesocket(result_.sock);
        result_.sock = OS_INVALID_SOCKET;
        if (keep_last_)
            result_.sock = p.sock;
        else if (p.sock != OS_INVALID_SOCKET)
            os_closesocket(p.sock);
        result_.outcome = code;
        result_.attempt = p.number;
        result_.start = p.start;
    }

    // The first connected attempt wins; every other one is given up at once.
    void win(const pending &p) {
        won_ = true;
        while (count_ > 0)
            os_closesocket(take(count_ - 1).sock);
        if (result_.sock != OS_INVALID_SOCKET)
            os_closesocket(result_.sock);
        result_.sock = p.sock;
        result_.outcome = 0;
        result_.attempt = p.number;
        result_.start = p.start;
    }

    const address *addrs_;
    int n_;
    int first_number_;
    bool keep_last_;
    int next_ = 0; // index of the next address to try
    std::uint64_t last_start_ = 0;
    bool last_pending_ = false; // the most recently started attempt is still under way
    pending live_[MAX_ADDRESSES];
    int count_ = 0;
    bool won_ = false;
    race_result result_;
};

} // namespace

int dial_upstream(const ssh_target *target, char *port_text, int pipe_attempts,
                  const char *watch_status) {
    stage(STAGE_RESOLVE);
    std::snprintf(port_text, PORT_TEXT_SIZE, "%d", target->port);
    address addrs[MAX_ADDRESSES];
    int n = 0;
    if (os_getaddrinfo(target->host, port_text, &g_res) == 0 && g_res != nullptr)
        n = order_addresses(g_res, addrs);
    if (n == 0) {
        if (g_res != nullptr)
            os_freeaddrinfo(g_res);
        g_res = nullptr;
        return fail(EXIT_GETADDRINFO);
    }

    stage(STAGE_UPSTREAM_SOCKET);
    g_up = os_tcp_socket(addrs[0].family);
    const int first_socket_error = g_up == OS_INVALID_SOCKET ? os_wsa_last_error() : 0;
    // With other addresses to try, a first socket that cannot be made is one failed attempt.
    if (g_up == OS_INVALID_SOCKET && n == 1) {
        return fail(EXIT_UP_SOCKET);
    }

    logline_fmt("pre-upstream +%lums (pipe tries=%d, watch=%s)", ms_since_start(), pipe_attempts,
                watch_status);

    stage(STAGE_UPSTREAM_CONNECT);
    logline_fmt("connecting upstream (addresses=%d, next attempt after %ums)", n,
                static_cast<unsigned>(NEXT_ATTEMPT_MS));
    os_socket first = g_up;
    g_up = OS_INVALID_SOCKET; // the race owns it now, and gives back what is left
    race_result r = race(addrs, n, 1, true).run(true, first, first_socket_error);
    g_up = r.sock;

    if (r.outcome == OS_WSAETIMEDOUT && n == 1) {
        logline_fmt("upstream connect timed out after %lums — retrying once",
                    elapsed_since(r.start));
        if (g_up != OS_INVALID_SOCKET)
            os_closesocket(g_up);
        g_up = OS_INVALID_SOCKET;
        stage(STAGE_UPSTREAM_SOCKET);
        g_up = os_tcp_socket(addrs[0].family);
        if (g_up == OS_INVALID_SOCKET) {
            return fail(EXIT_UP_SOCKET_RETRY);
        }
        stage(STAGE_UPSTREAM_RETRY);
        first = g_up;
        g_up = OS_INVALID_SOCKET;
        r = race(addrs, 1, 2, true).run(true, first, 0);
        g_up = r.sock;
    }

    os_freeaddrinfo(g_res);
    g_res = nullptr;

    if (!r.made_socket) {
        return fail(EXIT_UP_SOCKET);
    }
    if (r.outcome != 0) {
        return fail_fmt(EXIT_UP_CONNECT, r.outcome, r.attempt, elapsed_since(r.start));
    }
    logline_fmt("upstream connected (attempt %d, +%lums)", r.attempt, elapsed_since(r.start));
    // Interactive sessions would otherwise wait out the peer's delayed ACK; failure is harmless.
    os_set_nodelay(g_up);
    return 0;
}

os_socket redial_upstream(const char *host, const char *port_text) {
    os_addrinfo *list = nullptr;
    address addrs[MAX_ADDRESSES];
    int n = 0;
    if (os_getaddrinfo(host, port_text, &list) == 0 && list != nullptr)
        n = order_addresses(list, addrs);
    if (n == 0) {
        if (list != nullptr)
            os_freeaddrinfo(list);
        logline("re-dial failed (getaddrinfo)");
        return OS_INVALID_SOCKET;
    }
    race_result r = race(addrs, n, 1, false).run(false, OS_INVALID_SOCKET, 0);
    os_freeaddrinfo(list);
    if (!r.made_socket) {
        logline("re-dial failed (socket)");
        return OS_INVALID_SOCKET;
    }
    if (r.outcome != 0) {
        logline_fmt("re-dial failed WSAErr=%d", r.outcome);
        return OS_INVALID_SOCKET;
    }
    logline("re-dial connected");
    os_set_nodelay(r.sock);
    return r.sock;
}

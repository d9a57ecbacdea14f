// The accept loop and the watchdog, agreeing only through compare-and-swap on g_phase.
#include "forwarding/accept_loop.h"

#include <cstdio>

#include "control/pipe_watch.h"
#include "forwarding/admission.h"
#include "forwarding/relay.h"
#include "forwarding/upstream.h"
#include "frame/ending.h"
#include "frame/exit_codes.h"
#include "frame/log.h"
#include "frame/stage.h"
#include "frame/state.h"

namespace {

bool deadline_passed() {
    return static_cast<std::int64_t>(os_tick64()) > g_deadline.load(std::memory_order_seq_cst);
}

[[noreturn]] void end_at_deadline() {
    if (g_first.load(std::memory_order_seq_cst) != 0)
        quit(EXIT_NO_CLIENT.code, EXIT_NO_CLIENT.message);
    quit(EXIT_IDLE.code, EXIT_IDLE.message);
}

} // namespace

void advance_phase(std::int32_t from, std::int32_t to) {
    std::uint32_t word = g_phase.load(std::memory_order_seq_cst);
    // The only other writer is the watchdog, and it writes only PHASE_QUIT.
    if (phase_of(word) != from || !g_phase.compare_exchange_strong(word, phase_word_after(word, to),
                                                                   std::memory_order_seq_cst))
        for (;;)
            os_sleep(OS_INFINITE); // the watchdog has claimed the exit and is ending the process
}

void enforce_deadline() {
    if (deadline_passed())
        end_at_deadline();
}

bool watchdog_claim(std::uint32_t seen) {
    // From the very word judged: after any move of the main thread since it was read, the
    // deadline read with it may be a stale one, and the swap fails.
    std::uint32_t quit_word = (seen & ~PHASE_MASK) | static_cast<std::uint32_t>(PHASE_QUIT);
    return g_phase.compare_exchange_strong(seen, quit_word, std::memory_order_seq_cst);
}

std::uint32_t watchdog(void *) {
    for (;;) {
        os_sleep(WATCHDOG_POLL_MS);
        std::uint32_t word = g_phase.load(std::memory_order_seq_cst);
        std::int32_t phase = phase_of(word);
        if (phase != PHASE_ACCEPT && phase != PHASE_ADMIT)
            continue;
        if (!deadline_passed())
            continue;
        if (!watchdog_claim(word))
            continue;
        end_at_deadline();
    }
}

namespace {

// Logs a rejection once, closes the connection and checks the deadline.
void reject(os_socket client, const char *reason) {
    char line[64];
    std::snprintf(line, sizeof line, "local peer rejected (%s)", reason);
    logline(line);
    os_closesocket(client);
    enforce_deadline();
}

// The connections under admission, in the order accept returned them.
struct admission_set {
    admission slot[ADMIT_MAX];
    int count;

    void remove(int i) {
        for (int j = i + 1; j < count; ++j)
            slot[j - 1] = slot[j];
        --count;
    }
};

// The wait's time limit: the nearest end of a budget, none while nobody is under admission.
std::uint32_t wait_limit(const admission_set &pending) {
    if (pending.count == 0)
        return OS_INFINITE;
    std::uint64_t now = os_tick64();
    std::uint32_t limit = ADMIT_BUDGET_MS;
    for (int i = 0; i < pending.count; ++i) {
        std::uint32_t left = admit_ms_left(&pending.slot[i], now);
        if (left < limit)
            limit = left;
    }
    return limit;
}

// One admission step for slot `i`; true when the connection has left the set: rejected, or
// admitted (the first admitted becomes *client, a later one is superseded).
bool settle(admission_set &pending, int i, bool readable, os_socket *client) {
    admission &a = pending.slot[i];
    bool admitted = false;
    const char *reason = admit_step(&a, readable, &admitted);
    if (reason == nullptr && !admitted)
        return false;
    os_socket s = a.sock;
    pending.remove(i);
    if (reason != nullptr)
        reject(s, reason);
    else if (*client == OS_INVALID_SOCKET)
        *client = s;
    else
        reject(s, "superseded");
    return true;
}

} // namespace

void accept_loop(os_handle pipe, const char *host, const char *port_text) {
    stage(19);
    g_deadline.exchange(static_cast<std::int64_t>(os_tick64()) + FIRST_CLIENT_MS);
    if (!spawn(pipe_watch, reinterpret_cast<void *>(pipe)))
        quit(EXIT_PIPE_WATCH_THREAD.code, EXIT_PIPE_WATCH_THREAD.message);
    if (!spawn(watchdog, nullptr))
        quit(EXIT_WATCHDOG_THREAD.code, EXIT_WATCHDOG_THREAD.message);

    os_socket held = g_up;
    g_up = OS_INVALID_SOCKET;
    std::int32_t expected = PHASE_RELAY;
    // Every pending connection is admitted at once, each on its own budget, so a silent or
    // slow one costs the others nothing; when all slots are taken, the oldest gives its slot up
    // to the newest, so that no crowd keeps a client that presents its proof at once out.
    admission_set pending;
    pending.count = 0;

    for (;;) {
        advance_phase(expected, PHASE_ACCEPT);
        // Wait for a connection to accept or for proof bytes, whichever comes first.
        os_socket socks[ADMIT_MAX + 1];
        std::uint8_t ready[ADMIT_MAX + 1] = {};
        int waited = 0;
        for (; waited < pending.count; ++waited)
            socks[waited] = pending.slot[waited].sock;
        socks[waited++] = g_lsn;
        int ready_count = os_wait_readable(socks, waited, wait_limit(pending), ready);
        advance_phase(PHASE_ACCEPT, PHASE_ADMIT);
        expected = PHASE_ADMIT;
        if (ready_count == OS_SOCKET_ERROR) {
            char line[64];
            std::snprintf(line, sizeof line, EXIT_ACCEPT.format, os_wsa_last_error());
            quit(EXIT_ACCEPT.code, line);
        }

        // The older connections first: the first complete proof wins.
        os_socket client = OS_INVALID_SOCKET;
        for (int i = 0, seen = 0; i < pending.count; ++seen) {
            if (!settle(pending, i, ready[seen] != 0, &client))
                ++i;
        }

        if (ready[waited - 1] != 0) {
            os_socket fresh = os_accept(g_lsn);
            if (fresh == OS_INVALID_SOCKET) {
                int code = os_wsa_last_error();
                char line[64];
                if (code != OS_WSAECONNRESET && code != OS_WSAEINTR) {
                    std::snprintf(line, sizeof line, EXIT_ACCEPT.format, code);
                    quit(EXIT_ACCEPT.code, line);
                }
                std::snprintf(line, sizeof line, "accept transient error WSAErr=%d", code);
                logline(line);
                enforce_deadline();
            } else {
                if (pending.count == ADMIT_MAX) {
                    os_socket oldest = pending.slot[0].sock;
                    pending.remove(0);
                    reject(oldest, "displaced");
                }
                // Proof bytes that came with it are read in the next pass, whose wait returns
                // at once for them, before any later connection can take its slot.
                admit_begin(&pending.slot[pending.count++], fresh);
            }
        }

        if (client == OS_INVALID_SOCKET)
            continue; // the held upstream socket stays for the next client

        if (held == OS_INVALID_SOCKET) {
            held = redial_upstream(host, port_text);
            if (held == OS_INVALID_SOCKET) {
                os_closesocket(client);
                enforce_deadline();
                continue;
            }
        }
        // One relay at a time: the others still under admission are turned away.
        while (pending.count > 0) {
            os_socket s = pending.slot[0].sock;
            pending.remove(0);
            reject(s, "superseded");
        }

        advance_phase(PHASE_ADMIT, PHASE_RELAY);
        logline(g_first.load(std::memory_order_seq_cst) != 0 ? "local client accepted — relaying"
                                                             : "reconnect accepted — relaying");
        os_set_nodelay(client); // typing latency; a failure leaves the relay correct
        if (run_relay(client, held)) {
            g_deadline.exchange(static_cast<std::int64_t>(os_tick64()) + RECONNECT_MS);
            g_first.exchange(0);
            logline("relay done — waiting for reconnect");
        }
        held = OS_INVALID_SOCKET;
        expected = PHASE_RELAY;
    }
}

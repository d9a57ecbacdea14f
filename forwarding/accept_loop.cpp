// The accept loop and the watchdog, agreeing only through compare-and-swap on g_phase.
#include "forwarding/accept_loop.h"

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
        quit(EXIT_NO_CLIENT);
    quit(EXIT_IDLE);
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
    logline_fmt("local peer rejected (%s)", reason);
    os_closesocket(client);
    enforce_deadline();
}

// The connections under admission, in the order accept returned them.
struct admission_set {
    admission slot[ADMIT_MAX];
    int count;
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

// The readiness of each connection under admission (ready[0 .. count-1]) and of the listener
// (ready[count]).
struct readiness {
    std::uint8_t ready[ADMIT_MAX + 1];
    bool listener;
};

// Waits for a connection to accept or for proof bytes, whichever comes first; a failed wait
// ends the process as a failed accept would.
readiness wait_for_work(const admission_set &pending) {
    os_socket socks[ADMIT_MAX + 1];
    readiness r = {};
    for (int i = 0; i < pending.count; ++i)
        socks[i] = pending.slot[i].sock;
    socks[pending.count] = g_lsn;
    if (os_wait_readable(socks, pending.count + 1, wait_limit(pending), r.ready) == OS_SOCKET_ERROR)
        quit_fmt(EXIT_ACCEPT, os_wsa_last_error());
    r.listener = r.ready[pending.count] != 0;
    return r;
}

// One admission step for a connection; true when it has left the set: rejected, or admitted
// (the first admitted becomes *client, a later one is superseded).
bool settle(admission &a, bool readable, os_socket *client) {
    bool admitted = false;
    const char *reason = admit_step(&a, readable, &admitted);
    if (reason == nullptr && !admitted)
        return false;
    if (reason != nullptr)
        reject(a.sock, reason);
    else if (*client == OS_INVALID_SOCKET)
        *client = a.sock;
    else
        reject(a.sock, "superseded");
    return true;
}

// Every connection under admission takes its step, the older first, so the first complete proof
// wins; the ones still under way keep their order. The admitted client, or the invalid socket.
os_socket settle_all(admission_set &pending, const readiness &r) {
    os_socket client = OS_INVALID_SOCKET;
    int kept = 0;
    for (int i = 0; i < pending.count; ++i)
        if (!settle(pending.slot[i], r.ready[i] != 0, &client))
            pending.slot[kept++] = pending.slot[i];
    pending.count = kept;
    return client;
}

// Accepts the waiting connection into the set. When all slots are taken, the oldest gives its
// slot up to the newest, so that no crowd keeps a client that presents its proof at once out.
void take_connection(admission_set &pending) {
    os_socket fresh = os_accept(g_lsn);
    if (fresh == OS_INVALID_SOCKET) {
        int code = os_wsa_last_error();
        if (code != OS_WSAECONNRESET && code != OS_WSAEINTR)
            quit_fmt(EXIT_ACCEPT, code);
        logline_fmt("accept transient error WSAErr=%d", code);
        enforce_deadline();
        return;
    }
    if (pending.count == ADMIT_MAX) {
        os_socket oldest = pending.slot[0].sock;
        for (int i = 1; i < pending.count; ++i)
            pending.slot[i - 1] = pending.slot[i];
        --pending.count;
        reject(oldest, "displaced");
    }
    // Proof bytes that came with it are read in the next pass, whose wait returns at once for
    // them, before any later connection can take its slot.
    admit_begin(&pending.slot[pending.count++], fresh);
}

// One relay at a time: the others still under admission are turned away.
void turn_away_all(admission_set &pending) {
    for (int i = 0; i < pending.count; ++i)
        reject(pending.slot[i].sock, "superseded");
    pending.count = 0;
}

// The relay of an admitted client; a completed one renews the deadline for the next reconnection.
void relay_client(os_socket client, os_socket upstream) {
    logline(g_first.load(std::memory_order_seq_cst) != 0 ? "local client accepted — relaying"
                                                         : "reconnect accepted — relaying");
    os_set_nodelay(client); // typing latency; a failure leaves the relay correct
    if (run_relay(client, upstream)) {
        g_deadline.exchange(static_cast<std::int64_t>(os_tick64()) + RECONNECT_MS);
        g_first.exchange(0);
        logline("relay done — waiting for reconnect");
    }
}

// The start of serving: the first deadline, then the two guard threads.
void start_serving(os_handle pipe) {
    stage(STAGE_DONE);
    g_deadline.exchange(static_cast<std::int64_t>(os_tick64()) + FIRST_CLIENT_MS);
    if (!spawn(pipe_watch, reinterpret_cast<void *>(pipe)))
        quit(EXIT_PIPE_WATCH_THREAD);
    if (!spawn(watchdog, nullptr))
        quit(EXIT_WATCHDOG_THREAD);
}

} // namespace

// The phases this loop passes through, and how the watchdog, the pipe watch and the relay meet
// it, are modelled in tests/model/handover.pml: keep the two in step.
void accept_loop(os_handle pipe, const char *host, const char *port_text) {
    start_serving(pipe);
    os_socket held = g_up;
    g_up = OS_INVALID_SOCKET;
    std::int32_t expected = PHASE_RELAY;
    // Every pending connection is admitted at once, each on its own budget, so a silent or
    // slow one costs the others nothing.
    admission_set pending;
    pending.count = 0;

    for (;;) {
        advance_phase(expected, PHASE_ACCEPT);
        readiness r = wait_for_work(pending);
        advance_phase(PHASE_ACCEPT, PHASE_ADMIT);
        expected = PHASE_ADMIT;

        os_socket client = settle_all(pending, r);
        if (r.listener)
            take_connection(pending);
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
        turn_away_all(pending);

        advance_phase(PHASE_ADMIT, PHASE_RELAY);
        relay_client(client, held);
        held = OS_INVALID_SOCKET;
        expected = PHASE_RELAY;
    }
}

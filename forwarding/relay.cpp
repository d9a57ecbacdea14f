// The relay: one buffer per direction in the relay's heap record, bytes passed on unchanged. Either
// direction's end stops the other through the relay's stop event.
//
// Where the provider allows it (OS_RELAY_ONE_THREAD) both directions run on one thread of the
// relay's own: one level-triggered wait over both sockets and the stop event, transfers that
// never wait, and a short look before sleeping after a short send. A thread per direction costs
// two wake-ups of an idle thread on every round trip, and the two threads meet on the sockets'
// locks in full duplex; one thread does neither. Otherwise each direction has a pump thread of
// its own on the stoppable transfers, since a shutdown alone does not wake a receive already
// waiting on Windows. Either way the ends are the same:
//
// The end is orderly wherever the peers' ends are: a source's end of stream becomes an orderly
// end (SD_SEND) of its destination once every byte taken from it is sent, the stopped direction
// sends its chunk in flight and ends its destination the same way, and no receive side is ever
// shut, since a socket that refuses arriving data answers it with a reset, and a reset drops
// what still waits in the send queue toward the peer. Before the close, each socket that has not
// ended is read until its peer's end (DRAIN_MS at most), so the close meets no unread data. A
// reset from a peer is passed on as a reset to the other, once the bytes taken before it (on the
// one-thread relay also those its system still hands over after it) have been acknowledged by
// that other peer, within DRAIN_MS of the relay's end.
#include "forwarding/relay.h"

#include <cstdlib>
#include <new>

#include "frame/log.h"

namespace {

bool stopped(const relay_pair *r) {
    return os_event_wait(r->stop, 0) == OS_WAIT_OBJECT_0;
}

void close_events(relay_pair *r) {
    os_handle events[] = {r->stop,        r->done,        r->to_up.io,
                          r->to_up.watch, r->to_local.io, r->to_local.watch};
    for (os_handle e : events)
        if (e != OS_NULL_HANDLE)
            os_close_handle(e);
}

void close_socket(os_socket s, const std::atomic<int> &abort) {
    if (abort.load(std::memory_order_seq_cst) != CLOSE_IN_ORDER)
        os_abort_close(s);
    else
        os_closesocket(s);
}

// The last one out closes the sockets and the events and frees the record.
void leave(relay_pair *r) {
    if (r->users.fetch_sub(1, std::memory_order_seq_cst) != 1)
        return;
    close_socket(r->local_sock, r->abort_local);
    close_socket(r->up_sock, r->abort_up);
    close_events(r);
    std::free(r);
}

// One direction has ended; the second to end ends the relay for the accept loop.
void forwarding_ended(relay_pair *r) {
    if (r->forwarding.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        r->ended_at.store(os_tick64(), std::memory_order_seq_cst);
        os_event_set(r->done);
    }
}

// A reset to pass on: after the bytes handed to the system for that socket are acknowledged
// (unless the socket is already to be reset at once).
void reset_delivered(std::atomic<int> *abort) {
    int in_order = CLOSE_IN_ORDER;
    abort->compare_exchange_strong(in_order, RESET_DELIVERED, std::memory_order_seq_cst);
}

void reset_now(std::atomic<int> *abort) {
    abort->store(RESET_NOW, std::memory_order_seq_cst);
}

// Waits until the peers of the sockets whose reset is passed on have acknowledged every byte
// handed to the system for them (or the system cannot tell), at most until `until`: the reset
// then drops nothing that was still on its way.
void deliver_before_reset(relay_pair *r, std::uint64_t until) {
    const os_socket socks[2] = {r->local_sock, r->up_sock};
    const std::atomic<int> *abort[2] = {&r->abort_local, &r->abort_up};
    for (int i = 0; i < 2; ++i) {
        if (abort[i]->load(std::memory_order_seq_cst) != RESET_DELIVERED)
            continue;
        while (os_unacknowledged(socks[i]) > 0 && os_tick64() < until)
            os_sleep(DELIVERED_LOOK_MS);
    }
}

enum class pump_end {
    source_ended, // the source's end of stream: all its bytes are sent
    stopped,      // the other direction ended
    source_reset, // the source failed or was reset
    dest_failed,  // a send to the destination failed
    owed_stalled, // the destination took no owed byte within OWED_PROGRESS_MS
};

// Sends one received chunk in full. Once the relay is ending (stop set, or the source seen to
// end while a send waited) it goes in pieces, each with its progress deadline.
pump_end send_chunk(relay_direction *p, int got, bool *source_ended) {
    const os_handle stop = p->pair->stop;
    int sent = 0;
    while (sent < got) {
        int piece = got - sent;
        if ((*source_ended || stopped(p->pair)) && piece > OWED_PIECE)
            piece = OWED_PIECE;
        int n = os_send_stoppable(p->dst, p->buffer + sent, piece, p->src, p->watch, p->io, stop,
                                  OWED_PROGRESS_MS, source_ended);
        if (n <= 0) {
            int code = n < 0 ? os_wsa_last_error() : 0;
            if (code == OS_WSAEDISCON)
                return pump_end::source_reset; // seen while the send waited for window
            return code == OS_WSAETIMEDOUT ? pump_end::owed_stalled : pump_end::dest_failed;
        }
        sent += n;
    }
    return pump_end::stopped; // not an end: the chunk is delivered
}

pump_end pump_relay(relay_direction *p) {
    relay_pair *r = p->pair;
    bool source_ended = false;
    for (;;) {
        // A stopped direction takes nothing more, even what has already arrived.
        if (stopped(r))
            return pump_end::stopped;
        int got = os_recv_stoppable(p->src, p->buffer, relay_buffer_size(), p->io, r->stop);
        if (got == 0)
            return pump_end::source_ended;
        if (got < 0)
            return os_wsa_last_error() == OS_WSAEINTR && stopped(r) ? pump_end::stopped
                                                                    : pump_end::source_reset;
        pump_end e = send_chunk(p, got, &source_ended);
        if (e != pump_end::stopped)
            return e;
    }
}

// Reads and discards what still arrives on `s` until its peer's end, a failure, or `until`;
// true when the peer ended in that time.
bool drain(relay_direction *p, std::uint64_t until) {
    for (;;) {
        std::uint64_t now = os_tick64();
        if (now >= until)
            return false;
        int n = os_recv_within(p->src, p->buffer, relay_buffer_size(), p->io,
                               static_cast<std::uint32_t>(until - now));
        if (n == 0)
            return true;
        if (n < 0)
            return false;
    }
}

// One direction has ended for the reason `e`: the resets it passes on are marked, the other
// direction is stopped (it takes nothing more and sends what it holds), and this direction's
// destination ends in order unless it is to be reset. Returns whether the source has nothing
// more to read.
bool end_direction(relay_direction *p, pump_end e) {
    relay_pair *r = p->pair;
    bool src_done = false;
    switch (e) {
    case pump_end::source_ended:
        src_done = true;
        break;
    case pump_end::stopped:
        break;
    case pump_end::source_reset:
        // Passed on: the destination's peer sees a reset, as it would on a direct path, once
        // what was taken before it has reached that peer.
        reset_delivered(p->abort_dst);
        src_done = true;
        break;
    case pump_end::dest_failed:
        // The source's writer is to know that its bytes go nowhere.
        reset_delivered(p->abort_src);
        src_done = true;
        break;
    case pump_end::owed_stalled:
        reset_now(p->abort_dst); // its peer takes nothing: waiting would not help
        break;
    }
    os_event_set(r->stop);
    if (p->abort_dst->load(std::memory_order_seq_cst) == CLOSE_IN_ORDER)
        os_shutdown_send(p->dst);
    if (!p->counted) {
        p->counted = true;
        forwarding_ended(r);
    }
    return src_done;
}

// ---- both directions on one thread ---------------------------------------------------------

bool aborting(const std::atomic<int> *abort) {
    return abort->load(std::memory_order_relaxed) != 0;
}

void finish(relay_direction &d, pump_end e) {
    d.src_done = end_direction(&d, e);
    d.flow = relay_flow::done;
    d.head = d.tail = 0;
}

relay_direction &other(relay_direction &d) {
    return &d == &d.pair->to_up ? d.pair->to_local : d.pair->to_up;
}

// The source of `d` has failed (its peer's reset). Linux still hands over what arrived before
// the reset: it and what `d` holds are delivered, within DRAIN_MS, and then the reset is passed
// on. The relay is over for the accept loop at once; the other direction is stopped.
void source_failed(relay_direction &d) {
    if (d.flow == relay_flow::done || d.src_failed)
        return;
    d.src_failed = true;
    d.src_end_seen = true;
    d.failed_at = os_tick64();
    d.readable = true; // the receive tells what is left, and then the failure
    os_event_set(d.pair->stop);
    if (!d.counted) {
        d.counted = true;
        forwarding_ended(d.pair);
    }
}

enum class step { waits, moved, ended };

// Moves what direction `d` can move without waiting: a receive into its buffer once that is
// empty, then a send of what it holds. Sets `short_sent` when a chunk of at most
// RELAY_SHORT_CHUNK bytes has gone out whole.
step advance(relay_direction &d, bool &short_sent) {
    if (d.flow == relay_flow::done)
        return step::waits;
    const pump_end flushed = d.src_failed ? pump_end::source_reset : pump_end::stopped;
    if (d.flow == relay_flow::flushing &&
        (d.head == d.tail || d.abort_dst->load(std::memory_order_relaxed) == RESET_NOW)) {
        finish(d, flushed); // its chunk in flight is sent, or would be dropped by a reset anyway
        return step::ended;
    }
    step result = step::waits;
    if (d.head == d.tail && d.flow == relay_flow::open && d.readable) {
        int n = os_recv_now(d.src, d.buffer, relay_buffer_size());
        if (n > 0) {
            d.head = 0;
            d.tail = n;
            d.owed_since = os_tick64();
            result = step::moved;
        } else if (n < 0 && os_wsa_last_error() == OS_WSAEWOULDBLOCK && !d.src_failed) {
            d.readable = false;
        } else {
            // A failed source that has nothing more to hand over ends as the reset it is.
            finish(d, n == 0 ? pump_end::source_ended : pump_end::source_reset);
            return step::ended;
        }
    }
    if (d.head < d.tail && d.writable) {
        int n = os_send_now(d.dst, d.buffer + d.head, d.tail - d.head);
        if (n > 0) {
            d.head += n;
            d.owed_since = os_tick64();
            if (d.head == d.tail && d.tail <= RELAY_SHORT_CHUNK)
                short_sent = true;
            if (d.head == d.tail && d.flow == relay_flow::flushing) {
                finish(d, flushed);
                return step::ended;
            }
            result = step::moved;
        } else if (n < 0 && os_wsa_last_error() == OS_WSAEWOULDBLOCK) {
            d.writable = false;
        } else {
            finish(d, pump_end::dest_failed);
            source_failed(other(d)); // its source is the socket that failed
            return step::ended;
        }
    }
    return result;
}

// Bytes are owed once the relay is ending or their source has ended: then they get
// OWED_PROGRESS_MS for each piece.
bool owed(const relay_direction &d) {
    return d.flow != relay_flow::done && d.head < d.tail &&
           (d.flow == relay_flow::flushing || d.src_end_seen);
}

// What the relay asks of the socket that `in` reads from and `out` writes to.
std::uint8_t wanted(const relay_direction &in, const relay_direction &out) {
    std::uint8_t w = 0;
    if (in.flow == relay_flow::open && in.head == in.tail)
        w |= OS_RELAY_IN;
    else if (in.flow != relay_flow::done && in.head < in.tail && !in.src_end_seen)
        w |= OS_RELAY_END; // its end starts the owed bytes' deadline
    if (out.flow != relay_flow::done && out.head < out.tail)
        w |= OS_RELAY_OUT;
    return w;
}

// Whether a socket is watched at all: not once both its directions are over, nor once its
// hang-up or error has been seen with nothing asked of it (poll would report it at once for
// ever).
bool watched(const relay_direction &in, const relay_direction &out, std::uint8_t want,
             bool hung_up) {
    if (in.flow == relay_flow::done && out.flow == relay_flow::done)
        return false;
    return want != 0 || !hung_up;
}

// Takes in what a wait found for the socket that `in` reads from and `out` writes to.
void found(relay_direction &in, relay_direction &out, std::uint8_t want, std::uint8_t ready,
           bool &hung_up) {
    if ((ready & OS_RELAY_IN) != 0)
        in.readable = true;
    if ((ready & OS_RELAY_OUT) != 0)
        out.writable = true;
    if ((want & OS_RELAY_IN) != 0)
        return; // the receive itself reports the socket's end or failure
    if ((ready & OS_RELAY_RESET) != 0 && in.flow != relay_flow::done && in.head < in.tail)
        source_failed(in); // the writer is gone while its bytes waited for window
    if ((ready & OS_RELAY_END) != 0 && !in.src_end_seen && in.flow != relay_flow::done) {
        in.src_end_seen = true;
        in.owed_since = os_tick64();
    }
    // A hang-up or an error stays reported; with nothing asked of the socket, no transfer would
    // take it in, so the socket is left out of the wait until something is asked of it.
    if ((ready & (OS_RELAY_END | OS_RELAY_RESET)) != 0 && (want & OS_RELAY_END) == 0)
        hung_up = true;
}

// Reads and discards what still arrives on the sockets whose directions' sources have not
// ended, until their peers' ends, a failure, or DRAIN_MS; a socket whose peer has not ended by
// then is reset.
void drain_both(relay_pair *r) {
    relay_direction *dirs[2] = {&r->to_up, &r->to_local};
    bool draining[2];
    for (int i = 0; i < 2; ++i)
        draining[i] = !dirs[i]->src_done && !aborting(dirs[i]->abort_src);
    const std::uint64_t until = r->ended_at.load(std::memory_order_seq_cst) + DRAIN_MS;
    for (;;) {
        if (!draining[0] && !draining[1])
            return;
        for (int i = 0; i < 2; ++i) {
            while (draining[i]) {
                int n = os_recv_now(dirs[i]->src, dirs[i]->buffer, relay_buffer_size());
                if (n > 0)
                    continue;
                if (n < 0 && os_wsa_last_error() == OS_WSAEWOULDBLOCK)
                    break;
                if (n < 0)
                    reset_now(dirs[i]->abort_src);
                draining[i] = false;
            }
        }
        if (!draining[0] && !draining[1])
            return;
        const std::uint64_t now = os_tick64();
        bool late = now >= until;
        if (!late) {
            const os_socket socks[2] = {draining[0] ? dirs[0]->src : OS_INVALID_SOCKET,
                                        draining[1] ? dirs[1]->src : OS_INVALID_SOCKET};
            const std::uint8_t want[2] = {OS_RELAY_IN, OS_RELAY_IN};
            std::uint8_t ready[2];
            int w = os_relay_wait(socks, want, 2, OS_NULL_HANDLE,
                                  static_cast<std::uint32_t>(until - now), ready);
            late = w == OS_SOCKET_ERROR;
        }
        if (late) {
            for (int i = 0; i < 2; ++i)
                if (draining[i])
                    reset_now(dirs[i]->abort_src); // never finished
            return;
        }
    }
}

void relay_here(relay_pair *r) {
    relay_direction *dirs[2] = {&r->to_up, &r->to_local};
    for (relay_direction *d : dirs) {
        d->readable = true; // try before the first wait: the client's first bytes may be there
        d->writable = true;
        d->src_end_seen = false;
        d->src_done = false;
        d->flow = relay_flow::open;
        d->head = d->tail = 0;
    }
    r->look_us = RELAY_LOOK_MAX_US;
    const os_socket socks[2] = {r->local_sock, r->up_sock};
    bool hung_up[2] = {false, false};
    bool stop_seen = false;
    bool short_sent = false;
    int busy_passes = 0;
    for (;;) {
        step a = advance(r->to_up, short_sent);
        step b = advance(r->to_local, short_sent);
        if (r->to_up.flow == relay_flow::done && r->to_local.flow == relay_flow::done)
            return;
        const bool ended = a == step::ended || b == step::ended;
        const bool moved = ended || a == step::moved || b == step::moved;
        if (moved && !ended && ++busy_passes < RELAY_BUSY_PASSES)
            continue;
        busy_passes = 0;

        // Owed bytes that made no progress for their deadline: that destination is reset.
        std::uint32_t limit = OS_INFINITE;
        const std::uint64_t now = os_tick64();
        for (relay_direction *d : dirs) {
            std::uint64_t due = 0;
            if (d->flow != relay_flow::done && d->src_failed)
                due = d->failed_at + DRAIN_MS; // what a failed source left, delivered by then
            else if (owed(*d))
                due = d->owed_since + OWED_PROGRESS_MS;
            else
                continue;
            if (now >= due) {
                finish(*d, pump_end::owed_stalled);
                limit = 0;
            } else if (due - now < limit) {
                limit = static_cast<std::uint32_t>(due - now);
            }
        }
        if (limit == 0)
            continue;

        const std::uint8_t want[2] = {wanted(r->to_up, r->to_local), wanted(r->to_local, r->to_up)};
        const os_socket watch[2] = {
            watched(r->to_up, r->to_local, want[0], hung_up[0]) ? socks[0] : OS_INVALID_SOCKET,
            watched(r->to_local, r->to_up, want[1], hung_up[1]) ? socks[1] : OS_INVALID_SOCKET};
        const os_handle stop = stop_seen ? OS_NULL_HANDLE : r->stop;
        std::uint8_t ready[2] = {0, 0};
        int w = 0;
        if (moved) {
            // Still busy: only a look, for the stop event (and any news), without sleeping.
            w = os_relay_wait(watch, want, 2, stop, 0, ready);
        } else {
            // Nothing moves without waiting. After a short send, look before sleeping.
            if (short_sent && r->look_us > 0) {
                const std::uint64_t until = os_micros() + r->look_us;
                do
                    w = os_relay_wait(watch, want, 2, stop, 0, ready);
                while (w == 0 && os_micros() < until);
            }
            if (w == 0) {
                const std::uint64_t slept = short_sent ? os_micros() : 0;
                w = os_relay_wait(watch, want, 2, stop, limit, ready);
                if (short_sent)
                    r->look_us = os_micros() - slept <= RELAY_LOOK_HIT_US ? RELAY_LOOK_MAX_US
                                                                          : r->look_us / 2;
            }
            short_sent = false;
        }
        if (w == OS_SOCKET_ERROR) {
            // The relay cannot wait: both peers see a reset.
            for (relay_direction *d : dirs)
                if (d->flow != relay_flow::done)
                    finish(*d, pump_end::source_reset);
            return;
        }
        if (w == 2) {
            // Either direction's end stops the other: it takes nothing more and sends what it
            // holds.
            stop_seen = true;
            for (relay_direction *d : dirs) {
                if (d->flow == relay_flow::open && !d->src_failed) {
                    d->flow = relay_flow::flushing;
                    d->owed_since = os_tick64();
                }
            }
            continue;
        }
        if (w == 1) {
            found(r->to_up, r->to_local, want[0], ready[0], hung_up[0]);
            found(r->to_local, r->to_up, want[1], ready[1], hung_up[1]);
        }
    }
}

} // namespace

std::uint32_t relay_both(void *arg) {
    relay_pair *r = static_cast<relay_pair *>(arg);
    relay_here(r);
    drain_both(r);
    deliver_before_reset(r, r->ended_at.load(std::memory_order_seq_cst) + DRAIN_MS);
    leave(r);
    return 0;
}

std::uint32_t pump(void *arg) {
    relay_direction *p = static_cast<relay_direction *>(arg);
    relay_pair *r = p->pair;
    const bool src_done = end_direction(p, pump_relay(p));
    // The drain and the wait before a reset passed on share the one bound.
    const std::uint64_t until = os_tick64() + DRAIN_MS;
    if (!src_done && p->abort_src->load(std::memory_order_seq_cst) == CLOSE_IN_ORDER &&
        !drain(p, until))
        reset_now(p->abort_src); // its peer never finished
    deliver_before_reset(r, until);
    leave(r);
    return 0;
}

namespace {

// A relay whose first thread could not start: nothing was relayed, both sockets are reset and
// the record is released at once.
bool not_started(relay_pair *r) {
    logline("relay thread failed");
    r->abort_local.store(RESET_NOW);
    r->abort_up.store(RESET_NOW);
    r->users.store(1);
    leave(r);
    return false;
}

} // namespace

bool run_relay(os_socket local_sock, os_socket up_sock) {
    // The record and both buffers in one allocation.
    const std::size_t size = static_cast<std::size_t>(relay_buffer_size());
    void *memory = std::calloc(1, sizeof(relay_pair) + 2 * size);
    relay_pair *r = memory != nullptr ? new (memory) relay_pair : nullptr;
    if (r != nullptr) {
        char *buffers = static_cast<char *>(memory) + sizeof(relay_pair);
        r->to_up.buffer = buffers;
        r->to_local.buffer = buffers + size;
        r->stop = os_event_create();
        r->done = os_event_create();
        if (!OS_RELAY_ONE_THREAD) {
            r->to_up.io = os_event_create();
            r->to_up.watch = os_event_create();
            r->to_local.io = os_event_create();
            r->to_local.watch = os_event_create();
        }
    }
    if (r == nullptr || r->stop == OS_NULL_HANDLE || r->done == OS_NULL_HANDLE ||
        (!OS_RELAY_ONE_THREAD &&
         (r->to_up.io == OS_NULL_HANDLE || r->to_up.watch == OS_NULL_HANDLE ||
          r->to_local.io == OS_NULL_HANDLE || r->to_local.watch == OS_NULL_HANDLE))) {
        logline("relay alloc failed");
        os_closesocket(local_sock);
        os_closesocket(up_sock);
        if (r != nullptr) {
            close_events(r);
            std::free(r);
        }
        return false;
    }
    r->local_sock = local_sock;
    r->up_sock = up_sock;
    r->abort_local.store(CLOSE_IN_ORDER);
    r->abort_up.store(CLOSE_IN_ORDER);
    r->ended_at.store(0);
    r->forwarding.store(2);
    r->to_up.src = local_sock;
    r->to_up.dst = up_sock;
    r->to_up.abort_src = &r->abort_local;
    r->to_up.abort_dst = &r->abort_up;
    r->to_up.pair = r;
    r->to_local.src = up_sock;
    r->to_local.dst = local_sock;
    r->to_local.abort_src = &r->abort_up;
    r->to_local.abort_dst = &r->abort_local;
    r->to_local.pair = r;
    r->to_up.counted = r->to_local.counted = false;
    r->to_up.src_failed = r->to_local.src_failed = false;

    if (OS_RELAY_ONE_THREAD) {
        // The relay's own thread, so that its sockets' drain after the end does not hold the
        // accept loop.
        r->users.store(2);
        os_handle relay = os_thread_create(relay_both, r);
        if (relay == OS_NULL_HANDLE) {
            return not_started(r);
        }
        os_event_wait(r->done, OS_INFINITE);
        os_thread_close(relay);
        leave(r);
        return true;
    }

    r->users.store(3);
    // A failure here leaves the relay to notice a reset by the failure of a transfer instead.
    os_watch_source(local_sock, r->to_up.watch);
    os_watch_source(up_sock, r->to_local.watch);

    os_handle first = os_thread_create(pump, &r->to_up);
    if (first == OS_NULL_HANDLE) {
        return not_started(r);
    }
    os_handle second = os_thread_create(pump, &r->to_local);
    if (second == OS_NULL_HANDLE) {
        logline("relay thread failed");
        // The running pump stops at once and its sockets are reset: nothing was relayed yet
        // that a peer waits for.
        r->abort_local.store(RESET_NOW);
        r->abort_up.store(RESET_NOW);
        r->users.fetch_sub(1);
        forwarding_ended(r);
        os_event_set(r->stop);
        os_thread_wait(first);
        os_thread_close(first);
        leave(r);
        return false;
    }
    // The relay is over for the accept loop once both directions have ended; the pumps then
    // finish the sockets' ends on their own, within DRAIN_MS.
    os_event_wait(r->done, OS_INFINITE);
    os_thread_close(first);
    os_thread_close(second);
    leave(r);
    return true;
}

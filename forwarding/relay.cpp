// The relay: one thread per direction, one 128 KiB buffer each in the relay's heap record, bytes
// passed on unchanged. Either direction's end stops the other through the relay's stop event,
// since a shutdown alone does not wake a receive already waiting on Windows.
//
// The end is orderly wherever the peers' ends are: a source's end of stream becomes an orderly
// end (SD_SEND) of its destination once every byte taken from it is sent, the stopped direction
// sends its chunk in flight and ends its destination the same way, and no receive side is ever
// shut, since a socket that refuses arriving data answers it with a reset, and a reset drops
// what still waits in the send queue toward the peer. Before the close, each socket that has not
// ended is read until its peer's end (DRAIN_MS at most), so the close meets no unread data. A
// reset from a peer is passed on as a reset to the other.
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
    if (abort.load(std::memory_order_seq_cst) != 0)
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
    if (r->forwarding.fetch_sub(1, std::memory_order_seq_cst) == 1)
        os_event_set(r->done);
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
pump_end send_chunk(pump_arg *p, int got, bool *source_ended) {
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

pump_end relay_direction(pump_arg *p) {
    relay_pair *r = p->pair;
    bool source_ended = false;
    for (;;) {
        // A stopped direction takes nothing more, even what has already arrived.
        if (stopped(r))
            return pump_end::stopped;
        int got = os_recv_stoppable(p->src, p->buffer, RELAY_BUFFER_SIZE, p->io, r->stop);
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

// Reads and discards what still arrives on `s` until its peer's end, a failure, or DRAIN_MS;
// true when the peer ended in that time.
bool drain(pump_arg *p) {
    const std::uint64_t until = os_tick64() + DRAIN_MS;
    for (;;) {
        std::uint64_t now = os_tick64();
        if (now >= until)
            return false;
        int n = os_recv_within(p->src, p->buffer, RELAY_BUFFER_SIZE, p->io,
                               static_cast<std::uint32_t>(until - now));
        if (n == 0)
            return true;
        if (n < 0)
            return false;
    }
}

} // namespace

std::uint32_t pump(void *arg) {
    pump_arg *p = static_cast<pump_arg *>(arg);
    relay_pair *r = p->pair;
    pump_end e = relay_direction(p);
    bool src_done = false; // the source has nothing more to read
    switch (e) {
    case pump_end::source_ended:
        src_done = true;
        break;
    case pump_end::stopped:
        break;
    case pump_end::source_reset:
        // Passed on: the destination's peer sees a reset, as it would on a direct path.
        p->abort_dst->store(1, std::memory_order_seq_cst);
        src_done = true;
        break;
    case pump_end::dest_failed:
        p->abort_src->store(1, std::memory_order_seq_cst);
        src_done = true;
        break;
    case pump_end::owed_stalled:
        p->abort_dst->store(1, std::memory_order_seq_cst);
        break;
    }
    // The other direction leaves its wait; this direction's destination ends in order unless it
    // is to be reset.
    os_event_set(r->stop);
    if (p->abort_dst->load(std::memory_order_seq_cst) == 0)
        os_shutdown_send(p->dst);
    forwarding_ended(r);
    if (!src_done && p->abort_src->load(std::memory_order_seq_cst) == 0 && !drain(p))
        p->abort_src->store(1, std::memory_order_seq_cst); // its peer never finished
    leave(r);
    return 0;
}

bool run_relay(os_socket local_sock, os_socket up_sock) {
    void *memory = std::calloc(1, sizeof(relay_pair));
    relay_pair *r = memory != nullptr ? new (memory) relay_pair : nullptr;
    if (r != nullptr) {
        r->stop = os_event_create();
        r->done = os_event_create();
        r->to_up.io = os_event_create();
        r->to_up.watch = os_event_create();
        r->to_local.io = os_event_create();
        r->to_local.watch = os_event_create();
    }
    if (r == nullptr || r->stop == OS_NULL_HANDLE || r->done == OS_NULL_HANDLE ||
        r->to_up.io == OS_NULL_HANDLE || r->to_up.watch == OS_NULL_HANDLE ||
        r->to_local.io == OS_NULL_HANDLE || r->to_local.watch == OS_NULL_HANDLE) {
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
    r->abort_local.store(0);
    r->abort_up.store(0);
    r->forwarding.store(2);
    r->users.store(3);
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
    // A failure here leaves the relay to notice a reset by the failure of a transfer instead.
    os_watch_source(local_sock, r->to_up.watch);
    os_watch_source(up_sock, r->to_local.watch);

    os_handle first = os_thread_create(pump, &r->to_up);
    if (first == OS_NULL_HANDLE) {
        logline("relay thread failed");
        r->abort_local.store(1);
        r->abort_up.store(1);
        r->users.store(1);
        leave(r);
        return false;
    }
    os_handle second = os_thread_create(pump, &r->to_local);
    if (second == OS_NULL_HANDLE) {
        logline("relay thread failed");
        // The running pump stops at once and its sockets are reset: nothing was relayed yet
        // that a peer waits for.
        r->abort_local.store(1);
        r->abort_up.store(1);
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

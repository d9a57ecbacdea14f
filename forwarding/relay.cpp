// The relay: one thread per direction, one 128 KiB buffer each in the relay's heap record, bytes
// passed on unchanged. Either direction's end stops the other through the relay's stop event,
// since a shutdown alone does not wake a receive or send already waiting on Windows.
#include "forwarding/relay.h"

#include <cstdlib>

#include "frame/log.h"

namespace {

void shutdown_both(relay_pair *r) {
    os_shutdown_both(r->local_sock);
    os_shutdown_both(r->up_sock);
}

void close_both(relay_pair *r) {
    os_closesocket(r->local_sock);
    os_closesocket(r->up_sock);
}

void close_events(relay_pair *r) {
    os_handle events[] = {r->stop, r->to_up.io, r->to_local.io};
    for (os_handle e : events)
        if (e != OS_NULL_HANDLE)
            os_close_handle(e);
}

// Everything but the threads: the sockets, the events and the record.
void release(relay_pair *r) {
    close_both(r);
    close_events(r);
    std::free(r);
}

} // namespace

std::uint32_t pump(void *arg) {
    pump_arg *p = static_cast<pump_arg *>(arg);
    const os_handle stop = p->pair->stop;
    for (;;) {
        int got = os_recv_stoppable(p->src, p->buffer, RELAY_BUFFER_SIZE, p->io, stop);
        if (got <= 0)
            break;
        int sent = 0;
        while (sent < got) {
            int n = os_send_stoppable(p->dst, p->buffer + sent, got - sent, p->src, p->io, stop);
            if (n <= 0)
                goto stop;
            sent += n;
        }
    }
stop:
    // Either direction's end ends the relay: the other pump leaves its wait, and both peers
    // see their stream end.
    os_event_set(stop);
    shutdown_both(p->pair);
    return 0;
}

bool run_relay(os_socket local_sock, os_socket up_sock) {
    relay_pair *r = static_cast<relay_pair *>(std::calloc(1, sizeof(relay_pair)));
    if (r != nullptr) {
        r->stop = os_event_create();
        r->to_up.io = os_event_create();
        r->to_local.io = os_event_create();
    }
    if (r == nullptr || r->stop == OS_NULL_HANDLE || r->to_up.io == OS_NULL_HANDLE ||
        r->to_local.io == OS_NULL_HANDLE) {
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
    r->to_up.src = local_sock;
    r->to_up.dst = up_sock;
    r->to_up.pair = r;
    r->to_local.src = up_sock;
    r->to_local.dst = local_sock;
    r->to_local.pair = r;

    os_handle first = os_thread_create(pump, &r->to_up);
    if (first == OS_NULL_HANDLE) {
        logline("relay thread failed");
        shutdown_both(r);
        release(r);
        return false;
    }
    os_handle second = os_thread_create(pump, &r->to_local);
    if (second == OS_NULL_HANDLE) {
        logline("relay thread failed");
        os_event_set(r->stop);
        shutdown_both(r);
        os_thread_wait(first);
        os_thread_close(first);
        release(r);
        return false;
    }
    os_thread_wait(first);
    os_thread_wait(second);
    os_thread_close(first);
    os_thread_close(second);
    release(r);
    return true;
}

// The relay: one thread per direction, one 8 KiB buffer each, bytes passed on unchanged.
#include "forwarding/relay.h"

#include <cstdlib>

#include "frame/log.h"

std::uint32_t pump(void *arg) {
    pump_arg *p = static_cast<pump_arg *>(arg);
    char buffer[RELAY_BUFFER_SIZE];
    for (;;) {
        int got = os_recv(p->src, buffer, sizeof buffer);
        if (got <= 0)
            break;
        int sent = 0;
        while (sent < got) {
            int n = os_send(p->dst, buffer + sent, got - sent);
            if (n <= 0)
                goto stop;
            sent += n;
        }
    }
stop:
    // Either direction's end ends the relay: both peers see their stream end.
    os_shutdown_both(p->pair->local_sock);
    os_shutdown_both(p->pair->up_sock);
    return 0;
}

namespace {

void close_both(relay_pair *r) {
    os_closesocket(r->local_sock);
    os_closesocket(r->up_sock);
}

void shutdown_both(relay_pair *r) {
    os_shutdown_both(r->local_sock);
    os_shutdown_both(r->up_sock);
}

} // namespace

bool run_relay(os_socket local_sock, os_socket up_sock) {
    relay_pair *r = static_cast<relay_pair *>(std::calloc(1, sizeof(relay_pair)));
    if (r == nullptr) {
        logline("relay alloc failed");
        os_closesocket(local_sock);
        os_closesocket(up_sock);
        return false;
    }
    r->local_sock = local_sock;
    r->up_sock = up_sock;
    r->to_up = pump_arg{local_sock, up_sock, r};
    r->to_local = pump_arg{up_sock, local_sock, r};

    os_handle first = os_thread_create(pump, &r->to_up);
    if (first == OS_NULL_HANDLE) {
        logline("relay thread failed");
        shutdown_both(r);
        close_both(r);
        std::free(r);
        return false;
    }
    os_handle second = os_thread_create(pump, &r->to_local);
    if (second == OS_NULL_HANDLE) {
        logline("relay thread failed");
        shutdown_both(r);
        os_thread_wait(first);
        os_thread_close(first);
        close_both(r);
        std::free(r);
        return false;
    }
    os_thread_wait(first);
    os_thread_wait(second);
    os_thread_close(first);
    os_thread_close(second);
    close_both(r);
    std::free(r);
    return true;
}

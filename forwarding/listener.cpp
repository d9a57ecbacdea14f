// The loopback listener: 127.0.0.1 only, a port the system picks, the longest listen queue.
#include "forwarding/listener.h"
#include "frame/byte_order.h"

#include <cstring>

#include "frame/ending.h"
#include "frame/exit_codes.h"
#include "frame/stage.h"
#include "frame/state.h"

int open_listener(std::uint16_t *local_port) {
    stage(STAGE_LISTENER_SOCKET);
    os_socket s = os_tcp_socket();
    if (s == OS_INVALID_SOCKET) {
        return fail(EXIT_LISTENER_SOCKET);
    }
    g_lsn = s;
    os_sockaddr_in4 addr;
    std::memset(&addr, 0, sizeof addr);
    addr.family = OS_AF_INET;
    addr.port = 0;
    addr.addr = host_to_net32(OS_INADDR_LOOPBACK);

    stage(STAGE_LISTENER_BIND);
    // Exclusive use keeps any other local process from binding our port and taking the host's
    // connection (and with it the nonce).
    if (os_set_exclusive_addr(s) == OS_SOCKET_ERROR ||
        os_bind(s, &addr, sizeof addr) == OS_SOCKET_ERROR) {
        return fail(EXIT_BIND);
    }
    stage(STAGE_LISTENER_LISTEN);
    if (os_listen(s, OS_SOMAXCONN) == OS_SOCKET_ERROR) {
        return fail(EXIT_LISTEN);
    }
    stage(STAGE_LISTENER_NAME);
    int len = sizeof addr;
    if (os_getsockname(s, &addr, &len) == OS_SOCKET_ERROR) {
        return fail(EXIT_GETSOCKNAME);
    }
    *local_port = net_to_host16(addr.port);
    return 0;
}

// The loopback listener: 127.0.0.1 only, a port the system picks, the longest listen queue.
#include "forwarding/listener.h"
#include "frame/byte_order.h"

#include <cstring>

#include "frame/ending.h"
#include "frame/exit_codes.h"
#include "frame/log.h"
#include "frame/stage.h"
#include "frame/state.h"

int open_listener(std::uint16_t *local_port) {
    stage(2);
    os_socket s = os_tcp_socket();
    if (s == OS_INVALID_SOCKET) {
        logline(EXIT_LISTENER_SOCKET.message);
        return die(EXIT_LISTENER_SOCKET.code);
    }
    g_lsn = s;
    os_sockaddr_in4 addr;
    std::memset(&addr, 0, sizeof addr);
    addr.family = OS_AF_INET;
    addr.port = 0;
    addr.addr = host_to_net32(OS_INADDR_LOOPBACK);

    stage(3);
    // Exclusive use keeps any other local process from binding our port and taking the host's
    // connection (and with it the nonce).
    if (os_set_exclusive_addr(s) == OS_SOCKET_ERROR ||
        os_bind(s, &addr, sizeof addr) == OS_SOCKET_ERROR) {
        logline(EXIT_BIND.message);
        return die(EXIT_BIND.code);
    }
    stage(4);
    if (os_listen(s, OS_SOMAXCONN) == OS_SOCKET_ERROR) {
        logline(EXIT_LISTEN.message);
        return die(EXIT_LISTEN.code);
    }
    stage(5);
    int len = sizeof addr;
    if (os_getsockname(s, &addr, &len) == OS_SOCKET_ERROR) {
        logline(EXIT_GETSOCKNAME.message);
        return die(EXIT_GETSOCKNAME.code);
    }
    *local_port = net_to_host16(addr.port);
    return 0;
}

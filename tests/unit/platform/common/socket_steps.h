// Socket steps the tests take that the program itself never asks of the system, written with
// the operations it does use, so that the interface carries no operation only a test calls.
#pragma once

#include "platform/os.h"

#include <cstdint>

namespace test_steps {

// A blocking connect to the first address of `list`, the way the dialer starts, waits for and
// asks the end of a connect: 0, or OS_SOCKET_ERROR with the code in os_wsa_last_error.
inline int connect_first(os_socket s, const os_addrinfo *list) {
    int rc = os_connect_start(s, list);
    if (rc == 0)
        return 0;
    if (os_wsa_last_error() != OS_WSAEWOULDBLOCK)
        return OS_SOCKET_ERROR;
    std::uint8_t ended[1] = {0};
    if (os_wait_connects(&s, 1, OS_INFINITE, ended) != 1)
        return OS_SOCKET_ERROR;
    return os_connect_outcome(s) == 0 ? 0 : OS_SOCKET_ERROR;
}

// A send that watches no source and is never stopped: the count accepted, or OS_SOCKET_ERROR
// with the code in os_wsa_last_error.
inline int send_some(os_socket s, const void *buf, int len) {
    os_handle io = os_event_create();
    os_handle stop = os_event_create();
    bool source_ended = false;
    int rc = os_send_stoppable(s, buf, len, OS_INVALID_SOCKET, OS_NULL_HANDLE, io, stop,
                               OS_INFINITE, &source_ended);
    os_close_handle(stop);
    os_close_handle(io);
    return rc;
}

} // namespace test_steps

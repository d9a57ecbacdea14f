// The two-way relay between one admitted local client and one upstream connection.
#pragma once

#include <cstdint>

#include "platform/os.h"

struct relay_pair;

struct pump_arg {
    os_socket src;
    os_socket dst;
    relay_pair *pair;
};

struct relay_pair {
    os_socket local_sock;
    os_socket up_sock;
    pump_arg to_up;
    pump_arg to_local;
};

constexpr int RELAY_BUFFER_SIZE = 8192;

// Relays until either direction ends; both sockets are closed on return. True only when both
// pump threads were started and have ended.
bool run_relay(os_socket local_sock, os_socket up_sock);

// One direction: receive up to 8192 bytes, send them all, repeat; shuts down both on stop.
std::uint32_t pump(void *arg);

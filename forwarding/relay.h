// The two-way relay between one admitted local client and one upstream connection.
#pragma once

#include <cstdint>

#include "platform/os.h"

// Large enough that a busy direction moves many segments per wake-up; a receive still returns
// whatever has arrived, so small exchanges are passed on at once.
constexpr int RELAY_BUFFER_SIZE = 128 * 1024;

struct relay_pair;

struct pump_arg {
    os_socket src;
    os_socket dst;
    relay_pair *pair;
    os_handle io; // this pump's own event for its transfers
    char buffer[RELAY_BUFFER_SIZE];
};

struct relay_pair {
    os_socket local_sock;
    os_socket up_sock;
    pump_arg to_up;
    pump_arg to_local;
    os_handle stop; // set when either direction ends: it interrupts the other's transfer
};

// Relays until either direction ends; both sockets are closed on return. True only when both
// pump threads were started and have ended.
bool run_relay(os_socket local_sock, os_socket up_sock);

// One direction: receive what has arrived, send it all, repeat; on stopping it sets the stop
// event and shuts down both sockets.
std::uint32_t pump(void *arg);

// The two-way relay between one admitted local client and one upstream connection.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/os.h"

// Large enough that a busy direction moves many segments per wake-up; a receive still returns
// whatever has arrived, so small exchanges are passed on at once.
constexpr int RELAY_BUFFER_SIZE = 128 * 1024;

// Once one side has ended, the bytes still owed to the other get this long for each piece to be
// accepted; a peer that takes none for so long (hung, or behind a dead link) is reset and the
// relay ends. 10 s: a slow but live link moves a piece in far less, and an owed piece is small.
constexpr std::uint32_t OWED_PROGRESS_MS = 10000;
// The owed bytes go in pieces of this size, so that each accepted piece shows progress (an
// overlapped send on Windows reports nothing until all of it is taken).
constexpr int OWED_PIECE = 16 * 1024;
// After its end, what still arrives on a socket is read and discarded until the peer's own end,
// for at most this long, so that the close never meets unread data (which would reset the
// connection and drop what still waits for the peer). A peer that has not finished by then is
// reset. 2 s: a peer that reads what the relay sent it and then closes takes far less, even a
// slow one a few MiB behind.
constexpr std::uint32_t DRAIN_MS = 2000;

struct relay_pair;

struct pump_arg {
    os_socket src;
    os_socket dst;
    relay_pair *pair;
    os_handle io;                // this pump's own event for its transfers
    os_handle watch;             // tied to src's end, for the sends that src's bytes are owed by
    std::atomic<int> *abort_src; // set: src is closed with a reset
    std::atomic<int> *abort_dst; // set: dst is closed with a reset
    char buffer[RELAY_BUFFER_SIZE];
};

struct relay_pair {
    os_socket local_sock;
    os_socket up_sock;
    pump_arg to_up;
    pump_arg to_local;
    os_handle stop; // set when either direction ends: the other leaves its wait and ends too
    os_handle done; // set once both directions have ended: the relay is over for the accept loop
    std::atomic<int> forwarding;  // directions still relaying
    std::atomic<int> users;       // the pumps and run_relay: the last one out releases the record
    std::atomic<int> abort_local; // the end of each socket is a reset (its peer's own, or ours)
    std::atomic<int> abort_up;
};

// Relays until either direction ends and the bytes already taken are delivered; returns then,
// while the pumps finish the sockets' ends (bounded by DRAIN_MS) and release the record. True
// only when both pump threads were started and have relayed to the end.
bool run_relay(os_socket local_sock, os_socket up_sock);

// One direction: receive what has arrived, send it all, repeat. Its source's end is passed on
// as an orderly end of its destination; a reset as a reset.
std::uint32_t pump(void *arg);

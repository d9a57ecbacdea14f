// The two-way relay between one admitted local client and one upstream connection.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/os.h"

// Each direction's buffer. Large enough that a busy direction moves many segments per call; a
// receive still returns whatever has arrived, so small exchanges are passed on at once. The
// pumps (a thread per direction, waiting on overlapped transfers) measured faster with 256 KiB;
// the one-thread relay measured the same with 128 and 256 KiB, and 256 KiB put its peak
// resident size above 2.5 MiB.
constexpr int RELAY_BUFFER_PUMPS = 256 * 1024;
constexpr int RELAY_BUFFER_ONE_THREAD = 128 * 1024;
inline int relay_buffer_size() {
    return OS_RELAY_ONE_THREAD ? RELAY_BUFFER_ONE_THREAD : RELAY_BUFFER_PUMPS;
}

// The look after a short send (one thread per relay): a chunk of at most RELAY_SHORT_CHUNK bytes
// is the kind of exchange whose answer often comes within microseconds, and a thread that goes
// to sleep for it pays a wake-up from idle on the way back. So after such a send the relay looks
// again without sleeping for up to its look window, at most RELAY_LOOK_MAX_US. The window adapts:
// when the bytes after a sleep came within RELAY_LOOK_HIT_US of it, a look would have caught
// them, and the window returns to its maximum; otherwise the look was wasted, and it halves.
// Bulk moves in chunks far above 4 KiB (ssh's records are 32 KiB), so it is not looked after.
constexpr int RELAY_SHORT_CHUNK = 4 * 1024;
constexpr std::uint32_t RELAY_LOOK_MAX_US = 50;
constexpr std::uint64_t RELAY_LOOK_HIT_US = 200;
// A relay whose transfers never have to wait still looks at its stop event after this many
// passes that moved bytes.
constexpr int RELAY_BUSY_PASSES = 64;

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
// How a relay's socket is closed: in order, or with a reset. A reset that is passed on (its
// source's peer reset it, or the other side can no longer take what it sends) waits first until
// the bytes already handed to the system for that socket are acknowledged, within DRAIN_MS of
// the relay's end: a reset drops what the send queue still holds. One for a peer that took
// nothing in time goes at once.
constexpr int CLOSE_IN_ORDER = 0;
constexpr int RESET_NOW = 1;
constexpr int RESET_DELIVERED = 2;
// How often a reset passed on looks whether its socket's bytes have been acknowledged.
constexpr std::uint32_t DELIVERED_LOOK_MS = 5;

struct relay_pair;

// Where a direction stands on the one-thread relay (a pump's own code path is the same order).
enum class relay_flow : std::uint8_t {
    open,     // receiving from the source and sending to the destination
    flushing, // the relay is ending: no more receiving, the bytes taken are still sent
    done,     // the destination has been ended (SD_SEND) or is to be reset
};

// One direction: what it reads from and writes to, and (one thread per relay) where it stands.
struct relay_direction {
    os_socket src;
    os_socket dst;
    relay_pair *pair;
    os_handle io;    // one thread per direction: this pump's event for its transfers
    os_handle watch; // ... tied to src's end, for the sends that src's bytes are owed by
    std::atomic<int> *abort_src; // set: src is closed with a reset
    std::atomic<int> *abort_dst; // set: dst is closed with a reset
    // One thread per relay: a receive is tried only while `readable` and a send only while
    // `writable`, and a transfer that would wait clears its flag; buffer[head, tail) is taken
    // and not yet sent.
    bool readable;
    bool writable;
    bool src_end_seen; // the source's end was seen while its bytes waited for window
    bool src_done;     // the source has nothing more to be read (so it is not drained)
    // One thread per relay: the source has failed (a reset) while its bytes waited, or the other
    // direction could not send to it. What its system still hands over is delivered, within
    // DRAIN_MS of `failed_at`, and its reset is then passed on. The relay is over for the accept
    // loop meanwhile.
    bool src_failed;
    bool counted; // this direction's end has been counted for the accept loop
    std::uint64_t failed_at;
    relay_flow flow;
    int head;
    int tail;
    std::uint64_t owed_since; // the tick since which the owed bytes made no progress
    char *buffer;             // relay_buffer_size() bytes, in the relay's own allocation
};

struct relay_pair {
    os_socket local_sock;
    os_socket up_sock;
    relay_direction to_up;
    relay_direction to_local;
    os_handle stop; // set when either direction ends: the other leaves its wait and ends too
    os_handle done; // set once both directions have ended: the relay is over for the accept loop
    std::atomic<int> forwarding;  // directions still relaying
    std::atomic<int> users;       // the pumps and run_relay: the last one out releases the record
    std::atomic<int> abort_local; // how each socket is closed: CLOSE_IN_ORDER, RESET_NOW or
    std::atomic<int> abort_up;    // RESET_DELIVERED
    std::atomic<std::uint64_t> ended_at; // the tick at which the relay ended for the accept loop
    std::uint32_t look_us;               // the current look window (one thread per relay)
};

// Relays until either direction ends and the bytes already taken are delivered; returns then,
// while the relay's threads finish the sockets' ends (bounded by DRAIN_MS) and release the
// record. True only when the relay's threads were started and have relayed to the end.
bool run_relay(os_socket local_sock, os_socket up_sock);

// One direction on a thread of its own (where OS_RELAY_ONE_THREAD is false): receive what has
// arrived, send it all, repeat. Its source's end is passed on as an orderly end of its
// destination; a reset as a reset.
std::uint32_t pump(void *arg);

// Both directions on one thread (where OS_RELAY_ONE_THREAD is true), with the same ends.
std::uint32_t relay_both(void *arg);

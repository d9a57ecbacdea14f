// The nonce and the admission of local clients by it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/state.h"
#include "platform/os.h"

constexpr std::uint32_t ADMIT_BUDGET_MS = 3000;
// Connections under admission at once; a newer one takes the slot of the oldest.
constexpr int ADMIT_MAX = 16;

// Fills g_nonce from the system's cryptographic generator: 0, or fail(EXIT_NONCE) (the caller
// wipes the password, which is not this step's secret).
int make_nonce();

// One accepted connection on its way to presenting the proof.
struct admission {
    os_socket sock;
    std::uint64_t t0;     // when accept returned it: its budget counts from here
    std::size_t received; // proof bytes so far
    std::uint8_t proof[NONCE_SIZE];
};

// Starts the admission of a connection that accept has just returned.
void admit_begin(admission *a, os_socket client);

// The milliseconds left of the budget at `now` (0 once it is spent).
std::uint32_t admit_ms_left(const admission *a, std::uint64_t now);

// One step, once the socket has turned readable or its budget may be spent: "timeout" when the
// budget is spent, else one receive of the bytes still missing. Yields null while the proof is
// incomplete or once it matched (*admitted set), else "eof", "error" or "mismatch". Reads never
// more than the 32 proof bytes; never closes the socket, never sends anything.
const char *admit_step(admission *a, bool readable, bool *admitted);

// The OR of the XORs of all 32 byte pairs: zero only when equal. Visits every pair, no branch
// on the values.
std::uint8_t proof_difference(const std::uint8_t *a, const std::uint8_t *b);

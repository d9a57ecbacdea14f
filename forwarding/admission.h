// The nonce and the admission of local clients by it.
#pragma once

#include <cstdint>

#include "platform/os.h"

constexpr std::uint32_t ADMIT_BUDGET_MS = 3000;

// Fills g_nonce from the system's cryptographic generator: 0, or die(23).
int make_nonce();

// Reads and checks the 32-byte proof: null when admitted, else "timeout", "eof", "error" or
// "mismatch". Never closes the socket and never sends anything.
const char *admit_local(os_socket client);

// The OR of the XORs of all 32 byte pairs: zero only when equal. Visits every pair, no branch
// on the values.
std::uint8_t proof_difference(const std::uint8_t *a, const std::uint8_t *b);

// Nonce generation and the constant-time admission check of each local connection.
#include "forwarding/admission.h"

#include "frame/ending.h"
#include "frame/exit_codes.h"
#include "frame/secure_zero.h"

int make_nonce() {
    if (os_random(g_nonce, NONCE_SIZE) != 0) {
        return fail(EXIT_NONCE);
    }
    return 0;
}

std::uint8_t proof_difference(const std::uint8_t *a, const std::uint8_t *b) {
    // `volatile` makes each pass really load and store, so the compiler can't leave the loop early
    // and let timing show where the first difference lies.
    volatile std::uint8_t acc = 0;
    for (std::size_t i = 0; i < NONCE_SIZE; ++i)
        acc = static_cast<std::uint8_t>(acc | (a[i] ^ b[i]));
    return acc;
}

void admit_begin(admission *a, os_socket client) {
    a->sock = client;
    a->t0 = os_tick64();
    a->received = 0;
}

std::uint32_t admit_ms_left(const admission *a, std::uint64_t now) {
    // `now` must not precede `t0`, or the unsigned difference wraps and the budget reads as spent.
    // With t0 = 1000, now = 3500 leaves 500 ms and now = 4000 leaves 0.
    std::uint64_t elapsed = now - a->t0;
    return elapsed >= ADMIT_BUDGET_MS ? 0 : static_cast<std::uint32_t>(ADMIT_BUDGET_MS - elapsed);
}

const char *admit_step(admission *a, bool readable, bool *admitted) {
    *admitted = false;
    // Checked before the receive, so a proof that arrives late is refused unread.
    if (admit_ms_left(a, os_tick64()) == 0)
        return "timeout";
    if (!readable)
        return nullptr;
    // The socket is readable, so this receive returns at once.
    int got = os_recv(a->sock, a->proof + a->received, static_cast<int>(NONCE_SIZE - a->received));
    // At least one byte was asked for, so 0 can only mean the peer's end of stream.
    if (got == 0)
        return "eof";
    if (got < 0)
        return os_wsa_last_error() == OS_WSAETIMEDOUT ? "timeout" : "error";
    a->received += static_cast<std::size_t>(got);
    // Null with `*admitted` still false asks for another step: 20 bytes now, the other 12 later.
    if (a->received < NONCE_SIZE)
        return nullptr;
    std::uint8_t difference = proof_difference(a->proof, g_nonce);
    // Wiped before the verdict, so neither outcome leaves a copy behind.
    secure_zero(a->proof, sizeof a->proof);
    if (difference != 0)
        return "mismatch";
    *admitted = true;
    return nullptr;
}

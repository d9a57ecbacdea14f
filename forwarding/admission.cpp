// Nonce generation and the constant-time admission check of each local connection.
#include "forwarding/admission.h"

#include "frame/ending.h"
#include "frame/exit_codes.h"
#include "frame/log.h"
#include "frame/secure_zero.h"
#include "frame/state.h"

int make_nonce() {
    if (os_random(g_nonce, NONCE_SIZE) != 0) {
        secure_zero(g_pw, sizeof g_pw);
        logline(EXIT_NONCE.message);
        return die(EXIT_NONCE.code);
    }
    return 0;
}

std::uint8_t proof_difference(const std::uint8_t *a, const std::uint8_t *b) {
    volatile std::uint8_t acc = 0;
    for (std::size_t i = 0; i < NONCE_SIZE; ++i)
        acc = static_cast<std::uint8_t>(acc | (a[i] ^ b[i]));
    return acc;
}

const char *admit_local(os_socket client) {
    std::uint64_t t0 = os_tick64();
    std::uint8_t proof[NONCE_SIZE];
    std::size_t received = 0;
    while (received < NONCE_SIZE) {
        std::uint64_t elapsed = os_tick64() - t0;
        if (elapsed >= ADMIT_BUDGET_MS)
            return "timeout";
        if (os_set_rcvtimeo(client, static_cast<std::uint32_t>(ADMIT_BUDGET_MS - elapsed)) != 0)
            return "error";
        int got = os_recv(client, proof + received, static_cast<int>(NONCE_SIZE - received));
        if (got == 0)
            return "eof";
        if (got < 0)
            return os_wsa_last_error() == OS_WSAETIMEDOUT ? "timeout" : "error";
        received += static_cast<std::size_t>(got);
    }
    std::uint8_t difference = proof_difference(proof, g_nonce);
    secure_zero(proof, sizeof proof);
    if (difference != 0)
        return "mismatch";
    if (os_set_rcvtimeo(client, 0) != 0)
        return "error";
    return nullptr;
}

// The comparison of a client's proof with the nonce.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "forwarding/admission.h"
#include "frame/state.h"

namespace {

struct proof_pair {
    std::uint8_t nonce[NONCE_SIZE];
    std::uint8_t proof[NONCE_SIZE];
    proof_pair() {
        for (std::size_t i = 0; i < NONCE_SIZE; ++i)
            nonce[i] = static_cast<std::uint8_t>(0x5A ^ (i * 37));
        std::memcpy(proof, nonce, NONCE_SIZE);
    }
};

TEST(ProofDifference, EqualBytesGiveZero) {
    proof_pair p;
    EXPECT_EQ(proof_difference(p.proof, p.nonce), 0);
    std::uint8_t zeros[NONCE_SIZE] = {};
    std::uint8_t more_zeros[NONCE_SIZE] = {};
    EXPECT_EQ(proof_difference(zeros, more_zeros), 0);
}

// Every single bit of every byte counts, the first and the last byte included.
TEST(ProofDifference, AnySingleBitGivesNonZero) {
    for (std::size_t byte = 0; byte < NONCE_SIZE; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            proof_pair p;
            p.proof[byte] ^= static_cast<std::uint8_t>(1u << bit);
            EXPECT_NE(proof_difference(p.proof, p.nonce), 0) << "byte " << byte << " bit " << bit;
            EXPECT_NE(proof_difference(p.nonce, p.proof), 0) << "byte " << byte << " bit " << bit;
        }
    }
}

// Differences must not cancel out, as they would in a sum of differences or of XORs.
TEST(ProofDifference, SeveralDifferencesNeverCancel) {
    proof_pair same_bit;
    same_bit.proof[0] ^= 0x80;
    same_bit.proof[31] ^= 0x80;
    EXPECT_NE(proof_difference(same_bit.proof, same_bit.nonce), 0);

    proof_pair plus_minus;
    plus_minus.nonce[3] = 10;
    plus_minus.proof[3] = 11;
    plus_minus.nonce[30] = 11;
    plus_minus.proof[30] = 10;
    EXPECT_NE(proof_difference(plus_minus.proof, plus_minus.nonce), 0);

    proof_pair all;
    for (std::size_t i = 0; i < NONCE_SIZE; ++i)
        all.proof[i] = static_cast<std::uint8_t>(~all.nonce[i]);
    EXPECT_EQ(proof_difference(all.proof, all.nonce), 0xFF);
}

} // namespace

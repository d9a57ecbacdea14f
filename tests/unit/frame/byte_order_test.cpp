/*
 * Checks the 32-bit and 16-bit byte-order helpers against literal byte arrays. Values cross
 * between integer and bytes through memcpy, so the comparison is of memory itself and the same
 * expectations hold on little-endian and big-endian hosts.
 */
#include "frame/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(ByteOrder, NetworkOrderPutsTheMostSignificantByteFirstInMemory) {
    struct {
        std::uint32_t value;
        unsigned char bytes[4];
    } const cases[] = {
        {0x7F000001u, {0x7F, 0x00, 0x00, 0x01}},
        {0x01020304u, {0x01, 0x02, 0x03, 0x04}},
        {0xFFFFFFFEu, {0xFF, 0xFF, 0xFF, 0xFE}},
    };
    for (const auto &c : cases) {
        std::uint32_t net = host_to_net32(c.value);
        unsigned char got[4];
        std::memcpy(got, &net, sizeof got);
        EXPECT_EQ(std::memcmp(got, c.bytes, sizeof got), 0) << std::hex << c.value;
    }
}

TEST(ByteOrder, PortFromNetworkOrder) {
    const unsigned char wire[2] = {0x08, 0xAE}; // 2222
    std::uint16_t net;
    std::memcpy(&net, wire, sizeof net);
    EXPECT_EQ(net_to_host16(net), 2222);
    // The top bit is set here: a result passed through a signed 16-bit type would be -255, not
    // 65281.
    const unsigned char high[2] = {0xFF, 0x01};
    std::memcpy(&net, high, sizeof net);
    EXPECT_EQ(net_to_host16(net), 0xFF01);
}

} // namespace

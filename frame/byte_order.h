// Network byte order (most significant byte first), as the socket address records hold their
// port and address. Pure code: the bytes are placed one by one, so no system call and no
// knowledge of the host's own order is needed.
#pragma once

#include <cstdint>
#include <cstring>

// A host-order 32-bit value in network order.
inline std::uint32_t host_to_net32(std::uint32_t v) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    std::uint32_t out;
    std::memcpy(&out, bytes, sizeof out);
    return out;
}

// A network-order 16-bit value in host order.
inline std::uint16_t net_to_host16(std::uint16_t v) {
    unsigned char bytes[2];
    std::memcpy(bytes, &v, sizeof bytes);
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

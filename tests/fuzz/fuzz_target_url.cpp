// Fuzzes the target URL parser against a reading of the grammar written here, apart from the
// parser: the same verdict and the same four fields for every text after "ssh://".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "invocation/target_url.h"
#include "tests/fuzz/oracle.h"

namespace {

constexpr std::size_t URL_COPY_SIZE = 2048; // the URL copy holds at most 2047 bytes

struct expected {
    bool ok = false;
    std::string user, password, host;
    long port = 0;
};

// atoi as the C library defines it, read to the end of the digits, the value held apart from
// its sign and clamped to the signed 32-bit range (never wrapping).
long atoi_clamped(const std::string &s) {
    std::size_t i = 0;
    while (i < s.size() && std::strchr(" \t\n\v\f\r", s[i]) != nullptr && s[i] != '\0')
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    unsigned long long magnitude = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        if (magnitude <= 1ull << 40)
            magnitude = magnitude * 10 + static_cast<unsigned>(s[i] - '0');
    long long value = negative ? -static_cast<long long>(magnitude) : magnitude;
    if (value > 2147483647LL)
        return 2147483647L;
    if (value < -2147483648LL)
        return -2147483647L - 1;
    return static_cast<long>(value);
}

expected read_url(const std::string &rest) {
    expected e;
    std::string host_part = rest;
    std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string info = rest.substr(0, at);
        std::size_t colon = info.find(':');
        e.user = info.substr(0, colon);
        if (colon != std::string::npos)
            e.password = info.substr(colon + 1);
        if (e.user.size() > 255 || e.password.size() > 511)
            return e;
        host_part = rest.substr(at + 1);
    }
    bool has_port = false;
    std::string port_field;
    if (!host_part.empty() && host_part[0] == '[') {
        std::size_t close = host_part.find(']');
        if (close == std::string::npos)
            return e;
        e.host = host_part.substr(1, close - 1);
        if (close + 1 < host_part.size() && host_part[close + 1] == ':') {
            has_port = true;
            port_field = host_part.substr(close + 2);
        }
    } else {
        std::size_t colon = host_part.rfind(':');
        std::string span = host_part.substr(0, colon);
        e.host = span.substr(0, span.find('/'));
        if (colon != std::string::npos) {
            has_port = true;
            port_field = host_part.substr(colon + 1);
        }
    }
    if (e.host.empty() || e.host.size() > 255)
        return e;
    e.port = has_port ? atoi_clamped(port_field) : 22;
    if (e.port < 1 || e.port > 65535)
        return e;
    e.ok = !e.user.empty();
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > URL_COPY_SIZE - 1 - 6)
        return 0;
    // The text up to a NUL is what the parser sees, as the URL copy is a C string.
    std::string rest(reinterpret_cast<const char *>(data), size);
    rest = rest.substr(0, rest.find('\0'));
    // Exactly the URL and its terminator, so that any read beyond is caught. The prefix in
    // upper case: the parser must skip it whatever its case.
    std::vector<char> url(6 + rest.size() + 1);
    std::memcpy(url.data(), size % 2 ? "SSH://" : "ssh://", 6);
    std::memcpy(url.data() + 6, rest.data(), rest.size());
    url[6 + rest.size()] = '\0';

    ssh_target target;
    std::memset(&target, 0x5A, sizeof target);
    std::vector<char> password(512, 0x5A);
    int ok = parse_target(url.data(), &target, password.data());
    expected want = read_url(rest);
    oracle::require(ok == (want.ok ? 1 : 0), "verdict", rest);
    if (!want.ok)
        return 0;
    oracle::require(oracle::terminated_text(target.user, sizeof target.user) == want.user, "user",
                    rest);
    oracle::require(oracle::terminated_text(password.data(), password.size()) == want.password,
                    "password", rest);
    oracle::require(oracle::terminated_text(target.host, sizeof target.host) == want.host, "host",
                    rest);
    oracle::require(target.port == want.port, "port", rest);
    return 0;
}

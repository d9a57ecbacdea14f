// The target URL parser: separators only, no percent-decoding, every byte taken as it is.
#include "invocation/target_url.h"

#include <climits>
#include <cstring>

namespace {

void copy_span(char *out, const char *from, std::size_t len) {
    std::memcpy(out, from, len);
    out[len] = '\0';
}

const char *last_of(const char *begin, const char *end, char c) {
    for (const char *p = end; p > begin; --p)
        if (p[-1] == c)
            return p - 1;
    return nullptr;
}

const char *first_of(const char *begin, const char *end, char c) {
    for (const char *p = begin; p < end; ++p)
        if (*p == c)
            return p;
    return nullptr;
}

} // namespace

int saturating_atoi(const char *s) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r')
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    long long value = 0; // kept within the 32-bit range plus one digit
    while (*s >= '0' && *s <= '9') {
        value = value * 10 + (*s++ - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return value > static_cast<long long>(INT_MAX) ? INT_MIN : static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

int parse_target(const char *url, ssh_target *target, char *password) {
    const char *rest = url + SSH_SCHEME_LENGTH; // in any case, checked by the argument selection
    const char *end = rest + std::strlen(rest);

    target->user[0] = '\0';
    password[0] = '\0';

    const char *host_part = rest;
    const char *at = last_of(rest, end, '@');
    if (at != nullptr) {
        const char *colon = first_of(rest, at, ':');
        const char *user_end = colon != nullptr ? colon : at;
        if (static_cast<std::size_t>(user_end - rest) > TARGET_FIELD_MAX)
            return 0;
        copy_span(target->user, rest, static_cast<std::size_t>(user_end - rest));
        if (colon != nullptr) {
            if (static_cast<std::size_t>(at - (colon + 1)) > PASSWORD_MAX)
                return 0;
            copy_span(password, colon + 1, static_cast<std::size_t>(at - (colon + 1)));
        }
        host_part = at + 1;
    }

    const char *port_field = nullptr;
    if (*host_part == '[') {
        const char *close = first_of(host_part, end, ']');
        if (close == nullptr)
            return 0;
        std::size_t len = static_cast<std::size_t>(close - (host_part + 1));
        if (len < 1 || len > TARGET_FIELD_MAX)
            return 0;
        copy_span(target->host, host_part + 1, len);
        if (close[1] == ':')
            port_field = close + 2;
    } else {
        const char *colon = last_of(host_part, end, ':');
        const char *span_end = colon != nullptr ? colon : end;
        const char *slash = first_of(host_part, span_end, '/');
        const char *host_end = slash != nullptr ? slash : span_end;
        std::size_t len = static_cast<std::size_t>(host_end - host_part);
        if (len < 1 || len > TARGET_FIELD_MAX)
            return 0;
        copy_span(target->host, host_part, len);
        if (colon != nullptr)
            port_field = colon + 1; // read even from inside a path that "/" cut off
    }

    target->port = 22;
    if (port_field != nullptr) {
        int port = saturating_atoi(port_field);
        if (port < 1 || port > 65535)
            return 0;
        target->port = port;
    }

    return target->user[0] != '\0' ? 1 : 0;
}

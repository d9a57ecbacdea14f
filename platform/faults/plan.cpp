// Parser of the fault plan: the rule grammar of plan.h, strict, so that a typo stops the test.
#include "platform/faults/plan.h"

#include <cstdio>
#include <cstring>

namespace fi {

namespace {

struct op_info {
    const char *name;
    bool can_fail;
};

// The rows expand from the same list as the op enum, so an operation's enum value is its row
// index. op_name and op_can_fail rely on that and index without a range check.
constexpr op_info k_ops[] = {
#define QUILLET_FI_INFO(name, can_fail) {#name, can_fail},
    QUILLET_FI_OPERATIONS(QUILLET_FI_INFO)
#undef QUILLET_FI_INFO
};
static_assert(sizeof k_ops / sizeof k_ops[0] == op_count, "one entry per operation");

// A cursor over one rule's text, [p, end).
struct cursor {
    const char *p;
    const char *end;

    // Consumes `word` only when all of it lies before `end`; on a mismatch the cursor stays put,
    // so callers can try one alternative after another. It matches a prefix, so what follows the
    // word is left for the caller to judge.
    bool eat(const char *word) {
        std::size_t n = std::strlen(word);
        if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, word, n) != 0)
            return false;
        p += n;
        return true;
    }
    bool done() const { return p == end; }
};

bool digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A number that fits 32 bits: decimal, or 0x-hex when `allow_hex`.
bool number(cursor &c, bool allow_hex, std::uint32_t *out) {
    // The 64-bit sum is checked after each digit, so it is at most 0xFFFFFFFF before the next step
    // and cannot wrap. 4294967295 passes; 4294967296 is refused at its last digit.
    std::uint64_t v = 0;
    const char *start = c.p;
    if (allow_hex && c.eat("0x")) {
        start = c.p;
        while (!c.done() && hex_value(*c.p) >= 0) {
            v = v * 16 + static_cast<std::uint64_t>(hex_value(*c.p++));
            if (v > 0xFFFFFFFFu)
                return false;
        }
    } else {
        while (!c.done() && digit(*c.p)) {
            v = v * 10 + static_cast<std::uint64_t>(*c.p++ - '0');
            if (v > 0xFFFFFFFFu)
                return false;
        }
    }
    // No digit was read. For hex, `start` was moved past the prefix, so a bare "0x" is refused
    // too.
    if (c.p == start)
        return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// "op#N" or "op#*".
bool target(cursor &c, rule *r, const char **why) {
    // Stopping at '=' as well lets "bind=fail" find the operation "bind" and then report the
    // missing #N, not an unknown operation.
    const char *name = c.p;
    while (!c.done() && *c.p != '#' && *c.p != '=')
        ++c.p;
    if (!op_by_name(name, static_cast<std::size_t>(c.p - name), &r->target)) {
        *why = "unknown operation";
        return false;
    }
    if (!c.eat("#")) {
        *why = "missing #N";
        return false;
    }
    if (c.eat("*")) {
        r->call = EVERY_CALL;
        return true;
    }
    // Zero is the value of EVERY_CALL, so accepting "#0" would silently make the rule match every
    // call.
    if (!number(c, false, &r->call) || r->call == 0) {
        *why = "call number must be 1 or more, or *";
        return false;
    }
    return true;
}

// Each path that returns false sets `why`, directly or through target(); parse_plan recognises a
// failure by that alone. For "clock+500@recv#2" the result is act clock, value 500, target recv,
// call 2.
bool parse_rule(cursor c, rule *r, const char **why) {
    std::memset(r, 0, sizeof *r);
    if (c.eat("clock+")) {
        r->act = action::clock;
        if (!number(c, false, &r->value)) {
            *why = "clock+MS needs a millisecond count";
            return false;
        }
        if (!c.eat("@")) {
            *why = "clock+MS needs @op#N";
            return false;
        }
        if (!target(c, r, why))
            return false;
    } else if (c.eat("scan@")) {
        r->act = action::scan;
        if (!target(c, r, why))
            return false;
    } else {
        if (!target(c, r, why))
            return false;
        if (!c.eat("=")) {
            *why = "missing =action";
            return false;
        }
        if (c.eat("fail")) {
            r->act = action::fail;
        } else if (c.eat("err:")) {
            r->act = action::err;
            if (!number(c, true, &r->value) || r->value == 0) {
                *why = "err:CODE needs a non-zero code";
                return false;
            }
        } else if (c.eat("delay:")) {
            r->act = action::delay;
            if (!number(c, false, &r->value)) {
                *why = "delay:MS needs a millisecond count";
                return false;
            }
        } else if (c.eat("bytes:")) {
            r->act = action::bytes;
            if (r->target != op::random) {
                *why = "bytes: applies to random only";
                return false;
            }
            // The digits run to the end of the rule: "bytes:0aff" has 4, giving the 2 bytes 0x0a
            // and 0xff. The limit has to be checked before the loop, which writes into the
            // fixed-size `fill`.
            std::size_t digits = static_cast<std::size_t>(c.end - c.p);
            if (digits == 0 || digits % 2 != 0 || digits / 2 > MAX_FILL_BYTES) {
                *why = "bytes: needs an even count of hex digits (at most 512)";
                return false;
            }
            for (std::size_t i = 0; i < digits / 2; ++i) {
                int hi = hex_value(c.p[2 * i]);
                int lo = hex_value(c.p[2 * i + 1]);
                if (hi < 0 || lo < 0) {
                    *why = "bytes: holds a character that is not a hex digit";
                    return false;
                }
                r->fill[i] = static_cast<std::uint8_t>(hi * 16 + lo);
            }
            r->fill_len = static_cast<std::uint32_t>(digits / 2);
            // The loop indexed from c.p without moving it, so the cursor is advanced here to pass
            // the check for trailing text.
            c.p = c.end;
        } else if (c.eat("zero")) {
            r->act = action::zero;
            if (r->target != op::file_identity && r->target != op::process_image_identity) {
                *why = "zero applies to file_identity and process_image_identity only";
                return false;
            }
        } else {
            *why = "unknown action (fail, err:CODE, delay:MS, bytes:HEX, zero)";
            return false;
        }
        // Only injected failures need a failure result: "sleep#1=delay:5" is accepted, while
        // "sleep#1=fail" is refused.
        if ((r->act == action::fail || r->act == action::err) && !op_can_fail(r->target)) {
            *why = "this operation has no failure result";
            return false;
        }
    }
    // Catches what the prefix matches let through, such as the "ure" in "recv#1=failure".
    if (!c.done()) {
        *why = "unexpected text after the rule";
        return false;
    }
    return true;
}

} // namespace

const char *op_name(op o) {
    return k_ops[static_cast<int>(o)].name;
}

bool op_can_fail(op o) {
    return k_ops[static_cast<int>(o)].can_fail;
}

bool op_by_name(const char *name, std::size_t len, op *out) {
    for (int i = 0; i < op_count; ++i) {
        // `name` points into the plan text and is not terminated at `len`. Comparing lengths first
        // makes the match exact, so "recv" does not match "recv_now", and keeps memcmp within both
        // strings.
        if (std::strlen(k_ops[i].name) == len && std::memcmp(k_ops[i].name, name, len) == 0) {
            *out = static_cast<op>(i);
            return true;
        }
    }
    return false;
}

bool parse_plan(const char *text, plan *out, char *err, std::size_t err_size) {
    out->count = 0;
    if (text == nullptr)
        return true;
    const char *p = text;
    for (;;) {
        const char *end = std::strchr(p, ';');
        if (end == nullptr)
            end = p + std::strlen(p);
        if (end != p) { // empty pieces (a trailing ";") are no rules
            const char *why = nullptr;
            // Tested before the slot is used, so a rule beyond MAX_RULES is reported and never
            // written past the array.
            if (out->count == MAX_RULES) {
                why = "too many rules";
            } else if (parse_rule(cursor{p, end}, &out->rules[out->count], &why)) {
                // A slot counts only once its rule has parsed completely.
                ++out->count;
            }
            if (why != nullptr) {
                std::snprintf(err, err_size, "bad fault rule \"%.*s\": %s",
                              static_cast<int>(end - p), p, why);
                return false;
            }
        }
        if (*end == '\0')
            return true;
        p = end + 1;
    }
}

} // namespace fi

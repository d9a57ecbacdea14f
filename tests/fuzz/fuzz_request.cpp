// Fuzzes the control request and the reply wait through the real send_control_request and
// await_control_reply, on a scripted pipe (scripted_os.h): the exact line written, the reopen
// rule at its edge, write failures, and a reply that comes in chunks, with silences, over a
// broken pipe, longer than the buffer, on a clock about to wrap its 32 bits. Each run is
// compared with a reading of the steps written here: the line, the exit code, every log
// message, and the time the wait took.
//
// Input: flags, clock, local port (2 bytes), target port (2 bytes), nonce seed, then host, user,
// password and token, each ended by a NUL, then the host's script: per event a kind byte
// (0 bytes: a length byte and the bytes; 1 silence: a byte of 20 ms steps; 2 broken; 3 a
// failing read).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/control_request.h"
#include "frame/state.h"
#include "tests/fuzz/json_model.h"
#include "tests/fuzz/oracle.h"
#include "tests/fuzz/scripted_os.h"

namespace {

const std::string REJECTED = "control request rejected or unanswered \xe2\x80\x94 abort";

struct reader {
    const std::uint8_t *p, *end;
    int byte(int fallback = 0) { return p < end ? *p++ : fallback; }
    std::string field(std::size_t max, const char *fallback) {
        std::string s;
        while (p < end && *p != 0)
            s += static_cast<char>(*p++);
        if (p < end)
            ++p;
        if (s.size() > max)
            s.resize(max);
        return s.empty() ? fallback : s;
    }
};

struct outcome {
    int code = 0;
    std::vector<std::string> log;
    std::uint64_t waited = 0; // ms of the clock spent in the reply wait
};

// The reply wait as its rules read: poll every 20 ms while nothing is waiting, give up once
// more than 3000 ms (as a 32-bit difference) have passed with nothing waiting, read only what
// is waiting and what still fits 511 bytes, stop at a line feed; then judge.
void model_wait(scripted::pipe host, std::uint64_t now, outcome *o) {
    const std::uint64_t began = now;
    const std::uint32_t start = static_cast<std::uint32_t>(now);
    std::string received;
    for (;;) {
        std::uint32_t available = 0;
        if (!host.peek(now, &available))
            break;
        if (available == 0) {
            if (static_cast<std::uint32_t>(static_cast<std::uint32_t>(now) - start) > 3000) {
                o->log.push_back("reply wait timed out");
                break;
            }
            now += 20;
            continue;
        }
        if (received.size() >= 511)
            break;
        std::vector<char> chunk(511 - received.size());
        std::uint32_t got = 0;
        if (!host.read(chunk.data(), static_cast<std::uint32_t>(chunk.size()), &got) || got == 0)
            break;
        received.append(chunk.data(), got);
        if (received.find('\n') != std::string::npos)
            break;
    }
    o->waited = now - began;
    const std::string text = received.substr(0, received.find('\0'));
    if (received.empty()) {
        o->log.push_back("reply: (none)");
    } else if (text.find("\"ok\":true") != std::string::npos) {
        o->log.push_back("reply: ok");
        o->code = 0;
        return;
    } else {
        std::string reason;
        std::size_t at = text.find("\"error\":\"");
        if (at != std::string::npos) {
            reason = text.substr(at + 9, 39);
            reason = reason.substr(0, reason.find('"'));
            for (char c : reason)
                if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-'))
                    reason.clear();
        }
        o->log.push_back(reason.empty() ? "reply: not-ok" : "reply: not-ok (" + reason + ")");
    }
    o->log.push_back(REJECTED);
    o->code = 19;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 4096)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    reader in{data, data + size};
    const int flags = in.byte();
    // The clock: GetTickCount within 0 to 255 * 64 ms of its wrap when bit 3 says so.
    const int clock = in.byte();
    const std::uint64_t start = (flags & 8) ? (std::uint64_t{5} << 32) - 64u * clock
                                            : std::uint64_t{0x10000} + 977u * clock;
    const int local_port = ((in.byte() << 8) | in.byte()) % 65535 + 1;
    const int real_port = ((in.byte() << 8) | in.byte()) % 65535 + 1;
    const int nonce_seed = in.byte();
    ssh_target target;
    std::string host = in.field(255, "h"), user = in.field(255, "u");
    std::string password = in.field(511, ""), token = in.field(127, "t");
    std::vector<scripted::event> script;
    while (in.p < in.end) {
        scripted::event e{};
        switch (in.byte() % 4) {
        case 0: {
            e.kind = scripted::event::bytes;
            int len = in.byte();
            for (int i = 0; i < len && in.p < in.end; ++i)
                e.data += static_cast<char>(in.byte());
            break;
        }
        case 1:
            e.kind = scripted::event::silence;
            e.ms = 20u * static_cast<std::uint32_t>(in.byte());
            break;
        case 2:
            e.kind = scripted::event::broken;
            break;
        default:
            e.kind = scripted::event::read_fails;
        }
        script.push_back(e);
    }
    // The pipe's age when the request is ready: 0, 3000 (kept) or 3001 ms (reopened).
    const std::uint64_t age = (flags & 4) ? ((flags & 16) ? 3001 : 3000) : 0;

    // A fresh world and fresh process-wide state for this run.
    scripted::pipe host_side(script);
    scripted::g_world = scripted::world{};
    scripted::g_world.now = start;
    scripted::g_world.host = &host_side;
    scripted::g_world.write = (flags & 3) == 1   ? scripted::world::write_fails
                              : (flags & 3) == 2 ? scripted::world::write_short
                                                 : scripted::world::write_ok;
    std::snprintf(target.host, sizeof target.host, "%s", host.c_str());
    std::snprintf(target.user, sizeof target.user, "%s", user.c_str());
    target.port = real_port;
    std::memset(g_pw, 0, sizeof g_pw);
    std::memcpy(g_pw, password.data(), password.size());
    std::string nonce_hex;
    for (std::size_t i = 0; i < NONCE_SIZE; ++i) {
        g_nonce[i] = static_cast<std::uint8_t>(nonce_seed * 31 + i * 7);
        nonce_hex += "0123456789abcdef"[g_nonce[i] >> 4];
        nonce_hex += "0123456789abcdef"[g_nonce[i] & 15];
    }
    g_pipe = scripted::PIPE_HANDLE;
    g_up = OS_INVALID_SOCKET;
    g_lsn = OS_INVALID_SOCKET;
    g_res = nullptr;
    control_pipe_state pipe{"/scripted/pipe", 1, 0, start - age};

    outcome got;
    got.code = send_control_request(&target, static_cast<std::uint16_t>(local_port), token.c_str(),
                                    g_pw, g_nonce, &pipe);
    const std::uint64_t sent_at = scripted::g_world.now;
    if (got.code == 0) {
        got.code = await_control_reply(g_pipe);
        got.waited = scripted::g_world.now - sent_at;
    }
    got.log = scripted::g_world.log;

    // What the steps must have done.
    outcome want;
    const std::string line = "{\"token\":\"" + model::escape(token) +
                             "\",\"action\":\"open\",\"localPort\":" + std::to_string(local_port) +
                             ",\"realHost\":\"" + model::escape(host) +
                             "\",\"realPort\":" + std::to_string(real_port) + ",\"username\":\"" +
                             model::escape(user) + "\",\"password\":\"" + model::escape(password) +
                             "\",\"keep\":1,\"nonce\":\"" + nonce_hex + "\"}\n";
    std::string written = line;
    if (age > 3000) {
        // Closed, 40 attempts at reopening 250 ms apart, none found: nothing is written.
        want.code = 13;
        want.log.push_back("pipe reopen failed (tries=40 err=2)");
        written.clear();
    } else if ((flags & 3) == 1 || (flags & 3) == 2) {
        want.code = 18;
        want.log.push_back(
            "control write failed (err=" + std::string((flags & 3) == 1 ? "232" : "0") +
            ", pipe age " + std::to_string(age) + "ms)");
        if ((flags & 3) == 1)
            written.clear();
        else
            written.pop_back();
    } else {
        want.log.push_back("control request sent");
        model_wait(scripted::pipe(script), start, &want);
    }

    oracle::require(scripted::g_world.written == written, "the request line", input);
    oracle::require(got.code == want.code, "the exit code", input);
    oracle::require(got.log == want.log, "the log messages", input);
    oracle::require(got.waited == want.waited, "the time the reply wait took", input);
    oracle::require(age <= 3000 || scripted::g_world.pipe_opens == 40, "40 reopen attempts", input);
    for (char c : g_pw)
        oracle::require(c == 0, "the password left in g_pw", input);
    return 0;
}

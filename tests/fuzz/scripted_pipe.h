// The host's side of the control pipe as a script, for fuzz_request: chunks of reply bytes,
// silences, a broken pipe and a failing read, in order, then silence for ever. The platform
// stand-in of the target answers the program's calls from one instance; the target's model of
// the reply wait drives a second instance of its own, so both see the same host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scripted {

struct event {
    enum kind_t { bytes, silence, broken, read_fails } kind;
    std::string data;     // bytes: what the host wrote
    std::uint32_t ms = 0; // silence: how long nothing arrives
};

class pipe {
  public:
    explicit pipe(std::vector<event> script) : script_(std::move(script)) {}

    // PeekNamedPipe at time `now`: false once the pipe is broken, else the bytes waiting.
    bool peek(std::uint64_t now, std::uint32_t *available) {
        for (;;) {
            if (at_ == script_.size()) {
                *available = 0;
                return true;
            }
            event &e = script_[at_];
            switch (e.kind) {
            case event::bytes:
                if (taken_ == e.data.size()) {
                    next();
                    continue;
                }
                *available = static_cast<std::uint32_t>(e.data.size() - taken_);
                return true;
            case event::silence:
                if (!silence_started_) {
                    silence_started_ = true;
                    silence_end_ = now + e.ms;
                }
                if (now < silence_end_) {
                    *available = 0;
                    return true;
                }
                next();
                continue;
            case event::broken:
                return false;
            case event::read_fails:
                *available = 1;
                return true;
            }
        }
    }

    // ReadFile of up to `len` bytes, once peek reported some: false when the read fails.
    bool read(char *out, std::uint32_t len, std::uint32_t *done) {
        *done = 0;
        if (at_ == script_.size() || script_[at_].kind != event::bytes)
            return false;
        event &e = script_[at_];
        std::size_t n = e.data.size() - taken_;
        if (n > len)
            n = len;
        e.data.copy(out, n, taken_);
        taken_ += n;
        *done = static_cast<std::uint32_t>(n);
        return true;
    }

    // Whether the last peek stood on bytes (a read then takes them) rather than a failing read.
    bool readable() const { return at_ < script_.size() && script_[at_].kind == event::bytes; }

  private:
    void next() {
        ++at_;
        taken_ = 0;
        silence_started_ = false;
    }

    std::vector<event> script_;
    std::size_t at_ = 0;
    std::size_t taken_ = 0;
    bool silence_started_ = false;
    std::uint64_t silence_end_ = 0;
};

} // namespace scripted

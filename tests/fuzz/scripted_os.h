// A platform stand-in for fuzz_request: the whole of platform/os.h, answering from a scripted
// world instead of the system. The control pipe is a scripted::pipe, the clock is a counter
// that only Sleep moves, the log is a list of messages; any operation the request and reply
// steps have no business calling ends the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os.h"
#include "tests/fuzz/scripted_pipe.h"

namespace scripted {

constexpr os_handle PIPE_HANDLE = 0x100;
constexpr os_handle LOG_HANDLE = 0x200;

struct world {
    std::uint64_t now = 0; // GetTickCount64; GetTickCount is its low 32 bits
    pipe *host = nullptr;
    enum { write_ok, write_fails, write_short } write = write_ok;
    std::string written;          // what reached the host over the pipe
    int writes = 0;               // WriteFile calls on the pipe
    std::vector<std::string> log; // the messages of the log lines, in order
    bool pipe_closed = false;
    int pipe_opens = 0; // CreateFileA attempts on the pipe (each one fails)
};

extern world g_world;

} // namespace scripted

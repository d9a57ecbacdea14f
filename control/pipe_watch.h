// The pipe watch: ends the process when the host closes the control pipe or writes "bye".
#pragma once

#include <cstdint>

// Thread procedure; the argument is the control pipe handle. Never returns.
std::uint32_t pipe_watch(void *pipe_handle);

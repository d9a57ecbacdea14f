// The control pipe: opening with bounded retries, and the check of the process serving it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os.h"

constexpr int PIPE_OPEN_ATTEMPTS = 40;
constexpr std::uint32_t PIPE_RETRY_MS = 250;

// Opens the pipe, up to 40 attempts about 250 ms apart. Sets both outputs in every case.
os_handle open_pipe(const char *name, int *attempts, std::uint32_t *last_error);

// 1 when the pipe's server runs the host application's executable under our own user.
int verify_pipe_peer(os_handle pipe);

// The own path and the server's image path with their terminators, in system text units; their
// buffers hold the UTF-8 form.
constexpr std::uint32_t PEER_PATH_UNITS = 260;
constexpr std::size_t PEER_PATH_BYTES = PEER_PATH_UNITS * OS_UTF8_PER_UNIT;

// The install layout: when `own_path` ends with the install suffix (ASCII letters in any case)
// after at least one character, 1 with the install root's host executable, ROOT + separator +
// host name, in `expected` (PEER_PATH_BYTES); otherwise 0.
int install_host_path(const char *own_path, char *expected);

// The basename rule outside the install layout: 1 when the last component of `peer_path` is the
// host executable's name, ASCII letters in any case.
int host_basename_matches(const char *peer_path);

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

// The server's image path with its terminator, in system text units; its buffer holds the UTF-8
// form.
constexpr std::uint32_t PEER_PATH_UNITS = 260;
constexpr std::size_t PEER_PATH_BYTES = PEER_PATH_UNITS * OS_UTF8_PER_UNIT;
// The own path is a final path: room for a 260-unit path and its long-path prefix.
constexpr std::uint32_t OWN_PATH_UNITS = OS_FINAL_PATH_UNITS;
constexpr std::size_t OWN_PATH_BYTES = OWN_PATH_UNITS * OS_UTF8_PER_UNIT;

// The install layout: when `own_path` ends with the install suffix (ASCII letters in any case)
// after at least one character, 1 with the install root's host executable, ROOT + separator +
// host name, in `expected` (OWN_PATH_BYTES); otherwise 0.
int install_host_path(const char *own_path, char *expected);

// 1 when two identities name one and the same file: a known file id (neither all zero nor all
// ones, which some file systems report for "none"), equal volume and id, and the same final path.
int same_host_file(const os_file_id &want, const os_file_id &got);

// The basename rule outside the install layout: 1 when the last component of `peer_path` is the
// host executable's name, ASCII letters in any case.
int host_basename_matches(const char *peer_path);

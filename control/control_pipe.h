// The control pipe: opening with bounded retries, and the check of the process serving it.
#pragma once

#include <cstdint>

#include "platform/os.h"

constexpr int PIPE_OPEN_ATTEMPTS = 40;
constexpr std::uint32_t PIPE_RETRY_MS = 250;

// Opens the pipe, up to 40 attempts about 250 ms apart. Sets both outputs in every case.
os_handle open_pipe(const char *name, int *attempts, std::uint32_t *last_error);

// 1 when the pipe's server runs the host application's executable under our own user.
int verify_pipe_peer(os_handle pipe);

// The path rule of the peer check, on the texts the system returned. `own_length` is the
// result of the own-path query (0, or >= 260 when it failed or was cut). Sets *fallback when
// the basename rule was used.
int peer_image_accepted(const char *own_path, std::uint32_t own_length, const char *peer_path,
                        bool *fallback);

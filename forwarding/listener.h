// The loopback listener at which the host application's SSH client connects.
#pragma once

#include <cstdint>

// Opens g_lsn on 127.0.0.1 at a system-chosen port: 0 with *local_port set, else die's code.
int open_listener(std::uint16_t *local_port);

// The upstream dialer: TCP connections to the real SSH server.
#pragma once

#include <cstdint>

#include "invocation/target_url.h"
#include "platform/os.h"

constexpr std::size_t PORT_TEXT_SIZE = 8;

// The first dial, stages 9 to 12: 0 with the connected socket in g_up, else die's code.
// Writes the port text used by every later re-dial.
int dial_upstream(const ssh_target *target, char *port_text, int pipe_attempts,
                  const char *watch_status);

// A fresh connection for a reconnecting client: the socket, or OS_INVALID_SOCKET.
os_socket redial_upstream(const char *host, const char *port_text);

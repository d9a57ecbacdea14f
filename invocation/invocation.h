// The invocation step: the target and the password from the command line.
#pragma once

#include "invocation/target_url.h"

// Selects the ssh:// argument and parses it into `target` and `password` (PASSWORD_SIZE bytes);
// the URL copy is wiped on every path. Returns 0, or the exit code after logging the failure.
int read_invocation(ssh_target *target, char *password);

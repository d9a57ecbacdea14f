// The driver: the set-up steps in their fixed order, and the ways the process ends.
#pragma once

#include "platform/os.h"

// Performs the set-up; returns the exit code of the first failing step and never returns once
// the accept loop has started.
int run();

// The common failure tail before the positive reply: wipe, stage 18, release, WSACleanup.
int die(int code);

// Logs the message and ends the process with the code at once; any thread.
[[noreturn]] void quit(int code, const char *message);

// Starts a detached thread: 1 when it was created, 0 when not.
int spawn(os_thread_proc procedure, void *argument);

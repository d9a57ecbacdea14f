// The ends of the process and the detached threads it starts; usable from any folder.
#pragma once

#include "platform/os.h"

// The common failure tail before the positive reply: wipe, stage 18, release, WSACleanup.
int die(int code);

// Logs the message and ends the process with the code at once; any thread. The first quit
// wins: its line is the last in the log, its code the exit code; a later one sleeps for ever.
[[noreturn]] void quit(int code, const char *message);

// Starts a detached thread: 1 when it was created, 0 when not.
int spawn(os_thread_proc procedure, void *argument);

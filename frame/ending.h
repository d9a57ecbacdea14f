// The ends of the process and the detached threads it starts; usable from any folder.
#pragma once

#include "frame/exit_codes.h"
#include "platform/os.h"

// How a set-up step fails: the step itself logs its row's line and returns what fail or
// fail_fmt return; the driver only passes a non-zero result on. After the positive reply, and on
// any other thread, quit ends the process instead.

// The common failure tail before the positive reply: wipe, stage 18, release, WSACleanup.
int die(int code);

// Logs the row's message, then die with its code.
int fail(const exit_message &row);
// Logs the row's format filled in with the arguments, then die with its code (the row is
// taken by value: va_start needs a parameter that is not a reference).
int fail_fmt(exit_format row, ...);
// For the failures before WSAStartup, which release nothing and publish no stage 18: wipes the
// password, logs the row's message and returns its code.
int fail_early(const exit_message &row);

// Logs the message and ends the process with the code at once; any thread. The first quit
// wins: its line is the last in the log, its code the exit code; a later one sleeps for ever.
[[noreturn]] void quit(int code, const char *message);
// The same for a row of the exit table, and for a row whose text is a format.
[[noreturn]] void quit(const exit_message &row);
[[noreturn]] void quit_fmt(exit_format row, ...);

// Starts a detached thread: 1 when it was created, 0 when not.
int spawn(os_thread_proc procedure, void *argument);

// The driver: the set-up steps in their fixed order, then the accept loop.
#pragma once

// Performs the set-up; returns the exit code of the first failing step and never returns once
// the accept loop has started.
int run();

// Elapsed milliseconds on the runtime's steady clock, independent of the clocks under test
// (whose ticks may be coarse).
#pragma once

#include <chrono>

struct stopwatch {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    long ms() const {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
    }
};

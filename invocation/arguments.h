// Argument selection: the first argument after the program path that begins with "ssh://".
#pragma once

#include <cstddef>

constexpr std::size_t URL_COPY_SIZE = 2048;

// Fills `url` (URL_COPY_SIZE bytes) with the chosen argument in UTF-8 and returns 1, or returns
// 0 when no usable argument exists. Every argument string, and every other copy of the command
// line the process holds, is wiped on every path; `url` is not wiped here (the caller wipes it on
// failure).
int select_argument(char *url);

// A zero-fill of secret-bearing memory that the optimiser may not remove.
#pragma once

#include <cstddef>

void secure_zero(void *buffer, std::size_t size);

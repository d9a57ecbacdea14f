// secure_zero: byte writes through a volatile pointer, which no optimisation may drop.
#include "frame/secure_zero.h"

void secure_zero(void *buffer, std::size_t size) {
    volatile unsigned char *p = static_cast<volatile unsigned char *>(buffer);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
}

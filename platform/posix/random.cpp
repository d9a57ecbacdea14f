// The system's cryptographic random generator.
#include "platform/posix/internal.h"

#include <cerrno>
#include <sys/random.h>

namespace {

// The NTSTATUS as BCryptGenRandom's signed result carries it.
constexpr long unsuccessful =
    static_cast<long>(static_cast<std::int32_t>(posix::STATUS_UNSUCCESSFUL));

} // namespace

long os_random(void *buf, std::uint32_t len) {
    FI_OP(random);
    if (FI_FILL(buf, len))
        return 0;
    if (FI_FAIL())
        return static_cast<long>(static_cast<std::int32_t>(FI_CODE(posix::STATUS_UNSUCCESSFUL)));
    unsigned char *p = static_cast<unsigned char *>(buf);
    std::size_t left = len;
    while (left > 0) {
        // Blocks only until the kernel's pool is first initialised, long before we run.
        ssize_t n = getrandom(p, left, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            posix::set_last_error(posix::win32_from_errno(errno));
            return unsuccessful;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

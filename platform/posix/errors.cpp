// Last-error state per thread, and errno translated to the Win32 / Windows Sockets numbers.
#include "platform/posix/internal.h"

#include <cerrno>
#include <netdb.h>

namespace {

thread_local int t_wsa_error = 0;
thread_local std::uint32_t t_last_error = 0;

struct errno_code {
    int err;
    int code;
};

// Windows Sockets numbers. The sockets are blocking, so EAGAIN only comes from an expired
// SO_RCVTIMEO, which Winsock reports as a time-out.
constexpr errno_code k_wsa[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},
    {EPERM, 10013},        {EFAULT, 10014},          {EINVAL, 10022},
    {EMFILE, 10024},       {ENFILE, 10024},          {EAGAIN, 10060},
    {EINPROGRESS, 10036},  {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},       {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {ENOBUFS, 10055},         {ENOMEM, 10055},
    {EISCONN, 10056},      {ENOTCONN, 10057},        {EPIPE, 10058},
    {ESHUTDOWN, 10058},    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061}, {ELOOP, 10062},           {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
};

// Win32 numbers for files, pipes, processes and threads.
constexpr errno_code k_win32[] = {
    {ENOENT, 2},         // ERROR_FILE_NOT_FOUND
    {ENOTDIR, 3},        // ERROR_PATH_NOT_FOUND
    {EMFILE, 4},         // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},         //
    {EACCES, 5},         // ERROR_ACCESS_DENIED
    {EPERM, 5},          //
    {EISDIR, 5},         //
    {EBADF, 6},          // ERROR_INVALID_HANDLE
    {ENOMEM, 8},         // ERROR_NOT_ENOUGH_MEMORY
    {EAGAIN, 8},         // thread and resource limits
    {EROFS, 19},         // ERROR_WRITE_PROTECT
    {ENOSYS, 50},        // ERROR_NOT_SUPPORTED
    {EEXIST, 80},        // ERROR_FILE_EXISTS
    {EINVAL, 87},        // ERROR_INVALID_PARAMETER
    {ESRCH, 87},         // what OpenProcess gives for a process that is gone
    {EPIPE, 109},        // ERROR_BROKEN_PIPE
    {ECONNRESET, 109},   //
    {ENOSPC, 112},       // ERROR_DISK_FULL
    {ETIMEDOUT, 121},    // ERROR_SEM_TIMEOUT
    {ENAMETOOLONG, 206}, // ERROR_FILENAME_EXCED_RANGE
    {ENOTCONN, 233},     // ERROR_PIPE_NOT_CONNECTED
    {EINTR, 995},        // ERROR_OPERATION_ABORTED
    {ELOOP, 1921},       // ERROR_CANT_RESOLVE_FILENAME (O_NOFOLLOW met a link)
};

} // namespace

namespace posix {

void set_wsa_error(int code) {
    t_wsa_error = code;
}
void set_last_error(std::uint32_t code) {
    t_last_error = code;
}

int wsa_from_errno(int err) {
    for (const errno_code &e : k_wsa)
        if (e.err == err)
            return e.code;
    return WSASYSCALLFAILURE;
}

int wsa_from_gai(int rc, int err) {
    switch (rc) {
    case EAI_NONAME:
        return 11001; // WSAHOST_NOT_FOUND
    case EAI_AGAIN:
        return 11002; // WSATRY_AGAIN
    case EAI_FAIL:
        return 11003; // WSANO_RECOVERY
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return 11004; // WSANO_DATA
    case EAI_FAMILY:
        return 10047; // WSAEAFNOSUPPORT
    case EAI_SOCKTYPE:
        return 10044; // WSAESOCKTNOSUPPORT
    case EAI_SERVICE:
        return 10109; // WSATYPE_NOT_FOUND
    case EAI_MEMORY:
        return 8; // WSA_NOT_ENOUGH_MEMORY
    case EAI_BADFLAGS:
        return 10022; // WSAEINVAL
    case EAI_SYSTEM:
        return wsa_from_errno(err);
    default:
        return 11003;
    }
}

std::uint32_t win32_from_errno(int err) {
    for (const errno_code &e : k_win32)
        if (e.err == err)
            return static_cast<std::uint32_t>(e.code);
    return ERROR_GEN_FAILURE;
}

} // namespace posix

int os_wsa_last_error() {
    FI_OP(wsa_last_error);
    return t_wsa_error;
}

std::uint32_t os_last_error() {
    FI_OP(last_error);
    return t_last_error;
}

// The Win32 and Windows Sockets numbers the Linux provider reports in their place: one list, so
// that a code has one name and one value in every file of the provider.
#pragma once

#include <cstdint>

namespace posix {

// GetLastError codes.
constexpr std::uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr std::uint32_t ERROR_INVALID_NAME = 123;
constexpr std::uint32_t ERROR_ENVVAR_NOT_FOUND = 203;
constexpr std::uint32_t ERROR_FILENAME_EXCED_RANGE = 206;

// WaitForSingleObject results besides OS_WAIT_OBJECT_0.
constexpr std::uint32_t WAIT_TIMEOUT = 258;
constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// Windows Sockets codes.
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAENOTCONN = 10057;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSASYSCALLFAILURE = 10107;
constexpr int WSAHOST_NOT_FOUND = 11001;

// An NTSTATUS failure, as BCryptGenRandom returns it.
constexpr std::uint32_t STATUS_UNSUCCESSFUL = 0xC0000001u;

} // namespace posix

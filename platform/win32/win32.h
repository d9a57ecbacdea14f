// The system headers of the Win32 provider, in the order Windows Sockets 2 needs them.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// Windows Sockets 2 first, so that windows.h never brings in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "platform/os.h"

// The interface carries handles as integers; these convert without changing the value.
inline HANDLE to_win(os_handle h) {
    return reinterpret_cast<HANDLE>(h);
}
inline os_handle from_win(HANDLE h) {
    return reinterpret_cast<os_handle>(h);
}

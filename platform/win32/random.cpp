// The system's cryptographic random generator, and where the DLLs loaded at run time come from.
#include "platform/win32/win32.h"

#include <bcrypt.h>

// Before main: every DLL loaded at run time comes from System32 alone, never from the program's
// own folder or the current one, where anyone who can write there could plant a copy.
static const bool system32_only = SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;

using gen_random_fn = NTSTATUS(WINAPI *)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);

// bcrypt.dll is no KnownDLL: imported by name, the loader would search the program's folder
// first. So it is loaded here, before main as its import would have been, from System32 by an
// explicit flag as well (after the line above in this file, so after the default is set).
static gen_random_fn load_system_random() {
    HMODULE dll = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    FARPROC proc = dll ? GetProcAddress(dll, "BCryptGenRandom") : nullptr;
    return reinterpret_cast<gen_random_fn>(reinterpret_cast<void (*)()>(proc));
}
static const gen_random_fn system_random = (static_cast<void>(system32_only), load_system_random());

long os_random(void *buf, std::uint32_t len) {
    if (!system_random)
        return static_cast<long>(0xC0000135L); // STATUS_DLL_NOT_FOUND
    return system_random(nullptr, static_cast<PUCHAR>(buf), len, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
}

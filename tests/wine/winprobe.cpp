// winprobe: what another process of the same user can learn about a running program on Windows,
// for the Wine tests. Every result is one line on standard output; texts are printed as hex.
//
//   winprobe cmdline PID [BYTES] the command line as the PEB holds it (what Process Explorer and
//                                WMI read): "cmdline LENGTH MAXLENGTH <hex>", the hex of the
//                                first LENGTH bytes of its buffer, or of BYTES when more
//   winprobe crt-args PID        msvcrt's argument copies in that process: "argc N", then
//                                "argv I <hex>", "wargv I <hex>", "acmdln <hex>", "wcmdln <hex>"
//                                for each that the runtime filled ("... null" otherwise)
//   winprobe scan PID HEX...     finds each byte string in the process's committed memory:
//                                "hit I at ADDR in BASE+OFFSET TYPE" for each, then "scan I hits N"
//   winprobe dump PID ADDR LEN   LEN bytes at ADDR (hex) in the process: "dump <hex>"
//   winprobe shortpath PATH      GetShortPathNameW of a path given in UTF-8: the short form
//   winprobe pipe-acl NAME       the DACL of a pipe: "owner-user SID", then "ace TYPE MASK SID"
//   winprobe sleep MS [ARGS...]  prints "pid N" and sleeps: a process whose copies are intact
//   winprobe acp [PID]           the ANSI code page: our own GetACP(), or the one whose table the
//                                PEB of process PID holds (what its "A" calls use): "acp N"
//   winprobe ansi TEXT           TEXT (UTF-8) as the "A" calls of this code page see it: "ansi
//                                <hex of the ANSI bytes> <those bytes read back, in UTF-8>"
//   winprobe argv-block ARGS...  splits its own command line as quillet does (the Win32 provider),
//                                wipes every string, prints "strings-wiped SIZE <hex of the
//                                block>", releases the vector and prints "released <hex>" of the
//                                same bytes
#include "platform/win32/win32.h"

#include <psapi.h>
#include <sddl.h>
#include <winternl.h>

#include <aclapi.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shellapi.h>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "winprobe: %s failed (error %lu)\n", what, GetLastError());
    std::fflush(stderr);
    ExitProcess(2);
}

std::string hex(const void *data, std::size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < len; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out.empty() ? "-" : out;
}

std::wstring widen(const char *s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, &w[0], n);
    w.resize(std::wcslen(w.c_str()));
    return w;
}

std::string narrow(const wchar_t *w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    s.resize(std::strlen(s.c_str()));
    return s;
}

HANDLE open_target(const char *pid_text) {
    DWORD pid = static_cast<DWORD>(std::strtoul(pid_text, nullptr, 10));
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!h)
        fail("OpenProcess");
    return h;
}

void read_exact(HANDLE process, const void *at, void *out, std::size_t len) {
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, at, out, len, &got) || got != len)
        fail("ReadProcessMemory");
}

// A NUL-ended string of `unit`-byte characters at `at` in the target, at most 64 KiB.
std::vector<unsigned char> read_string(HANDLE process, const void *at, std::size_t unit) {
    std::vector<unsigned char> out;
    const unsigned char *p = static_cast<const unsigned char *>(at);
    unsigned char ch[2] = {};
    while (out.size() < 65536) {
        read_exact(process, p + out.size(), ch, unit);
        if (ch[0] == 0 && (unit == 1 || ch[1] == 0))
            break;
        out.insert(out.end(), ch, ch + unit);
    }
    return out;
}

int cmdline(const char *pid, const char *at_least) {
    HANDLE process = open_target(pid);
    PROCESS_BASIC_INFORMATION info{};
    ULONG len = 0;
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &info, sizeof info, &len) != 0)
        fail("NtQueryInformationProcess");
    PEB peb{};
    read_exact(process, info.PebBaseAddress, &peb, sizeof peb);
    RTL_USER_PROCESS_PARAMETERS params{};
    read_exact(process, peb.ProcessParameters, &params, sizeof params);
    std::size_t bytes = params.CommandLine.Length;
    std::size_t wanted = at_least ? std::strtoul(at_least, nullptr, 10) : 0;
    std::vector<unsigned char> text(wanted > bytes ? wanted : bytes);
    if (!text.empty() && params.CommandLine.Buffer)
        read_exact(process, params.CommandLine.Buffer, text.data(), text.size());
    std::printf("cmdline %u %u %s\n", params.CommandLine.Length, params.CommandLine.MaximumLength,
                hex(text.data(), text.size()).c_str());
    return 0;
}

// The address in `process` of a data export of msvcrt.dll: its offset in our own copy of the
// DLL, applied to the target's base.
const unsigned char *remote_export(HANDLE process, const char *name) {
    HMODULE own = GetModuleHandleW(L"msvcrt.dll");
    if (!own)
        fail("GetModuleHandle(msvcrt)");
    FARPROC here = GetProcAddress(own, name);
    if (!here)
        fail(name);
    HMODULE mods[1024];
    DWORD need = 0;
    if (!EnumProcessModules(process, mods, sizeof mods, &need))
        fail("EnumProcessModules");
    for (DWORD i = 0; i < need / sizeof(HMODULE) && i < 1024; ++i) {
        wchar_t base[MAX_PATH];
        if (GetModuleBaseNameW(process, mods[i], base, MAX_PATH) &&
            _wcsicmp(base, L"msvcrt.dll") == 0)
            return reinterpret_cast<const unsigned char *>(mods[i]) +
                   (reinterpret_cast<const unsigned char *>(here) -
                    reinterpret_cast<const unsigned char *>(own));
    }
    fail("finding msvcrt.dll in the target");
}

template <typename T> T read_value(HANDLE process, const void *at) {
    T v{};
    read_exact(process, at, &v, sizeof v);
    return v;
}

int crt_args(const char *pid) {
    HANDLE process = open_target(pid);
    int argc = read_value<int>(process, remote_export(process, "__argc"));
    std::printf("argc %d\n", argc);
    struct vec {
        const char *label, *name;
        std::size_t unit;
    };
    for (const vec &v : {vec{"argv", "__argv", 1}, vec{"wargv", "__wargv", 2}}) {
        auto list = read_value<const void *const *>(process, remote_export(process, v.name));
        if (!list) {
            std::printf("%s null\n", v.label);
            continue;
        }
        for (int i = 0; i < argc && i < 256; ++i) {
            const void *s = read_value<const void *>(process, list + i);
            if (!s) {
                std::printf("%s %d null\n", v.label, i);
                continue;
            }
            std::vector<unsigned char> text = read_string(process, s, v.unit);
            std::printf("%s %d %s\n", v.label, i, hex(text.data(), text.size()).c_str());
        }
    }
    for (const vec &v : {vec{"acmdln", "_acmdln", 1}, vec{"wcmdln", "_wcmdln", 2}}) {
        const void *s = read_value<const void *>(process, remote_export(process, v.name));
        if (!s) {
            std::printf("%s null\n", v.label);
            continue;
        }
        std::vector<unsigned char> text = read_string(process, s, v.unit);
        std::printf("%s %s\n", v.label, hex(text.data(), text.size()).c_str());
    }
    return 0;
}

int scan(const char *pid, int count, char **needles_hex) {
    HANDLE process = open_target(pid);
    std::vector<std::string> needles;
    for (int i = 0; i < count; ++i) {
        std::string n;
        for (const char *p = needles_hex[i]; p[0] && p[1]; p += 2)
            n += static_cast<char>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16));
        needles.push_back(n);
    }
    std::vector<long> hits(needles.size(), 0);
    MEMORY_BASIC_INFORMATION mbi{};
    const unsigned char *at = nullptr;
    std::vector<char> chunk;
    while (VirtualQueryEx(process, at, &mbi, sizeof mbi) == sizeof mbi) {
        bool readable = mbi.State == MEM_COMMIT && !(mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS));
        if (readable) {
            chunk.resize(mbi.RegionSize);
            SIZE_T got = 0;
            if (ReadProcessMemory(process, mbi.BaseAddress, chunk.data(), mbi.RegionSize, &got)) {
                std::string region(chunk.data(), got);
                for (std::size_t i = 0; i < needles.size(); ++i)
                    for (std::size_t p = region.find(needles[i]); p != std::string::npos;
                         p = region.find(needles[i], p + 1)) {
                        ++hits[i];
                        const unsigned char *where =
                            static_cast<const unsigned char *>(mbi.BaseAddress) + p;
                        std::printf(
                            "hit %zu at %p in %p+%zx %s\n", i + 1, static_cast<const void *>(where),
                            mbi.AllocationBase,
                            static_cast<std::size_t>(
                                where - static_cast<const unsigned char *>(mbi.AllocationBase)),
                            mbi.Type == MEM_IMAGE    ? "image"
                            : mbi.Type == MEM_MAPPED ? "mapped"
                                                     : "private");
                    }
            }
        }
        at = static_cast<const unsigned char *>(mbi.BaseAddress) + mbi.RegionSize;
    }
    for (std::size_t i = 0; i < needles.size(); ++i)
        std::printf("scan %zu hits %ld\n", i + 1, hits[i]);
    return 0;
}

int dump(const char *pid, const char *address, const char *length) {
    HANDLE process = open_target(pid);
    const void *at = reinterpret_cast<const void *>(std::strtoull(address, nullptr, 16));
    std::vector<unsigned char> bytes(std::strtoul(length, nullptr, 10));
    read_exact(process, at, bytes.data(), bytes.size());
    std::printf("dump %s\n", hex(bytes.data(), bytes.size()).c_str());
    return 0;
}

int shortpath(const char *path) {
    std::wstring w = widen(path);
    wchar_t out[32768];
    DWORD n = GetShortPathNameW(w.c_str(), out, 32768);
    if (n == 0 || n >= 32768)
        fail("GetShortPathNameW");
    std::printf("%s\n", narrow(out).c_str());
    return 0;
}

std::string sid_text(PSID sid) {
    LPWSTR s = nullptr;
    if (!ConvertSidToStringSidW(sid, &s))
        fail("ConvertSidToStringSid");
    std::string out = narrow(s);
    LocalFree(s);
    return out;
}

int pipe_acl(const char *name) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        fail("OpenProcessToken");
    alignas(8) unsigned char user[256];
    DWORD got = 0;
    if (!GetTokenInformation(token, TokenUser, user, sizeof user, &got))
        fail("GetTokenInformation");
    std::printf("own-user %s\n", sid_text(reinterpret_cast<TOKEN_USER *>(user)->User.Sid).c_str());
    std::wstring w = widen(name);
    HANDLE pipe = CreateFileW(w.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        fail("CreateFileW(pipe)");
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        fail("GetSecurityInfo");
    }
    if (!dacl) {
        std::printf("dacl null\n");
        return 0;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            fail("GetAce");
        auto *header = static_cast<ACE_HEADER *>(ace);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_ACE_TYPE) {
            auto *a = static_cast<ACCESS_ALLOWED_ACE *>(ace);
            std::printf("ace %s 0x%08lx %s\n",
                        header->AceType == ACCESS_ALLOWED_ACE_TYPE ? "allow" : "deny", a->Mask,
                        sid_text(&a->SidStart).c_str());
        } else {
            std::printf("ace type-%u\n", header->AceType);
        }
    }
    LocalFree(sd);
    CloseHandle(pipe);
    return 0;
}

// The x64 PEB's AnsiCodePageData: the ANSI code page's table, whose header is USHORT HeaderSize,
// USHORT CodePage. winternl.h leaves this part of the PEB reserved.
static_assert(sizeof(void *) == 8, "PEB offsets of x64");
constexpr std::size_t peb_ansi_code_page_data = 0xa0;

int acp(const char *pid) {
    if (!pid) {
        std::printf("acp %u\n", GetACP());
        return 0;
    }
    HANDLE process = open_target(pid);
    PROCESS_BASIC_INFORMATION info{};
    ULONG len = 0;
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &info, sizeof info, &len) != 0)
        fail("NtQueryInformationProcess");
    auto table = read_value<const unsigned char *>(
        process,
        reinterpret_cast<const unsigned char *>(info.PebBaseAddress) + peb_ansi_code_page_data);
    if (!table)
        fail("finding the ANSI code page table");
    std::printf("acp %u\n", read_value<USHORT>(process, table + sizeof(USHORT)));
    return 0;
}

int ansi(const char *text) {
    std::wstring w = widen(text);
    int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        fail("WideCharToMultiByte");
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, &bytes[0], n, nullptr, nullptr);
    int m = MultiByteToWideChar(CP_ACP, 0, bytes.c_str(), -1, nullptr, 0);
    if (m <= 0)
        fail("MultiByteToWideChar");
    std::wstring back(static_cast<std::size_t>(m), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.c_str(), -1, &back[0], m);
    std::printf("ansi %s %s\n", hex(bytes.data(), std::strlen(bytes.c_str())).c_str(),
                narrow(back.c_str()).c_str());
    return 0;
}

int argv_block() {
    int count = 0;
    os_argv *args = os_args_get(&count);
    if (!args)
        fail("os_args_get");
    for (int i = 0; i < count; ++i) {
        std::size_t bytes = 0;
        void *text = os_arg_storage(args, i, &bytes);
        SecureZeroMemory(text, bytes);
    }
    auto *block = static_cast<unsigned char *>(args_block(args));
    SIZE_T size = LocalSize(block);
    std::vector<unsigned char> before(block, block + size);
    std::printf("strings-wiped %zu %s\n", static_cast<std::size_t>(size),
                hex(before.data(), before.size()).c_str());
    os_args_release(args);
    // Freed, but still this process's memory: what anyone who reads it later finds.
    std::vector<unsigned char> after(size);
    SIZE_T got = 0;
    if (!ReadProcessMemory(GetCurrentProcess(), block, after.data(), size, &got) || got != size)
        fail("ReadProcessMemory(block)");
    std::printf("released %s\n", hex(after.data(), after.size()).c_str());
    return 0;
}

int sleep_for(const char *ms) {
    std::printf("pid %lu\n", GetCurrentProcessId());
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::strtoul(ms, nullptr, 10)));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Arguments in UTF-8, whatever the ANSI code page.
    int n = 0;
    LPWSTR *w = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i)
        args.push_back(narrow(w[i]));
    std::vector<char *> a;
    for (std::string &s : args)
        a.push_back(&s[0]);
    (void)argc;
    (void)argv;
    if (n >= 3 && args[1] == "cmdline")
        return cmdline(a[2], n >= 4 ? a[3] : nullptr);
    if (n >= 2 && args[1] == "argv-block")
        return argv_block();
    if (n >= 3 && args[1] == "crt-args")
        return crt_args(a[2]);
    if (n >= 4 && args[1] == "scan")
        return scan(a[2], n - 3, a.data() + 3);
    if (n >= 5 && args[1] == "dump")
        return dump(a[2], a[3], a[4]);
    if (n >= 3 && args[1] == "shortpath")
        return shortpath(a[2]);
    if (n >= 3 && args[1] == "pipe-acl")
        return pipe_acl(a[2]);
    if (n >= 3 && args[1] == "sleep")
        return sleep_for(a[2]);
    if (n >= 2 && args[1] == "acp")
        return acp(n >= 3 ? a[2] : nullptr);
    if (n >= 3 && args[1] == "ansi")
        return ansi(a[2]);
    std::fprintf(
        stderr,
        "usage: winprobe cmdline|crt-args|scan|shortpath|pipe-acl|sleep|acp|ansi|argv-block ...\n");
    return 2;
}

// Win32 tests that need a second process: run a copy of a test program as a child that writes
// what it saw to a report file named by an environment variable, and read that report back.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct child_run {
    bool started = false;  // CreateProcessW succeeded (else `error` holds GetLastError)
    bool ended = false;    // it ended within the time
    bool reported = false; // the report file could be opened
    DWORD error = 0;
    DWORD code = 1;     // its exit code
    std::string report; // the report's bytes; the file is removed
};

// Runs `exe` with the command line `cmd`, `var` naming `report` in its environment (and only in
// its), waits up to 30 s and reads the report.
inline child_run run_reporting_child(const wchar_t *exe, const std::wstring &cmd,
                                     const wchar_t *var, const std::wstring &report) {
    child_run r;
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    SetEnvironmentVariableW(var, report.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    r.started =
        CreateProcessW(exe, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    r.error = GetLastError();
    SetEnvironmentVariableW(var, nullptr);
    if (!r.started)
        return r;
    r.ended = WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0;
    GetExitCodeProcess(pi.hProcess, &r.code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    HANDLE f = CreateFileW(report.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    r.reported = f != INVALID_HANDLE_VALUE;
    if (r.reported) {
        char chunk[1024];
        DWORD n = 0;
        while (ReadFile(f, chunk, sizeof chunk, &n, nullptr) && n > 0)
            r.report.append(chunk, n);
        CloseHandle(f);
        DeleteFileW(report.c_str());
    }
    return r;
}

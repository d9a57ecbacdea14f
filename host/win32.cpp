// Host stand-in services on Windows: named pipe server, CreateProcessW, loopback Winsock.
#include "host_os.h"

// winsock2.h must come before windows.h, and windows.h before the rest.
#include <winsock2.h>

#include <windows.h>

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace host {

// The first call measures and the second fills. The length is passed explicitly, so no terminator
// is counted and zero characters inside the text survive. An empty text returns early because the
// API refuses a length of 0.
static std::wstring widen(const std::string &s) {
    if (s.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

// The way back, also measured first; len counts wide characters without the terminator.
static std::string narrow(const wchar_t *w, int len) {
    if (len == 0)
        return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, len, &s[0], n, nullptr, nullptr);
    return s;
}

// The default argument is evaluated at the call, so call this before another API can change the
// last error, or save the code and pass it. Winsock callers pass theirs: code 10061 for connect
// gives "connect failed (error 10061)".
static std::string win_error(const char *what, DWORD code = GetLastError()) {
    return std::string(what) + " failed (error " + std::to_string(code) + ")";
}

// ---- named pipe server ---------------------------------------------------------------------

// One instance is always waiting for a client, so a client that drops its connection and opens
// the pipe again never finds it without a free instance.
struct pipe_server {
    std::wstring name;
    std::vector<unsigned char> user_sid; // the only user the pipe's DACL grants
    // sd points into this buffer and sa points at sd, so a pipe_server must stay at one address
    // and must not be copied. It is made with new and passed by pointer.
    std::vector<unsigned char> acl;
    SECURITY_DESCRIPTOR sd{};
    SECURITY_ATTRIBUTES sa{};
    // True until the first instance exists. Later instances share the name with ours, so they must
    // not ask to be the first.
    bool first = true;
    HANDLE instance = INVALID_HANDLE_VALUE; // waiting for a client
    bool connected = false;                 // `instance` already has one
    // A pending connect writes here and signals its event, so it must live as long as the wait
    // does.
    OVERLAPPED ov{};
};
struct pipe_connection {
    HANDLE h;
};
struct child_process {
    HANDLE process;
    // May be null. It is never closed after a successful start: the system closes it when this
    // process ends, and that ends quillet as well.
    HANDLE job;
    DWORD pid;
};
struct tcp_connection {
    SOCKET s;
};

// A security descriptor whose DACL grants our own user alone: no other user may connect or add
// an instance of the pipe (whose server process id would then name this process).
static bool own_user_only(pipe_server *srv, std::string &error) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        error = win_error("OpenProcessToken");
        return false;
    }
    DWORD size = 0;
    // This call is meant to fail; it only tells the size of the buffer.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    BOOL ok = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!ok) {
        error = win_error("GetTokenInformation");
        return false;
    }
    PSID sid = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
    DWORD sid_len = GetLengthSid(sid);
    // The SID lies inside the local buffer, so it is copied out before that goes.
    srv->user_sid.assign(static_cast<unsigned char *>(sid),
                         static_cast<unsigned char *>(sid) + sid_len);
    // ACCESS_ALLOWED_ACE already contains the first DWORD of the SID, hence the subtraction. For a
    // SID of 28 bytes this is 8 + 12 - 4 + 28 = 44.
    DWORD acl_len = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid_len;
    srv->acl.assign(acl_len, 0);
    auto *acl = reinterpret_cast<PACL>(srv->acl.data());
    if (!InitializeAcl(acl, acl_len, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, srv->user_sid.data()) ||
        !InitializeSecurityDescriptor(&srv->sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&srv->sd, TRUE, acl, FALSE)) {
        error = win_error("building the pipe's DACL");
        return false;
    }
    srv->sa.nLength = sizeof srv->sa;
    srv->sa.lpSecurityDescriptor = &srv->sd;
    // Keeps the pipe handles from being inherited by quillet.
    srv->sa.bInheritHandle = FALSE;
    return true;
}

static bool start_instance(pipe_server *srv, std::string &error) {
    // The first instance must create the pipe: if someone else made one of this name first, we
    // fail rather than serve beside them. Remote clients are refused at the connect.
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (srv->first)
        open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE h = CreateNamedPipeW(srv->name.c_str(), open_mode,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                    PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &srv->sa);
    if (h == INVALID_HANDLE_VALUE) {
        error = win_error("CreateNamedPipe");
        return false;
    }
    srv->first = false;
    srv->instance = h;
    srv->connected = false;
    // The event is manual-reset and may still be signalled from the previous client's connect.
    ResetEvent(srv->ov.hEvent);
    if (ConnectNamedPipe(h, &srv->ov)) {
        srv->connected = true;
        return true;
    }
    // An overlapped connect normally reports through the error code. Pending means accept_pipe
    // must wait on the event. A client that got in between the creation and this call gives
    // ERROR_PIPE_CONNECTED with no completion to wait for, so the connected flag records it.
    DWORD e = GetLastError();
    if (e == ERROR_PIPE_CONNECTED || e == ERROR_NO_DATA) {
        // Already connected (ERROR_NO_DATA: and gone again; reading shows the end).
        srv->connected = true;
        return true;
    }
    if (e == ERROR_IO_PENDING)
        return true;
    error = win_error("ConnectNamedPipe", e);
    CloseHandle(h);
    srv->instance = INVALID_HANDLE_VALUE;
    return false;
}

// Windows pipes need no folder, so created_dir is left empty. The name carries the process id and
// 12 random hex digits, as in varnel-1234-0a1b2c3d4e5f, which keeps parallel runs apart.
std::string default_pipe_name(std::string &created_dir) {
    created_dir.clear();
    unsigned char r[6];
    fill_random(r, sizeof r);
    char tail[16];
    std::snprintf(tail, sizeof tail, "%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4],
                  r[5]);
    return "\\\\.\\pipe\\varnel-" + std::to_string(GetCurrentProcessId()) + "-" + tail;
}

// The DACL must be ready before the first instance, which is created with it. On failure all that
// was made is freed and error is set; on success the caller owns the server.
pipe_server *listen_pipe(const std::string &name, std::string &error) {
    auto *srv = new pipe_server;
    srv->name = widen(name);
    srv->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!srv->ov.hEvent) {
        error = win_error("CreateEvent");
        delete srv;
        return nullptr;
    }
    if (!own_user_only(srv, error)) {
        CloseHandle(srv->ov.hEvent);
        delete srv;
        return nullptr;
    }
    if (!start_instance(srv, error)) {
        CloseHandle(srv->ov.hEvent);
        delete srv;
        return nullptr;
    }
    return srv;
}

// Null with an empty error means no client yet; null with a message means that no instance could
// be offered. On success the waiting instance becomes the connection and a new one is put in its
// place before returning.
pipe_connection *accept_pipe(pipe_server *srv, int timeout_ms, std::string &error) {
    error.clear();
    // No instance is left when an earlier start failed or a client vanished, so a new one is tried
    // first.
    if (srv->instance == INVALID_HANDLE_VALUE && !start_instance(srv, error))
        return nullptr;
    if (!srv->connected) {
        DWORD w = WaitForSingleObject(srv->ov.hEvent, static_cast<DWORD>(timeout_ms));
        if (w == WAIT_TIMEOUT)
            return nullptr;
        DWORD ignored = 0;
        // The event is signalled by now, so the result is fetched without waiting. Two of the
        // error codes still count as a connection. Any other drops the instance and returns with
        // an empty error, which the caller treats like a timeout.
        if (w != WAIT_OBJECT_0 || !GetOverlappedResult(srv->instance, &srv->ov, &ignored, FALSE)) {
            DWORD e = GetLastError();
            if (e != ERROR_PIPE_CONNECTED && e != ERROR_NO_DATA) {
                // A client that vanished before we saw it: offer a fresh instance.
                CloseHandle(srv->instance);
                srv->instance = INVALID_HANDLE_VALUE;
                return nullptr;
            }
        }
    }
    auto *c = new pipe_connection{srv->instance};
    // The handle now belongs to the connection. The server must forget it, or close_pipe_server
    // would close it a second time if the next start fails.
    srv->instance = INVALID_HANDLE_VALUE;
    srv->connected = false;
    std::string next_error;
    start_instance(srv, next_error); // retried by the next accept when it fails
    return c;
}

void close_pipe_server(pipe_server *srv) {
    if (!srv)
        return;
    if (srv->instance != INVALID_HANDLE_VALUE) {
        // Stops the pending connect, which refers to srv->ov, before srv is deleted. CancelIo
        // covers only requests of the calling thread, so close the server on the thread that
        // accepted.
        CancelIo(srv->instance);
        CloseHandle(srv->instance);
    }
    CloseHandle(srv->ov.hEvent);
    delete srv;
}

// The handles are overlapped: every read and write waits for its own completion.
static bool overlapped_io(HANDLE h, bool write, void *buf, DWORD len, DWORD *done) {
    // Each call has its own structure and event, so one operation can't be taken for the end of
    // another.
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent)
        return false;
    BOOL ok = write ? WriteFile(h, buf, len, nullptr, &ov) : ReadFile(h, buf, len, nullptr, &ov);
    // Pending is the normal case here; any other error means the operation never started.
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
        CloseHandle(ov.hEvent);
        return false;
    }
    // Waits until the operation is over, so the local ov and the caller's buffer stay valid for
    // its whole life. An operation that finished at once also gets its byte count here.
    ok = GetOverlappedResult(h, &ov, done, TRUE);
    // CloseHandle could overwrite the error that read_pipe looks at, so it is saved and put back.
    DWORD e = GetLastError();
    CloseHandle(ov.hEvent);
    SetLastError(e);
    return ok != 0;
}

// Polls, since the plain read has no time limit. It asks how many bytes are there and reads at
// most that many, so the read doesn't wait for more: with 10 bytes available and room for 4096 it
// reads 10.
int read_pipe(pipe_connection *c, char *buf, int len, int timeout_ms) {
    ULONGLONG start = GetTickCount64();
    for (;;) {
        DWORD avail = 0;
        if (!PeekNamedPipe(c->h, nullptr, 0, nullptr, &avail, nullptr)) {
            DWORD e = GetLastError();
            // These codes mean that the client closed its end, which is an ordinary end and not an
            // error.
            return (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA)
                       ? IO_EOF
                       : IO_ERROR;
        }
        if (avail > 0) {
            DWORD want = std::min<DWORD>(avail, static_cast<DWORD>(len));
            DWORD got = 0;
            if (!overlapped_io(c->h, false, buf, want, &got))
                return GetLastError() == ERROR_BROKEN_PIPE ? IO_EOF : IO_ERROR;
            return static_cast<int>(got);
        }
        // Tested after the look at the pipe, so a timeout of 0 still returns data that is already
        // there.
        if (GetTickCount64() - start >= static_cast<ULONGLONG>(timeout_ms))
            return IO_TIMEOUT;
        Sleep(5);
    }
}

// Sends all bytes or fails, in pieces of at most 65536: 70000 bytes go as 65536 and 4464. It has
// no time limit, so it can block while the client doesn't read. A write of 0 bytes counts as
// failure, or the loop would not end.
bool write_pipe(pipe_connection *c, const void *buf, std::size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(len, 65536));
        DWORD done = 0;
        if (!overlapped_io(c->h, true, const_cast<char *>(p), chunk, &done) || done == 0)
            return false;
        p += done;
        len -= done;
    }
    return true;
}

void close_pipe(pipe_connection *c) {
    if (!c)
        return;
    // No DisconnectNamedPipe: it would discard what the client has not read yet.
    CloseHandle(c->h);
    delete c;
}

// ---- child process -------------------------------------------------------------------------

// Quoting that CommandLineToArgvW and the C runtime undo.
static std::wstring quote_arg(const std::wstring &a) {
    // An empty argument needs quotes, or it would vanish from the command line.
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return a;
    std::wstring q = L"\"";
    // Backslashes are special only before a quotation mark, so a run is held back until the next
    // character is known. Before a quotation mark it is doubled and one more escapes the mark;
    // before anything else it is written as it is.
    std::size_t backslashes = 0;
    for (wchar_t ch : a) {
        if (ch == L'\\') {
            ++backslashes;
            continue;
        }
        if (ch == L'"')
            q.append(backslashes * 2 + 1, L'\\');
        else
            q.append(backslashes, L'\\');
        backslashes = 0;
        q += ch;
    }
    q.append(backslashes * 2, L'\\');
    q += L'"';
    return q;
}

// Windows ignores case in variable names, so a change to PATH must also replace Path.
static bool same_name(const std::wstring &a, const std::wstring &b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Builds the command line, the environment and the list of inherited handles, then starts quillet
// suspended, puts it in a job and lets it run. Returns null with error set when the process can't
// be created.
child_process *spawn_child(const std::string &path, const std::vector<std::string> &args,
                           const std::vector<env_change> &changes, std::string &error) {
    // The path is also the first word of the command line, where a program expects its own name.
    std::wstring cmdline = quote_arg(widen(path));
    for (const auto &a : args)
        cmdline += L" " + quote_arg(widen(a));

    // The environment block of our own: the only way to hand the child other TEMP and APPDATA
    // values under Wine, which otherwise substitutes its prefix's folders.
    std::vector<std::wstring> entries;
    if (wchar_t *block = GetEnvironmentStringsW()) {
        for (wchar_t *e = block; *e; e += wcslen(e) + 1) {
            std::wstring entry = e;
            std::size_t eq = entry.find(L'=', 1); // names like "=C:" start with '='
            // For the entry =C:=C:\x the search from position 1 stops at 3, which gives the name
            // =C:.
            std::wstring name = entry.substr(0, eq);
            bool replaced = false;
            for (const auto &c : changes)
                if (same_name(widen(c.name), name))
                    replaced = true;
            // Each changed name is left out here, and the loop below adds the new values. A
            // variable to unset is therefore simply not added again.
            if (!replaced)
                entries.push_back(entry);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto &c : changes)
        if (!c.unset)
            entries.push_back(widen(c.name) + L"=" + widen(c.value));
    // Windows expects the block sorted by name without regard to case.
    std::sort(entries.begin(), entries.end(), [](const std::wstring &a, const std::wstring &b) {
        return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                    static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
    });
    // Each entry ends in a zero character and one more closes the block: A=1, zero, B=2, zero,
    // zero.
    std::wstring env_block;
    for (const auto &e : entries) {
        env_block += e;
        env_block += L'\0';
    }
    env_block += L'\0';

    // Only the standard handles go to the child.
    HANDLE std_handles[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                             GetStdHandle(STD_ERROR_HANDLE)};
    std::vector<HANDLE> inherit;
    for (HANDLE h : std_handles) {
        // A process without a console or redirection may have no such handle.
        if (h == nullptr || h == INVALID_HANDLE_VALUE)
            continue;
        // Output and error are often the same handle, and the handle list must not name one twice.
        if (std::find(inherit.begin(), inherit.end(), h) != inherit.end())
            continue;
        // A handle in the list must also be inheritable, so one that can't be made so is left out.
        if (SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            inherit.push_back(h);
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std_handles[0];
    si.StartupInfo.hStdOutput = std_handles[1];
    si.StartupInfo.hStdError = std_handles[2];
    std::vector<char> attr_storage;
    SIZE_T attr_size = 0;
    // Fails by design and yields only the size needed.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    attr_storage.resize(attr_size);
    auto *attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    // The attribute list keeps a pointer to the handles, so inherit must not change or go away
    // before CreateProcessW. If a step fails, the process is started without the list.
    bool have_list =
        !inherit.empty() && InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
        UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                  inherit.size() * sizeof(HANDLE), nullptr, nullptr);
    if (have_list)
        si.lpAttributeList = attrs;

    // A job that dies with us: quillet must not outlive its host stand-in.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
    }

    // Suspended, so that quillet is in the job before it runs any code; a process it started
    // earlier than that would stay outside the job.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED;
    if (have_list)
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION pi{};
    std::wstring wpath = widen(path);
    // Both strings are passed as writable buffers, since CreateProcessW may change the command
    // line in place.
    BOOL ok =
        CreateProcessW(wpath.c_str(), &cmdline[0], nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                       flags, &env_block[0], nullptr, &si.StartupInfo, &pi);
    // Saved before the cleanup calls, which could change it.
    DWORD e = GetLastError();
    if (have_list)
        DeleteProcThreadAttributeList(attrs);
    if (!ok) {
        error = win_error("CreateProcessW", e);
        if (job)
            CloseHandle(job);
        return nullptr;
    }
    // Not fatal: quillet then runs without a job.
    if (job && !AssignProcessToJobObject(job, pi.hProcess)) {
        CloseHandle(job);
        job = nullptr;
    }
    ResumeThread(pi.hThread);
    // Only the process handle is needed from here on, for waiting and killing.
    CloseHandle(pi.hThread);
    return new child_process{pi.hProcess, job, pi.dwProcessId};
}

std::uint32_t child_pid(child_process *c) {
    return c->pid;
}

// Blocks until quillet ends. The code comes back as a signed number, so a crash with 0xC0000005
// reads -1073741819. -1000 says that the code could not be fetched.
long wait_child(child_process *c) {
    WaitForSingleObject(c->process, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(c->process, &code))
        return -1000;
    return static_cast<long>(code);
}

void kill_child(child_process *c) {
    // quillet's exit code is then 1, and wait_child returns as it would for any other end.
    TerminateProcess(c->process, 1);
}

// ---- files ---------------------------------------------------------------------------------

char path_separator() {
    return '\\';
}

// A folder that already exists counts as success, a file of that name doesn't. Missing parents are
// not created, so callers make the outer folder first.
bool make_directory(const std::string &path) {
    std::wstring w = widen(path);
    if (CreateDirectoryW(w.c_str(), nullptr))
        return true;
    DWORD attrs = GetFileAttributesW(w.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool remove_directory(const std::string &path) {
    // Works only on an empty folder.
    return RemoveDirectoryW(widen(path).c_str()) != 0;
}

bool write_file(const std::string &path, const std::string &content) {
    // Replaces an existing file. Share mode 0 keeps others from opening it until the handle is
    // closed, so no reader sees half the content.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    // Empty content skips the write, and the size check below then compares 0 with 0.
    BOOL ok = content.empty() ||
              WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &done, nullptr);
    CloseHandle(h);
    return ok && done == content.size();
}

bool read_file(const std::string &path, std::string &content) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // Cleared only after the file was opened, so a failed open leaves the caller's text alone.
    // After a read error it holds the part read so far.
    content.clear();
    char buf[4096];
    DWORD n = 0;
    bool ok = true;
    for (;;) {
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        content.append(buf, n);
    }
    CloseHandle(h);
    return ok;
}

// ---- loopback TCP --------------------------------------------------------------------------

tcp_connection *tcp_connect_loopback(int port, std::string &error) {
    // The flag keeps child processes from inheriting the socket.
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = win_error("socket", static_cast<DWORD>(WSAGetLastError()));
        return nullptr;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        error = win_error("connect", static_cast<DWORD>(WSAGetLastError()));
        closesocket(s);
        return nullptr;
    }
    return new tcp_connection{s};
}

bool tcp_send_all(tcp_connection *c, const void *buf, std::size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        // send takes an int and may accept less than offered, so pieces are capped at 1 MiB and
        // the loop goes on from what was taken.
        int chunk = static_cast<int>(std::min<std::size_t>(len, 1 << 20));
        int n = send(c->s, p, chunk, 0);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

int tcp_recv(tcp_connection *c, void *buf, int len) {
    // 0 means the peer has finished sending; -1 stands for any error.
    int n = recv(c->s, static_cast<char *>(buf), len, 0);
    return n < 0 ? -1 : n;
}

void tcp_shutdown_send(tcp_connection *c) {
    // The peer sees the end of our data while tcp_recv can still fetch its answer.
    shutdown(c->s, SD_SEND);
}

void tcp_close(tcp_connection *c) {
    if (!c)
        return;
    closesocket(c->s);
    delete c;
}

// ---- standard streams, randomness, start-up ------------------------------------------------

void init_process() {
    // In text mode each line feed written through stdio would go out as CR LF.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    WSADATA wsa;
    // Must come before the first socket call.
    WSAStartup(MAKEWORD(2, 2), &wsa);
}

// Named pipes vanish with their last handle: nothing to remove.
void remove_on_termination(const std::string &, const std::string &) {}

// Parses the wide command line itself, because argv holds the text in the system code page and
// could lose characters. The program name is dropped. On failure the list is empty, and main then
// prints the usage.
std::vector<std::string> command_line_args(int, char **) {
    std::vector<std::string> out;
    int n = 0;
    wchar_t **w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!w)
        return out;
    for (int i = 1; i < n; ++i)
        out.push_back(narrow(w[i], static_cast<int>(wcslen(w[i]))));
    LocalFree(w);
    return out;
}

// Returns as soon as some bytes are there instead of filling the buffer. A broken pipe means that
// the writer closed its end, so it is reported as 0, the end of the input.
int read_stdin(void *buf, int len) {
    DWORD n = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, static_cast<DWORD>(len), &n, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<int>(n);
}

// Writes past the stdio buffer, in pieces of at most 65536 bytes, and returns false once the
// reader is gone.
bool write_stdout_raw(const void *buf, std::size_t len) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        DWORD n = 0;
        if (!WriteFile(out, p, static_cast<DWORD>(std::min<std::size_t>(len, 65536)), &n,
                       nullptr) ||
            n == 0)
            return false;
        p += n;
        len -= n;
    }
    return true;
}

void fill_random(void *buf, std::size_t len) {
    if (BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(len),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        // The callers have no way to check for failure, so the process stops rather than go on
        // with bytes that aren't random.
        std::fputs("Varnel: BCryptGenRandom failed\n", stderr);
        std::abort();
    }
}

std::uint32_t own_pid() {
    return GetCurrentProcessId();
}

void start_helper(std::function<void()> body) {
    // Nothing joins the thread, so whatever the body refers to must live until the process ends.
    std::thread(std::move(body)).detach();
}

void exit_now(int code) {
    // TerminateProcess doesn't flush the stdio streams, so that is done first or the last lines
    // could be lost.
    std::fflush(nullptr);
    // Other threads may sit in blocking reads: end at once rather than through ExitProcess.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    // Keeps the function from ever returning, as its callers rely on.
    for (;;)
        Sleep(INFINITE);
}

} // namespace host

// Varnel: the host application stand-in that tests and demos run quillet against.
//
//   Varnel serve [options] -- QUILLET_PATH [QUILLET_ARGS...]
//   Varnel proxy --port P (--nonce HEX | --nonce-file FILE) [--extra TEXT]
//
// `serve` writes the advert, serves the control pipe, checks and answers the request and then
// takes commands on standard input; every event is one line on standard output. `proxy` is the
// host's SSH client side: it presents the nonce on the loopback port and then relays stdio.
#include "host_os.h"
#include "request_check.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using host::env_change;

// Exit codes of Varnel itself: 2 for a command line it can't use, 3 when a setup step fails, such
// as the pipe, the advert file or starting quillet. Once quillet has run, serve ends with 0
// whatever quillet returned; that code is told by the quillet-exit line.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILURE_OWN = 3;

// Held for a whole line, because the main thread and the kill helper both emit. No thread takes it
// while holding g_state.m, so the two mutexes can't deadlock.
std::mutex g_out_mutex;

// One event line, flushed at once: the tests read them as they come.
void emit(const std::string &line) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Ends the process through exit_now, so callers may rely on it not returning and no destructor
// runs. The message goes to standard error, which keeps standard output for event lines.
[[noreturn]] void fail(int code, const std::string &message) {
    std::fprintf(stderr, "Varnel: %s\n", message.c_str());
    host::exit_now(code);
}

void sleep_ms(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Maps each of 24 random bytes to one of 62 letters and digits: byte 0 gives A, 27 gives b, 200
// gives O (200 % 62 = 14). No character of the result needs a JSON escape, so its raw and decoded
// forms are equal.
std::string random_token() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char r[24];
    host::fill_random(r, sizeof r);
    std::string t;
    for (unsigned char c : r)
        t += alphabet[c % 62];
    return t;
}

// Goes on searching behind the inserted text, so a replacement that contains the searched text is
// not expanded again: a to aa turns ba into baa and stops. The searched text must not be empty, as
// it would match forever.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// Accepts only a string that is a decimal number to its end and lies in lo..hi; 12x fails at the
// x. strtol clamps a number that is too large to LONG_MAX, which the range check refuses as long
// as hi is smaller. On failure out keeps its old value.
bool parse_int(const std::string &s, long lo, long hi, long &out) {
    if (s.empty())
        return false;
    char *end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// A bad literal ends the process with the usage code, so the result needs no check.
std::string decoded_or_fail(const std::string &literal) {
    std::string out, error;
    if (!host::decode_literal(literal, out, error))
        fail(EXIT_USAGE, error);
    return out;
}

// ---- serve -----------------------------------------------------------------------------------

struct serve_options {
    // The have_ flags tell an option given with an empty value from one that was not given: an
    // empty --temp still sets TEMP to nothing for quillet.
    std::string appdata, temp, token, advert_template, pipe;
    bool have_appdata = false, have_temp = false, have_token = false, have_template = false;
    bool no_advert = false, no_pipe = false;
    // One of ok, none, close, text:LITERAL or late:MS. It is kept as written and taken apart again
    // when the reply is due.
    std::string reply = "ok";
    // Held already decoded, unlike the literal inside reply.
    std::string after_reply;
    bool have_after_reply = false;
    // 0 means no time limit; the parser takes 1 and up, so 0 can't be asked for.
    long kill_after_ms = 0;
    std::vector<env_change> env;
    std::string quillet;
    std::vector<std::string> quillet_args;
};

// What the threads share with the main thread.
struct shared_state {
    // Guards all members below. Two threads may wait on cv at once, the main loop and the kill
    // helper, hence notify_all after each change.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> commands;
    bool stdin_done = false;
    bool child_done = false;
    // Meaningful only once child_done is true; both are set under one lock.
    long child_code = 0;
};

// A global, because detached threads go on using it until the process ends.
shared_state g_state;

bool child_done() {
    std::lock_guard<std::mutex> lock(g_state.m);
    return g_state.child_done;
}

// Runs on its own thread and turns the input into queued commands. A read may bring several lines
// or a part of one, so the unfinished rest waits in pending: after "bye", CR, LF, "wri" the queue
// gets bye and pending keeps wri.
void stdin_reader() {
    std::string pending;
    char buf[4096];
    for (;;) {
        int n = host::read_stdin(buf, sizeof buf);
        if (n <= 0)
            break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t lf;
        while ((lf = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Taken per line and released before the next read_stdin, which can block for as long
            // as the input stays open and would otherwise stall child_done and the main loop.
            std::lock_guard<std::mutex> lock(g_state.m);
            g_state.commands.push_back(line);
            g_state.cv.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(g_state.m);
    // A last command without a line feed still counts.
    if (!pending.empty())
        g_state.commands.push_back(pending);
    g_state.stdin_done = true;
    g_state.cv.notify_all();
}

// Element 0 is the word serve, so parsing starts at 1. What follows the first -- is taken as it
// stands, so quillet's own arguments may look like Varnel options. Bad input ends the process
// here, before a pipe, folder or file exists.
serve_options parse_serve(const std::vector<std::string> &a) {
    serve_options o;
    std::size_t i = 1;
    // Moves the shared index onto the value, so the loop's own increment then lands on the next
    // option. The value may itself start with dashes.
    auto value = [&](const std::string &opt) -> std::string {
        if (i + 1 >= a.size())
            fail(EXIT_USAGE, opt + " needs a value");
        return a[++i];
    };
    for (; i < a.size(); ++i) {
        const std::string &opt = a[i];
        if (opt == "--") {
            ++i;
            break;
        }
        if (opt == "--appdata") {
            o.appdata = value(opt);
            o.have_appdata = true;
        } else if (opt == "--temp") {
            o.temp = value(opt);
            o.have_temp = true;
        } else if (opt == "--token") {
            o.token = value(opt);
            o.have_token = true;
        } else if (opt == "--advert-template") {
            o.advert_template = value(opt);
            o.have_template = true;
        } else if (opt == "--no-advert") {
            o.no_advert = true;
        } else if (opt == "--pipe") {
            o.pipe = value(opt);
        } else if (opt == "--no-pipe") {
            o.no_pipe = true;
        } else if (opt == "--reply") {
            o.reply = value(opt);
        } else if (opt == "--after-reply") {
            o.after_reply = decoded_or_fail(value(opt));
            o.have_after_reply = true;
        } else if (opt == "--kill-after") {
            if (!parse_int(value(opt), 1, 86400000, o.kill_after_ms))
                fail(EXIT_USAGE, "--kill-after takes milliseconds");
        } else if (opt == "--env") {
            std::string v = value(opt);
            std::size_t eq = v.find('=');
            // Splits at the first equals sign: A=b=c sets A to b=c, and A= sets an empty value,
            // which differs from --unset. An empty name is refused.
            if (eq == std::string::npos || eq == 0)
                fail(EXIT_USAGE, "--env takes NAME=VALUE");
            o.env.push_back({v.substr(0, eq), v.substr(eq + 1), false});
        } else if (opt == "--unset") {
            o.env.push_back({value(opt), std::string(), true});
        } else {
            fail(EXIT_USAGE, "unknown serve option " + opt);
        }
    }
    // Reached with no -- at all as well as with nothing behind it.
    if (i >= a.size())
        fail(EXIT_USAGE, "serve needs -- QUILLET_PATH [QUILLET_ARGS...]");
    o.quillet = a[i];
    o.quillet_args.assign(a.begin() + static_cast<long>(i) + 1, a.end());

    const std::string &r = o.reply;
    long ms;
    // Checking the form now lets serve use the delay later without testing parse_int again. A
    // delay may be 0 to 3600000 ms, one hour.
    if (!(r == "ok" || r == "none" || r == "close" || r.rfind("text:", 0) == 0 ||
          (r.rfind("late:", 0) == 0 && parse_int(r.substr(5), 0, 3600000, ms))))
        fail(EXIT_USAGE, "--reply takes ok, text:LITERAL, none, close or late:MS");
    // Decoded only so that a bad literal fails at once; serve decodes it again when it writes.
    if (r.rfind("text:", 0) == 0)
        decoded_or_fail(r.substr(5));
    if (o.no_advert && o.have_template)
        fail(EXIT_USAGE, "--no-advert and --advert-template exclude each other");
    return o;
}

// Sleeps in slices so that the end of quillet is noticed.
void wait_while_child_runs(long ms) {
    // The steady clock keeps the wait right when the system time is changed.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until && !child_done())
        sleep_ms(10);
}

// Waits for the client that sends a request: quillet may connect, drop the connection without
// a word and connect again. Returns nullptr when quillet ended first.
host::pipe_connection *await_request(host::pipe_server *server, std::string &request,
                                     std::string &extra) {
    // Each round of the outer loop takes one client, and the inner loop gathers that client's
    // bytes until there is something to judge.
    for (;;) {
        if (child_done())
            return nullptr;
        std::string error;
        // The 100 ms limit bounds how late the end of quillet is noticed. A null result with an
        // empty error is only a timeout; with a message it is a failure, and the pause below keeps
        // the retries from spinning.
        host::pipe_connection *c = host::accept_pipe(server, 100, error);
        if (!c) {
            if (!error.empty()) {
                std::fprintf(stderr, "Varnel: %s\n", error.c_str());
                sleep_ms(100);
            }
            continue;
        }
        emit("pipe-connect");
        std::string got;
        for (;;) {
            char buf[4096];
            int n = host::read_pipe(c, buf, sizeof buf, 100);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                std::size_t lf = got.find('\n');
                if (lf != std::string::npos) {
                    // The request keeps its line feed, and what came behind it is reported apart:
                    // for {}, LF, ab the request is {} with the LF and extra is ab. Only bytes
                    // that have already arrived land in extra.
                    request = got.substr(0, lf + 1);
                    extra = got.substr(lf + 1);
                    return c;
                }
                if (got.size() > (1u << 20)) { // no line feed in sight: judge what came
                    request = got;
                    return c;
                }
                continue;
            }
            if (n == host::IO_TIMEOUT) {
                // Looked at only when a read timed out, so bytes quillet wrote just before it
                // ended are still collected and judged.
                if (child_done()) {
                    if (got.empty()) {
                        host::close_pipe(c);
                        return nullptr;
                    }
                    request = got;
                    return c;
                }
                continue;
            }
            // The client went away.
            if (got.empty()) {
                emit("pipe-drop");
                host::close_pipe(c);
                // Leaves the inner loop only; the outer one then waits for the next client.
                break;
            }
            // An unfinished line is handed on as well, so that it is checked and reported rather
            // than lost.
            request = got;
            return c;
        }
    }
}

// conn is null when there is no pipe, when no request came or after a close; that counts as a
// failed write, so the commands need no check of their own.
bool write_or_report(host::pipe_connection *conn, const std::string &bytes) {
    if (!conn || !host::write_pipe(conn, bytes.data(), bytes.size())) {
        emit("write-failed");
        return false;
    }
    return true;
}

// The order matters: the pipe listens before the advert is written, and both are done before
// quillet starts, so quillet can connect as soon as it reads the advert. The end is exit_now, not
// a return.
int serve(const std::vector<std::string> &args) {
    serve_options o = parse_serve(args);

    std::string created_dir;
    // created_dir stays empty with --pipe, and also when default_pipe_name needs no folder; a name
    // in it means that serve must remove that folder.
    std::string pipe_name = o.pipe.empty() ? host::default_pipe_name(created_dir) : o.pipe;
    if (pipe_name.empty())
        fail(EXIT_FAILURE_OWN, "cannot make a folder for the control socket");
    host::pipe_server *server = nullptr;
    // With --no-pipe the name is still advertised and printed, but nothing listens on it.
    if (!o.no_pipe) {
        std::string error;
        server = host::listen_pipe(pipe_name, error);
        if (!server) {
            // Removed by hand because fail ends the process without any cleanup.
            if (!created_dir.empty())
                host::remove_directory(created_dir);
            fail(EXIT_FAILURE_OWN, "cannot serve " + pipe_name + ": " + error);
        }
    }
    host::remove_on_termination(server ? pipe_name : std::string(), created_dir);

    // The advert's token as a JSON reader decodes it: what the request must carry.
    std::string token_text = o.have_token ? o.token : random_token();
    std::string expected_token;
    // The token goes into the advert as written, as the body of a JSON string. With --token a\"b
    // the advert holds those four characters, and the request must carry the three characters a"b.
    // A text that doesn't decode is expected as it stands.
    if (!host::json_decode(token_text, expected_token))
        expected_token = token_text;

    std::string appdata = o.appdata;
    if (!o.have_appdata) {
        const char *env = std::getenv("APPDATA");
        appdata = env ? env : "";
    }
    if (!o.no_advert) {
        if (appdata.empty())
            fail(EXIT_USAGE, "no --appdata and no APPDATA to put the advert in");
        const char sep = host::path_separator();
        std::string folder = appdata + sep + "Varnel";
        // The result is not needed: if this folder can't be had, creating the one inside it fails
        // next.
        host::make_directory(appdata);
        if (!host::make_directory(folder))
            fail(EXIT_FAILURE_OWN, "cannot create " + folder);
        std::string content;
        // A Windows pipe name is full of backslashes, which JSON needs doubled. The event line
        // below prints the plain name.
        std::string escaped_pipe = host::json_escape(pipe_name);
        if (o.have_template) {
            std::string templ;
            if (!host::read_file(o.advert_template, templ))
                fail(EXIT_FAILURE_OWN, "cannot read " + o.advert_template);
            content =
                replace_all(replace_all(templ, "{pipe}", escaped_pipe), "{token}", token_text);
        } else {
            content = "{\"pipe\":\"" + escaped_pipe + "\",\"token\":\"" + token_text + "\"}";
        }
        std::string path = folder + sep + "quillet.json";
        if (!host::write_file(path, content))
            fail(EXIT_FAILURE_OWN, "cannot write " + path);
        // Sent only after the file is written, so a reader of this line can open it at once.
        emit("advert " + path);
    }
    emit("pipe " + pipe_name);

    // --env and --unset come last, so they can override the folders (e.g. an advert written
    // where quillet's APPDATA does not point). Later changes of a name win.
    std::vector<env_change> changes;
    if (o.have_temp)
        changes.push_back({"TEMP", o.temp, false});
    if (o.have_appdata)
        changes.push_back({"APPDATA", o.appdata, false});
    changes.insert(changes.end(), o.env.begin(), o.env.end());
    std::vector<env_change> effective;
    // Walks from the last change to the first and keeps the first one met for each name: --appdata
    // X with --env APPDATA=Y leaves only Y.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        bool seen = false;
        for (const auto &e : effective)
            if (e.name == it->name)
                seen = true;
        if (!seen)
            effective.push_back(*it);
    }
    std::string error;
    host::child_process *child = host::spawn_child(o.quillet, o.quillet_args, effective, error);
    if (!child)
        fail(EXIT_FAILURE_OWN, error);
    emit("quillet-pid " + std::to_string(host::child_pid(child)));

    // The child object is never freed, so this thread and the kill helper may use it until the
    // process ends. The wait runs without the lock, as it lasts as long as quillet does.
    host::start_helper([child] {
        long code = host::wait_child(child);
        std::lock_guard<std::mutex> lock(g_state.m);
        g_state.child_done = true;
        g_state.child_code = code;
        g_state.cv.notify_all();
    });
    if (o.kill_after_ms > 0) {
        long ms = o.kill_after_ms;
        host::start_helper([child, ms] {
            std::unique_lock<std::mutex> lock(g_state.m);
            // Queued commands signal the same variable; the predicate sends those wake-ups back to
            // wait for the rest of the time. False means the time is up and quillet still runs.
            if (!g_state.cv.wait_for(lock, std::chrono::milliseconds(ms),
                                     [] { return g_state.child_done; })) {
                host::kill_child(child);
                // Released before emit, which takes the output mutex.
                lock.unlock();
                emit("quillet-killed");
            }
        });
    }
    // Commands that arrive while the request and reply are handled queue up and run in the loop
    // below.
    host::start_helper(stdin_reader);

    host::pipe_connection *conn = nullptr;
    if (server) {
        std::string request, extra;
        conn = await_request(server, request, extra);
        if (conn) {
            // Hex keeps the line feed and unprintable bytes from breaking up the event line.
            emit("request-raw " + host::to_hex(request));
            if (!extra.empty())
                emit("request-extra " + host::to_hex(extra));
            host::request_report rep = host::check_request(request, expected_token);
            emit(rep.ok ? std::string("request ok") : "request bad " + rep.reason);
            // The port and nonce are reported for a bad request too, whenever they are usable
            // themselves.
            if (rep.local_port)
                emit("local-port " + std::to_string(rep.local_port));
            if (!rep.nonce.empty())
                emit("nonce " + rep.nonce);

            // The reply none matches no branch, so nothing is written and the connection stays
            // open.
            const std::string &r = o.reply;
            if (r == "ok") {
                if (write_or_report(conn, "{\"ok\":true}\n"))
                    emit("reply-sent");
            } else if (r.rfind("text:", 0) == 0) {
                if (write_or_report(conn, decoded_or_fail(r.substr(5))))
                    emit("reply-sent");
            } else if (r.rfind("late:", 0) == 0) {
                long ms = 0;
                parse_int(r.substr(5), 0, 3600000, ms);
                // If quillet ends during the delay the write is still tried, and a failure shows
                // as write-failed.
                wait_while_child_runs(ms);
                if (write_or_report(conn, "{\"ok\":true}\n"))
                    emit("reply-sent");
            } else if (r == "close") {
                host::close_pipe(conn);
                // Later commands then report write-failed instead of using a freed connection.
                conn = nullptr;
                emit("pipe-closed");
            }
            // Depends only on an open connection, so with --reply none these are the first bytes
            // quillet gets.
            if (o.have_after_reply && conn && write_or_report(conn, o.after_reply))
                emit("after-reply-sent");
        }
    }

    // Commands from standard input until quillet ends.
    bool stop_reading = false;
    for (;;) {
        std::string command;
        {
            std::unique_lock<std::mutex> lock(g_state.m);
            // The end of quillet wins over the queue: commands still waiting then are dropped.
            // After wait, queued commands no longer wake the loop and only that end does.
            g_state.cv.wait(lock, [&] {
                return g_state.child_done || (!stop_reading && !g_state.commands.empty());
            });
            if (g_state.child_done)
                break;
            command = g_state.commands.front();
            g_state.commands.pop_front();
        }
        if (command == "bye") {
            // Three bytes with no line feed; write: sends one if the literal has it.
            if (write_or_report(conn, "bye"))
                emit("wrote bye");
        } else if (command.rfind("write:", 0) == 0) {
            std::string bytes, why;
            if (!host::decode_literal(command.substr(6), bytes, why))
                emit("bad-command " + why);
            else if (write_or_report(conn, bytes))
                emit("wrote " + std::to_string(bytes.size()));
        } else if (command == "close") {
            if (conn) {
                host::close_pipe(conn);
                conn = nullptr;
            }
            // Sent even when the connection was closed before, so each close command gets its
            // answer.
            emit("pipe-closed");
        } else if (command == "wait") {
            stop_reading = true;
        } else if (!command.empty()) {
            emit("bad-command " + command);
        }
    }

    long code;
    {
        std::lock_guard<std::mutex> lock(g_state.m);
        code = g_state.child_code;
    }
    emit("quillet-exit " + std::to_string(code));
    // Both closers accept null, which conn is after a close and server is with --no-pipe.
    host::close_pipe(conn);
    host::close_pipe_server(server);
    if (!created_dir.empty())
        host::remove_directory(created_dir);
    // The input thread may still be blocked in a read, so the process ends here without waiting
    // for it.
    host::exit_now(0);
}

// ---- proxy -----------------------------------------------------------------------------------

int proxy(const std::vector<std::string> &a) {
    // 0 stands for not given, as the option takes 1 and up.
    long port = 0;
    std::string nonce_hex, extra;
    bool have_nonce = false;
    for (std::size_t i = 1; i < a.size(); ++i) {
        const std::string &opt = a[i];
        // Each proxy option takes a value, so the loop consumes the arguments in pairs.
        if (i + 1 >= a.size())
            fail(EXIT_USAGE, opt + " needs a value");
        const std::string &v = a[++i];
        if (opt == "--port") {
            if (!parse_int(v, 1, 65535, port))
                fail(EXIT_USAGE, "--port takes 1 to 65535");
        } else if (opt == "--nonce") {
            nonce_hex = v;
            have_nonce = true;
        } else if (opt == "--nonce-file") {
            if (!host::read_file(v, nonce_hex))
                fail(EXIT_FAILURE_OWN, "cannot read " + v);
            // A text file often ends in a line feed, which is no hex digit. strchr also finds its
            // own terminator, so trailing zero bytes go too.
            while (!nonce_hex.empty() && std::strchr(" \t\r\n", nonce_hex.back()))
                nonce_hex.pop_back();
            have_nonce = true;
        } else if (opt == "--extra") {
            extra = decoded_or_fail(v);
        } else {
            fail(EXIT_USAGE, "unknown proxy option " + opt);
        }
    }
    if (!port || !have_nonce)
        fail(EXIT_USAGE, "proxy needs --port and --nonce or --nonce-file");
    std::string first;
    if (!host::from_hex(nonce_hex, first))
        fail(EXIT_USAGE, "the nonce must be hex digits, two per byte");
    first += extra;

    std::string error;
    host::tcp_connection *c = host::tcp_connect_loopback(static_cast<int>(port), error);
    if (!c)
        fail(EXIT_FAILURE_OWN, error);
    // The proof and anything behind it go out in one write.
    if (!first.empty() && !host::tcp_send_all(c, first.data(), first.size()))
        fail(EXIT_FAILURE_OWN, "sending the nonce failed");

    // This thread carries standard input to the socket while the main thread carries the other
    // way. When the input ends, only the sending side is shut, so the answer can still arrive.
    std::thread([c] {
        char buf[16384];
        for (;;) {
            int n = host::read_stdin(buf, sizeof buf);
            if (n <= 0 || !host::tcp_send_all(c, buf, static_cast<std::size_t>(n)))
                break;
        }
        host::tcp_shutdown_send(c);
    }).detach();

    char buf[16384];
    // Ends when the peer closes, on an error or when standard output can't be written. exit_now
    // then also stops the input thread, which may be sitting in a read.
    for (;;) {
        int n = host::tcp_recv(c, buf, sizeof buf);
        if (n <= 0)
            break;
        if (!host::write_stdout_raw(buf, static_cast<std::size_t>(n)))
            break;
    }
    host::exit_now(0);
}

} // namespace

int main(int argc, char **argv) {
    // Comes before anything that prints or opens a socket: on Windows it switches the streams to
    // binary and starts Winsock.
    host::init_process();
    std::vector<std::string> args = host::command_line_args(argc, argv);
    if (args.empty())
        fail(EXIT_USAGE, "usage: Varnel serve [options] -- QUILLET_PATH [ARGS...] | Varnel proxy "
                         "--port P (--nonce HEX | --nonce-file FILE) [--extra TEXT]");
    if (args[0] == "serve")
        return serve(args);
    if (args[0] == "proxy")
        return proxy(args);
    fail(EXIT_USAGE, "unknown command " + args[0]);
}

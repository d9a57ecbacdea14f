// Every exit code of the program with the message logged just before it, in one table.
#pragma once

// A row whose text is logged as it stands.
struct exit_message {
    int code;
    const char *message;
};

// A row whose text is a printf format: the caller fills it in and logs the result, so the
// format itself can never reach the log (a row of this type has no `message`).
struct exit_format {
    int code;
    const char *format;
};

inline constexpr exit_message EXIT_IDLE{0, "idle timeout — exit"};
inline constexpr exit_message EXIT_PIPE_CLOSED{0, "control pipe closed — exit"};
inline constexpr exit_message EXIT_PIPE_BYE{0, "control pipe bye — exit"};
inline constexpr exit_message EXIT_NO_ARG{3, "no ssh:// arg"};
inline constexpr exit_message EXIT_PARSE{4, "parse failed"};
inline constexpr exit_message EXIT_WSASTARTUP{5, "WSAStartup failed"};
inline constexpr exit_message EXIT_LISTENER_SOCKET{6, "listener socket failed"};
inline constexpr exit_message EXIT_BIND{7, "bind failed"};
inline constexpr exit_message EXIT_LISTEN{8, "listen failed"};
inline constexpr exit_message EXIT_GETADDRINFO{9, "getaddrinfo failed"};
inline constexpr exit_message EXIT_UP_SOCKET{10, "upstream socket failed"};
inline constexpr exit_message EXIT_UP_SOCKET_RETRY{10, "upstream socket failed (retry)"};
inline constexpr exit_format EXIT_UP_CONNECT{
    11, "upstream connect failed WSAErr=%d (attempt %d, +%lums)"};
inline constexpr exit_message EXIT_ADVERT{
    12, "advert missing or unparsable — varnel not running; fail-fast"};
inline constexpr exit_format EXIT_PIPE_OPEN{13, "pipe open failed (tries=%d err=%lu)"};
inline constexpr exit_format EXIT_PIPE_REOPEN{13, "pipe reopen failed (tries=%d err=%lu)"};
inline constexpr exit_message EXIT_PEER{14, "pipe peer is not Varnel — abort (no secret sent)"};
inline constexpr exit_format EXIT_ACCEPT{15, "accept failed WSAErr=%d"};
inline constexpr exit_message EXIT_ESCAPE{16, "json escape failed (field too long)"};
inline constexpr exit_message EXIT_COMPOSE{17, "request compose failed (too large)"};
inline constexpr exit_format EXIT_WRITE{18, "control write failed (err=%lu, pipe age %lums)"};
inline constexpr exit_message EXIT_REJECTED{19, "control request rejected or unanswered — abort"};
inline constexpr exit_message EXIT_NO_CLIENT{20, "no local connection within 30s — abort"};
inline constexpr exit_message EXIT_PIPE_WATCH_THREAD{21, "pipe watch thread failed"};
inline constexpr exit_message EXIT_WATCHDOG_THREAD{21, "watchdog thread failed"};
inline constexpr exit_message EXIT_GETSOCKNAME{22, "getsockname failed"};
inline constexpr exit_message EXIT_NONCE{23, "nonce generation failed"};

// The line main writes when run has returned.
inline constexpr const char *EXIT_LINE_FORMAT = "exit code=%d (+%lums)";

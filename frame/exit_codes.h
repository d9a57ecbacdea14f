// Every exit code of the program with the message logged just before it, in one table.
#pragma once

struct exit_row {
    int code;
    const char *message; // some are formats, filled in by the caller
};

inline constexpr exit_row EXIT_IDLE{0, "idle timeout — exit"};
inline constexpr exit_row EXIT_PIPE_CLOSED{0, "control pipe closed — exit"};
inline constexpr exit_row EXIT_PIPE_BYE{0, "control pipe bye — exit"};
inline constexpr exit_row EXIT_NO_ARG{3, "no ssh:// arg"};
inline constexpr exit_row EXIT_PARSE{4, "parse failed"};
inline constexpr exit_row EXIT_WSASTARTUP{5, "WSAStartup failed"};
inline constexpr exit_row EXIT_LISTENER_SOCKET{6, "listener socket failed"};
inline constexpr exit_row EXIT_BIND{7, "bind failed"};
inline constexpr exit_row EXIT_LISTEN{8, "listen failed"};
inline constexpr exit_row EXIT_GETADDRINFO{9, "getaddrinfo failed"};
inline constexpr exit_row EXIT_UP_SOCKET{10, "upstream socket failed"};
inline constexpr exit_row EXIT_UP_SOCKET_RETRY{10, "upstream socket failed (retry)"};
inline constexpr exit_row EXIT_UP_CONNECT{11,
                                          "upstream connect failed WSAErr=%d (attempt %d, +%lums)"};
inline constexpr exit_row EXIT_ADVERT{
    12, "advert missing or unparsable — varnel not running; fail-fast"};
inline constexpr exit_row EXIT_PIPE_OPEN{13, "pipe open failed (tries=%d err=%lu)"};
inline constexpr exit_row EXIT_PIPE_REOPEN{13, "pipe reopen failed (tries=%d err=%lu)"};
inline constexpr exit_row EXIT_PEER{14, "pipe peer is not Varnel — abort (no secret sent)"};
inline constexpr exit_row EXIT_ACCEPT{15, "accept failed WSAErr=%d"};
inline constexpr exit_row EXIT_ESCAPE{16, "json escape failed (field too long)"};
inline constexpr exit_row EXIT_COMPOSE{17, "request compose failed (too large)"};
inline constexpr exit_row EXIT_WRITE{18, "control write failed (err=%lu, pipe age %lums)"};
inline constexpr exit_row EXIT_REJECTED{19, "control request rejected or unanswered — abort"};
inline constexpr exit_row EXIT_NO_CLIENT{20, "no local connection within 30s — abort"};
inline constexpr exit_row EXIT_PIPE_WATCH_THREAD{21, "pipe watch thread failed"};
inline constexpr exit_row EXIT_WATCHDOG_THREAD{21, "watchdog thread failed"};
inline constexpr exit_row EXIT_GETSOCKNAME{22, "getsockname failed"};
inline constexpr exit_row EXIT_NONCE{23, "nonce generation failed"};

// The line main writes when run has returned.
inline constexpr const char *EXIT_LINE_FORMAT = "exit code=%d (+%lums)";

// Dialling the SSH server: IPv4 only, first address only, one retry after a time-out.
#include "forwarding/upstream.h"

#include <cstdio>

#include "frame/ending.h"
#include "frame/exit_codes.h"
#include "frame/log.h"
#include "frame/stage.h"
#include "frame/state.h"

namespace {

unsigned long elapsed_since(std::uint64_t start) {
    return static_cast<unsigned long>(static_cast<std::uint32_t>(os_tick64() - start));
}

int connect_outcome(os_socket s, const os_addrinfo *list) {
    if (os_connect_first(s, list) == 0)
        return 0;
    return os_wsa_last_error();
}

} // namespace

int dial_upstream(const ssh_target *target, char *port_text, int pipe_attempts,
                  const char *watch_status) {
    stage(9);
    std::snprintf(port_text, PORT_TEXT_SIZE, "%d", target->port);
    if (os_getaddrinfo(target->host, port_text, &g_res) != 0 || os_addrinfo_empty(g_res)) {
        if (g_res != nullptr)
            os_freeaddrinfo(g_res);
        g_res = nullptr;
        logline(EXIT_GETADDRINFO.message);
        return die(EXIT_GETADDRINFO.code);
    }

    stage(10);
    g_up = os_tcp_socket();
    if (g_up == OS_INVALID_SOCKET) {
        logline(EXIT_UP_SOCKET.message);
        return die(EXIT_UP_SOCKET.code);
    }

    char line[160];
    std::snprintf(line, sizeof line, "pre-upstream +%lums (pipe tries=%d, watch=%s)",
                  ms_since_start(), pipe_attempts, watch_status);
    logline(line);

    stage(11);
    logline("connecting upstream (classic blocking connect)");
    int attempt = 1;
    std::uint64_t attempt_start = os_tick64();
    int outcome = connect_outcome(g_up, g_res);

    if (outcome == OS_WSAETIMEDOUT) {
        std::snprintf(line, sizeof line, "upstream connect timed out after %lums — retrying once",
                      elapsed_since(attempt_start));
        logline(line);
        os_closesocket(g_up);
        g_up = OS_INVALID_SOCKET;
        stage(10);
        g_up = os_tcp_socket();
        if (g_up == OS_INVALID_SOCKET) {
            logline(EXIT_UP_SOCKET_RETRY.message);
            return die(EXIT_UP_SOCKET_RETRY.code);
        }
        attempt = 2;
        stage(12);
        attempt_start = os_tick64();
        outcome = connect_outcome(g_up, g_res);
    }

    os_freeaddrinfo(g_res);
    g_res = nullptr;

    if (outcome != 0) {
        std::snprintf(line, sizeof line, EXIT_UP_CONNECT.format, outcome, attempt,
                      elapsed_since(attempt_start));
        logline(line);
        return die(EXIT_UP_CONNECT.code);
    }
    std::snprintf(line, sizeof line, "upstream connected (attempt %d, +%lums)", attempt,
                  elapsed_since(attempt_start));
    logline(line);
    // Interactive sessions would otherwise wait out the peer's delayed ACK; failure is harmless.
    os_set_nodelay(g_up);
    return 0;
}

os_socket redial_upstream(const char *host, const char *port_text) {
    os_addrinfo *list = nullptr;
    if (os_getaddrinfo(host, port_text, &list) != 0 || os_addrinfo_empty(list)) {
        if (list != nullptr)
            os_freeaddrinfo(list);
        logline("re-dial failed (getaddrinfo)");
        return OS_INVALID_SOCKET;
    }
    os_socket s = os_tcp_socket();
    if (s == OS_INVALID_SOCKET) {
        os_freeaddrinfo(list);
        logline("re-dial failed (socket)");
        return OS_INVALID_SOCKET;
    }
    int outcome = connect_outcome(s, list);
    os_freeaddrinfo(list);
    if (outcome != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "re-dial failed WSAErr=%d", outcome);
        logline(line);
        os_closesocket(s);
        return OS_INVALID_SOCKET;
    }
    logline("re-dial connected");
    os_set_nodelay(s);
    return s;
}

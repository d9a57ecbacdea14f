// Fixtures shared by the Linux provider's tests: loopback pairs, a control-socket server, temp
// dirs.
#pragma once

#include "frame/byte_order.h"
#include "platform/os.h"
#include "tests/unit/platform/common/socket_steps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace posix_test {

// A fresh directory under TMPDIR (or /tmp), removed with its files at the end of the test.
class temp_dir {
  public:
    temp_dir() {
        const char *base = std::getenv("TMPDIR");
        path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillet-XXXXXX";
        if (mkdtemp(&path_[0]) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
    }
    ~temp_dir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << path_;
    }
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A listener on 127.0.0.1 at a port the system chose.
struct listener {
    os_socket sock = OS_INVALID_SOCKET;
    std::uint16_t port = 0; // host byte order

    listener() {
        sock = os_tcp_socket();
        if (sock == OS_INVALID_SOCKET) {
            ADD_FAILURE() << "socket failed";
            return;
        }
        os_sockaddr_in4 a{};
        a.family = OS_AF_INET;
        a.port = 0;
        a.addr = host_to_net32(OS_INADDR_LOOPBACK);
        int len = sizeof a;
        if (os_bind(sock, &a, sizeof a) != 0 || os_listen(sock, 4) != 0 ||
            os_getsockname(sock, &a, &len) != 0) {
            ADD_FAILURE() << "listener set-up failed, WSA error " << os_wsa_last_error();
            return;
        }
        port = net_to_host16(a.port);
    }
    ~listener() {
        if (sock != OS_INVALID_SOCKET)
            os_closesocket(sock);
    }
};

// A connected socket to 127.0.0.1:port through the resolver, as the upstream dialer makes it;
// OS_INVALID_SOCKET with *wsa set on failure.
inline os_socket dial(std::uint16_t port, int *wsa) {
    *wsa = 0;
    os_addrinfo *res = nullptr;
    std::string text = std::to_string(port);
    if (os_getaddrinfo("127.0.0.1", text.c_str(), &res) != 0 || res == nullptr) {
        *wsa = -1;
        return OS_INVALID_SOCKET;
    }
    os_socket s = os_tcp_socket();
    int rc = test_steps::connect_first(s, res);
    if (rc != 0)
        *wsa = os_wsa_last_error();
    os_freeaddrinfo(res);
    if (rc != 0) {
        os_closesocket(s);
        return OS_INVALID_SOCKET;
    }
    return s;
}

// Both ends of one loopback TCP connection.
struct tcp_pair {
    listener lsn;
    os_socket client = OS_INVALID_SOCKET;
    os_socket server = OS_INVALID_SOCKET;

    tcp_pair() {
        int wsa = 0;
        client = dial(lsn.port, &wsa);
        EXPECT_NE(client, OS_INVALID_SOCKET) << "connect failed, WSA error " << wsa;
        server = os_accept(lsn.sock);
        EXPECT_NE(server, OS_INVALID_SOCKET) << "accept failed";
    }
    ~tcp_pair() {
        if (client != OS_INVALID_SOCKET)
            os_closesocket(client);
        if (server != OS_INVALID_SOCKET)
            os_closesocket(server);
    }
};

// A Unix-domain stream server in this process, standing in for the host's control pipe.
struct unix_server {
    int fd = -1;
    std::string path;

    explicit unix_server(const std::string &p, int backlog = 4) : path(p) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        path.copy(sa.sun_path, sizeof sa.sun_path - 1);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            listen(fd, backlog) != 0)
            ADD_FAILURE() << "unix server set-up failed at " << path;
    }
    int accept_one() const { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
    ~unix_server() {
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
    }
};

} // namespace posix_test

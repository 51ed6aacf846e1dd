// A plain HTTP/1.1 client over a socket, for requests a browser would never send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace pagetest {

// A connected socket (blocking), -1 when the connection fails; errno tells why. `from`: the
// loopback address it comes from (127.0.0.2 and 127.0.0.3 stand for two clients), "" for any.
inline int Connect(const std::string& address, unsigned port, const std::string& from = "")
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
        sockaddr_in source {};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
    }
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::string& data)
{
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer closes or the time is up.
inline std::string ReadAll(int fd, std::chrono::milliseconds limit)
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return out;
        char chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return out;
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

struct Response {
    int status = 0;  // 0: no answer
    std::string body;
    std::string head;
};

// A request as it stands, its answer read until the server closes or the time is up.
inline Response Exchange(unsigned port, const std::string& request, std::chrono::milliseconds limit,
                         const std::string& from = "")
{
    Response r;
    const int fd = Connect("127.0.0.1", port, from);
    if (fd < 0)
        return r;
    SendAll(fd, request);
    const std::string text = ReadAll(fd, limit);
    close(fd);
    const auto end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.", 0) != 0 || end == std::string::npos)
        return r;
    r.status = std::stoi(text.substr(9, 3));
    r.head = text.substr(0, end);
    r.body = text.substr(end + 4);
    return r;
}

// One GET with "Connection: close"; `extra` is put into the header as it is.
inline Response Get(unsigned port, const std::string& target, const std::string& extra = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(5), const std::string& from = "")
{
    return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n",
                    limit, from);
}

}  // namespace pagetest

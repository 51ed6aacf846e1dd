// The station as a service under test: a service manager's notify socket bound by the test (every
// datagram the station sends, with the time it came), and waiting for files the station writes.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace servicetest {

using Clock = std::chrono::steady_clock;

struct Message {
    std::string text;  // "READY=1", "STATUS=...", "WATCHDOG=1", ...
    Clock::time_point at;
};

// A datagram socket at a path (NOTIFY_SOCKET), read from a thread of its own for as long as it lives:
// the service manager's side of sd_notify, which must read at once (the sender blocks on a full queue).
class NotifySocket {
public:
    explicit NotifySocket(std::string path) : m_path(std::move(path))
    {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        EXPECT_LT(m_path.size(), sizeof address.sun_path);
        m_path.copy(address.sun_path, sizeof address.sun_path - 1);
        unlink(m_path.c_str());
        EXPECT_EQ(0, bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) << m_path;
        m_reader = std::thread([this] {
            while (!m_stop) {
                pollfd p {m_fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                char buffer[4096];
                const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    continue;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_messages.push_back({std::string(buffer, static_cast<std::size_t>(n)), Clock::now()});
            }
        });
    }
    ~NotifySocket()
    {
        m_stop = true;
        m_reader.join();
        close(m_fd);
        unlink(m_path.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return m_path; }
    std::vector<Message> messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    // The messages whose text starts with one of these prefixes, in order.
    std::vector<std::string> texts(const std::vector<std::string>& prefixes) const
    {
        std::vector<std::string> out;
        for (const Message& m : messages())
            for (const std::string& prefix : prefixes)
                if (m.text.rfind(prefix, 0) == 0) {
                    out.push_back(m.text);
                    break;
                }
        return out;
    }

private:
    std::string m_path;
    int m_fd = -1;
    std::atomic<bool> m_stop {false};
    mutable std::mutex m_mutex;
    std::vector<Message> m_messages;
    std::thread m_reader;
};

// Waits (polling every 50 ms) until done() holds; false when the time ran out.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The output of a shell command and its exit status.
inline std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int rc = pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::string Sha256(const std::string& path)
{
    const std::string out = Shell("sha256sum <'" + path + "'");
    return out.substr(0, out.find(' '));
}

}  // namespace servicetest

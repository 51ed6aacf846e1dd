// The station as a system service: the notify protocol of the service manager (readiness, a status
// line, reloads, the watchdog, a longer start-up) through libsystemd's sd_notify, and the journal's
// priority prefixes on the station's lines when its output goes to the journal. Outside a service
// manager (no NOTIFY_SOCKET, no JOURNAL_STREAM) every call does nothing and every line stays as it is.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace station {

// The priorities of sd-daemon(3) that the station's lines carry in the journal.
enum class Priority { Err = 3, Warning = 4, Notice = 5, Info = 6 };

// "<N>" when fd is the stream JOURNAL_STREAM names (its device and inode), else "". Each
// descriptor is looked at once.
std::string journal_prefix(int fd, Priority priority);
// Writes text and a newline to a stream (stdout or stderr), its control characters as "\xHH", with
// the journal's prefix when the stream goes to the journal; flushed.
void print_line(std::FILE* stream, Priority priority, const std::string& text);

class Notifier {
public:
    using Clock = std::chrono::steady_clock;

    // Listens to the environment (NOTIFY_SOCKET, WATCHDOG_USEC), or tells no one.
    explicit Notifier(bool fromEnvironment = true);

    // True when a service manager listens (NOTIFY_SOCKET is set).
    bool active() const { return m_active; }
    // The watchdog's interval when the manager asks for pings (WATCHDOG_USEC), else zero.
    std::chrono::microseconds watchdogInterval() const { return m_watchdog; }

    void ready();
    void reloading();
    void stopping();
    // STATUS=text, sent only when it differs from the last one.
    void status(const std::string& text);
    // WATCHDOG=1 when a third of the interval has passed since the last ping (or when forced).
    void ping(bool force = false);
    // Start-up beyond the manager's start timeout: asks for this much more time (EXTEND_TIMEOUT_USEC)
    // and pings the watchdog.
    void extendStart(std::chrono::seconds more);

    // Runs work to its end while the manager is told every few seconds that the start goes on (more
    // time and a watchdog ping); without a manager, simply runs it.
    void whileStarting(const std::function<void()>& work);

private:
    void send(const std::string& message);

    bool m_active = false;
    std::chrono::microseconds m_watchdog {0};
    Clock::time_point m_lastPing;
    std::string m_status;
};

}  // namespace station

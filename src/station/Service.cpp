/*
 * Two paths out of the station: lines to a stream, marked for the journal where it reads that
 * stream, and sd_notify messages to the service manager. Each Notifier message goes through send,
 * which drops it when the constructor found no socket. Long start-up work runs on a second thread
 * while the calling thread keeps sending. The Notifier has no lock of its own, so its ping and
 * status state belongs to one thread at a time.
 */
#include "station/Service.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "station/Report.h"
#include "station/Utf8.h"
#include "station/records/Record.h"

namespace station {

namespace {

// The start-up's reports while images are expanded: every 5 s, each asking for 30 s more.
constexpr auto kStartReport = std::chrono::seconds(5);
constexpr auto kStartExtension = std::chrono::seconds(30);

// The variable must read as device:inode and nothing more. The trailing %c catches leftovers:
// "8:1234" converts 2 fields and passes, "8:1234x" converts 3 and is refused.
bool is_journal_stream(int fd)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream)
        return false;
    unsigned long long dev = 0, ino = 0;
    char end = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2)
        return false;
    struct stat st {};
    return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace

// The first answer for a descriptor is kept for the life of the process, so redirecting it later
// does not change its prefix. Priority::Warning gives "<4>".
std::string journal_prefix(int fd, Priority priority)
{
    static std::mutex mutex;
    static std::map<int, bool> known;
    bool journal = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = known.find(fd);
        if (it == known.end())
            it = known.emplace(fd, is_journal_stream(fd)).first;
        journal = it->second;
    }
    return journal ? "<" + std::to_string(static_cast<int>(priority)) + ">" : std::string();
}

void print_line(std::FILE* stream, Priority priority, const std::string& text)
{
    // The line is written to the descriptor directly, past stdio's buffer; without the flush, text
    // buffered earlier would come out after it.
    std::fflush(stream);
    write_all(fileno(stream), journal_prefix(fileno(stream), priority) + console_text(text) + "\n");
}

Notifier::Notifier(bool fromEnvironment)
{
    const char* socket = fromEnvironment ? std::getenv("NOTIFY_SOCKET") : nullptr;
    m_active = socket && *socket;
    std::uint64_t usec = 0;
    if (m_active && sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        m_watchdog = std::chrono::microseconds(usec);
}

void Notifier::send(const std::string& message)
{
    if (m_active)
        sd_notify(0, message.c_str());
}

void Notifier::ready() { send("READY=1"); }

void Notifier::reloading()
{
    // The manager takes the reload's start time from the monotonic clock.
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678900 ns give 12345678 µs.
    const unsigned long long usec =
        static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000;
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void Notifier::stopping() { send("STOPPING=1"); }

void Notifier::status(const std::string& text)
{
    if (text == m_status)
        return;
    m_status = text;
    send("STATUS=" + text);
}

void Notifier::ping(bool force)
{
    if (m_watchdog.count() == 0)
        return;
    const auto now = Clock::now();
    // With an interval of 30 s, calls less than 10 s after the last ping send nothing.
    if (!force && now - m_lastPing < m_watchdog / 3)
        return;
    m_lastPing = now;
    send("WATCHDOG=1");
}

void Notifier::extendStart(std::chrono::seconds more)
{
    send("EXTEND_TIMEOUT_USEC=" + std::to_string(std::chrono::microseconds(more).count()));
    ping(true);
}

void Notifier::whileStarting(const std::function<void()>& work)
{
    if (!m_active) {
        work();
        return;
    }
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr failure;
    std::thread worker = records::quiet_thread([&] {
        try {
            work();
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is carried
            // over to the caller's thread.
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_one();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The shorter period wins: a 9 s watchdog gives 3 s, a 30 s one leaves 5 s. Work that ends
        // within the first period asks for no extension.
        const auto every = m_watchdog.count() > 0 ? std::min<Clock::duration>(kStartReport, m_watchdog / 3)
                                                  : Clock::duration(kStartReport);
        while (!done.wait_for(lock, every, [&] { return finished; }))
            extendStart(kStartExtension);
    }
    // The join comes before failure is read, and keeps the locals alive until the worker is done
    // with them.
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace station

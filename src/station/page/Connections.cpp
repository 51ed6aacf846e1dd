/*
 * Works out how many connections the server may hold and tracks which open ones still owe a
 * request header. Entries sit in a map under one mutex: started() and requestDone() set an entry
 * waiting from a given time, headerDone() clears it, and closed() removes it. cutOverdue()
 * compares the waiting entries with the deadline.
 */
#include "station/page/Connections.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

namespace page {

unsigned connection_budget()
{
    rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 16;
    const rlim_t wanted = kMaxConnections + kStationDescriptors;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
        files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(files.rlim_max, wanted);
        setrlimit(RLIMIT_NOFILE, &files);
        // Read back because setrlimit may be refused: the budget rests on the limit in force. Soft
        // 1024 and hard 4096 give 1512, so 1000 connections; left at 1024, it gives 512.
        getrlimit(RLIMIT_NOFILE, &files);
    }
    const rlim_t limit = files.rlim_cur == RLIM_INFINITY ? wanted : files.rlim_cur;
    const rlim_t room = limit > kStationDescriptors ? limit - kStationDescriptors : 0;
    return static_cast<unsigned>(std::clamp<rlim_t>(room, 16, kMaxConnections));
}

void Connections::started(MHD_Connection* connection, int fd, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open[connection] = Entry {fd, true, now, false};
}

void Connections::headerDone(MHD_Connection* connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_open.find(connection);
    if (it != m_open.end())
        it->second.waiting = false;
}

void Connections::requestDone(MHD_Connection* connection, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_open.find(connection);
    if (it != m_open.end()) {
        it->second.waiting = true;
        it->second.since = now;
    }
}

void Connections::closed(MHD_Connection* connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.erase(connection);
}

unsigned Connections::cutOverdue(Clock::time_point now)
{
    unsigned cut = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [connection, entry] : m_open)
        if (entry.waiting && !entry.cut && now - entry.since >= kHeaderDeadline) {
            // Only shut, not closed: the descriptor stays the library's. The cut flag keeps it
            // from being counted again before closed().
            shutdown(entry.fd, SHUT_RDWR);
            entry.cut = true;
            ++cut;
        }
    return cut;
}

}  // namespace page

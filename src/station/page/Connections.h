// What keeps one client from holding the page's server: a limit of connections per client address
// (libmicrohttpd closes the extra ones at once), a deadline for each request's header (the
// library's own timeout counts only idle time, so a header sent a byte at a time would never
// end), and a number of connections that fits in the process's descriptors beside the boards'
// children and the records.
#pragma once

#include <chrono>
#include <map>
#include <mutex>

struct MHD_Connection;

namespace page {

// Connections one client address may hold: a few pages and their event streams.
constexpr unsigned kPerAddressLimit = 40;
// A request's header must be complete this long after the connection opened or its previous
// request ended.
constexpr std::chrono::seconds kHeaderDeadline {10};
// Descriptors kept for the station itself: each running board's child takes three (its two
// pipes and its log), the records a few.
constexpr unsigned kStationDescriptors = 512;
// Connections at most, however many descriptors there are.
constexpr unsigned kMaxConnections = 1000;

// The connections the server may hold: the process's descriptor limit (its soft limit raised
// towards the hard one as far as needed) less what the station keeps for itself, at most
// kMaxConnections and at least 16.
unsigned connection_budget();

class Connections {
public:
    using Clock = std::chrono::steady_clock;

    // From libmicrohttpd's thread: a connection opened, its header came, its request ended (a
    // kept-alive connection waits for the next header from then on), it closed.
    void started(MHD_Connection* connection, int fd, Clock::time_point now);
    void headerDone(MHD_Connection* connection);
    void requestDone(MHD_Connection* connection, Clock::time_point now);
    void closed(MHD_Connection* connection);

    // From any thread: shuts the sockets of the connections whose header is overdue (the library
    // then closes them as closed by their client). Returns how many it shut.
    unsigned cutOverdue(Clock::time_point now);

private:
    struct Entry {
        int fd = -1;
        bool waiting = true;        // for a header
        Clock::time_point since;    // since when
        bool cut = false;
    };
    std::mutex m_mutex;
    // An entry lives from the connection's start to its close notice, which comes before the
    // library closes the socket: a descriptor found here is still this connection's.
    std::map<MHD_Connection*, Entry> m_open;
};

}  // namespace page

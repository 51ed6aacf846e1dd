// The station's live page over HTTP (libmicrohttpd, its internal epoll thread): the page itself,
// its event stream, /api/state, /api/results and the station's own logs. Read-only: it reads the
// Board's snapshot and never touches the station.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/page/Connections.h"
#include "station/page/Hosts.h"
#include "station/page/Results.h"
#include "station/page/State.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace page {

// --http [ADDR:]PORT: an IPv4 address or a bracketed IPv6 one ([::1]:8080); 127.0.0.1 when only a
// port is given. False with a reason when the text is neither.
bool parse_listen(const std::string& text, std::string& address, unsigned& port, std::string& error);

// The text of /metrics (Prometheus's text format).
using MetricsSource = std::function<std::string()>;

class Server {
public:
    // hosts: the names (--http-host) a request's Host may give besides this machine's own.
    Server(Board& board, ResultsSource results, std::vector<std::string> hosts = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving; throws std::runtime_error with the reason. An IPv6 address that
    // stands for any ([::]) takes IPv4 clients too where the system allows.
    void start(const std::string& address, unsigned port);
    unsigned port() const { return m_port; }
    // The page's addresses as a browser takes them: the listening address, or this machine's own
    // addresses when it listens on any.
    std::vector<std::string> urls() const;

    // The station has ended with this exit status: every event stream gets the last state, then
    // an event that says so, and ends (a client that does not take them within a few seconds is
    // not waited for); then the server stops.
    void end(int status);

    // For the server's callbacks.
    struct Client;   // an open event stream
    struct Request;  // a request being answered
    Board& board() { return m_board; }
    Hosts& hosts() { return *m_hosts; }
    Connections& connections() { return m_connections; }
    // /metrics answers 404 until a source is set; set it before start().
    void setMetrics(MetricsSource metrics) { m_metrics = std::move(metrics); }
    const MetricsSource& metrics() const { return m_metrics; }
    bool openStream(MHD_Connection* connection);
    long readStream(Client& client, char* buf, std::size_t max);
    void closeStream(Client* client);
    // Suspends the connection until the worker has read its page into the request.
    bool askResults(MHD_Connection* connection, Request& request, ResultsQuery query);

private:
    void notifier();
    void stop();
    void dropLaggards();

    Board& m_board;
    ResultsWorker m_results;
    MetricsSource m_metrics;
    std::vector<std::string> m_hostNames;
    std::unique_ptr<Hosts> m_hosts;
    Connections m_connections;
    MHD_Daemon* m_daemon = nullptr;
    std::string m_address;
    unsigned m_port = 0;

    // The open event streams. A stream with nothing to send is suspended; the notifier resumes it
    // when the snapshot changes, for its heartbeat, and when the station ends.
    std::mutex m_mutex;
    std::vector<Client*> m_clients;
    std::uint64_t m_cachedVersion = 0;  // the last snapshot as an event, made once for every client
    std::string m_cachedEvent;
    std::condition_variable m_wake;
    std::condition_variable m_drained;  // a stream closed
    bool m_changed = false;
    std::string m_ended;                // the event that says the station ended, once it has
    bool m_stopping = false;
    std::thread m_notifier;
};

}  // namespace page

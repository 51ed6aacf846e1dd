// The station's live page over HTTP (libmicrohttpd, its internal epoll thread): the page itself,
// its event stream, /api/state, /api/results and the station's own logs. Read-only: it reads the
// Board's snapshot and never touches the station.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/page/State.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace page {

// --http [ADDR:]PORT: an IPv4 address or a bracketed IPv6 one ([::1]:8080); 127.0.0.1 when only a
// port is given. False with a reason when the text is neither.
bool parse_listen(const std::string& text, std::string& address, unsigned& port, std::string& error);

// The records since a stored UTC time ("" for all), as a JSON array; throws std::runtime_error.
using ResultsSource = std::function<std::string(const std::string& since)>;
// The text of /metrics (Prometheus's text format).
using MetricsSource = std::function<std::string()>;

class Server {
public:
    Server(Board& board, ResultsSource results);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving; throws std::runtime_error with the reason.
    void start(const std::string& address, unsigned port);
    unsigned port() const { return m_port; }
    // The page's address as a browser takes it.
    std::string url() const;

    // For the server's callbacks.
    struct Client;  // an open event stream
    Board& board() { return m_board; }
    const ResultsSource& results() const { return m_results; }
    // /metrics answers 404 until a source is set; set it before start().
    void setMetrics(MetricsSource metrics) { m_metrics = std::move(metrics); }
    const MetricsSource& metrics() const { return m_metrics; }
    bool openStream(MHD_Connection* connection);
    long readStream(Client& client, char* buf, std::size_t max);
    void closeStream(Client* client);

private:
    void notifier();
    void stop();

    Board& m_board;
    ResultsSource m_results;
    MetricsSource m_metrics;
    MHD_Daemon* m_daemon = nullptr;
    std::string m_address;
    unsigned m_port = 0;

    // The open event streams. A stream with nothing to send is suspended; the notifier resumes it
    // when the snapshot changes, and every few seconds for a keep-alive line.
    std::mutex m_mutex;
    std::vector<Client*> m_clients;
    std::uint64_t m_cachedVersion = 0;  // the last snapshot as an event, made once for every client
    std::string m_cachedEvent;
    std::condition_variable m_wake;
    bool m_changed = false;
    bool m_stopping = false;
    std::thread m_notifier;
};

}  // namespace page

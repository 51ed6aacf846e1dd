#include "station/page/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "station/page/Assets.h"
#include "station/page/Json.h"

namespace page {

namespace {

using Clock = std::chrono::steady_clock;

// A connection that moves no byte for this long is closed (an idle one, a client whose socket
// takes nothing more).
constexpr unsigned kConnectionTimeout = 15;
// Memory per connection for its request and its send buffer: a longer request header is refused.
constexpr std::size_t kConnectionMemory = 64 * 1024;
// The socket's own send buffer (the kernel doubles it for its bookkeeping).
constexpr int kSendBuffer = 64 * 1024;
// An event stream whose client has left this much of it unread in the socket is dropped: it
// stopped reading, or its link cannot carry the page; a page that reconnects gets the newest state.
constexpr int kStreamBacklog = 32 * 1024;
// An event stream hears from the station at least this often, while the station's loop turns.
constexpr auto kHeartbeat = std::chrono::seconds(1);
// The station's loop turns every 100 ms; without a turn for this long it is stuck, and the
// heartbeats stop so that the page says it hears nothing.
constexpr auto kPulseFresh = std::chrono::seconds(3);
// How often the notifier looks at the streams and the headers' deadlines.
constexpr auto kNotifierTurn = std::chrono::milliseconds(250);
// How long the end waits for the streams to take their last events.
constexpr auto kEndFlush = std::chrono::seconds(3);

constexpr const char* kAllowed = "GET, HEAD";

// Every answer: never cached, never sniffed as another type, never framed, and (for the page)
// nothing but its own script and style.
void add_headers(MHD_Response* response, const char* type)
{
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                            "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
}

MHD_Result queue_text(MHD_Connection* connection, unsigned status, const std::string& body, const char* type,
                      const char* allow = nullptr)
{
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    add_headers(response, type);
    if (allow)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result queue_json(MHD_Connection* connection, unsigned status, const std::string& body)
{
    return queue_text(connection, status, body, "application/json");
}

MHD_Result queue_error(MHD_Connection* connection, unsigned status, const std::string& message)
{
    return queue_text(connection, status, message + "\n", "text/plain; charset=utf-8");
}

// A log the station wrote, by its file name; nothing else is ever opened. The name is looked up
// among the station's own log files (no path is built from it), and the file opened must be a
// regular file with no other name (a hard link put under a log's name would serve any file its
// maker could link), owned by the station's user, opened without following a symbolic link.
MHD_Result queue_log(Server& server, MHD_Connection* connection, const std::string& name)
{
    const std::string path = server.board().logPath(name);
    if (path.empty())
        return queue_error(connection, MHD_HTTP_NOT_FOUND, "no such log");
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
        if (fd >= 0)
            close(fd);
        return queue_error(connection, MHD_HTTP_NOT_FOUND, "no such log");
    }
    MHD_Response* response = MHD_create_response_from_fd(static_cast<std::uint64_t>(st.st_size), fd);
    if (!response) {
        close(fd);
        return MHD_NO;
    }
    add_headers(response, "text/plain; charset=utf-8");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

std::string utc_now_text()
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

}  // namespace

struct Server::Request {
    bool refused = false;  // a method other than GET and HEAD: 405 once its body is read
    bool ready = false;    // a page of results read by the worker
    unsigned status = 0;
    std::string body;
};

namespace {

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, std::size_t* uploadSize, void** state)
{
    Server& server = *static_cast<Server*>(cls);
    // The first call comes with the header; a body (none is wanted) is read and dropped.
    if (!*state) {
        auto* request = new Server::Request;
        *state = request;
        server.connections().headerDone(connection);
        const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (!server.hosts().allowed(host ? host : ""))
            return queue_error(connection, 421, "this station does not serve that host name (see --http-host)");
        if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
            request->refused = true;
            return MHD_YES;
        }
    }
    Server::Request& request = *static_cast<Server::Request*>(*state);
    if (*uploadSize > 0) {
        *uploadSize = 0;
        return MHD_YES;
    }
    if (request.refused)
        return queue_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "the page is read-only\n",
                          "text/plain; charset=utf-8", kAllowed);
    if (request.ready)
        return request.status == MHD_HTTP_OK ? queue_json(connection, request.status, request.body)
                                             : queue_text(connection, request.status, request.body,
                                                          "text/plain; charset=utf-8");
    const std::string path = url ? url : "";
    if (path == "/" || path == "/index.html")
        return queue_text(connection, MHD_HTTP_OK, page_html(), "text/html; charset=utf-8");
    if (path == "/page.js")
        return queue_text(connection, MHD_HTTP_OK, page_script(), "text/javascript; charset=utf-8");
    if (path == "/page.css")
        return queue_text(connection, MHD_HTTP_OK, page_style(), "text/css; charset=utf-8");
    if (path == "/events")
        return server.openStream(connection) ? MHD_YES : MHD_NO;
    if (path == "/api/state") {
        const auto [snapshot, version] = server.board().current();
        return queue_json(connection, MHD_HTTP_OK, state_json(snapshot ? *snapshot : Snapshot {}));
    }
    if (path == "/api/results") {
        const auto arg = [connection](const char* name) {
            return MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
        };
        ResultsQuery query;
        try {
            query = parse_results_query(arg("since"), arg("limit"), arg("cursor"));
        } catch (const std::invalid_argument& e) {
            return queue_error(connection, MHD_HTTP_BAD_REQUEST, e.what());
        }
        return server.askResults(connection, request, std::move(query)) ? MHD_YES : MHD_NO;
    }
    if (path == "/metrics" && server.metrics())
        return queue_text(connection, MHD_HTTP_OK, server.metrics()(), "text/plain; version=0.0.4; charset=utf-8");
    if (path.rfind("/log/", 0) == 0)
        return queue_log(server, connection, path.substr(5));
    return queue_error(connection, MHD_HTTP_NOT_FOUND, "not found");
}

void on_connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
{
    Server& server = *static_cast<Server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        server.connections().closed(connection);
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info)
        return;
    // A smaller send buffer per socket: what a client that stops reading can hold up stays small.
    setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    server.connections().started(connection, info->connect_fd, Clock::now());
}

void on_completed(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode)
{
    Server& server = *static_cast<Server*>(cls);
    delete static_cast<Server::Request*>(*state);
    *state = nullptr;
    server.connections().requestDone(connection, Clock::now());
}

ssize_t read_stream(void* cls, std::uint64_t, char* buf, std::size_t max);
void free_stream(void* cls);

}  // namespace

struct Server::Client {
    Server* server = nullptr;
    MHD_Connection* connection = nullptr;
    int fd = -1;
    std::uint64_t sent = 0;     // the snapshot version last sent
    bool suspended = false;     // suspended by its reader, to be resumed by the notifier only
    bool endSent = false;       // the station's end was sent
    bool dropped = false;
    std::string pending;        // the event being sent: one at a time, the newest state
    std::size_t offset = 0;
    Clock::time_point lastEvent = Clock::now();
};

namespace {

ssize_t read_stream(void* cls, std::uint64_t, char* buf, std::size_t max)
{
    auto* client = static_cast<Server::Client*>(cls);
    return client->server->readStream(*client, buf, max);
}

void free_stream(void* cls)
{
    auto* client = static_cast<Server::Client*>(cls);
    client->server->closeStream(client);
}

}  // namespace

bool parse_listen(const std::string& text, std::string& address, unsigned& port, std::string& error)
{
    std::string host = "127.0.0.1";
    std::string portText = text;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) {
            error = "--http takes [ADDR:]PORT, not \"" + text + "\"";
            return false;
        }
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    unsigned char bytes[sizeof(in6_addr)];
    const bool v6 = !text.empty() && text[0] == '[';
    if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), bytes) != 1) {
        error = "--http: \"" + host + "\" is no IPv4 address (or bracketed IPv6 address)";
        return false;
    }
    char* end = nullptr;
    const unsigned long number = portText.empty() ? 70000 : std::strtoul(portText.c_str(), &end, 10);
    if (portText.empty() || portText[0] < '0' || portText[0] > '9' || *end != '\0' || number > 65535) {
        error = "--http takes a port from 0 to 65535, not \"" + portText + "\"";
        return false;
    }
    address = host;
    port = static_cast<unsigned>(number);
    return true;
}

Server::Server(Board& board, ResultsSource results, std::vector<std::string> hosts)
    : m_board(board), m_results(std::move(results)), m_hostNames(std::move(hosts))
{
}

Server::~Server() { stop(); }

std::vector<std::string> Server::urls() const
{
    const auto url = [this](const std::string& address) {
        const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
        return "http://" + host + ":" + std::to_string(m_port) + "/";
    };
    std::vector<std::string> out;
    if (m_address == "0.0.0.0" || m_address == "::")
        for (const std::string& address : machine_addresses(true, m_address == "::"))
            out.push_back(url(address));
    if (out.empty())
        out.push_back(url(m_address));
    return out;
}

void Server::start(const std::string& address, unsigned port)
{
    sockaddr_storage storage {};
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    }
    const unsigned budget = connection_budget();
    // The server's threads block every signal: the station's handlers run on its own thread.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    struct Restore {
        sigset_t& mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore {saved};
    const auto launch = [&](unsigned flags) {
        errno = 0;
        return MHD_start_daemon(flags, static_cast<std::uint16_t>(port), nullptr, nullptr, &answer, this,
                                MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&storage),
                                MHD_OPTION_CONNECTION_LIMIT, budget,
                                MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddressLimit,
                                MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeout,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                                MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,
                                MHD_OPTION_NOTIFY_CONNECTION, &on_connection, this,
                                MHD_OPTION_NOTIFY_COMPLETED, &on_completed, this,
                                MHD_OPTION_END);
    };
    const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    // [::] takes IPv4 clients too (as IPv4-mapped addresses), unless the system has no IPv4 there.
    if (address == "::")
        m_daemon = launch(flags | MHD_USE_DUAL_STACK);
    if (!m_daemon)
        m_daemon = launch(flags | (v6 ? MHD_USE_IPv6 : 0));
    if (!m_daemon)
        throw std::runtime_error("can't serve the page at " + address + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno ? errno : EADDRINUSE));
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_address = address;
    m_port = info ? info->port : port;
    m_hosts = std::make_unique<Hosts>(address, m_port, m_hostNames);
    m_board.onChange([this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed = true;
        m_wake.notify_one();
    });
    m_notifier = std::thread([this] { notifier(); });
}

void Server::end(int status)
{
    if (!m_daemon)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ended = "event: ended\ndata: {\"status\":" + std::to_string(status) + ",\"at\":\"" + utc_now_text() + "\"}\n\n";
    m_changed = true;
    m_wake.notify_one();
    m_drained.wait_for(lock, kEndFlush, [this] { return m_clients.empty(); });
    lock.unlock();
    stop();
}

void Server::stop()
{
    if (!m_daemon)
        return;
    m_board.onChange(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_one();
    }
    m_notifier.join();
    // Queued pages are answered, and every suspended stream is resumed (it then ends), as the
    // daemon cannot stop with a suspended connection.
    m_results.stop();
    std::vector<MHD_Connection*> resume;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Client* client : m_clients)
            if (client->suspended) {
                client->suspended = false;
                resume.push_back(client->connection);
            }
    }
    for (MHD_Connection* connection : resume)
        MHD_resume_connection(connection);
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
}

bool Server::askResults(MHD_Connection* connection, Request& request, ResultsQuery query)
{
    // Suspended first, so that the worker's resume always finds it suspended.
    MHD_suspend_connection(connection);
    const bool queued = m_results.submit(std::move(query), [connection, &request](unsigned status, std::string body) {
        request.status = status;
        request.body = std::move(body);
        request.ready = true;
        MHD_resume_connection(connection);
    });
    if (!queued) {
        request.status = MHD_HTTP_SERVICE_UNAVAILABLE;
        request.body = "too many requests for results wait already\n";
        request.ready = true;
        MHD_resume_connection(connection);
    }
    return true;
}

bool Server::openStream(MHD_Connection* connection)
{
    auto* client = new Client;
    client->server = this;
    client->connection = connection;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    client->fd = info ? info->connect_fd : -1;
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &read_stream, client, &free_stream);
    if (!response) {
        delete client;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clients.push_back(client);
    }
    add_headers(response, "text/event-stream");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);  // frees the client once the connection is done with it
    return result == MHD_YES;
}

// Called by the daemon's thread when the stream can take bytes: the rest of the event being sent,
// else the newest state when it is newer than the last sent, else (once the station has ended)
// the event that says so and then the stream's end, else a heartbeat when one is due, else
// nothing: the stream is suspended until the notifier resumes it.
long Server::readStream(Client& client, char* buf, std::size_t max)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (client.offset >= client.pending.size()) {
        client.pending.clear();
        client.offset = 0;
        if (m_stopping)
            return MHD_CONTENT_READER_END_OF_STREAM;
        const auto now = Clock::now();
        const auto [snapshot, version] = m_board.current();
        if (snapshot && version != client.sent) {
            if (m_cachedVersion != version) {
                m_cachedEvent = "data: " + state_json(*snapshot) + "\n\n";
                m_cachedVersion = version;
            }
            client.pending = (client.sent == 0 ? "retry: 1000\n" : "") + m_cachedEvent;
            client.sent = version;
            client.lastEvent = now;
        } else if (!m_ended.empty()) {
            if (client.endSent)
                return MHD_CONTENT_READER_END_OF_STREAM;
            client.pending = m_ended;
            client.endSent = true;
        } else if (now - client.lastEvent >= kHeartbeat && now - m_board.lastPulse() < kPulseFresh) {
            client.pending = "event: heartbeat\ndata: {}\n\n";
            client.lastEvent = now;
        } else {
            client.suspended = true;
            MHD_suspend_connection(client.connection);
            return 0;
        }
    }
    const std::size_t n = std::min(max, client.pending.size() - client.offset);
    std::memcpy(buf, client.pending.data() + client.offset, n);
    client.offset += n;
    return static_cast<long>(n);
}

void Server::closeStream(Client* client)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::erase(m_clients, client);
        m_drained.notify_all();
    }
    delete client;
}

// Under the mutex: a stream whose client left more than the bound unread in its socket is shut;
// the daemon then closes it as closed by its client. Its descriptor is still its own while it is
// listed (the daemon frees the stream before it closes the socket).
void Server::dropLaggards()
{
    for (Client* client : m_clients) {
        int unsent = 0;
        if (client->dropped || client->fd < 0 || ioctl(client->fd, SIOCOUTQ, &unsent) != 0 || unsent <= kStreamBacklog)
            continue;
        shutdown(client->fd, SHUT_RDWR);
        client->dropped = true;
    }
}

// Resumes the suspended streams when the state changed, when their heartbeat is due and when the
// station ended; drops the streams that fall behind and cuts headers that take too long.
void Server::notifier()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, kNotifierTurn, [this] { return m_changed || m_stopping; });
        if (m_stopping)
            return;
        const bool changed = m_changed;
        m_changed = false;
        std::vector<MHD_Connection*> resume;
        const auto now = Clock::now();
        const bool beat = now - m_board.lastPulse() < kPulseFresh;
        for (Client* client : m_clients)
            if (client->suspended && (changed || (beat && now - client->lastEvent >= kHeartbeat))) {
                client->suspended = false;
                resume.push_back(client->connection);
            }
        dropLaggards();
        // A suspended connection stays open until it is resumed, and only this thread resumes it.
        lock.unlock();
        for (MHD_Connection* connection : resume)
            MHD_resume_connection(connection);
        m_connections.cutOverdue(now);
        lock.lock();
    }
}

}  // namespace page

#include "station/page/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "station/page/Assets.h"
#include "station/page/Json.h"

namespace page {

namespace {

using Clock = std::chrono::steady_clock;

// Open connections at most (idle ones included); beyond it a connection is closed at once.
constexpr unsigned kConnectionLimit = 1000;
// A connection that moves no byte for this long is closed (an idle one, a client that stopped
// reading its event stream).
constexpr unsigned kConnectionTimeout = 15;
// Memory per connection for its request and its send buffer: a longer request header is refused.
constexpr std::size_t kConnectionMemory = 64 * 1024;
// The socket's own send buffer: a client that stops reading holds at most this much of it.
constexpr int kSendBuffer = 64 * 1024;
// An event stream with nothing new gets a comment line this often, well within the timeout.
constexpr auto kKeepAlive = std::chrono::seconds(5);

MHD_Result queue_text(MHD_Connection* connection, unsigned status, const std::string& body, const char* type)
{
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                            "img-src 'self'; connect-src 'self'");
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
// among the station's own log files (no path is built from it), and the file opened is checked
// to be a regular file that is not a symbolic link.
MHD_Result queue_log(Server& server, MHD_Connection* connection, const std::string& name)
{
    const std::string path = server.board().logPath(name);
    if (path.empty())
        return queue_error(connection, MHD_HTTP_NOT_FOUND, "no such log");
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        return queue_error(connection, MHD_HTTP_NOT_FOUND, "no such log");
    }
    MHD_Response* response = MHD_create_response_from_fd(static_cast<std::uint64_t>(st.st_size), fd);
    if (!response) {
        close(fd);
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, std::size_t* uploadSize, void** state)
{
    Server& server = *static_cast<Server*>(cls);
    // The first call comes with the header; a body (none is wanted) is read and dropped.
    if (!*state) {
        *state = &server;
        if (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0)
            goto route;
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        *uploadSize = 0;
        return MHD_YES;
    }
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
        return queue_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "the page is read-only");
route:
    const std::string path = url ? url : "";
    if (path == "/" || path == "/index.html")
        return queue_text(connection, MHD_HTTP_OK, page_html(), "text/html; charset=utf-8");
    if (path == "/events")
        return server.openStream(connection) ? MHD_YES : MHD_NO;
    if (path == "/api/state") {
        const auto [snapshot, version] = server.board().current();
        return queue_json(connection, MHD_HTTP_OK, state_json(snapshot ? *snapshot : Snapshot {}));
    }
    if (path == "/api/results") {
        const char* since = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "since");
        try {
            return queue_json(connection, MHD_HTTP_OK, server.results()(since ? since : ""));
        } catch (const std::invalid_argument& e) {
            return queue_error(connection, MHD_HTTP_BAD_REQUEST, e.what());
        } catch (const std::exception& e) {
            return queue_error(connection, MHD_HTTP_SERVICE_UNAVAILABLE, e.what());
        }
    }
    if (path == "/metrics" && server.metrics())
        return queue_text(connection, MHD_HTTP_OK, server.metrics()(), "text/plain; version=0.0.4; charset=utf-8");
    if (path.rfind("/log/", 0) == 0)
        return queue_log(server, connection, path.substr(5));
    return queue_error(connection, MHD_HTTP_NOT_FOUND, "not found");
}

// A smaller send buffer per socket: what a client that stops reading can hold up stays small.
void on_connection(void*, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
{
    if (code != MHD_CONNECTION_NOTIFY_STARTED)
        return;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info)
        setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
}

ssize_t read_stream(void* cls, std::uint64_t, char* buf, std::size_t max);
void free_stream(void* cls);

}  // namespace

struct Server::Client {
    Server* server = nullptr;
    MHD_Connection* connection = nullptr;
    std::uint64_t sent = 0;     // the snapshot version last sent
    bool suspended = false;     // suspended by its reader, to be resumed by the notifier only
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

Server::Server(Board& board, ResultsSource results) : m_board(board), m_results(std::move(results)) {}

Server::~Server() { stop(); }

std::string Server::url() const
{
    const std::string host = m_address.find(':') != std::string::npos ? "[" + m_address + "]" : m_address;
    return "http://" + host + ":" + std::to_string(m_port) + "/";
}

void Server::start(const std::string& address, unsigned port)
{
    sockaddr_storage storage {};
    socklen_t length = 0;
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    (void)length;
    // Room for the connection limit in descriptors: the soft limit goes up to the hard one.
    rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kConnectionLimit + 256) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kConnectionLimit + 256);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // The server's threads block every signal: the station's handlers run on its own thread.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    struct Restore {
        sigset_t& mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore {saved};
    errno = 0;
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (v6)
        flags |= MHD_USE_IPv6;
    m_daemon = MHD_start_daemon(flags, static_cast<std::uint16_t>(port), nullptr, nullptr,
                                &answer, this,
                                MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&storage),
                                MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
                                MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeout,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                                MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,
                                MHD_OPTION_NOTIFY_CONNECTION, &on_connection, nullptr,
                                MHD_OPTION_END);
    if (!m_daemon)
        throw std::runtime_error("can't serve the page at " + address + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno ? errno : EADDRINUSE));
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_address = address;
    m_port = info ? info->port : port;
    m_board.onChange([this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed = true;
        m_wake.notify_one();
    });
    m_notifier = std::thread([this] { notifier(); });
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
    // Every suspended stream is resumed (it then ends), as the daemon cannot stop with any.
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

bool Server::openStream(MHD_Connection* connection)
{
    auto* client = new Client;
    client->server = this;
    client->connection = connection;
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &read_stream, client, &free_stream);
    if (!response) {
        delete client;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clients.push_back(client);
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);  // frees the client once the connection is done with it
    return result == MHD_YES;
}

// Called by the daemon's thread when the stream can take bytes: the rest of the event being sent,
// else the newest state when it is newer than the last sent, else a keep-alive when one is due,
// else nothing: the stream is suspended until the notifier resumes it.
long Server::readStream(Client& client, char* buf, std::size_t max)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (client.offset >= client.pending.size()) {
        client.pending.clear();
        client.offset = 0;
        if (m_stopping)
            return MHD_CONTENT_READER_END_OF_STREAM;
        const auto [snapshot, version] = m_board.current();
        if (snapshot && version != client.sent) {
            if (m_cachedVersion != version) {
                m_cachedEvent = "data: " + state_json(*snapshot) + "\n\n";
                m_cachedVersion = version;
            }
            client.pending = (client.sent == 0 ? "retry: 1000\n" : "") + m_cachedEvent;
            client.sent = version;
            client.lastEvent = Clock::now();
        } else if (Clock::now() - client.lastEvent >= kKeepAlive) {
            client.pending = ": keep-alive\n\n";
            client.lastEvent = Clock::now();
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
    }
    delete client;
}

// Resumes the suspended streams when the state changed, and every second for their keep-alive.
void Server::notifier()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_changed || m_stopping; });
        if (m_stopping)
            return;
        const bool changed = m_changed;
        m_changed = false;
        std::vector<MHD_Connection*> resume;
        const auto now = Clock::now();
        for (Client* client : m_clients)
            if (client->suspended && (changed || now - client->lastEvent >= kKeepAlive)) {
                client->suspended = false;
                resume.push_back(client->connection);
            }
        // A suspended connection stays open until it is resumed, and only this thread resumes it.
        lock.unlock();
        for (MHD_Connection* connection : resume)
            MHD_resume_connection(connection);
        lock.lock();
    }
}

}  // namespace page

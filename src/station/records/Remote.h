// The shared PostgreSQL server of a floor: the same three tables as the local file, keyed by the
// run's uid (steps and inputs by their run's uid and their local row id), so a run delivered twice
// is kept once and runs of two stations that share a station id are all kept.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/records/Record.h"

struct pg_conn;

namespace records {

extern const char* const kPostgresSchema;

// True for "postgresql://..." and "postgres://..." (the forms libpq takes as a URI).
bool is_postgres_uri(const std::string& text);

// One connection, with bounded connect (5 s), statement (10 s) and TCP (10 s) times.
class Remote {
public:
    explicit Remote(std::string uri);
    ~Remote();
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;

    // Connects (when not connected) and makes the tables when they are missing. False with the
    // reason when the server cannot be reached or refuses.
    bool connect(std::string& error);
    bool connected() const { return m_conn != nullptr; }
    void disconnect();

    enum class Delivery {
        Done,      // the server holds the run (now, or already with the same content)
        Conflict,  // the server holds another run under its uid: nothing was written
        Failed,    // the server could not be asked (error says why; disconnected)
    };
    // Inserts the run, its steps and inputs in one transaction.
    Delivery deliver(const RunRecord& run, std::string& error);

    // Runs started at or after `since` (a run never started counts at its end), oldest first, with
    // their steps and inputs. Throws std::runtime_error on failure.
    std::vector<RunRecord> runs(const std::string& since);

private:
    // The runs a query's first parameter selects, with their steps and inputs; throws on failure.
    std::vector<RunRecord> select(const std::string& where, const std::string& value);

    std::string m_uri;
    pg_conn* m_conn = nullptr;
};

// Delivers the ended runs of one station from its local file to the server, from a thread of its
// own: flashing never waits for the server. When the server cannot be reached the runs stay in
// the local file and go as soon as it answers again (tried every 1 s to 5 s). A run whose uid the
// server holds with other content stays undelivered: it is reported to `conflict` and tried again
// at the station's next start only.
class Deliverer {
public:
    // Messages (the server lost, reached again) go to `say`, called from the thread, as do the
    // runs in conflict to `conflict`.
    Deliverer(std::string localPath, std::string stationId, std::string uri, std::function<void(const std::string&)> say,
              std::function<void(const RunRecord&)> conflict = {});
    ~Deliverer();
    Deliverer(const Deliverer&) = delete;
    Deliverer& operator=(const Deliverer&) = delete;

    // A run has ended: deliver it now.
    void wake();
    // Delivers what is left (one more try when the server is away) and ends the thread.
    void finish();
    // Runs delivered so far by this deliverer.
    std::size_t delivered() const { return m_delivered; }

private:
    void loop();

    std::string m_local;
    std::string m_stationId;
    std::string m_uri;
    std::function<void(const std::string&)> m_say;
    std::function<void(const RunRecord&)> m_conflict;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_pending = true;
    bool m_stop = false;
    std::atomic<std::size_t> m_delivered{0};
    std::thread m_thread;
};

}  // namespace records

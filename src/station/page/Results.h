// /api/results: the records in pages, read on a worker thread of its own through one read-only
// connection kept open, so that the server's thread (the event streams, the state) never waits
// for the database. A request waits, suspended, until its page is read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace page {

constexpr unsigned kResultsDefault = 100;
constexpr unsigned kResultsMax = 1000;

struct ResultsQuery {
    std::string since;         // stored UTC form, "" for all
    std::int64_t cursor = 0;   // the page starts below this run id, 0 for the newest
    unsigned limit = kResultsDefault;
};

// The query of a request's arguments (null when absent); throws std::invalid_argument naming the
// argument that is wrong.
ResultsQuery parse_results_query(const char* since, const char* limit, const char* cursor);

// A page as a JSON body, {"results":[...],"next":CURSOR or null}; throws std::runtime_error when
// the records cannot be read.
using ResultsSource = std::function<std::string(const ResultsQuery&)>;

// The records of a station's local database file, opened read-only at the first request and kept.
ResultsSource records_results(const std::string& dbPath);

class ResultsWorker {
public:
    // HTTP status and body.
    using Done = std::function<void(unsigned status, std::string body)>;

    explicit ResultsWorker(ResultsSource source);
    ~ResultsWorker();
    ResultsWorker(const ResultsWorker&) = delete;
    ResultsWorker& operator=(const ResultsWorker&) = delete;

    // Queues a query; done is called on the worker's thread. False (done not called) when too many
    // wait already.
    bool submit(ResultsQuery query, Done done);
    // Ends the worker after the query it reads; those still queued are answered 503.
    void stop();

private:
    void work();

    struct Job {
        ResultsQuery query;
        Done done;
    };
    ResultsSource m_source;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace page

/*
 * Checks the arguments of a results request, reads a page of records as JSON, and does the reading
 * on one worker thread. submit() queues a job under the mutex; work() takes the oldest, calls the
 * source with the mutex released and hands the outcome to the job's done. stop() ends the thread
 * and then answers the jobs it left behind.
 */
#include "station/page/Results.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "station/records/Format.h"
#include "station/records/Record.h"
#include "station/records/Store.h"

namespace page {

namespace {

// Queries waiting for the worker at most; beyond, a request is answered 503 at once.
constexpr std::size_t kQueued = 16;

bool whole(const char* text, unsigned long long max, unsigned long long& value)
{
    // strtoull would accept leading spaces and a sign, so the first character must be a digit.
    if (!text || *text < '0' || *text > '9')
        return false;
    // strtoull reports overflow through errno but does not clear it on success. The test of *end
    // refuses "10x".
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && value <= max;
}

}  // namespace

ResultsQuery parse_results_query(const char* since, const char* limit, const char* cursor)
{
    ResultsQuery query;
    // An empty since counts as absent, whereas an empty limit or cursor is refused by whole().
    if (since && *since) {
        const auto parsed = records::parse_utc(since);
        if (!parsed)
            throw std::invalid_argument("since takes an ISO 8601 UTC time (2026-01-05T10:15:00Z)");
        query.since = *parsed;
    }
    unsigned long long value = 0;
    if (limit) {
        if (!whole(limit, kResultsMax, value) || value == 0)
            throw std::invalid_argument("limit takes a whole number from 1 to " + std::to_string(kResultsMax));
        query.limit = static_cast<unsigned>(value);
    }
    if (cursor) {
        // The bound keeps the cast to int64_t in range. 0 is refused because in a query it stands
        // for the newest page.
        if (!whole(cursor, INT64_MAX, value) || value == 0)
            throw std::invalid_argument("cursor takes the \"next\" of the page before");
        query.cursor = static_cast<std::int64_t>(value);
    }
    return query;
}

ResultsSource records_results(const std::string& dbPath)
{
    // std::function needs a callable that can be copied, hence the shared pointer: copies use one
    // store. If opening throws, the pointer stays empty and the next query tries again. Nothing
    // locks it, so calls must come one at a time, as the worker makes them.
    auto store = std::make_shared<std::unique_ptr<records::Store>>();
    return [dbPath, store](const ResultsQuery& query) {
        if (!*store)
            *store = std::make_unique<records::Store>(dbPath, records::Store::ReadOnly {});
        // One more than the page says whether another page follows.
        std::vector<records::RunRecord> runs = (*store)->page(query.since, query.cursor, query.limit + 1);
        // With a limit of 2, ids 9, 8 and 7 come back; 7 is dropped and next is "8", below which
        // the following page starts.
        const bool more = runs.size() > query.limit;
        if (more)
            runs.resize(query.limit);
        std::string body = "{\"results\":[";
        for (std::size_t i = 0; i < runs.size(); ++i)
            body += (i ? ",\n" : "\n") + records::json_record(runs[i]);
        body += "],\n\"next\":";
        body += more ? "\"" + std::to_string(runs.back().id) + "\"" : std::string("null");
        return body + "}\n";
    };
}

ResultsWorker::ResultsWorker(ResultsSource source) : m_source(std::move(source))
{
    m_thread = records::quiet_thread([this] { work(); });
}

ResultsWorker::~ResultsWorker() { stop(); }

bool ResultsWorker::submit(ResultsQuery query, Done done)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The job being read has left the queue, so 16 may wait besides it.
    if (m_stopping || m_jobs.size() >= kQueued)
        return false;
    m_jobs.push_back({std::move(query), std::move(done)});
    m_wake.notify_one();
    return true;
}

void ResultsWorker::stop()
{
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_one();
    }
    // Joined without the mutex, which work() needs to see the flag. It must not be called from a
    // done on the worker's thread, which would join itself. A second call finds nothing to join
    // and no jobs.
    if (m_thread.joinable())
        m_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        left.swap(m_jobs);
    }
    for (Job& job : left)
        job.done(503, "the station is ending\n");
}

void ResultsWorker::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        // Tested before the queue is touched: waiting jobs stay there for stop() to answer.
        if (m_stopping)
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Released while the database is read, so that submit() does not wait for it.
        lock.unlock();
        unsigned status = 200;
        std::string body;
        try {
            body = m_source(job.query);
        } catch (const std::exception& e) {
            status = 503;
            body = std::string(e.what()) + "\n";
        }
        // Outside the try, so done must not throw. As the mutex is free, done may call submit().
        job.done(status, std::move(body));
        lock.lock();
    }
}

}  // namespace page

// The station's metrics for a floor's Prometheus (/metrics of the page's server): a copy of the
// counters that the station publishes and the server only reads, written out in Prometheus's text
// format (version 0.0.4).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace page {

// The upper bounds (seconds) of the run time histogram's buckets, +Inf left out.
extern const std::vector<double> kRunSecondsBuckets;

struct MetricsSnapshot {
    // Who the station is.
    std::string stationId;
    std::string station;
    std::string version;
    // What the next runs use: the recipe and the files its steps read, each with its SHA-256.
    std::string recipe;
    std::string recipeSha256;
    std::vector<std::pair<std::string, std::string>> inputs;  // path, SHA-256

    std::map<std::pair<std::string, std::string>, std::uint64_t> runs;           // (slot, result) -> runs
    std::map<std::tuple<std::string, int, std::string>, std::uint64_t> failures;  // (slot, line, step words) -> runs
    std::vector<std::uint64_t> runSeconds = std::vector<std::uint64_t>(kRunSecondsBuckets.size() + 1);  // per bucket
    double runSecondsSum = 0;
    std::uint64_t runSecondsCount = 0;
    unsigned running = 0;
    unsigned waiting = 0;
    double startTime = 0;      // Unix seconds
    bool reloadOk = true;      // the last reload's outcome (true before any)
    double reloadTime = 0;     // Unix seconds of the last configuration taken: the start or a reload
};

// The records' delivery to a shared server, read when /metrics is asked for.
struct Delivery {
    bool shared = false;       // the station delivers to a server
    std::size_t undelivered = 0;
    double lastDelivery = 0;   // Unix seconds, 0 when the server never took a run
};

std::string metrics_text(const MetricsSnapshot& snapshot, const Delivery& delivery);

// The published copy: the station publishes, the server reads.
class MetricsBoard {
public:
    void publish(MetricsSnapshot snapshot)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_snapshot = std::move(snapshot);
    }
    MetricsSnapshot current() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_snapshot;
    }

private:
    mutable std::mutex m_mutex;
    MetricsSnapshot m_snapshot;
};

}  // namespace page

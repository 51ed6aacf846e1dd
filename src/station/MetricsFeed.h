// The metrics' feed (--http's /metrics): counts each run's end by slot, result and failed line, and
// its time in a histogram, and publishes them with the runs going and the boards waiting to the
// page's metrics board at most every 100 ms.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "station/Places.h"
#include "station/page/Metrics.h"

namespace records {
class Records;
}

namespace station {

// What the metrics hold before the first run: the station's id and name from its records, its
// version, the recipe and these input files with their digests.
page::MetricsSnapshot metrics_base(records::Records& records, const std::vector<std::string>& inputs,
                                   const std::string& version);

// The records' delivery, read from the local file (shared: the station delivers to a server); a
// file that cannot be read gives no delivery metrics.
page::Delivery delivery_of(const std::string& localPath, const std::string& stationId, bool shared);

class MetricsFeed {
public:
    // Takes what the board holds (the station's id, name and version, its start) as its base.
    MetricsFeed(page::MetricsBoard& board, const Options& options, const Places& places);

    // The configuration in use: taken at the start or by a reload (ok), or a reload refused.
    void configured(const std::string& recipe, const std::string& recipeSha256,
                    std::vector<std::pair<std::string, std::string>> inputs);
    void reloadRefused();
    void runEnded(const Place& place, const RunReport& report);

    // Publishes when forced, or when the last copy is 100 ms old.
    void publish(bool force, Clock::time_point now);

private:
    void addSlots();

    page::MetricsBoard& m_board;
    const Options& m_opt;
    const Places& m_places;
    page::MetricsSnapshot m_snapshot;
    Clock::time_point m_published;
};

}  // namespace station

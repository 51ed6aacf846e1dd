/*
 * Builds the station's metrics as one snapshot and hands copies of it to the page's metrics board.
 * A base with identity, recipe and input digests is made first; the feed starts from what the
 * board then holds and adds to it as runs end and configurations change. Counts are kept in the
 * snapshot between publishes, while the running and waiting totals are taken afresh from the
 * places at each publish. Run ends and configuration changes clear the time of the last publish,
 * so the next unforced call need not wait out the interval.
 */
#include "station/MetricsFeed.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>

#include "station/records/Records.h"
#include "station/records/Store.h"

namespace station {

namespace {

constexpr auto kMetricsInterval = std::chrono::milliseconds(100);

double unix_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The stored form "YYYY-MM-DDTHH:MM:SS.mmmZ" in Unix seconds; 0 when it is none.
double unix_time(const std::string& stored)
{
    std::tm tm {};
    int ms = 0;
    if (std::sscanf(stored.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return 0;
    // struct tm counts years from 1900 and months from 0, and timegm reads the fields as UTC
    // whatever the local zone: "1970-01-02T00:00:01.500Z" becomes year 70, month 0, day 2 and
    // gives 86401.5.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) + ms / 1000.0;
}

}  // namespace

page::MetricsSnapshot metrics_base(records::Records& records, const std::vector<std::string>& inputs,
                                   const std::string& version)
{
    page::MetricsSnapshot base;
    base.stationId = records.identity().stationId;
    base.station = records.identity().station;
    base.version = version;
    base.recipe = records.identity().recipePath;
    base.recipeSha256 = records.identity().recipeSha256;
    for (const std::string& path : inputs) {
        try {
            base.inputs.emplace_back(path, records.fileSha256(path));
        } catch (const std::exception&) {
            // Named when a run reads it.
        }
    }
    base.startTime = unix_now();
    base.reloadTime = base.startTime;
    return base;
}

page::Delivery delivery_of(const std::string& localPath, const std::string& stationId, bool shared)
{
    page::Delivery delivery;
    if (!shared)
        return delivery;
    try {
        records::Store store(localPath);
        delivery.undelivered = store.undeliveredCount(stationId);
        delivery.lastDelivery = unix_time(store.lastDeliveredAt());
        // Set last, after both queries: if one throws, shared keeps its default and the caller
        // still gets a delivery.
        delivery.shared = true;
    } catch (const std::exception&) {
    }
    return delivery;
}

MetricsFeed::MetricsFeed(page::MetricsBoard& board, const Options& options, const Places& places)
    : m_board(board), m_opt(options), m_places(places), m_snapshot(board.current())
{
    // A start time of 0 means the board held no base; the reload time falls back on the start
    // time, so this order matters.
    if (m_snapshot.startTime == 0)
        m_snapshot.startTime = unix_now();
    if (m_snapshot.reloadTime == 0)
        m_snapshot.reloadTime = m_snapshot.startTime;
    addSlots();
}

// Every slot of the slots file has its series from the start, at 0, so that a rate over them is
// defined before a slot's first result.
void MetricsFeed::addSlots()
{
    // try_emplace leaves existing counts alone, so a reload adds series for new slots without
    // resetting the old ones. The four words must match what outcome_name returns, or runEnded
    // would count under a separate key.
    for (const Slot& slot : m_opt.slots)
        for (const char* result : {"ok", "failed", "interrupted", "not_started"})
            m_snapshot.runs.try_emplace({slot.name, result}, 0);
}

void MetricsFeed::configured(const std::string& recipe, const std::string& recipeSha256,
                             std::vector<std::pair<std::string, std::string>> inputs)
{
    m_snapshot.recipe = recipe;
    m_snapshot.recipeSha256 = recipeSha256;
    m_snapshot.inputs = std::move(inputs);
    m_snapshot.reloadOk = true;
    m_snapshot.reloadTime = unix_now();
    addSlots();
    m_published = {};
}

void MetricsFeed::reloadRefused()
{
    m_snapshot.reloadOk = false;
    m_published = {};
}

void MetricsFeed::runEnded(const Place& place, const RunReport& report)
{
    ++m_snapshot.runs[{place.name, outcome_name(report.outcome)}];
    if (report.outcome == Outcome::Failed)
        ++m_snapshot.failures[{place.name, report.failedLine, report.failedStep}];
    if (report.outcome != Outcome::NotStarted) {
        const auto& bounds = page::kRunSecondsBuckets;
        // The first bound not below the time: with bounds 10 and 20, a run of 10 s goes to index
        // 0, 10.5 s to index 1 and 25 s to index 2, one past the last bound.
        const std::size_t bucket =
            static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), report.seconds) - bounds.begin());
        ++m_snapshot.runSeconds[bucket];
        m_snapshot.runSecondsSum += report.seconds;
        ++m_snapshot.runSecondsCount;
    }
    m_published = {};
}

void MetricsFeed::publish(bool force, Clock::time_point now)
{
    if (!force && now - m_published < kMetricsInterval)
        return;
    m_published = now;
    unsigned running = 0, waiting = 0;
    for (const auto& [name, place] : m_places.all()) {
        running += place.state == PlaceState::Running ? 1 : 0;
        waiting += place.state == PlaceState::Queued ? 1 : 0;
    }
    m_snapshot.running = running;
    m_snapshot.waiting = waiting;
    m_board.publish(m_snapshot);
}

}  // namespace station

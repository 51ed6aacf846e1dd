#include "station/PageFeed.h"

#include <algorithm>
#include <set>

namespace station {

namespace {

constexpr auto kPageInterval = std::chrono::milliseconds(100);
constexpr std::size_t kPageResults = 20;

}  // namespace

PageFeed::PageFeed(page::Board& board, const Options& options, const Places& places, const Runs& runs,
                   Clock::time_point begin)
    : m_board(board), m_opt(options), m_places(places), m_runs(runs), m_begin(begin)
{
}

// A slot's tile: what the slot view shows, with a finished run's line, reason and log.
page::Tile PageFeed::tile(const std::string& name, const Place* place, Clock::time_point now) const
{
    page::Tile tile;
    tile.slot = name;
    const auto last = m_last.find(name);
    const page::Result* result = last == m_last.end() ? nullptr : &last->second;
    if (result) {
        tile.last = result->result;
        tile.failedLine = result->failedLine;
        tile.reason = result->reason;
        tile.elapsed = result->seconds;
        tile.log = result->log;
        tile.serial = result->serial;
    }
    // A failed board stays red until another board arrives in its slot, after it left too.
    const auto failedAt = m_lastArrival.find(name);
    const bool failedHere = result && result->result == "failed" && failedAt != m_lastArrival.end();
    if (place)
        m_seenArrival[name] = std::max(m_seenArrival[name], place->arrival);
    const bool noneSince = failedHere && m_seenArrival[name] <= failedAt->second;
    if (!place) {
        if (noneSince) {
            tile.state = "failed";
            tile.gone = true;
            return tile;
        }
        tile.state = "empty";
        tile.serial.clear();
        tile.elapsed = 0;
        return tile;
    }
    tile.serial = place->serial;
    switch (place->state) {
    case PlaceState::Queued:
        tile.state = "waiting";
        tile.failedLine = 0;
        tile.reason.clear();
        tile.elapsed = 0;
        break;
    case PlaceState::Running:
        tile.state = "running";
        tile.step = place->run->step + 1;
        tile.steps = place->run->steps.size();
        tile.percent = place->run->percent;
        tile.words = step_words(place->run->steps, place->run->step);
        tile.elapsed = std::chrono::duration<double>(now - place->run->start).count();
        tile.log = page::base_name(place->run->logPath);
        tile.failedLine = 0;
        tile.reason.clear();
        break;
    case PlaceState::Done:
        tile.state = !place->present ? "settling" : result ? result->result : "ok";
        if (!place->present && noneSince) {
            tile.state = "failed";
            tile.gone = true;
        }
        break;
    case PlaceState::Ignored:
        tile.state = place->present ? "not_run" : "settling";
        tile.reason = place->last;
        break;
    case PlaceState::SetAside:
        tile.state = "set_aside";
        tile.reason = "failed " + std::to_string(place->attempts) + " runs in a row here" +
                      (result && !result->reason.empty() ? ": " + result->reason : std::string());
        break;
    }
    return tile;
}

// A stopped line starts no run: every tile says so, and a slot that would wait for a board says
// what it waits for instead.
void PageFeed::lineStopped(page::Tile& tile) const
{
    if (tile.state == "running") {
        tile.note = "line stopped: no run starts after this one";
        return;
    }
    if (tile.state == "empty" || tile.state == "settling" || tile.state == "waiting" || tile.state == "not_run")
        tile.state = "stopped";
    tile.note = "line stopped: no board runs until the station is started again";
}

page::Snapshot PageFeed::snapshot(Clock::time_point now) const
{
    page::Snapshot snapshot;
    std::set<std::string> shown;
    const auto& places = m_places.all();
    auto add = [&](const std::string& name) {
        if (!shown.insert(name).second)
            return;
        const auto it = places.find(name);
        snapshot.tiles.push_back(tile(name, it == places.end() ? nullptr : &it->second, now));
        if (m_runs.lineStopped())
            lineStopped(snapshot.tiles.back());
    };
    // The slots of the file in its order (empty ones too), then every other place seen.
    for (const Slot& slot : m_opt.slots)
        add(slot.name);
    std::set<std::string> others;
    for (const auto& [name, place] : places)
        others.insert(name);
    for (const auto& [name, result] : m_last)
        others.insert(name);
    for (const std::string& name : others)
        add(name);
    const Tally& tally = m_runs.tally();
    snapshot.ok = tally.ok;
    snapshot.failed = tally.failed;
    snapshot.interrupted = tally.interrupted;
    snapshot.boardsOk = m_boards.ok();
    snapshot.boardsFailed = m_boards.failed();
    // In steps of 10 s: a station with nothing going publishes no new state every 100 ms (its
    // streams hear the heartbeat instead).
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - m_begin).count();
    snapshot.hours = static_cast<double>(seconds - seconds % 10) / 3600.0;
    if (m_runs.lineStopped())
        snapshot.stopped = std::to_string(tally.failsInRow) + " boards in a row failed at line " +
                           std::to_string(tally.failLine) + " (--stop-after " + std::to_string(m_opt.stopAfter) + ")";
    else if (!m_runs.inputsChanged().empty())
        snapshot.stopped = m_runs.inputsChanged();  // no run starts
    snapshot.results.assign(m_results.begin(), m_results.end());
    snapshot.notice = m_notice;
    return snapshot;
}

void PageFeed::publish(bool force, Clock::time_point now)
{
    m_board.pulse();
    if (!force && now - m_published < kPageInterval)
        return;
    m_published = now;
    m_board.publish(snapshot(now));
}

void PageFeed::runEnded(const Place& place, const RunReport& report)
{
    page::Result result;
    result.id = report.id;
    result.slot = place.name;
    result.serial = place.serial;
    result.result = outcome_name(report.outcome);
    result.failedLine = report.failedLine;
    result.reason = report.reason;
    if (result.reason.empty() && report.status >= 0)  // a step that said nothing of its failure
        result.reason = report.failedStep + ": exit status " + std::to_string(report.status);
    result.seconds = report.seconds;
    if (report.startedAt != std::chrono::system_clock::time_point {})
        result.startedAt = utc_text(report.startedAt);
    result.endedAt = utc_text(report.endedAt);
    result.log = page::base_name(report.log);
    m_board.addLog(report.log);
    m_boards.add(place.serial, report.outcome);
    m_lastArrival[place.name] = place.arrival;
    m_last[place.name] = result;
    m_results.push_front(std::move(result));
    if (m_results.size() > kPageResults)
        m_results.pop_back();
    m_published = {};  // the next turn of the loop publishes the slot as it is after the run
}

}  // namespace station

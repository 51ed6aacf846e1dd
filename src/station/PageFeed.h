// The live page's feed (--http): a copy of the places, the totals and the last results, published
// to the page's board at most every 100 ms; the page's server only reads such copies.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "station/BoardTally.h"
#include "station/Places.h"
#include "station/Runs.h"
#include "station/page/State.h"

namespace station {

class PageFeed {
public:
    PageFeed(page::Board& board, const Options& options, const Places& places, const Runs& runs,
             Clock::time_point begin);

    // Publishes the state when forced, or when the last copy is 100 ms old.
    void publish(bool force, Clock::time_point now);
    // A run has ended: its result joins the list and its slot's tile; its log may be served.
    void runEnded(const Place& place, const RunReport& report);
    // A line the page shows above the slots (a refused reload, a stop), empty for none.
    void notice(const std::string& text)
    {
        m_notice = text;
        m_published = {};
    }

    // The copy the next publish would make.
    page::Snapshot snapshot(Clock::time_point now) const;

private:
    page::Tile tile(const std::string& name, const Place* place, Clock::time_point now) const;
    void lineStopped(page::Tile& tile) const;

    page::Board& m_board;
    const Options& m_opt;
    const Places& m_places;
    const Runs& m_runs;
    Clock::time_point m_begin;
    std::map<std::string, page::Result> m_last;  // each slot's last result, for its tile
    std::map<std::string, unsigned long long> m_lastArrival;          // the arrival that made it
    mutable std::map<std::string, unsigned long long> m_seenArrival;  // the newest arrival seen there
    BoardTally m_boards;
    std::deque<page::Result> m_results;          // the last results, newest first
    Clock::time_point m_published;
    std::string m_notice;
};

}  // namespace station

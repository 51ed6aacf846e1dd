// The station: watches the bus, runs the recipe on every board of the tool that appears (one
// zqflasher child per step, each in its own process group), keeps a log per board and reports
// each run's result.
//
// Its parts: Places.h (bus, slots and places, the settle rule), Runs.h (each run's life),
// Children.h (the step's child processes and the signals), Hooks.h (--on-result),
// TerminalView.h (the terminal's rows), PageFeed.h and RecordsFeed.h (the live page and the
// records); Station.cpp is the loop that wires them and the only one that owns time and the poll.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "station/Bus.h"
#include "station/ImageCache.h"
#include "station/Recipe.h"
#include "station/Slots.h"

namespace records {
class Records;
}
namespace page {
class Board;
}

namespace station {

struct Options {
    std::string recipe;
    unsigned jobs = 0;      // runs at once, 0 = no limit
    unsigned retries = 0;   // further attempts of a failed step
    double settle = 3.0;    // seconds a finished place must stay empty before it is new again
    unsigned count = 0;     // end after this many runs, 0 = until SIGINT or SIGTERM
    bool json = false;
    std::string logDir = "station-logs";
    std::string tool;       // the zqflasher the steps run
    records::Records* records = nullptr;  // where runs and steps are recorded, none when null
    std::vector<Slot> slots;  // --slots: named slots (empty: each port path is a slot named by it)
    bool onlySlots = false;   // boards at port paths no slot lists are left alone
    unsigned stopAfter = 0;   // this many failures in a row at one recipe line stop the line, 0 = never
    // WI and VI steps (by recipe line) whose compressed image was expanded into the cache: each
    // board's step runs with the cached raw image and map.
    std::map<int, CachedImage> cachedImages;
    page::Board* page = nullptr;  // --http: where the station publishes its state, none when null
    bool rerunDone = false;       // --rerun-done: boards there at the start run even when their run stands
};

// Exit status when --stop-after stopped the line.
constexpr int kLineStopped = 3;

// Creates the log directory and its parents; false when it cannot be had as a directory.
bool prepare_log_dir(const std::string& path);

// Runs until --count runs have ended, a signal asks it to stop or --stop-after stops the line;
// returns the exit status (0 when every run that ended was ok, 1 otherwise, kLineStopped).
int run_station(const Options& options, const std::vector<Step>& steps, const CheckContext& context,
                const IdTables& tables);

}  // namespace station

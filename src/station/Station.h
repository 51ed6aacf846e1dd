// The station: watches the bus, runs the recipe on every board of the tool that appears (one
// zqflasher child per step, each in its own process group), keeps a log per board and reports
// each run's result.
//
// Its parts: Places.h (bus, slots and places, the settle rule), Runs.h (each run's life),
// Children.h (the step's child processes and the signals), Hooks.h (--on-result),
// TerminalView.h (the terminal's rows), PageFeed.h, MetricsFeed.h and RecordsFeed.h (the live page,
// its metrics and the records), Service.h (the service manager and the journal); Station.cpp is
// the loop that wires them and the only one that owns time and the poll.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "station/Bus.h"
#include "station/ImageCache.h"
#include "station/Recipe.h"
#include "station/Slots.h"
#include "station/records/Hash.h"

namespace records {
class Records;
}
namespace page {
class Board;
class MetricsBoard;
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
    page::MetricsBoard* metrics = nullptr;  // --http: where it publishes its metrics, none when null
    bool rerunDone = false;       // --rerun-done: boards there at the start run even when their run stands
    double drainTimeout = 120;    // seconds the runs going may take to end after SIGTERM
};

class Notifier;

// A reload's outcome (see Service::reload).
struct Reloaded {
    std::string error;                // not empty: the new configuration is refused whole, and why
    Options options;                  // the new settings (those a reload changes are taken)
    std::vector<Step> steps;          // the new recipe, checked
    // The files its steps read that hold no placeholder, as the reload took them.
    std::vector<std::pair<std::string, records::FileHash>> inputs;
    std::vector<std::string> notes;   // lines for the operator: images expanded, settings left for a restart
};

// The station as a service.
struct Service {
    Notifier* notifier = nullptr;  // the service manager, told nothing when null
    // With --config: SIGHUP reloads, this makes the new configuration (called on a thread of its
    // own while the runs go on). Empty: SIGHUP stops the station as SIGINT does.
    std::function<Reloaded()> reload;
};

// Exit status when --stop-after stopped the line.
constexpr int kLineStopped = 3;

// Creates the log directory and its parents; false when it cannot be had as a directory.
bool prepare_log_dir(const std::string& path);

// Runs until --count runs have ended, a signal asks it to stop or --stop-after stops the line;
// returns the exit status (0 when every run that ended was ok, 1 otherwise, kLineStopped). SIGINT
// stops at once; SIGTERM lets the runs going end (up to options.drainTimeout, then stops them); a
// second SIGTERM stops at once. A reload changes options and steps in place.
int run_station(Options& options, std::vector<Step>& steps, const CheckContext& context, const IdTables& tables,
                const Service& service = {});

}  // namespace station

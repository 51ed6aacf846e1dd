// The station's settings: the command line, and the configuration file it names (--config), a file
// of `key = value` lines whose keys are the long options without their dashes. The command line
// overrides the file. Under a service manager the folders it made for the service (LOGS_DIRECTORY,
// CACHE_DIRECTORY, STATE_DIRECTORY) are the defaults of the logs, the cache and the records.
#pragma once

#include <string>
#include <vector>

#include "station/Station.h"
#include "station/records/Records.h"

namespace station {

struct Settings {
    Options opt;                 // jobs, retries, settle, count, json, logDir, tool, onlySlots, stopAfter, drainTimeout
    records::Settings records;   // db, station, operatorName, onResult, onResultTimeout (logDir copied from opt)
    std::string recipe;
    std::string slotsFile;
    std::string cacheDir;        // empty: LOGDIR/cache
    bool http = false;
    std::string httpAddress;
    unsigned httpPort = 0;
    std::vector<std::string> httpHosts;  // --http-host, each time it is given

    // The command line only.
    std::string configFile;      // --config, empty when none
    bool printConfig = false;
    bool help = false;
    bool version = false;
    bool report = false;
    std::string since;
    std::string format = "csv";
};

// Reads the command line (without the program's name) and the file its --config names. False with
// the message to print (the file's faults as "FILE:LINE: KEY ...", the command line's as
// "zqstation: ...") when a key or a value is refused, or the settings do not go together.
bool read_settings(const std::vector<std::string>& args, Settings& settings, std::string& error);

// The effective settings as a configuration file would give them (--print-config); settings not
// set are shown as comments with what applies instead.
std::string settings_text(const Settings& settings);

// The keys whose new value takes effect only at the next start, among those that differ.
std::vector<std::string> restart_only_changes(const Settings& running, const Settings& loaded);

// The keys a configuration file takes, in the order --print-config shows them.
const std::vector<std::string>& config_keys();

}  // namespace station

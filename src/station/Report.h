// What the station prints: result lines, JSON result objects, step lines and the per-board status
// line of a terminal.
#pragma once

#include <string>

namespace station {

enum class Outcome { Ok, Failed, Interrupted };

const char* outcome_name(Outcome outcome);

struct RunReport {
    std::string location;  // location id as LD shows it (hex)
    std::string serial;    // the board's serial as read, empty when it has none
    Outcome outcome = Outcome::Ok;
    int failedLine = 0;        // recipe line of the failed or interrupted step, 0 when none
    std::string failedStep;    // that step's words as written in the recipe
    int status = -1;           // that step's exit status (128+N for signal N), -1 when none
    std::string reason;        // why a run failed without a step's status (empty otherwise)
    double seconds = 0;
    std::string log;           // path of the board's log file
    long long id = 0;          // the run's record id, 0 when it has none
};

// The serial as shown on the console, "noserial" when the board has none.
std::string shown_serial(const std::string& serial);

// "location serial result [at line L (STEP) status S | reason] seconds s, log PATH"
std::string result_line(const RunReport& report);

// One JSON object, no newline: location, serial (null when none), result, failed_step (line or
// null), status (or null), seconds, log; plus reason (string or null) and id (the run's record id,
// null when it has none).
std::string json_line(const RunReport& report);

std::string json_string(const std::string& text);

// Percent of a progress line of the tool ("... (NN%)"), -1 for any other line.
int progress_percent(const std::string& line);

// One board's line on a terminal, cut to width columns:
// "LOCATION SERIAL step I/N COMMAND [PP%]".
std::string status_line(const std::string& location, const std::string& serial, std::size_t stepIndex,
                        std::size_t stepCount, const std::string& command, int percent, std::size_t width);

// Seconds with two decimals ("12.34").
std::string seconds_text(double seconds);

}  // namespace station

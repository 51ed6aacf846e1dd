// What the station prints: result lines, JSON result objects, step lines and the per-board status
// line of a terminal.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace station {

enum class Outcome { Ok, Failed, Interrupted, NotStarted };

const char* outcome_name(Outcome outcome);

struct RunReport {
    std::string location;  // location id as LD shows it (hex)
    std::string serial;    // the board's serial as read, empty when it has none
    Outcome outcome = Outcome::Ok;
    int failedLine = 0;        // recipe line of the failed or interrupted step, 0 when none
    std::string failedStep;    // that step's words as written in the recipe
    int status = -1;           // that step's exit status (128+N for signal N), -1 when none
    std::string reason;        // why the run failed: the failing step's own words, or why no step ran
    double seconds = 0;
    std::string log;           // path of the board's log file, empty when it has none
    std::string slot;          // the slot's name; result lines start with it (with the location when empty)
    std::chrono::system_clock::time_point startedAt {};  // the epoch when the run never started
    std::chrono::system_clock::time_point endedAt {};
    unsigned attempts = 1;     // this run's number among the runs in a row of its board at its slot
    long long id = 0;          // the run's record id, 0 when it has none
    std::string uid;           // the run's uid in the records, empty when it has none
};

// UTC time as ISO 8601 with milliseconds: "2026-01-05T10:15:02.123Z".
std::string utc_text(std::chrono::system_clock::time_point time);

// The serial as shown on the console, "noserial" when the board has none.
std::string shown_serial(const std::string& serial);

// "slot serial result [at line L (STEP)] [status S] [: reason], seconds s, log PATH"; a run without
// a log (one that never started) ends after its reason.
std::string result_line(const RunReport& report);

// One JSON object, no newline: slot (when set), location, serial (null when none), result,
// failed_step (line or null), status (or null), reason (or null), seconds, log, started_at (or
// null), ended_at, attempts, id (the run's record id, or null), uid (or null). Texts are UTF-8,
// any other byte as "\xHH".
std::string json_line(const RunReport& report);

// Percent of a progress line of the tool ("... (NN%)"), -1 for any other line.
int progress_percent(const std::string& line);

// One board's line on a terminal, cut to width columns:
// "LOCATION SERIAL step I/N COMMAND [PP%]".
std::string status_line(const std::string& location, const std::string& serial, std::size_t stepIndex,
                        std::size_t stepCount, const std::string& command, int percent, std::size_t width);

// Seconds with two decimals ("12.34").
std::string seconds_text(double seconds);

// Words as they would be typed in a shell, blank-separated: a word is quoted when it is empty or
// holds blanks, quotes, a backslash, '$' or '`'.
std::string join_words(const std::vector<std::string>& words, std::size_t from = 0);

// Writes the whole text to a descriptor, again after EINTR; gives up silently on another error
// (the station's output goes on whether or not a reader is still there).
void write_all(int fd, const std::string& text);

}  // namespace station

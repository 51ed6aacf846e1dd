// One board's run as the station keeps it while it goes: where it is in the recipe, its log and
// its records. Its child (see Children.h) is keyed by the place's name.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "station/ImageCache.h"
#include "station/Recipe.h"
#include "station/Report.h"
#include "station/StepFailure.h"

namespace station {

using Clock = std::chrono::steady_clock;

struct Run {
    // What the run started with and keeps to its end, whatever a reload brings meanwhile.
    std::vector<Step> steps;
    std::map<int, CachedImage> cachedImages;  // by recipe line
    unsigned retries = 0;

    std::size_t step = 0;      // index of the current (or next) step
    std::size_t firstStep = 0;
    unsigned attempt = 1;      // attempt of the current step
    Clock::time_point start;
    std::chrono::system_clock::time_point startedAt;
    Clock::time_point stepStart;
    int logFd = -1;
    std::string logPath;
    int percent = -1;          // the current step's progress, -1 before its first progress line
    std::vector<std::string> words;  // the current step's words, placeholders filled in
    std::int64_t recordId = 0;       // the run's record, 0 when none
    std::int64_t stepRecordId = 0;   // the current step's record, 0 when none
    StepFailure failure;             // the current step's own words on what failed

    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run()
    {
        if (logFd >= 0)
            close(logFd);
    }
};

// A step's words as the station shows them, empty past the recipe's end.
inline std::string step_words(const std::vector<Step>& steps, std::size_t step)
{
    return step < steps.size() ? join_words(steps[step].words) : "";
}

// A line of the station's own in the run's log.
inline void log_line(const Run& run, const std::string& text) { write_all(run.logFd, text + "\n"); }

}  // namespace station

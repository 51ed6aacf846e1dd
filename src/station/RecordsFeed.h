// The record of every board (see records/Records.h), fed by the runs' life: a run's row with the
// files its steps will read, a row for each step, the run's result; and, for a board there when
// the station starts, whether its run before a restart stands. Each call does nothing when the
// station keeps no records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "station/Places.h"
#include "station/Report.h"

namespace records {
class Records;
struct RunRecord;
}

namespace station {

// Why a board's latest record does not stand for a run of it now, empty when it does: the record
// is at the slot, ok, made with the recipe of this digest, and each file it names is an input
// now (inputs: absolute paths) with the same digest (digest: a file's SHA-256 as the station
// started with it; it throws when the file cannot be read).
std::string record_stands(const records::RunRecord& latest, const std::string& slot, const std::string& recipeSha256,
                          const std::set<std::string>& inputs,
                          const std::function<std::string(const std::string& path)>& digest);

// Whether a board there at the station's start is run: done (its run before the restart stands)
// or why it is run.
struct AtStart {
    bool done = false;
    std::string why;
    std::int64_t record = 0;  // done: the record that stands
};

class RecordsFeed {
public:
    // steps and cachedImages: the station's current recipe and cached images, for the boards there
    // at its start (a run keeps its own: see Run).
    RecordsFeed(records::Records* records, const std::vector<Step>& steps, const CheckContext& context,
                const std::map<int, CachedImage>& cachedImages)
        : m_records(records), m_steps(steps), m_context(context), m_cached(cachedImages)
    {
    }

    // A board at the place when the station started: after a start that did not end cleanly, its
    // serial's latest record stands when record_stands says so; otherwise, with --rerun-done, or
    // for a board without a serial it is run.
    AtStart atStart(const Place& place, bool rerunDone) const;

    // The run at the place has started (its log open, or not to be had): run.recordId is set. The
    // run's own steps and cached images (run.steps, run.cachedImages) name its inputs.
    void runStarted(const Place& place, Run& run);
    // The run's current step has started its child: run.stepRecordId is set.
    void stepStarted(Run& run);
    void stepEnded(Run& run, int status);
    // Completes the run's record before its result line is printed, which then carries its id
    // (report.id). A board given up before its run started (not_started) gets its row here.
    void runEnded(const Place& place, RunReport& report);

private:
    // The files the step of a recipe line reads at the place, placeholders filled in (a cached
    // image's map found beside it too).
    std::vector<std::string> inputsOf(const Place& place, const Step& step,
                                      const std::map<int, CachedImage>& cached) const;

    records::Records* m_records;
    const std::vector<Step>& m_steps;
    const CheckContext& m_context;
    const std::map<int, CachedImage>& m_cached;
};

}  // namespace station

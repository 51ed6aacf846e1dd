// The record of every board (see records/Records.h), fed by the runs' life: a run's row with the
// files its steps will read, a row for each step, the run's result. Each call does nothing when
// the station keeps no records.
#pragma once

#include <vector>

#include "station/Places.h"
#include "station/Report.h"

namespace records {
class Records;
}

namespace station {

class RecordsFeed {
public:
    RecordsFeed(records::Records* records, const CheckContext& context) : m_records(records), m_context(context) {}

    // The run at the place has started (its log open, or not to be had): run.recordId is set. The
    // run's own steps (run.steps) name its inputs.
    void runStarted(const Place& place, Run& run);
    // The run's current step has started its child: run.stepRecordId is set.
    void stepStarted(Run& run);
    void stepEnded(Run& run, int status);
    // Completes the run's record before its result line is printed, which then carries its id
    // (report.id). A board given up before its run started (not_started) gets its row here.
    void runEnded(const Place& place, RunReport& report);

private:
    records::Records* m_records;
    const CheckContext& m_context;
};

}  // namespace station

#include "station/RecordsFeed.h"

#include "station/records/Records.h"

namespace station {

namespace {

records::RunStart run_start(const Place& place)
{
    records::RunStart start;
    start.slot = place.name;
    start.portPath = place.path;
    start.location = location_text(place.location);
    if (!place.serial.empty())
        start.serial = place.serial;
    return start;
}

}  // namespace

void RecordsFeed::runStarted(const Place& place, Run& run)
{
    if (!m_records)
        return;
    records::RunStart start = run_start(place);
    start.logPath = run.logPath;
    start.startedAt = utc_text(run.startedAt);
    // The files each step reads, placeholders filled in as the step will have them: recorded when
    // the step starts.
    for (const Step& step : m_steps)
        for (const std::string& file : step_input_files(step, m_context))
            start.inputs[step.line].push_back(
                expand_word(file, location_text(place.location), sanitize_serial(place.serial)));
    run.recordId = m_records->runStarted(start);
}

void RecordsFeed::stepStarted(Run& run)
{
    if (!m_records)
        return;
    run.stepRecordId = m_records->stepStarted(run.recordId, m_steps[run.step].line, join_words(run.words),
                                              static_cast<int>(run.attempt));
}

void RecordsFeed::stepEnded(Run& run, int status)
{
    if (!m_records)
        return;
    m_records->stepEnded(run.stepRecordId, status);
    run.stepRecordId = 0;
}

void RecordsFeed::runEnded(const Place& place, RunReport& report)
{
    if (!m_records)
        return;
    // A run never started has no started_at.
    const std::int64_t id = place.run ? place.run->recordId : m_records->runStarted(run_start(place));
    records::RunEnd end;
    end.endedAt = utc_text(report.endedAt);
    end.result = outcome_name(report.outcome);
    if (report.failedLine > 0)
        end.failedLine = report.failedLine;
    if (report.status >= 0)
        end.status = report.status;
    end.reason = report.reason;
    end.attempts = static_cast<int>(report.attempts);
    const records::RecordIds ids = m_records->runEnded(id, end);
    report.id = ids.id;
    report.uid = ids.uid;
}

}  // namespace station

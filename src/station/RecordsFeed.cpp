#include "station/RecordsFeed.h"

#include <algorithm>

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
    // The files the run's steps will read, placeholders filled in as the steps will have them.
    std::vector<std::string> inputs;
    const std::size_t first = place.arrivalMode == BoardMode::Loader ? first_step_for_loader(run.steps) : 0;
    for (std::size_t i = first; i < run.steps.size(); ++i)
        for (const std::string& file : step_input_files(run.steps[i], m_context)) {
            const std::string path = expand_word(file, location_text(place.location), sanitize_serial(place.serial));
            if (std::find(inputs.begin(), inputs.end(), path) == inputs.end())
                inputs.push_back(path);
        }
    run.recordId = m_records->runStarted(start, inputs);
}

void RecordsFeed::stepStarted(Run& run)
{
    if (!m_records)
        return;
    run.stepRecordId = m_records->stepStarted(run.recordId, run.steps[run.step].line, join_words(run.words),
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
    const std::int64_t id = place.run ? place.run->recordId : m_records->runStarted(run_start(place), {});
    records::RunEnd end;
    end.result = outcome_name(report.outcome);
    if (report.failedLine > 0)
        end.failedLine = report.failedLine;
    if (report.status >= 0)
        end.status = report.status;
    end.reason = report.reason;
    end.attempts = static_cast<int>(report.attempts);
    m_records->runEnded(id, end);
    report.id = id;
}

}  // namespace station

/*
 * Feeds a run's life into the station's records and decides whether a board found at the start
 * still needs a run. runStarted comes first, because it sets the run.recordId that stepStarted and
 * runEnded use; stepStarted in turn sets the run.stepRecordId that stepEnded closes. inputsOf
 * names a step's files both for the row of a new run and for atStart, which hands them to
 * record_stands to compare with the board's latest record. The id that runEnded gets back goes
 * into the report.
 */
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

std::string record_stands(const records::RunRecord& latest, const std::string& slot, const std::string& recipeSha256,
                          const std::set<std::string>& inputs,
                          const std::function<std::string(const std::string& path)>& digest)
{
    // The returned text completes a sentence such as "it runs because its latest record (7) is at
    // slot B", so it has no capital and no full stop.
    const std::string its = "its latest record (" + std::to_string(latest.id) + ")";
    if (latest.slot != slot)
        return its + " is at slot " + latest.slot;
    if (latest.result != "ok")
        return its + " is " + (latest.result.empty() ? std::string("open") : latest.result);
    if (latest.recipeSha256 != recipeSha256)
        return "the recipe changed since " + its;
    // Files are compared from the record's side: each one it names must be an input now, while an
    // input it lacks passes. A record that names none would pass unchecked, so it is turned down
    // here.
    if (latest.inputs.empty() && !inputs.empty())
        return its + " names none of its input files";
    for (const records::InputRecord& input : latest.inputs) {
        if (inputs.count(input.path) == 0)
            return its + " read " + input.path + ", which this recipe does not";
        std::string now;
        try {
            now = digest(input.path);
        } catch (const std::exception&) {
        }
        // When digest throws, now stays empty, so an unreadable file counts as changed against any
        // recorded digest that is not empty.
        if (now != input.sha256)
            return input.path + " changed since " + its;
    }
    return {};
}

std::vector<std::string> RecordsFeed::inputsOf(const Place& place, const Step& step,
                                               const std::map<int, CachedImage>& cached) const
{
    std::vector<std::string> files;
    for (const std::string& file : step_input_files(step, m_context))
        files.push_back(expand_word(file, location_text(place.location), sanitize_serial(place.serial)));
    // A cached image's map found beside it is read for the cache too.
    if (const auto image = cached.find(step.line); image != cached.end() && image->second.mapFound)
        files.push_back(image->second.userMap);
    return files;
}

AtStart RecordsFeed::atStart(const Place& place, bool rerunDone) const
{
    if (!m_records)
        return {false, "the station keeps no records", 0};
    if (!m_records->previousStartUnclean())
        return {false, "the station's previous start ended cleanly", 0};
    if (rerunDone)
        return {false, "of --rerun-done", 0};
    if (place.serial.empty())
        return {false, "the board has no serial", 0};
    const auto latest = m_records->latestOfSerial(place.serial);
    if (!latest)
        return {false, "its serial has no record at this station", 0};
    // The paths are made absolute because record_stands looks up the record's paths in this set by
    // exact text.
    std::set<std::string> inputs;
    for (const Step& step : m_steps)
        for (const std::string& file : inputsOf(place, step, m_cached))
            inputs.insert(records::absolute_path(file));
    const auto digest = [this](const std::string& path) { return m_records->inputHash(path).sha256; };
    const std::string why = record_stands(*latest, place.name, m_records->identity().recipeSha256, inputs, digest);
    return {why.empty(), why, why.empty() ? latest->id : 0};
}

void RecordsFeed::runStarted(const Place& place, Run& run)
{
    if (!m_records)
        return;
    records::RunStart start = run_start(place);
    start.logPath = run.logPath;
    start.startedAt = utc_text(run.startedAt);
    // The files each step reads, placeholders filled in as the step will have them: recorded when
    // the step starts. The run's own steps: a reload does not change them.
    for (const Step& step : run.steps)
        start.inputs[step.line] = inputsOf(place, step, run.cachedImages);
    run.recordId = m_records->runStarted(start);
}

void RecordsFeed::stepStarted(Run& run)
{
    if (!m_records)
        return;
    // run.words must be filled in before this call, as the row keeps the command with its
    // placeholders replaced.
    run.stepRecordId = m_records->stepStarted(run.recordId, run.steps[run.step].line, join_words(run.words),
                                              static_cast<int>(run.attempt));
}

void RecordsFeed::stepEnded(Run& run, int status)
{
    if (!m_records)
        return;
    m_records->stepEnded(run.stepRecordId, status);
    // Zero means that no step row is open until the next stepStarted.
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
    // A line of 0 and a status of -1 mean none and leave their fields unset; an exit status of 0
    // is stored.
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

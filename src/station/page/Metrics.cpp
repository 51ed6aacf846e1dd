/*
 * Writes the station's counters in Prometheus's text format. metrics_text() drives a Writer, which
 * appends to one string: family() puts down the HELP and TYPE lines, sample() a value with its
 * labels. The format wants the lines of a metric in one group, so the samples of a family must
 * follow its family() call before the next one starts.
 */
#include "station/page/Metrics.h"

#include <cmath>
#include <cstdio>

namespace page {

// The bounds must rise, since metrics_text() adds the counts up in this order. A snapshot's
// runSeconds has one place more than there are bounds, here 11 for 10, the last for runs above
// 3600 seconds.
const std::vector<double> kRunSecondsBuckets = {5, 10, 30, 60, 120, 300, 600, 1200, 1800, 3600};

namespace {

// A label's value: backslash, double quote and newline escaped; bytes that are not UTF-8 are
// Prometheus's concern no more than the page's (serials are not labels).
std::string label_value(const std::string& text)
{
    std::string out;
    // One pass over the input, so the backslashes added here are not escaped again: a"b becomes
    // a\"b.
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string number(double value)
{
    // snprintf would write inf, while the format spells it +Inf or -Inf.
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char text[64];
    // Ten significant digits hold present Unix times to the whole second, without their fraction;
    // 5 comes out as 5, with no trailing zeros. Counts above ten digits are rounded.
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

class Writer {
public:
    void family(const char* name, const char* type, const char* help)
    {
        m_out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // Label names and the metric's name are written as they are, so they must be valid already;
    // only values are escaped. A line looks like name{le="5"} 2, and without labels the braces are
    // left out.
    void sample(const std::string& name, const std::vector<std::pair<const char*, std::string>>& labels, double value)
    {
        m_out += name;
        if (!labels.empty()) {
            m_out += "{";
            for (std::size_t i = 0; i < labels.size(); ++i)
                m_out += std::string(i ? "," : "") + labels[i].first + "=\"" + label_value(labels[i].second) + "\"";
            m_out += "}";
        }
        m_out += " " + number(value) + "\n";
    }
    // Moves the text out, so this is the last call on a writer.
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
};

}  // namespace

std::string metrics_text(const MetricsSnapshot& s, const Delivery& delivery)
{
    Writer w;
    w.family("zqstation_info", "gauge", "The station: its id in the records, its name and its version.");
    // The facts are in the labels and the value is a constant 1, as is usual for such info
    // metrics.
    w.sample("zqstation_info", {{"station_id", s.stationId}, {"station", s.station}, {"version", s.version}}, 1);
    w.family("zqstation_recipe_info", "gauge", "The recipe new runs use, with its SHA-256.");
    w.sample("zqstation_recipe_info", {{"recipe", s.recipe}, {"sha256", s.recipeSha256}}, 1);
    if (!s.inputs.empty()) {
        w.family("zqstation_input_info", "gauge", "Each file the recipe's steps read, with its SHA-256.");
        for (const auto& [path, sha256] : s.inputs)
            w.sample("zqstation_input_info", {{"path", path}, {"sha256", sha256}}, 1);
    }
    w.family("zqstation_start_time_seconds", "gauge", "When the station started, in seconds since the Unix epoch.");
    w.sample("zqstation_start_time_seconds", {}, s.startTime);
    w.family("zqstation_config_last_reload_successful", "gauge",
             "Whether the last reload of the configuration was taken (1) or refused (0).");
    w.sample("zqstation_config_last_reload_successful", {}, s.reloadOk ? 1 : 0);
    w.family("zqstation_config_last_reload_success_timestamp_seconds", "gauge",
             "When the configuration in use was taken (the start or a reload), in seconds since the Unix epoch.");
    w.sample("zqstation_config_last_reload_success_timestamp_seconds", {}, s.reloadTime);

    w.family("zqstation_runs_total", "counter", "Runs ended since the station started, by slot and result.");
    for (const auto& [key, count] : s.runs)
        w.sample("zqstation_runs_total", {{"slot", key.first}, {"result", key.second}}, static_cast<double>(count));
    w.family("zqstation_failed_runs_total", "counter",
             "Failed runs since the station started, by slot and the recipe line (and its words) they failed at.");
    // A failure tied to no recipe line has 0 or less as its line and is labelled "none".
    for (const auto& [key, count] : s.failures)
        w.sample("zqstation_failed_runs_total",
                 {{"slot", std::get<0>(key)},
                  {"line", std::get<1>(key) > 0 ? std::to_string(std::get<1>(key)) : std::string("none")},
                  {"step", std::get<2>(key)}},
                 static_cast<double>(count));
    w.family("zqstation_run_duration_seconds", "histogram", "Time of each run that started, from its start to its end.");
    // The snapshot counts a run in one bucket, but the format wants the runs up to each bound.
    // Counts of 2, 3, 0, 1 are written as 2 for le="5", 5 for "10", 5 for "30" and 6 for "60".
    std::uint64_t cumulative = 0;
    // Runs one step past the last bound to write the +Inf bucket. A runSeconds that is too short
    // counts as zeros.
    for (std::size_t i = 0; i <= kRunSecondsBuckets.size(); ++i) {
        cumulative += i < s.runSeconds.size() ? s.runSeconds[i] : 0;
        const std::string le = i < kRunSecondsBuckets.size() ? number(kRunSecondsBuckets[i]) : "+Inf";
        w.sample("zqstation_run_duration_seconds_bucket", {{"le", le}}, static_cast<double>(cumulative));
    }
    w.sample("zqstation_run_duration_seconds_sum", {}, s.runSecondsSum);
    // Comes from a field of its own, yet must equal the +Inf bucket: whoever fills the snapshot
    // has to raise both for a run.
    w.sample("zqstation_run_duration_seconds_count", {}, static_cast<double>(s.runSecondsCount));
    w.family("zqstation_runs_running", "gauge", "Runs going now.");
    w.sample("zqstation_runs_running", {}, s.running);
    w.family("zqstation_boards_waiting", "gauge", "Boards waiting for a job to start their run.");
    w.sample("zqstation_boards_waiting", {}, s.waiting);
    // Left out altogether when nothing is delivered, so that a count of 0 means a server that has
    // everything.
    if (delivery.shared) {
        w.family("zqstation_records_undelivered", "gauge", "Records of ended runs the shared server does not have yet.");
        w.sample("zqstation_records_undelivered", {}, static_cast<double>(delivery.undelivered));
        w.family("zqstation_records_last_delivery_timestamp_seconds", "gauge",
                 "When the shared server last took a record, in seconds since the Unix epoch (0: never).");
        w.sample("zqstation_records_last_delivery_timestamp_seconds", {}, delivery.lastDelivery);
    }
    return w.take();
}

}  // namespace page

/*
 * Turns a run's record into text: a CSV line or a JSON object. On the CSV side csv_line puts its
 * values in the order of csv_header and passes each through csv_field, which does all the
 * escaping. On the JSON side record() builds an ordered tree, json_record prints it, and
 * json_array joins the printed objects. Nothing is kept between calls.
 */
#include "station/records/Format.h"

#include <nlohmann/json.hpp>

#include "station/Utf8.h"

namespace records {

namespace {

using Json = nlohmann::ordered_json;

// The quote mark against formulas goes in first, then the CSV quoting wraps the result: =A1,"x"
// becomes "'=A1,""x""". Numbers pass through here too, so a status of -1 is written as '-1.
std::string csv_field(const std::string& text)
{
    // A formula to a spreadsheet: quoted as text.
    const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
    const std::string cell = formula ? "'" + text : text;
    if (cell.find_first_of(",\"\r\n") == std::string::npos)
        return cell;
    std::string out = "\"";
    for (char c : cell) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string opt_number(const std::optional<int>& v) { return v ? std::to_string(*v) : std::string(); }

// dump() throws on a string that is not valid UTF-8, so record() sends its strings through here.
Json text(const std::string& value) { return station::utf8_or_hex(value); }

Json text_or_null(const std::string& value) { return value.empty() ? Json() : text(value); }

Json number_or_null(const std::optional<int>& v) { return v ? Json(*v) : Json(); }

// The ordered JSON type prints the keys in the order they are listed here. An absent serial
// becomes null while an empty one stays ""; in the CSV both are an empty cell.
Json record(const RunRecord& r)
{
    // Made an array explicitly: a default Json is null, and a run without steps must print [].
    Json steps = Json::array();
    for (const StepRecord& s : r.steps)
        steps.push_back({{"line", s.line},
                         {"words", text(s.words)},
                         {"attempt", s.attempt},
                         {"started_at", text(s.startedAt)},
                         {"ended_at", text_or_null(s.endedAt)},
                         {"status", number_or_null(s.status)}});
    Json inputs = Json::array();
    for (const InputRecord& i : r.inputs)
        inputs.push_back({{"path", text(i.path)}, {"size", i.size}, {"sha256", text(i.sha256)}});
    return {{"id", r.id},
            {"uid", text(r.uid)},
            {"station_id", text(r.stationId)},
            {"station", text(r.station)},
            {"host", text(r.host)},
            {"operator", text(r.operatorName)},
            {"slot", text(r.slot)},
            {"port_path", text(r.portPath)},
            {"location", text(r.location)},
            {"serial", r.serial ? text(*r.serial) : Json()},
            {"started_at", text_or_null(r.startedAt)},
            {"ended_at", text_or_null(r.endedAt)},
            {"result", text_or_null(r.result)},
            {"failed_line", number_or_null(r.failedLine)},
            {"status", number_or_null(r.status)},
            {"reason", text_or_null(r.reason)},
            {"attempts", r.attempts},
            {"log", text(r.logPath)},
            {"recipe", text(r.recipePath)},
            {"recipe_sha256", text(r.recipeSha256)},
            {"tool_version", text(r.toolVersion)},
            {"steps", std::move(steps)},
            {"inputs", std::move(inputs)}};
}

}  // namespace

// The names must stay in the order of the fields array in csv_line; nothing checks that the two
// agree.
std::string csv_header()
{
    return "id,station_id,station,host,operator,slot,port_path,location,serial,started_at,ended_at,result,"
           "failed_line,status,reason,attempts,log_path,recipe_path,recipe_sha256,tool_version,steps,inputs,uid\r\n";
}

// Steps appear only as their number; the inputs share one cell.
std::string csv_line(const RunRecord& r)
{
    std::string inputs;
    for (const InputRecord& i : r.inputs)
        inputs += (inputs.empty() ? "" : "; ") + i.sha256 + " " + std::to_string(i.size) + " " + i.path;
    const std::string fields[] = {
        std::to_string(r.id), r.stationId, r.station, r.host, r.operatorName, r.slot, r.portPath, r.location,
        r.serial.value_or(""), r.startedAt, r.endedAt, r.result, opt_number(r.failedLine), opt_number(r.status),
        r.reason, std::to_string(r.attempts), r.logPath, r.recipePath, r.recipeSha256, r.toolVersion,
        std::to_string(r.steps.size()), inputs, r.uid,
    };
    std::string line;
    for (const std::string& f : fields)
        line += (line.empty() ? "" : ",") + csv_field(f);
    // The first field is never empty, so a line never starts with the separator.
    return line + "\r\n";
}

// dump() without an indent prints on one line, and a line break inside a text is escaped, so one
// record is one line.
std::string json_record(const RunRecord& r) { return record(r).dump(); }

// No runs give "[]"; two give the objects with a comma and a line break between them.
std::string json_array(const std::vector<RunRecord>& runs)
{
    std::string out = "[";
    for (std::size_t i = 0; i < runs.size(); ++i)
        out += (i ? ",\n" : "") + json_record(runs[i]);
    return out + "]";
}

}  // namespace records

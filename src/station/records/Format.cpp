#include "station/records/Format.h"

#include <cstdio>

namespace records {

namespace {

bool valid_utf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (c < 0x80)
            extra = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            extra = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            extra = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            extra = 3;
        else
            return false;
        if (i + extra >= text.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string opt_number(const std::optional<int>& v) { return v ? std::to_string(*v) : std::string(); }

std::string json_opt_number(const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("null"); }

std::string json_opt_text(const std::string& text) { return text.empty() ? std::string("null") : json_text(text); }

}  // namespace

std::string json_text(const std::string& text)
{
    const bool utf8 = valid_utf8(text);
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string csv_header()
{
    return "id,station_id,station,host,operator,slot,port_path,location,serial,started_at,ended_at,result,"
           "failed_line,status,reason,attempts,log_path,recipe_path,recipe_sha256,tool_version,steps,inputs\r\n";
}

std::string csv_line(const RunRecord& r)
{
    std::string inputs;
    for (const InputRecord& i : r.inputs)
        inputs += (inputs.empty() ? "" : "; ") + i.sha256 + " " + std::to_string(i.size) + " " + i.path;
    const std::string fields[] = {
        std::to_string(r.id), r.stationId, r.station, r.host, r.operatorName, r.slot, r.portPath, r.location,
        r.serial.value_or(""), r.startedAt, r.endedAt, r.result, opt_number(r.failedLine), opt_number(r.status),
        r.reason, std::to_string(r.attempts), r.logPath, r.recipePath, r.recipeSha256, r.toolVersion,
        std::to_string(r.steps.size()), inputs,
    };
    std::string line;
    for (const std::string& f : fields)
        line += (line.empty() ? "" : ",") + csv_field(f);
    // The first field is never empty, so a line never starts with the separator.
    return line + "\r\n";
}

std::string json_record(const RunRecord& r)
{
    std::string o = "{\"id\":" + std::to_string(r.id);
    o += ",\"station_id\":" + json_text(r.stationId);
    o += ",\"station\":" + json_text(r.station);
    o += ",\"host\":" + json_text(r.host);
    o += ",\"operator\":" + json_text(r.operatorName);
    o += ",\"slot\":" + json_text(r.slot);
    o += ",\"port_path\":" + json_text(r.portPath);
    o += ",\"location\":" + json_text(r.location);
    o += ",\"serial\":" + (r.serial ? json_text(*r.serial) : std::string("null"));
    o += ",\"started_at\":" + json_text(r.startedAt);
    o += ",\"ended_at\":" + json_opt_text(r.endedAt);
    o += ",\"result\":" + json_opt_text(r.result);
    o += ",\"failed_line\":" + json_opt_number(r.failedLine);
    o += ",\"status\":" + json_opt_number(r.status);
    o += ",\"reason\":" + json_opt_text(r.reason);
    o += ",\"attempts\":" + std::to_string(r.attempts);
    o += ",\"log\":" + json_text(r.logPath);
    o += ",\"recipe\":" + json_text(r.recipePath);
    o += ",\"recipe_sha256\":" + json_text(r.recipeSha256);
    o += ",\"tool_version\":" + json_text(r.toolVersion);
    o += ",\"steps\":[";
    for (std::size_t k = 0; k < r.steps.size(); ++k) {
        const StepRecord& s = r.steps[k];
        o += (k ? "," : "") + std::string("{\"line\":") + std::to_string(s.line) + ",\"words\":" + json_text(s.words) +
             ",\"attempt\":" + std::to_string(s.attempt) + ",\"started_at\":" + json_text(s.startedAt) +
             ",\"ended_at\":" + json_opt_text(s.endedAt) + ",\"status\":" + json_opt_number(s.status) + "}";
    }
    o += "],\"inputs\":[";
    for (std::size_t k = 0; k < r.inputs.size(); ++k) {
        const InputRecord& i = r.inputs[k];
        o += (k ? "," : "") + std::string("{\"path\":") + json_text(i.path) + ",\"size\":" + std::to_string(i.size) +
             ",\"sha256\":" + json_text(i.sha256) + "}";
    }
    return o + "]}";
}

}  // namespace records

// The records as `zqstation --report` prints them.
#pragma once

#include <string>

#include "station/records/Record.h"

namespace records {

// CSV (RFC 4180, CRLF line ends, a header line first): one line per run. The inputs column holds
// "SHA256 SIZE PATH" for each input file, separated by "; ".
std::string csv_header();
std::string csv_line(const RunRecord& run);

// One JSON object per run, no newline, with its steps and inputs as arrays.
std::string json_record(const RunRecord& run);

// A JSON string literal: control characters escaped, valid UTF-8 kept as it is, any other byte
// above 0x7F as \u00XX.
std::string json_text(const std::string& text);

}  // namespace records

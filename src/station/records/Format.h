// The records as `zqstation --report` prints them.
#pragma once

#include <string>
#include <vector>

#include "station/records/Record.h"

namespace records {

// CSV (RFC 4180, CRLF line ends, a header line first): one line per run. The inputs column holds
// "SHA256 SIZE PATH" for each input file, separated by "; ". A cell that starts with =, +, -, @,
// a tab or a carriage return gets a single quote before it, so that a spreadsheet takes it as
// text, never as a formula.
std::string csv_header();
std::string csv_line(const RunRecord& run);

// One JSON object per run, no newline, with its steps and inputs as arrays. Texts are UTF-8: a
// byte that is no UTF-8 is written as "\xHH" (see station/Utf8.h).
std::string json_record(const RunRecord& run);

// The runs as one JSON array of those objects, one a line.
std::string json_array(const std::vector<RunRecord>& runs);

}  // namespace records

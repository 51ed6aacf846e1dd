// --on-result: a shell command run after each record is written, with the record in environment
// variables. The station runs it (see station/Hooks.h); here is what it is given.
#pragma once

#include <string>
#include <vector>

#include "station/records/Record.h"

namespace records {

// "NAME=VALUE" for each field of the record: ZQ_RECORD_ID, ZQ_RUN_UID, ZQ_STATION, ZQ_STATION_ID,
// ZQ_HOST, ZQ_OPERATOR, ZQ_SLOT, ZQ_PORT_PATH, ZQ_LOCATION, ZQ_SERIAL, ZQ_STARTED_AT (empty for a
// run never started), ZQ_ENDED_AT, ZQ_RESULT, ZQ_FAILED_LINE, ZQ_STATUS, ZQ_REASON, ZQ_ATTEMPTS,
// ZQ_LOG, ZQ_RECIPE, ZQ_RECIPE_SHA256, ZQ_TOOL_VERSION, and ZQ_RECORD: the whole record as one
// JSON object.
std::vector<std::string> record_environment(const RunRecord& run);

}  // namespace records

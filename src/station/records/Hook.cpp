/*
 * Lays out a finished record as "NAME=VALUE" strings for a command's environment. The single
 * fields are copied as they are, and json_record adds the whole record, which is the only place
 * where the steps and inputs appear.
 */
#include "station/records/Hook.h"

#include "station/records/Format.h"

namespace records {

namespace {

std::string text_of(const std::optional<int>& v) { return v ? std::to_string(*v) : std::string(); }

}  // namespace

// Each variable is present even without a value: no failed line gives "ZQ_FAILED_LINE=". An absent
// and an empty serial look the same in ZQ_SERIAL; ZQ_RECORD tells them apart as null and "".
std::vector<std::string> record_environment(const RunRecord& r)
{
    return {
        "ZQ_RECORD_ID=" + std::to_string(r.id),
        "ZQ_RUN_UID=" + r.uid,
        "ZQ_STATION=" + r.station,
        "ZQ_STATION_ID=" + r.stationId,
        "ZQ_HOST=" + r.host,
        "ZQ_OPERATOR=" + r.operatorName,
        "ZQ_SLOT=" + r.slot,
        "ZQ_PORT_PATH=" + r.portPath,
        "ZQ_LOCATION=" + r.location,
        "ZQ_SERIAL=" + r.serial.value_or(""),
        "ZQ_STARTED_AT=" + r.startedAt,
        "ZQ_ENDED_AT=" + r.endedAt,
        "ZQ_RESULT=" + r.result,
        "ZQ_FAILED_LINE=" + text_of(r.failedLine),
        "ZQ_STATUS=" + text_of(r.status),
        "ZQ_REASON=" + r.reason,
        "ZQ_ATTEMPTS=" + std::to_string(r.attempts),
        "ZQ_LOG=" + r.logPath,
        "ZQ_RECIPE=" + r.recipePath,
        "ZQ_RECIPE_SHA256=" + r.recipeSha256,
        "ZQ_TOOL_VERSION=" + r.toolVersion,
        "ZQ_RECORD=" + json_record(r),
    };
}

}  // namespace records

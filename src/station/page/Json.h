// The page's JSON: /api/state and each event of the stream carry the same object.
#pragma once

#include <string>

#include "station/page/State.h"

namespace page {

// {"slots":[...],"totals":{...},"stopped":...,"records":...,"results":[...]}; see the manual page.
std::string state_json(const Snapshot& snapshot);

}  // namespace page

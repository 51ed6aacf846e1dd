// Boards rather than runs: a board that failed three times counts once, by its last ended run
// (ok or failed; an interrupted or not started run leaves it as it was). Boards are told apart by
// their serial; a board without one counts once per run, as nothing says it came back.
#pragma once

#include <map>
#include <string>

#include "station/Report.h"

namespace station {

class BoardTally {
public:
    void add(const std::string& serial, Outcome outcome)
    {
        if (outcome != Outcome::Ok && outcome != Outcome::Failed)
            return;
        const bool ok = outcome == Outcome::Ok;
        if (serial.empty()) {
            ++(ok ? m_ok : m_failed);
            return;
        }
        const auto [it, added] = m_last.try_emplace(serial, ok);
        if (!added) {
            if (it->second == ok)
                return;
            --(it->second ? m_ok : m_failed);
            it->second = ok;
        }
        ++(ok ? m_ok : m_failed);
    }

    unsigned ok() const { return m_ok; }
    unsigned failed() const { return m_failed; }

private:
    std::map<std::string, bool> m_last;  // serial -> its last run was ok
    unsigned m_ok = 0;
    unsigned m_failed = 0;
};

}  // namespace station

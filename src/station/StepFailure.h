// Why a step failed, in the tool's own words: the console line that says what failed and the
// last line of its log, kept from the step's output as it comes. Two boards that fail one step
// differently (one fell off the bus, one refused the writes) thus get different reasons.
#pragma once

#include <string>

namespace station {

class StepFailure {
public:
    // A step starts: what an earlier step said is forgotten.
    void reset() { *this = {}; }
    // Each whole console line of the step (progress lines and the tool's start-up lines say
    // nothing of a failure and are passed over).
    void consoleLine(const std::string& line);
    // Each of the tool's log lines ("HH:MM:SS <tab>text"; the time is dropped).
    void logLine(const std::string& line);

    // "CONSOLE; LOG", either alone when the other is missing; empty when the step said nothing.
    std::string reason() const;

private:
    std::string m_console;     // the last line that names a failure
    std::string m_lastLine;    // the last line of any kind, when none names one
    std::string m_log;
};

}  // namespace station

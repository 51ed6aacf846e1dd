/*
 * Runs the command once for each posted record, in the order of posting. post only queues; tick,
 * which has to be called repeatedly, starts the next hook or holds the running one to its time
 * limit. Output arrives in console, which copies whole lines to the logs, and ended writes the
 * result, closes the logs and lets a later tick start the next hook. The fields from m_record to
 * m_cut describe one hook at a time and are set anew at each start.
 */
#include "station/Hooks.h"

#include <fcntl.h>
#include <signal.h>

#include <cstdio>

#include "station/Report.h"
#include "station/records/Hook.h"

namespace station {

namespace {

// A hook's output kept in each log; the rest is read and dropped.
constexpr std::size_t kKeptOutput = 1 << 20;
// How long after its kill a hook's output is still read.
constexpr auto kPipesAfterKill = std::chrono::seconds(2);

// O_APPEND puts each write at the file's current end, so lines added by another writer are not
// overwritten; O_CLOEXEC keeps the descriptor out of the hook's process. The -1 of no path or a
// failed open is passed over by closeLogs.
int open_log(const std::string& path)
{
    return path.empty() ? -1 : open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

Hooks::Hooks(Children& children, std::string command, double timeoutSeconds, std::string stationLog,
             std::function<void(const std::string&)> say)
    : m_children(children),
      m_command(std::move(command)),
      m_timeout(timeoutSeconds),
      m_stationLogPath(std::move(stationLog)),
      m_say(std::move(say))
{
}

const std::string& Hooks::owner()
{
    static const std::string name = "on-result hook";  // a blank: no slot name has one
    return name;
}

void Hooks::post(const records::RunRecord& record) { m_queue.push_back(record); }

// One line in the station's log, after the time and whose hook it is.
void Hooks::logLine(const std::string& text)
{
    write_all(m_stationLog, utc_text(std::chrono::system_clock::now()) + " " + m_record.slot + " record " +
                                std::to_string(m_record.id) + " " + text + "\n");
}

void Hooks::closeLogs()
{
    for (int* fd : {&m_boardLog, &m_stationLog}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void Hooks::tick(Clock::time_point now)
{
    if (m_running) {
        // The kill is sent once. The hook still counts as running until ended is called, so no
        // other starts in between.
        if (!m_killed && std::chrono::duration<double>(now - m_start).count() >= m_timeout) {
            m_children.signal(owner(), SIGKILL);
            m_killed = true;
            m_killedAt = now;
        } else if (m_killed && now - m_killedAt >= kPipesAfterKill) {
            m_children.closePipes(owner());
        }
        return;
    }
    // A record whose hook cannot be started is reported and dropped, and the loop tries the next
    // one in the same tick.
    while (!m_running && !m_queue.empty()) {
        m_record = std::move(m_queue.front());
        m_queue.pop_front();
        m_start = now;
        m_killed = false;
        m_pending.clear();
        m_kept = 0;
        m_cut = false;
        m_stationLog = open_log(m_stationLogPath);
        m_boardLog = open_log(m_record.logPath);
        logLine("hook started: sh -c " + join_words({m_command}));
        ChildSetup setup;
        setup.output = this;
        setup.toolLog = false;
        setup.interruptible = false;
        setup.env = records::record_environment(m_record);
        // The command is a single argument, which the shell parses itself; the record reaches it
        // through the environment, not by changing its text.
        const std::string error = m_children.start(owner(), {"/bin/sh", "-c", m_command}, setup);
        if (error.empty()) {
            m_running = true;
            break;
        }
        logLine("hook could not be started: " + error);
        m_say("hook for " + m_record.slot + " could not be started: " + error);
        closeLogs();
    }
}

void Hooks::console(const std::string&, std::string_view chunk)
{
    // A chunk may end inside a line: "a\nb" logs a and keeps b, and a following "c\n" logs bc.
    m_pending.append(chunk);
    std::size_t newline;
    while ((newline = m_pending.find('\n')) != std::string::npos) {
        const std::string line = m_pending.substr(0, newline);
        m_pending.erase(0, newline + 1);
        // Tested before the line is counted, so the line that crosses the bound is still written
        // whole.
        if (m_kept >= kKeptOutput) {
            if (!m_cut)
                logLine("hook: (its further output is not kept)");
            m_cut = true;
            continue;
        }
        m_kept += line.size() + 1;
        logLine("hook: " + line);
        write_all(m_boardLog, "hook: " + line + "\n");
    }
    // A line that never ends is kept to the same bound.
    if (m_pending.size() > kKeptOutput)
        consoleUnterminated(owner());
}

void Hooks::consoleUnterminated(const std::string&)
{
    if (m_pending.empty())
        return;
    // With the newline added, console takes the text out as a line and leaves m_pending empty, so
    // the two do not call each other endlessly.
    m_pending += '\n';
    console(owner(), {});
}

void Hooks::ended(int status, Clock::time_point now)
{
    // Comes before closeLogs, so that a last line without a newline still reaches the logs.
    consoleUnterminated(owner());
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.2f", std::chrono::duration<double>(now - m_start).count());
    const std::string end = m_killed
                                ? "hook killed after its time limit, " + std::string(seconds) + " s"
                                : "hook ended with exit status " + std::to_string(status) + " after " + seconds + " s";
    logLine(end);
    write_all(m_boardLog, "zqstation: " + end + "\n");
    // Chosen while m_boardLog still tells whether the board's log was opened; closeLogs sets it to
    // -1.
    const std::string where = m_boardLog >= 0 ? m_record.logPath : m_stationLogPath;
    closeLogs();
    m_running = false;
    const std::string what = "hook for " + m_record.slot;
    if (m_killed) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", m_timeout);
        m_say(what + " ran longer than its time limit (" + limit + " s) and was killed, output in " + where);
    } else if (status != 0) {
        m_say(what + " failed with exit status " + std::to_string(status) + ", output in " + where);
    }
}

}  // namespace station

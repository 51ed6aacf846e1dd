/*
 * Writes a snapshot as one JSON object: the slots, the recent results, the totals and the
 * station's own messages. A value that is empty or does not apply becomes null instead of being
 * left out, so a reader finds the same keys in any state. Text from outside passes through text()
 * first, because dump() throws on a string that is not valid UTF-8.
 */
#include "station/page/Json.h"

#include <nlohmann/json.hpp>

#include "station/Utf8.h"

namespace page {

namespace {

// Serials and reasons come from boards and tools: a byte that is no UTF-8 is written as "\xHH".
nlohmann::json text(const std::string& value) { return station::utf8_or_hex(value); }

// A default-built json value is null. Both branches are spelled out as json so that the
// conditional has one type.
nlohmann::json or_null(int value, bool present) { return present ? nlohmann::json(value) : nlohmann::json(); }

}  // namespace

std::string state_json(const Snapshot& snapshot)
{
    // Made an array from the start: with no tiles, a default value would come out as null instead
    // of [].
    nlohmann::json slots = nlohmann::json::array();
    for (const Tile& tile : snapshot.tiles) {
        // Step, steps, percent and words are given only in this state; in others they are null,
        // whatever the tile still holds.
        const bool running = tile.state == "running";
        // A negative percent means none is known: a running tile with percent -1 shows its step
        // but a null percent. A failed line of 0 or less is null too. The state goes in
        // unconverted, so it must already be valid UTF-8.
        slots.push_back({{"slot", text(tile.slot)},
                         {"state", tile.state},
                         {"serial", tile.serial.empty() ? nlohmann::json() : text(tile.serial)},
                         {"step", or_null(static_cast<int>(tile.step), running)},
                         {"steps", or_null(static_cast<int>(tile.steps), running)},
                         {"percent", or_null(tile.percent, running && tile.percent >= 0)},
                         {"words", running ? text(tile.words) : nlohmann::json()},
                         {"failed_line", or_null(tile.failedLine, tile.failedLine > 0)},
                         {"reason", tile.reason.empty() ? nlohmann::json() : text(tile.reason)},
                         {"elapsed", tile.elapsed},
                         {"last", tile.last.empty() ? nlohmann::json() : text(tile.last)},
                         {"log", tile.log.empty() ? nlohmann::json() : text(tile.log)},
                         {"gone", tile.gone},
                         {"note", tile.note.empty() ? nlohmann::json() : text(tile.note)}});
    }
    nlohmann::json results = nlohmann::json::array();
    for (const Result& r : snapshot.results)
        results.push_back({{"id", r.id},
                           {"slot", text(r.slot)},
                           {"serial", r.serial.empty() ? nlohmann::json() : text(r.serial)},
                           {"result", r.result},
                           {"failed_line", or_null(r.failedLine, r.failedLine > 0)},
                           {"reason", r.reason.empty() ? nlohmann::json() : text(r.reason)},
                           {"seconds", r.seconds},
                           {"started_at", r.startedAt.empty() ? nlohmann::json() : text(r.startedAt)},
                           {"ended_at", r.endedAt},
                           {"log", r.log.empty() ? nlohmann::json() : text(r.log)}});
    // The yield and the rate count boards (a board that failed twice, then passed, is one board
    // that passed); ok, failed and interrupted count runs.
    const unsigned done = snapshot.boardsOk + snapshot.boardsFailed;
    // With 45 boards passed and 5 failed, done is 50 and the yield 90; over 2.5 hours the rate is
    // 20. The factor 100.0 comes first so that the division is not one of whole numbers. With no
    // board done the yield is null, which also avoids dividing by zero.
    nlohmann::json totals = {{"ok", snapshot.ok},
                             {"failed", snapshot.failed},
                             {"interrupted", snapshot.interrupted},
                             {"boards_ok", snapshot.boardsOk},
                             {"boards_failed", snapshot.boardsFailed},
                             {"yield", done ? nlohmann::json(100.0 * snapshot.boardsOk / done) : nlohmann::json()},
                             // A rate over less than a minute says nothing yet.
                             {"boards_per_hour", snapshot.hours >= 1.0 / 60 ? nlohmann::json(done / snapshot.hours)
                                                                            : nlohmann::json()}};
    nlohmann::json state = {{"slots", std::move(slots)},
                            {"totals", std::move(totals)},
                            {"stopped", snapshot.stopped.empty() ? nlohmann::json() : text(snapshot.stopped)},
                            {"records", snapshot.records.empty() ? nlohmann::json() : text(snapshot.records)},
                            {"notice", snapshot.notice.empty() ? nlohmann::json() : text(snapshot.notice)},
                            {"results", std::move(results)}};
    // Without an indent the whole object is one line, and newlines inside strings are escaped, so
    // the text holds no raw line break.
    return state.dump();
}

}  // namespace page

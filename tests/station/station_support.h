// zqstation under the board emulator: runs the real station with the bench's tool copy, and reads
// back its JSON results and per-board logs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db_support.h"
#include "harness.h"

namespace stationtest {

inline const std::string kZq40 = "vid=0x5a52\npid=0x0140\n";
inline const std::string kMaskRom = kZq40 + "bcdusb=0x0200\n";
inline const std::string kLoader = kZq40 + "bcdusb=0x0201\n";

inline std::string StationPath() { return ZQ_STATION_PATH; }

// The station's command line: --tool is the bench's tool copy, --log-dir $WORK/logs, the recipe
// written to $WORK/recipe.txt (relative paths in it are relative to $WORK).
inline std::vector<std::string> StationArgs(zq::Bench& b, const std::string& recipe, std::vector<std::string> options)
{
    const std::string path = b.writeFile("recipe.txt", recipe);
    std::vector<std::string> args = {"--tool", b.toolPath(), "--log-dir", "logs"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path);
    return args;
}

inline zq::RunResult RunStation(zq::Bench& b, const std::string& recipe, std::vector<std::string> options,
                                unsigned watchdog = 120)
{
    return b.runProgram(StationPath(), StationArgs(b, recipe, std::move(options)), watchdog);
}

// The station in a shell script under the emulator: "$STATION" expands to its command line up to
// the recipe (which follows as "$WORK/recipe.txt").
inline std::string StationCommand(zq::Bench& b, const std::string& recipe, const std::string& options)
{
    b.writeFile("recipe.txt", recipe);
    return "'" + StationPath() + "' --tool \"$ZQ\" --log-dir logs " + options + " \"$WORK/recipe.txt\"";
}

// Every stdout line parsed as a JSON object; a line that is not one fails the test.
inline std::vector<zq::JsonValue> JsonResults(const std::string& out)
{
    std::vector<zq::JsonValue> results;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t nl = out.find('\n', pos);
        if (nl == std::string::npos)
            nl = out.size();
        const std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        zq::JsonValue v;
        if (!zq::parseJson(line, v) || v.kind != zq::JsonValue::Kind::Object) {
            ADD_FAILURE() << "not a JSON object: " << line;
            continue;
        }
        results.push_back(std::move(v));
    }
    return results;
}

inline std::string Str(const zq::JsonValue& object, const std::string& key)
{
    auto it = object.fields.find(key);
    if (it == object.fields.end() || it->second.kind != zq::JsonValue::Kind::String)
        return "<missing>";
    return it->second.s;
}

// A numeric field, -1 when it is null, -2 when missing or of another kind.
inline long long Num(const zq::JsonValue& object, const std::string& key)
{
    auto it = object.fields.find(key);
    if (it == object.fields.end())
        return -2;
    if (it->second.kind == zq::JsonValue::Kind::Null)
        return -1;
    return it->second.kind == zq::JsonValue::Kind::Number ? it->second.i : -2;
}

// The result object of one location ("" when there is none, and then the test fails).
inline const zq::JsonValue* ResultOf(const std::vector<zq::JsonValue>& results, const std::string& location)
{
    for (const auto& r : results)
        if (Str(r, "location") == location)
            return &r;
    ADD_FAILURE() << "no result for location " << location;
    return nullptr;
}

// The board logs of $WORK/logs, in name order.
inline std::vector<std::string> LogFiles(zq::Bench& b)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(b.workDir() + "/logs", ec))
        if (e.path().extension() == ".log")  // the board logs, not the station's database beside them
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// Lines of a log, "\r" removed.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        pos = nl + 1;
    }
    return lines;
}

// The step lines of a log: "zqstation: step I/N (line L)...: TOOL -s LOC WORDS".
inline std::vector<std::string> StepLines(const std::string& log)
{
    std::vector<std::string> out;
    for (const std::string& line : Lines(log))
        if (line.rfind("zqstation: step ", 0) == 0 && line.find(" -s ") != std::string::npos)
            out.push_back(line);
    return out;
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A signed ZQ40 loader whose FlashData entry holds `flashData` (its first 2048 bytes are the
// secure header DB hands the board).
inline std::string SignedLoader(zq::Bench& b, const std::string& name, const std::string& flashData)
{
    b.writeFile(name + ".fd", flashData);
    return dbtest::Pack(b, name,
                        "loader\nchip 0x40\nsign S\nentry 471 DDR size=300 seed=1\nentry 472 USBPLUG size=600 seed=2\n"
                        "entry loader FlashData file=" + name + ".fd\nentry loader FlashBoot size=1000 seed=3\n");
}

}  // namespace stationtest

// Test bench for end-to-end tests: emulated boards (zqflasher-emu), the real zqflasher binary, and
// helpers to read back its console output, its log and what the boards saw.
//
//   zq::Bench b;
//   b.addUsb("board", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nserial=SN1\n");
//   auto r = b.run({"TD"});
//   EXPECT_EQ(r.exitCode, 0);
//   EXPECT_EQ(r.out, b.startupPrefix() + "Test Device OK.\r\n");
//   EXPECT_EQ(r.events("cbw", "board").at(0).num("opcode"), 0x00);
//
// Every Bench owns a short temporary directory (/tmp/zqXXXXXX) holding the test's HOME, a copy
// of the tool's binary (the tool looks for config.ini beside itself), TMPDIR, the scenario, the
// transcript and the boards' storage files; it is removed when the Bench goes away.
// See emulator/README.md for the scenario keys and the transcript events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

// A parsed JSON value (enough for transcript lines).
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool b = false;
    long long i = 0;  // integral value of a number
    double d = 0;
    std::string s;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> fields;
};

// One transcript event: a JSON object with at least "ev" (event type) and "t" (ms since start);
// board events also carry "dev" (the scenario group name without the "usb "/"spi " prefix).
struct Event {
    std::map<std::string, JsonValue> fields;
    std::string raw;  // the line as written

    std::string ev() const { return str("ev"); }
    std::string dev() const { return str("dev"); }
    bool has(std::string_view key) const;
    // Accessors fail the current test (and return a neutral value) when the key is missing or of another type.
    long long num(std::string_view key) const;
    double real(std::string_view key) const;
    std::string str(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::vector<long long> nums(std::string_view key) const;
};

struct RunResult {
    int exitCode = -1;             // the command's exit status; 124 when the watchdog fired
    std::string out;               // stdout of the command, byte for byte
    std::string err;               // stderr of the command and of zqflasher-emu
    std::vector<Event> transcript;  // every event of this run, in order

    // Events of one type, optionally of one board only.
    std::vector<Event> events(std::string_view ev, std::string_view dev = {}) const;
    // Bytes of the data phases (or entries) recorded in hex, concatenated.
    std::string hexData(std::string_view dev = {}) const;
};

struct BenchOptions {
    bool createConfigDir = true;  // create $HOME/.config, so the tool uses $HOME/.config/zqflasher
    unsigned defaultStorageMiB = 64;
};

class Bench {
public:
    explicit Bench(BenchOptions options = {});
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Adds a [usb NAME] group; `keys` are GKeyFile lines ("key=value\n..."). Unless the keys name
    // a storage file, the board gets "<work>/NAME.img" of defaultStorageMiB.
    void addUsb(const std::string& name, const std::string& keys);
    // Adds a [spi NAME] group with the given lines, unchanged.
    void addSpi(const std::string& name, const std::string& keys);

    // config.ini in the data directory ($HOME/.config/zqflasher), created if needed.
    void writeConfig(const std::string& text);
    // config.ini beside the tool's executable copy (the tool moves it into the data directory).
    void writeConfigBesideTool(const std::string& text);
    // Writes a file in the work directory and returns its absolute path.
    std::string writeFile(const std::string& name, std::string_view bytes) const;

    // Runs the tool with these words under zqflasher-emu with the boards added so far.
    RunResult run(const std::vector<std::string>& args, unsigned watchdogSeconds = 60);
    // Runs `/bin/sh -c script` under zqflasher-emu; the boards keep their state across the tool runs it makes.
    // The script sees $ZQ (the tool), $ZQPROBE, $ZQPACK (when built) and $WORK.
    RunResult runScript(const std::string& script, unsigned watchdogSeconds = 120);
    // Runs any program (e.g. a library-level test program) under zqflasher-emu.
    RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         unsigned watchdogSeconds = 60);
    // Runs the tool without the emulator at all (no transcript).
    RunResult runNoBoards(const std::vector<std::string>& args);

    // Lines of the log files (oldest file first), time stamp ("HH:MM:SS \t") and "\r" removed.
    std::vector<std::string> logLines() const;
    // Bytes of a board's storage file (the default one, or the one its keys named).
    std::string storage(const std::string& name) const;
    // What the tool prints before any command output: "Program Data in <dir>\r\n", preceded by
    // "Not found config.ini\r\n" when no config.ini exists (in the data directory or beside the tool).
    std::string startupPrefix() const;

    const std::string& workDir() const { return work_; }
    const std::string& home() const { return home_; }
    const std::string& exeDir() const { return exeDir_; }
    const std::string& toolPath() const { return tool_; }
    // $HOME/.config/zqflasher when $HOME/.config exists, else the executable directory.
    std::string dataDir() const;
    // The log directory the tool uses with the current configuration files (without log_dir).
    std::string logDir() const;

    static std::string emulatorPath();
    static std::string probePath();
    static std::string packerPath();  // empty when the packer is not built

private:
    RunResult runUnder(const std::vector<std::string>& command, unsigned watchdogSeconds);
    RunResult spawn(const std::vector<std::string>& argv) const;

    BenchOptions opt_;
    std::string work_, home_, exeDir_, tool_, tmp_;
    std::string scenario_;
    std::map<std::string, std::string> storagePaths_;
    int runs_ = 0;
};

// Parses one JSON text; false when it is not valid JSON.
bool parseJson(std::string_view text, JsonValue& out);
// Hex text of bytes, lower case.
std::string toHex(std::string_view bytes);
std::string readFile(const std::string& path);
// n deterministic bytes for one seed that compress to nothing and repeat nowhere.
std::string noise(std::size_t n, std::uint32_t seed);

// Test programs print their results as "key=value" words.
// The value of the first word "key=..." in text; empty when absent.
std::string word(const std::string& text, const std::string& key);
// Every "key=value" word of text; a key that comes again takes its last value.
std::map<std::string, std::string> words(const std::string& text);

}  // namespace zq

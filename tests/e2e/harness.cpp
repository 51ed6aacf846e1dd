/*
 * Gives a test a temporary folder with its own copy of the tool and runs commands there, mostly
 * under the board emulator. Boards added to a Bench pile up as scenario text; each emulator run
 * writes that text to a numbered file, starts the emulator with the command behind it, collects
 * stdout and stderr through pipes and parses the transcript, one JSON object a line, into events.
 * Boards and configuration therefore have to be in place before the run that should see them. The
 * folder and everything in it lasts until the Bench is destroyed. Lookups on events report a
 * missing or mistyped field as a test failure and go on with a zero or empty value.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace zq {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- JSON

namespace {

// Recursive-descent parser over text it does not own, so the text must outlive it. p is the next
// unread byte. After a false return, p and the output are left half-way, and the caller has to
// drop both.
struct Parser {
    std::string_view t;
    size_t p = 0;

    void ws()
    {
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r'))
            ++p;
    }
    // Moves p on a match alone, so a caller can try several words in turn at the same place. Near
    // the end substr returns what is left, which is shorter than w and compares unequal.
    bool lit(std::string_view w)
    {
        if (t.substr(p, w.size()) != w)
            return false;
        p += w.size();
        return true;
    }
    // Appends to out without clearing it, so the string passed in must be empty. Returns false if
    // the text ends before the closing quote or inside an escape.
    bool str(std::string& out)
    {
        if (p >= t.size() || t[p] != '"')
            return false;
        ++p;
        while (p < t.size() && t[p] != '"') {
            char c = t[p++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p >= t.size())
                return false;
            char e = t[p++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (p + 4 > t.size())
                    return false;
                unsigned v = static_cast<unsigned>(std::stoul(std::string(t.substr(p, 4)), nullptr, 16));
                p += 4;
                if (v < 0x80) {
                    out += static_cast<char>(v);
                } else if (v < 0x800) {
                    out += static_cast<char>(0xC0 | (v >> 6));
                    out += static_cast<char>(0x80 | (v & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (v >> 12));
                    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (v & 0x3F));
                }
                break;
            }
            // Covers the quote, the backslash and the slash, which stand for themselves after a
            // backslash.
            default: out += e;
            }
        }
        if (p >= t.size())
            return false;
        ++p;
        return true;
    }
    // Reads one value and, through itself, all that is nested in it. v must be freshly made: null
    // returns without touching it, and false sets the kind but not b. The depth limit keeps deeply
    // nested input from using up the stack; the outermost value has depth 0.
    bool value(JsonValue& v, int depth = 0)
    {
        if (depth > 64)
            return false;
        ws();
        if (p >= t.size())
            return false;
        char c = t[p];
        if (c == '{') {
            v.kind = JsonValue::Kind::Object;
            ++p;
            ws();
            if (p < t.size() && t[p] == '}') {
                ++p;
                return true;
            }
            // A comma leads back to a required key, so {"a":1,} is refused. When a key appears
            // twice, the later value replaces the earlier.
            while (true) {
                ws();
                std::string k;
                if (!str(k))
                    return false;
                ws();
                if (p >= t.size() || t[p] != ':')
                    return false;
                ++p;
                JsonValue item;
                if (!value(item, depth + 1))
                    return false;
                v.fields[k] = std::move(item);
                ws();
                if (p < t.size() && t[p] == ',') {
                    ++p;
                    continue;
                }
                if (p < t.size() && t[p] == '}') {
                    ++p;
                    return true;
                }
                return false;
            }
        }
        if (c == '[') {
            v.kind = JsonValue::Kind::Array;
            ++p;
            ws();
            if (p < t.size() && t[p] == ']') {
                ++p;
                return true;
            }
            // After a comma another value is required. In [1,] the nested call meets ']', finds no
            // number there and fails.
            while (true) {
                JsonValue item;
                if (!value(item, depth + 1))
                    return false;
                v.items.push_back(std::move(item));
                ws();
                if (p < t.size() && t[p] == ',') {
                    ++p;
                    continue;
                }
                if (p < t.size() && t[p] == ']') {
                    ++p;
                    return true;
                }
                return false;
            }
        }
        if (c == '"') {
            v.kind = JsonValue::Kind::String;
            return str(v.s);
        }
        if (lit("true")) {
            v.kind = JsonValue::Kind::Bool;
            v.b = true;
            return true;
        }
        if (lit("false")) {
            v.kind = JsonValue::Kind::Bool;
            return true;
        }
        if (lit("null"))
            return true;
        // Gathers any run of characters that can occur in a number and leaves the judgement to
        // strtod. "1-2" is taken whole, strtod stops at the '-', and the check on end refuses it.
        size_t start = p;
        while (p < t.size() && (std::isdigit(static_cast<unsigned char>(t[p])) || t[p] == '-' || t[p] == '+' ||
                                t[p] == '.' || t[p] == 'e' || t[p] == 'E'))
            ++p;
        if (start == p)
            return false;
        std::string n(t.substr(start, p - start));
        v.kind = JsonValue::Kind::Number;
        char* end = nullptr;
        v.d = std::strtod(n.c_str(), &end);
        // Whole numbers are parsed a second time as integers, because a double holds them exactly
        // only up to 2^53. A number such as 1e3 has no integer form strtoll could read in full, so
        // i takes the converted double, 1000.
        v.i = n.find_first_of(".eE") == std::string::npos ? std::strtoll(n.c_str(), nullptr, 10)
                                                          : static_cast<long long>(v.d);
        return end && *end == '\0';
    }
};

// Shared lookup of the typed accessors. It records a failure that does not stop the test and
// returns nullptr, so callers need a fallback value. The pointer leads into the event and is valid
// as long as the event is.
const JsonValue* field(const Event& e, std::string_view key, JsonValue::Kind kind)
{
    auto it = e.fields.find(std::string(key));
    if (it == e.fields.end()) {
        ADD_FAILURE() << "event has no \"" << key << "\": " << e.raw;
        return nullptr;
    }
    if (it->second.kind != kind) {
        ADD_FAILURE() << "event field \"" << key << "\" has another type: " << e.raw;
        return nullptr;
    }
    return &it->second;
}

std::string makeTempDir()
{
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zqXXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return d;
}

// Replaces an existing file. Binary mode and the explicit length let "\r\n" and zero bytes through
// unchanged.
void writeText(const std::string& path, std::string_view text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace

// Blanks may follow the value, but nothing else may: a line like {}{} leaves p short of the end
// and is refused.
bool parseJson(std::string_view text, JsonValue& out)
{
    Parser ps{text};
    if (!ps.value(out))
        return false;
    ps.ws();
    return ps.p == text.size();
}

std::string toHex(std::string_view bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    // Going through unsigned char matters: a signed 0xA5 would be negative and so would its index.
    // As it is, 0xA5 gives d[10] and d[5], "a5".
    for (unsigned char c : bytes) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Repeatable filler from a xorshift generator: the same seed gives the same bytes, and a shorter
// result is the beginning of a longer one. The + 1 makes seed 0 usable, since xorshift cannot
// leave zero. From x = 1 the three steps give 0x2001, 0x2001 and 0x42021, so the first byte is
// 0x21.
std::string noise(std::size_t n, std::uint32_t seed)
{
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// A file that is missing or cannot be opened gives an empty string and no error. runUnder relies
// on this when the emulator stopped before it wrote a transcript.
std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ---------------------------------------------------------------- Event / RunResult

bool Event::has(std::string_view key) const { return fields.count(std::string(key)) != 0; }

// After a reported failure the result is 0, so a check that expects 0 can still pass on its own;
// the recorded failure is what fails the test.
long long Event::num(std::string_view key) const
{
    const JsonValue* v = field(*this, key, JsonValue::Kind::Number);
    return v ? v->i : 0;
}

double Event::real(std::string_view key) const
{
    const JsonValue* v = field(*this, key, JsonValue::Kind::Number);
    return v ? v->d : 0;
}

std::string Event::str(std::string_view key) const
{
    // A transcript line without ev or dev gives an empty string instead of a failure, so a filter
    // on these two can pass over it.
    if ((key == "dev" || key == "ev") && !has(key))
        return {};
    const JsonValue* v = field(*this, key, JsonValue::Kind::String);
    return v ? v->s : std::string();
}

bool Event::flag(std::string_view key) const
{
    const JsonValue* v = field(*this, key, JsonValue::Kind::Bool);
    return v ? v->b : false;
}

std::vector<long long> Event::nums(std::string_view key) const
{
    std::vector<long long> out;
    if (const JsonValue* v = field(*this, key, JsonValue::Kind::Array))
        for (const JsonValue& i : v->items)
            out.push_back(i.i);
    return out;
}

// Returns copies in transcript order, which tests depend on when they index the first or second
// event. An empty dev matches every board.
std::vector<Event> RunResult::events(std::string_view ev, std::string_view dev) const
{
    std::vector<Event> out;
    for (const Event& e : transcript)
        if (e.ev() == ev && (dev.empty() || e.dev() == dev))
            out.push_back(e);
    return out;
}

// Joins the data of a board's data events in transcript order, so data split over several events
// can be compared as one string. Events without a hex field are skipped.
std::string RunResult::hexData(std::string_view dev) const
{
    std::string out;
    for (const Event& e : transcript)
        if (e.ev() == "data" && (dev.empty() || e.dev() == dev) && e.has("hex"))
            out += e.str("hex");
    return out;
}

// ---------------------------------------------------------------- Bench

// The tool under test is the one built beside this harness, unless ZQ_TEST_TOOL names another
// build of it: the sanitizer configuration runs these tests against its own tool without
// compiling the tests again.
static std::string toolUnderTest()
{
    const char* other = std::getenv("ZQ_TEST_TOOL");
    // A variable that is set but empty counts as unset.
    return other != nullptr && *other != '\0' ? other : ZQ_TOOL_PATH;
}

std::string Bench::emulatorPath() { return ZQ_EMU_PATH; }
std::string Bench::probePath() { return ZQ_PROBE_PATH; }
// Empty when the build defines no packer path; spawn then leaves ZQPACK out of the environment.
std::string Bench::packerPath()
{
#ifdef ZQ_PACK_PATH
    return ZQ_PACK_PATH;
#else
    return {};
#endif
}

// The tool is copied into the folder because its own directory matters: config.ini and the logs
// can lie beside it, and tests must not share those. Whether ~/.config exists decides what
// dataDir() returns, so createConfigDir picks between the two layouts.
Bench::Bench(BenchOptions options) : opt_(options)
{
    work_ = makeTempDir();
    home_ = work_ + "/home";
    exeDir_ = work_ + "/bin";
    tmp_ = work_ + "/t";
    fs::create_directories(home_);
    fs::create_directories(exeDir_);
    fs::create_directories(tmp_);
    if (opt_.createConfigDir)
        fs::create_directories(home_ + "/.config");
    tool_ = exeDir_ + "/zqflasher";
    fs::copy_file(toolUnderTest(), tool_, fs::copy_options::overwrite_existing);
    fs::permissions(tool_, fs::perms::owner_all, fs::perm_options::add);
}

Bench::~Bench()
{
    // The overload with an error code does not throw, which a destructor must not do; a folder
    // that cannot be removed is left behind.
    std::error_code ec;
    fs::remove_all(work_, ec);
}

// Adds a board to the scenario of later runs and remembers where its storage lies, for storage()
// to read. The generated storage lines go after the caller's keys, so in the first group the
// caller's keys keep the line numbers that error messages refer to.
void Bench::addUsb(const std::string& name, const std::string& keys)
{
    scenario_ += "[usb " + name + "]\n" + keys;
    if (!keys.empty() && keys.back() != '\n')
        scenario_ += "\n";
    std::string storagePath;
    std::istringstream in(keys);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq);
        // Trims blanks before the '=', so "storage = x" is recognised too. For a key of blanks
        // alone, find_last_not_of gives npos, npos + 1 is 0, and the whole key is erased.
        k.erase(k.find_last_not_of(" \t") + 1);
        size_t v = line.find_first_not_of(" \t", eq + 1);
        if (k == "storage" && v != std::string::npos)
            storagePath = line.substr(v);
    }
    if (!storagePath.empty()) {
        storagePaths_[name] = storagePath;
    } else {
        storagePaths_[name] = work_ + "/" + name + ".img";
        scenario_ += "storage=" + storagePaths_[name] + "\n";
        // The cast comes before the shift because 4096 MiB << 20 would no longer fit into 32 bits.
        if (keys.find("storage_size") == std::string::npos)
            scenario_ += "storage_size=" + std::to_string(static_cast<unsigned long long>(opt_.defaultStorageMiB) << 20) +
                         "\n";
    }
    scenario_ += "\n";
}

// Records no storage path, so storage() falls back to the name-based one for these boards.
void Bench::addSpi(const std::string& name, const std::string& keys)
{
    scenario_ += "[spi " + name + "]\n" + keys;
    if (!keys.empty() && keys.back() != '\n')
        scenario_ += "\n";
    scenario_ += "\n";
}

// Looks at the disk on each call, so the answer changes if ~/.config is created or removed in
// between. The folder returned may not exist yet; writeConfig creates it.
std::string Bench::dataDir() const
{
    if (fs::is_directory(home_ + "/.config"))
        return home_ + "/.config/zqflasher";
    return exeDir_;
}

// Needs both a config.ini in one of the two places and ~/.config. With ~/.config but no
// config.ini, the logs are expected beside the tool even though dataDir() points elsewhere.
std::string Bench::logDir() const
{
    bool found = fs::exists(dataDir() + "/config.ini") || fs::exists(exeDir_ + "/config.ini");
    return found && fs::is_directory(home_ + "/.config") ? dataDir() + "/log" : exeDir_ + "/log";
}

void Bench::writeConfig(const std::string& text)
{
    fs::create_directories(dataDir());
    writeText(dataDir() + "/config.ini", text);
}

void Bench::writeConfigBesideTool(const std::string& text) { writeText(exeDir_ + "/config.ini", text); }

std::string Bench::writeFile(const std::string& name, std::string_view bytes) const
{
    std::string path = work_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    writeText(path, bytes);
    return path;
}

// Depends on the files present at the time of the call, so write the configuration first. Without
// a config.ini the tool's own folder is expected, even when ~/.config exists.
std::string Bench::startupPrefix() const
{
    bool found = fs::exists(dataDir() + "/config.ini") || fs::exists(exeDir_ + "/config.ini");
    if (found)
        return "Program Data in " + dataDir() + "\r\n";
    return "Not found config.ini\r\nProgram Data in " + exeDir_ + "\r\n";
}

std::vector<std::string> Bench::logLines() const
{
    std::vector<std::string> files;
    for (const std::string& dir : {dataDir() + "/log", exeDir_ + "/log"}) {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(dir, ec)) {
            std::string n = e.path().filename().string();
            if (n.rfind("log", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".txt")
                files.push_back(e.path().string());
        }
        // The first folder that holds a log wins; logs from the two places are not mixed.
        if (!files.empty())
            break;
    }
    // Directory iteration has no fixed order, so the files are joined in the order of their names.
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const std::string& f : files) {
        std::string text = readFile(f);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Drops a time stamp of ten characters, such as "12:34:56 " and the tab after it, so
            // tests can compare the text alone. Lines of another shape stay whole.
            if (line.size() >= 10 && line[2] == ':' && line[5] == ':' && line[8] == ' ' && line[9] == '\t')
                line = line.substr(10);
            lines.push_back(line);
        }
    }
    return lines;
}

std::string Bench::storage(const std::string& name) const
{
    auto it = storagePaths_.find(name);
    return readFile(it != storagePaths_.end() ? it->second : work_ + "/" + name + ".img");
}

RunResult Bench::run(const std::vector<std::string>& args, unsigned watchdogSeconds)
{
    std::vector<std::string> cmd = {tool_};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return runUnder(cmd, watchdogSeconds);
}

// The whole script runs under a single emulator, so boards keep their state from one command to
// the next. The script can use $ZQ, $ZQPROBE and $WORK, which spawn sets.
RunResult Bench::runScript(const std::string& script, unsigned watchdogSeconds)
{
    return runUnder({"/bin/sh", "-c", script}, watchdogSeconds);
}

RunResult Bench::runProgram(const std::string& path, const std::vector<std::string>& args, unsigned watchdogSeconds)
{
    std::vector<std::string> cmd = {path};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return runUnder(cmd, watchdogSeconds);
}

// Runs the tool without the emulator, so there is neither a transcript nor a watchdog: a tool that
// hangs here hangs the test.
RunResult Bench::runNoBoards(const std::vector<std::string>& args)
{
    std::vector<std::string> cmd = {tool_};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return spawn(cmd);
}

// Each run gets files with a new number, so those of earlier runs remain. The scenario text is not
// cleared, so a later run on the same Bench starts with all boards added so far.
RunResult Bench::runUnder(const std::vector<std::string>& command, unsigned watchdogSeconds)
{
    ++runs_;
    std::string scenarioPath = work_ + "/scenario" + std::to_string(runs_) + ".ini";
    std::string transcriptPath = work_ + "/transcript" + std::to_string(runs_) + ".jsonl";
    writeText(scenarioPath, scenario_);
    std::vector<std::string> argv = {emulatorPath(), "--scenario", scenarioPath, "--transcript", transcriptPath,
                                     "--watchdog", std::to_string(watchdogSeconds), "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    RunResult r = spawn(argv);
    std::istringstream lines(readFile(transcriptPath));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        JsonValue v;
        // A line that cannot be parsed fails the test, but the lines after it are still read, so
        // the other checks keep their events.
        if (!parseJson(line, v) || v.kind != JsonValue::Kind::Object) {
            ADD_FAILURE() << "bad transcript line: " << line;
            continue;
        }
        Event e;
        e.fields = std::move(v.fields);
        e.raw = line;
        r.transcript.push_back(std::move(e));
    }
    return r;
}

// Runs argv to its end and collects its output and exit code. If a pipe or the fork fails, it
// records a failure and returns the result as it was constructed.
RunResult Bench::spawn(const std::vector<std::string>& argv) const
{
    RunResult r;
    int outPipe[2], errPipe[2];
    // O_CLOEXEC closes the original pipe ends when the child calls execve. The copies dup2 makes
    // on 1 and 2 do not carry the flag and stay open.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }

    // ZQFLASHER_LOCK_DIR is left out: the emulator gives each run a board-lock folder of its own.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // Variables set again below must be dropped first, since with two entries of one name
        // getenv would usually find the inherited one. The others are dropped so that settings
        // from the caller's environment do not reach the run.
        if (kv.rfind("HOME=", 0) == 0 || kv.rfind("TMPDIR=", 0) == 0 || kv.rfind("ASAN_OPTIONS=", 0) == 0 ||
            kv.rfind("LD_PRELOAD=", 0) == 0 || kv.rfind("UMOCKDEV_DIR=", 0) == 0 ||
            kv.rfind("ZQFLASHER_LOCK_DIR=", 0) == 0)
            continue;
        env.push_back(kv);
    }
    env.push_back("HOME=" + home_);
    env.push_back("TMPDIR=" + tmp_);
    env.push_back("WORK=" + work_);
    env.push_back("ZQ=" + tool_);
    env.push_back("ZQPROBE=" + probePath());
    if (!packerPath().empty())
        env.push_back("ZQPACK=" + packerPath());
    // Keeps the caller's options and adds one at the end: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0". The added option stops AddressSanitizer from
    // refusing to start when another library is loaded ahead of its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");

    // These arrays point into argv and env, so neither may change until the exec. They are built
    // before the fork so that the child need not allocate memory.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : env)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return r;
    }
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // With /dev/null as input, a command that asks a question reads end of file instead of
        // waiting for the terminal.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        if (chdir(work_.c_str()) != 0)
            _exit(126);
        execve(cargv[0], cargv.data(), cenv.data());
        // _exit leaves out the exit handlers and stdio buffers inherited from the test program,
        // which would otherwise print pending output twice. 126 and 127 follow the shell's codes
        // for a command that cannot run or is not found.
        _exit(127);
    }
    // The parent must give up its write ends, or read would never report end of file and the loop
    // below would not finish.
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    // Both pipes are drained together: reading one to its end first could block for ever once the
    // child fills the other. The loop ends when the last process holding a write end is gone,
    // which includes background jobs of a script.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the closed pipe stays in the
                // array without waking it.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported the way a shell does it: signal 9 becomes 128 + 9 = 137.
    if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.exitCode = 128 + WTERMSIG(status);
    return r;
}

// Finds the first blank-separated word that starts with the key and '='. In "bus=1 bcd=0201" the
// key bcd gives "0201", while "result" does not match "csw_result=...", because the word must
// begin with it. A missing key and an empty value both give an empty string.
std::string word(const std::string& text, const std::string& key)
{
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        if (w.rfind(key + "=", 0) == 0)
            return w.substr(key.size() + 1);
    return {};
}

// Collects all such pairs, splitting at the first '=', so "a=b=c" gives a the value "b=c". For a
// repeated key the last value stays, where word() returns the first.
std::map<std::string, std::string> words(const std::string& text)
{
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        const auto eq = w.find('=');
        if (eq != std::string::npos)
            m[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return m;
}

}  // namespace zq

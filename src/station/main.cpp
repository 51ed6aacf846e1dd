// zqstation: runs a recipe of zqflasher USB commands on every board of the tool that appears.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Config.h"
#include "station/Bus.h"
#include "station/Recipe.h"
#include "station/Slots.h"
#include "station/Station.h"
#include "station/Utf8.h"
#include "station/page/Server.h"
#include "station/records/Record.h"
#include "station/records/Records.h"

namespace {

constexpr const char* kUsage =
    "Usage: zqstation [OPTIONS] RECIPE\n"
    "       zqstation --report [--since TIME] [--format csv|json] [--db PATH|URI] [--log-dir DIR]\n"
    "Runs the recipe (one zqflasher USB command per line) on every board that appears,\n"
    "each step as its own `zqflasher -s PORTPATH STEP...`.\n"
    "\n"
    "  --jobs N       at most N runs at once (default: no limit); boards there at\n"
    "                 the start go in port order, then arrivals in arrival order\n"
    "  --retries K    at most K further attempts of a failed step (default 0); also\n"
    "                 at most K+1 runs again of a failed board taken out and put\n"
    "                 back in its slot, then it is set aside\n"
    "  --settle S     seconds a finished place must stay empty before a board there\n"
    "                 is a new run (default 3)\n"
    "  --count N      end after N runs have ended (default: until SIGINT or SIGTERM)\n"
    "  --json         one JSON object per result on stdout; other lines to stderr\n"
    "  --log-dir DIR  where the per-board logs go (default station-logs)\n"
    "  --cache DIR    where compressed images of WI and VI steps are expanded once\n"
    "                 for every board (default: LOGDIR/cache)\n"
    "  --tool PATH    the zqflasher to run (default: the one beside zqstation)\n"
    "  --db PATH|URI  the record of every run: an SQLite file (default LOGDIR/station.db)\n"
    "                 or postgresql://... (a shared server; LOGDIR/station.db keeps\n"
    "                 the records until the server has them)\n"
    "  --station NAME this station's name in the records (default: the host name)\n"
    "  --operator NAME the operator in the records (default: the user)\n"
    "  --on-result CMD run CMD (sh -c) after each run's record is written, the record\n"
    "                 in ZQ_* environment variables\n"
    "  --on-result-timeout S  kill CMD's process group after S seconds (default 30)\n"
    "  --report       print the records and exit\n"
    "  --since TIME   with --report: runs started at or after an ISO 8601 UTC time\n"
    "  --format F     with --report: csv (default) or json (one object per line)\n"
    "  --slots FILE   names of the slots: one a line, a name and its port paths\n"
    "                 (A1 1-1.4.2 2-1.4.2); a terminal shows a row per slot\n"
    "  --only-slots   leave boards at port paths no slot lists alone\n"
    "  --stop-after N stop the line after N failures in a row at one recipe line\n"
    "                 (exit status 3)\n"
    "  --rerun-done   after a start that did not end cleanly, run again the boards\n"
    "                 still there whose run before it was ok\n"
    "  --http [ADDR:]PORT  serve a live page of the slots (read-only) at ADDR\n"
    "                 (default 127.0.0.1); port 0 picks a free port\n"
    "  --http-host NAME  a host name the page may be reached by, besides this\n"
    "                 machine's own names and addresses (again for more)\n"
    "  --help         this text\n"
    "  --version      the version\n";

std::string directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string own_directory()
{
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return ".";
    return directory_of(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

// The config.ini the tool will read, found by the tool's own rule. Empty when none.
std::string config_path(const std::string& tool)
{
    const ConfigLocation location = locate_config(directory_of(tool), std::getenv("HOME"), false);
    return location.found ? location.configFile : std::string();
}

bool whole_number(const char* text, unsigned long max, unsigned& value)
{
    if (!text || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed > max)
        return false;
    value = static_cast<unsigned>(parsed);
    return true;
}

// A line on stderr. Its control characters go out as "\xHH": a message may quote an argument, a
// file's words or a server's reply.
void error_line(const std::string& text) { std::fprintf(stderr, "%s\n", station::console_text(text).c_str()); }

int refuse(const std::string& message)
{
    error_line("zqstation: " + message);
    return 2;
}

}  // namespace

// zqstation --report: the records of the database, since a time, as CSV or JSON lines.
int report(const records::Settings& settings, const std::string& since, const std::string& format)
{
    std::string stored;
    if (!since.empty()) {
        const auto parsed = records::parse_utc(since);
        if (!parsed)
            return refuse("--since takes an ISO 8601 UTC time (2026-01-05T10:15:00Z), not \"" + since + "\"");
        stored = *parsed;
    }
    if (format != "csv" && format != "json")
        return refuse("--format takes csv or json, not \"" + format + "\"");
    try {
        records::print_report(settings, stored, format, stdout);
    } catch (const std::exception& e) {
        error_line(std::string("zqstation: ") + e.what());
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char** argv)
{
    station::Options opt;
    records::Settings recordSettings;
    bool reportMode = false;
    std::string since;
    std::string format = "csv";
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string recipe;
    std::string slotsFile;
    std::string cacheDir;
    std::string httpAddress;
    unsigned httpPort = 0;
    bool http = false;
    std::vector<std::string> httpHosts;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        if (name.rfind("--", 0) == 0 && name.find('=') != std::string::npos) {
            value = name.substr(name.find('=') + 1);
            name.erase(name.find('='));
            hasValue = true;
        }
        auto take = [&]() -> const char* {
            if (hasValue)
                return value.c_str();
            if (i + 1 >= args.size())
                return nullptr;
            return args[++i].c_str();
        };
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (name == "--version" || name == "-v") {
            std::printf("zqstation v%s\n", ZQ_STATION_VERSION);
            return 0;
        }
        if (name == "--json") {
            opt.json = true;
        } else if (name == "--report") {
            reportMode = true;
        } else if (name == "--db" || name == "--station" || name == "--operator" || name == "--on-result" ||
                   name == "--since" || name == "--format") {
            const char* text = take();
            if (!text || !*text)
                return refuse(name + " takes a value");
            (name == "--db"         ? recordSettings.db
             : name == "--station"  ? recordSettings.station
             : name == "--operator" ? recordSettings.operatorName
             : name == "--on-result" ? recordSettings.onResult
             : name == "--since"    ? since
                                    : format) = text;
        } else if (name == "--on-result-timeout") {
            const char* text = take();
            char* end = nullptr;
            const double seconds = text ? std::strtod(text, &end) : -1;
            if (!text || !*text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
                return refuse("--on-result-timeout takes seconds above 0 up to 86400, not " +
                              (text ? "\"" + std::string(text) + "\"" : std::string("nothing")));
            recordSettings.onResultTimeout = seconds;
        } else if (name == "--http") {
            const char* text = take();
            std::string error;
            if (!text || !page::parse_listen(text, httpAddress, httpPort, error))
                return refuse(text ? error : "--http takes [ADDR:]PORT");
            http = true;
        } else if (name == "--http-host") {
            const char* text = take();
            if (!text || !*text || std::strpbrk(text, "/:[] \t") != nullptr)
                return refuse("--http-host takes a host name");
            httpHosts.push_back(text);
        } else if (name == "--only-slots") {
            opt.onlySlots = true;
        } else if (name == "--rerun-done") {
            opt.rerunDone = true;
        } else if (name == "--slots") {
            const char* text = take();
            if (!text || !*text)
                return refuse(name + " takes a file");
            slotsFile = text;
        } else if (name == "--jobs" || name == "--retries" || name == "--count" || name == "--stop-after") {
            const char* text = take();
            unsigned number = 0;
            const unsigned long min = name == "--retries" ? 0 : 1;
            if (!whole_number(text, 1000000, number) || number < min)
                return refuse(name + " takes a whole number" + (min ? " from 1" : "") + ", not " +
                              (text ? "\"" + std::string(text) + "\"" : std::string("nothing")));
            (name == "--jobs"      ? opt.jobs
             : name == "--retries" ? opt.retries
             : name == "--count"   ? opt.count
                                   : opt.stopAfter) = number;
        } else if (name == "--settle") {
            const char* text = take();
            char* end = nullptr;
            const double seconds = text ? std::strtod(text, &end) : -1;
            if (!text || !*text || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400)
                return refuse("--settle takes seconds from 0 to 86400, not " +
                              (text ? "\"" + std::string(text) + "\"" : std::string("nothing")));
            opt.settle = seconds;
        } else if (name == "--cache") {
            const char* text = take();
            if (!text || !*text)
                return refuse(name + " takes a path");
            cacheDir = text;
        } else if (name == "--log-dir" || name == "--tool") {
            const char* text = take();
            if (!text || !*text)
                return refuse(name + " takes a path");
            (name == "--log-dir" ? opt.logDir : opt.tool) = text;
        } else if (name.size() > 1 && name[0] == '-') {
            return refuse("unknown option " + args[i] + " (see --help)");
        } else if (recipe.empty()) {
            recipe = args[i];
        } else {
            return refuse("one recipe only (see --help)");
        }
    }
    recordSettings.logDir = opt.logDir;
    if (reportMode) {
        if (!recipe.empty())
            return refuse("--report takes no recipe (see --help)");
        return report(recordSettings, since, format);
    }
    if (!since.empty() || format != "csv")
        return refuse("--since and --format go with --report (see --help)");
    if (recipe.empty())
        return refuse("no recipe given (see --help)");
    if (!httpHosts.empty() && !http)
        return refuse("--http-host goes with --http");
    if (opt.onlySlots && slotsFile.empty())
        return refuse("--only-slots needs --slots");
    if (opt.tool.empty())
        opt.tool = own_directory() + "/zqflasher";
    if (access(opt.tool.c_str(), X_OK) != 0)
        return refuse("can't run the tool " + opt.tool + ": " + std::strerror(errno));
    opt.recipe = recipe;

    // The tool's own config.ini: its ID tables, the loader of a DB without a file word and the xz
    // decoder's memory bound for the image cache.
    const std::string config = config_path(opt.tool);
    station::CheckContext context;
    if (!config.empty()) {
        parse_config_file(config.c_str(), g_ConfigItemVec);
        GetDeviceIDFromConfig();
        GetXzMemlimitFromConfig();
        const int pos = find_config_item("loader");
        if (pos >= 0)
            context.configLoader = g_ConfigItemVec[static_cast<std::size_t>(pos)].szItemValue;
    }

    std::vector<station::Step> steps;
    station::RecipeError error;
    if (!station::load_recipe(recipe, context, steps, error)) {
        error_line(recipe + (error.line > 0 ? ":" + std::to_string(error.line) : std::string()) + ": " +
                   error.reason);
        return 2;
    }
    if (!slotsFile.empty()) {
        station::SlotError slotError;
        if (!station::load_slots(slotsFile, opt.slots, slotError)) {
            error_line(slotsFile + (slotError.line > 0 ? ":" + std::to_string(slotError.line) : std::string()) +
                       ": " + slotError.reason);
            return 2;
        }
    }
    if (!station::prepare_log_dir(opt.logDir))
        return refuse("can't create the log directory " + opt.logDir + ": " + std::strerror(errno));
    // A directory that exists but takes no file would fail every board: refused before any.
    const std::string unwritable = station::unwritable_directory(opt.logDir);
    if (!unwritable.empty())
        return refuse("can't write into the log directory " + opt.logDir + ": " + unwritable);

    // The record of every board: opened (and the runs a dead earlier start left open marked) before
    // any board is touched; a database that cannot be kept refuses the start.
    recordSettings.recipePath = recipe;
    recordSettings.toolVersion = records::tool_version(opt.tool);
    std::unique_ptr<records::Records> kept;
    try {
        kept = std::make_unique<records::Records>(recordSettings);
    } catch (const std::exception& e) {
        return refuse(std::string("records: ") + e.what());
    }

    // Compressed images are expanded once, before any board is touched.
    {
        station::RecipeError cacheError;
        std::FILE* out = opt.json ? stderr : stdout;  // stdout holds only JSON results with --json
        const auto say = [out](const std::string& line) {
            std::fprintf(out, "%s\n", station::console_text(line).c_str());
        };
        // The images' digests come from the records' hasher, which keeps them for the runs.
        const auto digest = [&kept](const std::string& path) { return kept->fileSha256(path); };
        if (!station::cache_recipe_images(steps, cacheDir.empty() ? opt.logDir + "/cache" : cacheDir, say,
                                          opt.cachedImages, cacheError, digest)) {
            error_line(recipe + ":" + std::to_string(cacheError.line) + ": " + cacheError.reason);
            return 2;
        }
        std::fflush(stdout);
    }

    std::vector<std::string> fixedInputs;
    for (const station::Step& step : steps)
        if (!station::has_placeholder(step))
            for (const std::string& file : station::step_input_files(step, context))
                fixedInputs.push_back(file);
    kept->prepareInputs(fixedInputs);
    opt.records = kept.get();

    // The live page: served from its own thread, off a copy of the state the station publishes.
    page::Board board;
    std::unique_ptr<page::Server> server;
    if (http) {
        server = std::make_unique<page::Server>(board, page::records_results(records::local_path(recordSettings)),
                                                httpHosts);
        try {
            server->start(httpAddress, httpPort);
        } catch (const std::exception& e) {
            return refuse(e.what());
        }
        for (const std::string& url : server->urls()) {
            const std::string line = "zqstation: page at " + url + "\n";
            std::fputs(line.c_str(), opt.json ? stderr : stdout);
        }
        std::fflush(opt.json ? stderr : stdout);
        opt.page = &board;
    }

    const auto tables = station::IdTables::fromConfig(g_usDevNewVid, g_usDevNewPid, g_usDevOldVid, g_usDevOldPid,
                                                      g_usMscVid, g_usMscPid);
    if (http)
        kept->onAlert([&board](const std::string& text) { board.setRecords(text); });
    int status = station::run_station(opt, steps, context, tables);
    kept->finish();  // no more alerts: the page goes before the records
    // Runs the server would not take need a person: exit status 4, unless the line stopped.
    if (kept->conflicts() > 0 && status != station::kLineStopped)
        status = records::kRunsUndelivered;
    if (server)
        server->end(status);  // every page gets the last state and the station's end
    return status;
}

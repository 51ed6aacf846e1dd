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
#include "station/ConfigFile.h"
#include "station/MetricsFeed.h"
#include "station/Service.h"
#include "station/Setup.h"
#include "station/Station.h"
#include "station/page/Metrics.h"
#include "station/page/Server.h"
#include "station/records/Record.h"
#include "station/records/Records.h"
#include "station/records/Remote.h"

namespace {

constexpr const char* kUsage =
    "Usage: zqstation [OPTIONS] RECIPE\n"
    "       zqstation --config FILE [OPTIONS] [RECIPE]\n"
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
    "  --http [ADDR:]PORT  serve a live page of the slots (read-only) and /metrics\n"
    "                 at ADDR (default 127.0.0.1); port 0 picks a free port\n"
    "  --http-host NAME  a host name the page may be reached by, besides this\n"
    "                 machine's own names and addresses (again for more)\n"
    "  --drain-timeout S  after SIGTERM, seconds the runs going may take to end\n"
    "                 before they are stopped (default 120)\n"
    "  --config FILE  read the settings from FILE: key = value lines, the keys the\n"
    "                 options above without dashes, the recipe as recipe = PATH;\n"
    "                 the command line overrides it, SIGHUP reads it again\n"
    "  --print-config print the settings in effect and exit\n"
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

// A line on stderr, an error in the journal. Its control characters go out as "\xHH" (see
// print_line): a message may quote an argument, a file's words or a server's reply.
void error_line(const std::string& text) { station::print_line(stderr, station::Priority::Err, text); }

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
    const std::vector<std::string> args(argv + 1, argv + argc);
    station::Settings settings;
    std::string error;
    if (!station::read_settings(args, settings, error)) {
        error_line(error);
        return 2;
    }
    if (settings.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (settings.version) {
        std::printf("zqstation v%s\n", ZQ_STATION_VERSION);
        return 0;
    }
    if (settings.report)
        return report(settings.records, settings.since, settings.format);
    station::Options& opt = settings.opt;
    if (opt.tool.empty())
        opt.tool = own_directory() + "/zqflasher";
    if (settings.printConfig) {
        std::fputs(station::settings_text(settings).c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (access(opt.tool.c_str(), X_OK) != 0)
        return refuse("can't run the tool " + opt.tool + ": " + std::strerror(errno));
    opt.recipe = settings.recipe;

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

    station::Setup setup;
    if (!station::read_recipe_and_slots(settings, context, setup, error)) {
        error_line(error);
        return 2;
    }
    opt.slots = setup.slots;
    if (!station::prepare_log_dir(opt.logDir))
        return refuse("can't create the log directory " + opt.logDir + ": " + std::strerror(errno));
    // A directory that exists but takes no file would fail every board: refused before any.
    const std::string unwritable = station::unwritable_directory(opt.logDir);
    if (!unwritable.empty())
        return refuse("can't write into the log directory " + opt.logDir + ": " + unwritable);

    // The record of every board: opened (and the runs a dead earlier start left open marked) before
    // any board is touched; a database that cannot be kept refuses the start.
    records::Settings& recordSettings = settings.records;
    recordSettings.recipePath = settings.recipe;
    recordSettings.toolVersion = records::tool_version(opt.tool);
    std::unique_ptr<records::Records> kept;
    try {
        kept = std::make_unique<records::Records>(recordSettings);
    } catch (const std::exception& e) {
        return refuse(std::string("records: ") + e.what());
    }

    // Compressed images are expanded once, before any board is touched; the service manager hears
    // that the start goes on meanwhile.
    station::Notifier notifier;
    {
        std::FILE* out = opt.json ? stderr : stdout;  // stdout holds only JSON results with --json
        const auto say = [out](const std::string& line) { station::print_line(out, station::Priority::Info, line); };
        // The images' digests come from the records' hasher, which keeps them for the runs.
        const auto digest = [&kept](const std::string& path) { return kept->fileSha256(path); };
        bool prepared = false;
        notifier.whileStarting([&] { prepared = station::prepare_images(settings, context, say, digest, setup, error); });
        if (!prepared) {
            error_line(error);
            return 2;
        }
    }
    opt.cachedImages = setup.cachedImages;
    kept->prepareInputs(setup.inputs);
    opt.records = kept.get();

    // The live page and its metrics: served from their own thread, off copies of the state the
    // station publishes.
    page::Board board;
    page::MetricsBoard metrics;
    std::unique_ptr<page::Server> server;
    if (settings.http) {
        const std::string local = records::local_path(recordSettings);
        server = std::make_unique<page::Server>(board, page::records_results(local), settings.httpHosts);
        metrics.publish(station::metrics_base(*kept, setup.inputs, ZQ_STATION_VERSION));
        const bool shared = records::is_postgres_uri(recordSettings.db);
        server->setMetrics([&metrics, local, shared, id = kept->identity().stationId] {
            return page::metrics_text(metrics.current(), station::delivery_of(local, id, shared));
        });
        try {
            server->start(settings.httpAddress, settings.httpPort);
        } catch (const std::exception& e) {
            return refuse(e.what());
        }
        for (const std::string& url : server->urls())
            station::print_line(opt.json ? stderr : stdout, station::Priority::Info, "zqstation: page at " + url);
        opt.page = &board;
        opt.metrics = &metrics;
    }

    // With --config, SIGHUP reads it again.
    station::Service service;
    service.notifier = &notifier;
    if (!settings.configFile.empty())
        service.reload = [&args, &settings, &context] { return station::reload_settings(args, settings, context); };
    const auto tables = station::IdTables::fromConfig(g_usDevNewVid, g_usDevNewPid, g_usDevOldVid, g_usDevOldPid,
                                                      g_usMscVid, g_usMscPid);
    if (settings.http)
        kept->onAlert([&board](const std::string& text) { board.setRecords(text); });
    int status = station::run_station(opt, setup.steps, context, tables, service);
    kept->finish();  // no more alerts: the page goes before the records
    // Runs the server would not take need a person: exit status 4, unless the line stopped.
    if (kept->conflicts() > 0 && status != station::kLineStopped)
        status = records::kRunsUndelivered;
    if (server)
        server->end(status);  // every page gets the last state and the station's end
    return status;
}

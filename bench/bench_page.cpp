// What the live page costs the station: zqstation --http under the board emulator (one board, a
// recipe of TD) on a record of 50,000 runs put into its database by SQL (each with two steps).
// Prints the station's resident memory (VmRSS, and its peak VmHWM) when idle, with 20 event
// streams open and read, and after pages of results; and the time of one page of results (the
// default 100 and the largest, 1000), best of --rounds requests, first page and a page deep in
// the record.
//
//   bench_page [--runs 50000] [--rounds 10] [--tool PATH] [--emu PATH] [--station PATH]
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulated_bench.h"
#include "http.h"
#include "station/records/Store.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, which lets main poll for output that does
// not exist yet.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A field of /proc/PID/status in kB, -1 when missing.
long status_kb(pid_t pid, const std::string& field)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    // The colon makes the whole field name match. For a line such as "VmRSS:   1234 kB", stol
    // skips the blanks and stops at the unit, giving 1234. A process that has gone leaves no text
    // and so -1.
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Fills tables that must already exist. Everything goes in one transaction, which spares a commit
// for each row.
bool insert_runs(const std::string& db, unsigned count)
{
    sqlite3* raw = nullptr;
    if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK)
        return false;
    const std::string sql =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ")"
        " INSERT INTO runs (uid, station_id, station, host, operator, slot, port_path, location, serial, started_at,"
        " ended_at, result, failed_line, status, reason, attempts, log_path, recipe_path, recipe_sha256, tool_version)"
        " SELECT lower(hex(randomblob(16))), 'earlier', 'line-1', 'host', 'op', 'A' || (i % 8), '1-' || (i % 8), '10' || (i % 8), 'SN' || i,"
        " strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' seconds'),"
        " strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || (i + 60) || ' seconds'),"
        " CASE WHEN i % 10 = 0 THEN 'failed' ELSE 'ok' END, CASE WHEN i % 10 = 0 THEN 2 END,"
        " CASE WHEN i % 10 = 0 THEN 255 END,"
        " CASE WHEN i % 10 = 0 THEN 'Write LBA failed!; Error: ZQU_WriteLBA failed, err=-8' END,"
        " 1, 'logs/run.log', 'recipe.txt', 'abc', 'v1.1' FROM n;"
        "INSERT INTO steps (station_id, run_id, line, words, attempt, started_at, ended_at, status)"
        " SELECT 'earlier', id, line, CASE line WHEN 1 THEN 'TD' ELSE 'WL 0 image.bin' END, 1, started_at, ended_at, 0"
        " FROM runs, (SELECT 1 AS line UNION ALL SELECT 2) WHERE station_id = 'earlier';"
        "COMMIT;";
    const bool ok = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // sqlite3_exec stops at the first error, before COMMIT; closing then rolls the open
    // transaction back, so a failure leaves no partial record.
    sqlite3_close(raw);
    return ok;
}

// The best time of `rounds` requests for a page, in ms; -1 when one fails.
double best_page(unsigned port, const std::string& target, unsigned rounds)
{
    // -1 means no time yet, so it is also the result for zero rounds, which main counts as a
    // failure.
    double best = -1;
    for (unsigned i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const pagetest::Response r = pagetest::Get(port, target, "", std::chrono::seconds(60));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (r.status != 200)
            return -1;
        if (best < 0 || ms < best)
            best = ms;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    zqbench::Setup s = zqbench::parse_setup(argc, argv);
    // Two levels up from this program: <build>/bench/bench_page gives <build>/src/zqstation.
    std::string station = (s.exe.parent_path().parent_path() / "src/zqstation").string();
    unsigned runs = 50000;
    // Replaces whatever parse_setup stored, which is why the loop below reads --rounds again.
    s.rounds = 10;
    // Arguments are taken as key and value pairs. Other keys are passed over here, and a last key
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--station")
            station = argv[i + 1];
        else if (key == "--runs")
            runs = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 0));
        else if (key == "--rounds")
            s.rounds = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 0));
    }
    if (!zqbench::make_work_dir(s, "/tmp/zqbpXXXXXX"))
        return 1;
    std::filesystem::create_directories(s.dir + "/logs");
    const std::string db = s.dir + "/logs/station.db";
    {
        // The store lives just for this block, so it is destroyed before insert_runs opens the
        // same file through its own connection.
        records::Store made(db);
    }
    const auto filling = Clock::now();
    if (!insert_runs(db, runs)) {
        std::fprintf(stderr, "the record cannot be filled\n");
        return 1;
    }
    std::printf("%u runs (two steps each) inserted in %.1f s\n", runs,
                std::chrono::duration<double>(Clock::now() - filling).count());
    std::ofstream(s.scenario) << "[usb board]\nvid=0x5a52\npid=0x0140\nbcdusb=0x0201\nports=1\nserial=SN1\n";
    std::ofstream(s.dir + "/recipe.txt") << "TD\n";
    // The shell is the emulator's client. It starts the station in the background, saves its pid,
    // and waits for a file named stop before interrupting it. Port 0 lets the system pick a free
    // port, which is then read back from out.txt.
    const std::string script = "cd '" + s.dir + "'; '" + station + "' --tool '" + s.tool +
                               "' --log-dir logs --http 127.0.0.1:0 recipe.txt >out.txt 2>&1 & echo $! >station.pid; "
                               "while [ ! -e stop ]; do sleep 0.1; done; kill -INT $(cat station.pid); wait";
    std::vector<std::string> args = {s.emu, "--scenario", s.scenario, "--transcript", s.dir + "/t.jsonl",
                                     "--watchdog", "600", "--", "/bin/sh", "-c", script};
    // run blocks until the emulator ends, so it needs its own thread. The thread uses args and s
    // by reference; both have to outlive the join below.
    std::thread emulator([&] { zqbench::run(args, s.dir); });

    unsigned port = 0;
    pid_t pid = 0;
    // The slash after the digits matters: a half-written line cannot match with a port number cut
    // short.
    const std::regex printed("page at http://127\\.0\\.0\\.1:([0-9]+)/");
    for (auto deadline = Clock::now() + std::chrono::seconds(30); port == 0 && Clock::now() < deadline;) {
        std::smatch m;
        const std::string out = read_file(s.dir + "/out.txt");
        if (std::regex_search(out, m, printed)) {
            port = static_cast<unsigned>(std::stoul(m[1]));
            pid = std::stoi(read_file(s.dir + "/station.pid"));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    int failures = 0;
    if (port == 0) {
        std::fprintf(stderr, "the station printed no page address: %s\n", read_file(s.dir + "/out.txt").c_str());
        ++failures;
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(3));  // the board's run is over
        // VmHWM is the peak so far, so a rise between two lines shows which step caused it, even
        // if VmRSS has fallen back.
        const auto memory = [&](const char* when) {
            std::printf("%-44s VmRSS %6.1f MB  VmHWM %6.1f MB\n", when, status_kb(pid, "VmRSS") / 1024.0,
                        status_kb(pid, "VmHWM") / 1024.0);
        };
        memory("idle");
        // 20 pages' event streams, read for 5 s.
        std::vector<int> streams;
        for (int i = 0; i < 20; ++i) {
            streams.push_back(pagetest::Connect("127.0.0.1", port));
            pagetest::SendAll(streams.back(), "GET /events HTTP/1.0\r\n\r\n");
        }
        // The time is checked once per pass over all the streams, so the reading can run somewhat
        // past 5 seconds.
        for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;)
            for (int fd : streams)
                pagetest::ReadAll(fd, std::chrono::milliseconds(10));
        memory("with 20 event streams read");
        // The streams stay open, but are no longer read, while the three kinds of page are timed.
        const double first100 = best_page(port, "/api/results", s.rounds);
        memory("after pages of 100 (the default)");
        const double first1000 = best_page(port, "/api/results?limit=1000", s.rounds);
        memory("after pages of 1000 (the largest)");
        // With 50000 runs the cursor is 25000, halfway down the record.
        const double deep1000 = best_page(port, "/api/results?limit=1000&cursor=" + std::to_string(runs / 2), s.rounds);
        for (int fd : streams)
            close(fd);
        // Gives the station time to notice the closed connections before the last reading.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        memory("after all, the streams closed");
        std::printf("one page of results, best of %u: 100 newest %.1f ms, 1000 newest %.1f ms, 1000 from the "
                    "middle %.1f ms\n",
                    s.rounds, first100, first1000, deep1000);
        if (first100 < 0 || first1000 < 0 || deep1000 < 0)
            ++failures;
    }
    // Needed on the failure path too: without this file the shell keeps waiting and the join is
    // held up. The shell sees it within about 0.1 s, stops the station and exits. The directory
    // goes last, since the station and the shell work in it until then.
    std::ofstream(s.dir + "/stop");
    emulator.join();
    std::filesystem::remove_all(s.dir);
    return failures == 0 ? 0 : 1;
}

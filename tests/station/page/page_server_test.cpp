// zqstation --http against clients no browser would be: a large record read in pages while an
// event stream keeps its heartbeat, a thousand slow connections from one address, a header sent
// a byte at a time, a hard link in the log folder, a Host name that is not the station's.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "http.h"
#include "station/records/Store.h"
#include "station_support.h"

using namespace stationtest;
using namespace pagetest;
using zq::Bench;
using zq::RunResult;
using Clock = std::chrono::steady_clock;

namespace {

// The text of secret.txt, a file next to the log folder and not in it. An answer that holds this
// text has served the wrong file.
constexpr const char* kSecret = "TOP-SECRET-0451";

// `count` more finished runs, each with two steps, in one SQL transaction (not by running boards).
void InsertRuns(const std::string& db, int count)
{
    sqlite3* raw = nullptr;
    // An ASSERT_ returns from this helper alone, so after a failed open the calling test still
    // goes on with its next line.
    ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &raw));
    // The second call comes while the station is running on the same database: wait up to 10 s for
    // a lock instead of failing at once.
    sqlite3_busy_timeout(raw, 10000);
    const std::string n = std::to_string(count);
    const std::string sql =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ")"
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
        " FROM runs, (SELECT 1 AS line UNION ALL SELECT 2) WHERE station_id = 'earlier'"
        " AND id > (SELECT COALESCE(MAX(run_id), 0) FROM steps WHERE station_id = 'earlier');"
        "COMMIT;";
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error)) << (error ? error : "");
    sqlite3_free(error);
    // Closing also rolls back a transaction that an SQL error left open, so a failed call adds no
    // runs.
    sqlite3_close(raw);
}

// The best time of a few requests for one page, and its answer.
std::pair<double, Response> BestPage(unsigned port, const std::string& target)
{
    // Starts above any real time, so the first request always replaces it. The minimum is kept
    // because a busy machine can only make a request slower.
    double best = 1e9;
    Response r;
    for (int i = 0; i < 7; ++i) {
        const auto start = Clock::now();
        r = Get(port, target, "", std::chrono::seconds(30));
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        EXPECT_EQ(200, r.status) << r.body;
    }
    // The answer is that of the last request, not of the fastest; the callers need only its
    // content.
    return {best, r};
}

}  // namespace

// One station serves all the steps below, and their order matters: the log must be served before
// its file is swapped, and the event stream must be open before the record grows.
TEST(StationPageServer, NoClientStallsTheOthers)
{
    // Room for the thousand connections of this test.
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    // The soft limit may not go above the hard one. Each connection takes a descriptor here and
    // another in the station, and child processes inherit the limit.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);

    Bench b;
    b.addUsb("b1", kLoader + "ports=1\nserial=SN1\n");
    b.writeFile("secret.txt", kSecret);
    std::filesystem::create_directories(b.workDir() + "/logs");
    const std::string db = b.workDir() + "/logs/station.db";
    { records::Store made(db); }
    // The Store opened and closed above comes first because InsertRuns creates no tables.
    InsertRuns(db, 5000);

    // Port 0 lets the system choose a free port; the test learns it from the line the station
    // prints.
    const std::string station = StationCommand(b, "TD\n", "--json --http 127.0.0.1:0");
    RunResult run;
    // The script keeps the station in the background until a file named stop appears, then
    // interrupts it and prints its exit code. `run` is written by this thread, so it may be read
    // only after the join.
    std::thread stationThread([&] {
        run = b.runScript("cd \"$WORK\"\n" + station + " >out.json 2>err.txt &\necho $! >station.pid\n"
                          "while [ ! -e stop ]; do sleep 0.1; done\n"
                          "kill -INT $(cat station.pid); wait $(cat station.pid); echo rc=$?\n",
                          240);
    });
    // A failed ASSERT leaves the test early, and destroying a thread that is still joinable would
    // end the whole process. The stop file has to be written before the join, or the join would
    // wait for the script's time limit.
    struct Stop {
        Bench& b;
        std::thread& t;
        ~Stop()
        {
            b.writeFile("stop", "");
            if (t.joinable())
                t.join();
        }
    } stop {b, stationThread};
    unsigned port = 0;
    // The pattern ends in the newline so that a half-written line can't give a port with digits
    // missing.
    const std::regex printed("zqstation: page at http://127\\.0\\.0\\.1:([0-9]+)/\n");
    for (auto deadline = Clock::now() + std::chrono::seconds(20); port == 0 && Clock::now() < deadline;) {
        std::smatch m;
        const std::string err = zq::readFile(b.workDir() + "/err.txt");
        if (std::regex_search(err, m, printed))
            port = static_cast<unsigned>(std::stoul(m[1]));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(0u, port) << zq::readFile(b.workDir() + "/err.txt");

    // A Host that is not the station's (a DNS name rebound to it) is refused; its own is served.
    const Response foreign = Exchange(port, "GET /api/state HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) +
                                                "\r\nConnection: close\r\n\r\n", std::chrono::seconds(5));
    EXPECT_TRUE(foreign.status == 421 || foreign.status == 403) << foreign.status;
    EXPECT_EQ(200, Exchange(port, "GET /api/state HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                      "\r\nConnection: close\r\n\r\n", std::chrono::seconds(5)).status);
    const Response post = Exchange(port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                                         "Connection: close\r\n\r\n", std::chrono::seconds(5));
    EXPECT_EQ(405, post.status);
    // The leading line break ties the match to the start of a header line.
    EXPECT_TRUE(Contains(post.head, "\r\nAllow: GET, HEAD")) << post.head;

    // The board's log is served until a hard link to another file takes its name.
    std::string log;
    for (auto deadline = Clock::now() + std::chrono::seconds(30); log.empty() && Clock::now() < deadline;) {
        const auto state = nlohmann::json::parse(Get(port, "/api/state").body);
        if (!state["results"].empty() && state["results"][0]["log"].is_string())
            log = state["results"][0]["log"];
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(log.empty()) << zq::readFile(b.workDir() + "/err.txt");
    EXPECT_EQ(200, Get(port, "/log/" + log).status);
    const std::string logPath = b.workDir() + "/logs/" + log;
    // create_hard_link fails when the name exists, so the log has to go first.
    std::filesystem::remove(logPath);
    // A hard link is an ordinary file to the file system, so a check for symbolic links alone
    // would not notice it.
    std::filesystem::create_hard_link(b.workDir() + "/secret.txt", logPath);
    const Response linked = Get(port, "/log/" + log);
    EXPECT_EQ(404, linked.status);
    EXPECT_FALSE(Contains(linked.body, kSecret));

    // An event stream, its arrivals timed while the results are read.
    const int stream = Connect("127.0.0.1", port);
    ASSERT_GE(stream, 0);
    SendAll(stream, "GET /events HTTP/1.0\r\n\r\n");
    std::atomic<bool> reading {true};
    std::vector<Clock::time_point> arrivals;
    std::string streamText;
    // Declared empty and started only after its guard exists, so that each way out of the test
    // joins it.
    std::thread reader;
    struct Reader {
        std::atomic<bool>& on;
        std::thread& t;
        ~Reader()
        {
            on = false;
            if (t.joinable())
                t.join();
        }
    } readerGuard {reading, reader};
    reader = std::thread([&] {
        while (reading) {
            pollfd p {stream, POLLIN, 0};
            // The short wait lets the loop look at `reading` again within about 100 ms, even when
            // the stream is silent.
            if (poll(&p, 1, 100) <= 0)
                continue;
            char chunk[65536];
            const ssize_t n = recv(stream, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            // One entry per read, not per event: what is measured is the time without any bytes.
            arrivals.push_back(Clock::now());
            streamText.append(chunk, static_cast<std::size_t>(n));
        }
    });
    const auto measuring = Clock::now();

    // A page of 1000 on 5,000 records and on 50,000: the cost grows with the page, not the record.
    const auto [small, smallPage] = BestPage(port, "/api/results?limit=1000");
    InsertRuns(db, 45000);
    const auto [large, largePage] = BestPage(port, "/api/results?limit=1000");
    const auto page = nlohmann::json::parse(largePage.body);
    // The shape is checked first because `page` is const, and looking up a missing key in a const
    // json object is undefined.
    if (page.is_object() && page.contains("results") && page["results"].size() == 1000 && page["next"].is_string()) {
        // 45000 divides by 10, so InsertRuns made that run a failed one.
        EXPECT_EQ("failed", page["results"][0]["result"]) << "newest first: run 45000 of the second lot";
        const auto next = nlohmann::json::parse(
            Get(port, "/api/results?limit=2&cursor=" + page["next"].get<std::string>()).body);
        // The lot went in as one transaction, so its ids have no gaps: the page holds runs 45000
        // down to 44001 and the next one must begin with 44000.
        EXPECT_EQ(page["results"][999]["id"].get<long long>() - 1, next["results"][0]["id"].get<long long>());
    } else {
        ADD_FAILURE() << "no page of 1000 with a cursor: " << largePage.body.substr(0, 200);
    }
    EXPECT_LT(large, 5.0);
    // Compared with the time measured on this same machine: if the small record took 0.05 s, the
    // large one may take 0.15 s.
    EXPECT_LE(large, 3 * small) << "5,000 records: " << small << " s, 50,000: " << large << " s";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    reading = false;
    // Joined before the close, so the reader never polls a closed descriptor, and before
    // `arrivals` and `streamText` are read, which have no lock.
    reader.join();
    close(stream);
    // The stream heard from the station at least every 2 s throughout (a margin for the load).
    ASSERT_FALSE(arrivals.empty());
    // The wait for the first bytes counts as a gap too.
    Clock::duration longest = arrivals.front() - measuring;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
    EXPECT_LT(longest, std::chrono::milliseconds(2500)) << "seconds without a word: "
                                                        << std::chrono::duration<double>(longest).count();
    EXPECT_TRUE(Contains(streamText, "event: heartbeat\n")) << streamText.substr(0, 300);

    // 1000 slow connections from one address, a header byte every 2 s: another address is served.
    std::vector<int> slow;
    for (int i = 0; i < 1000; ++i) {
        // The crowd, the dripping client and the later request each have their own source address,
        // so a limit counted per address can tell them apart.
        const int fd = Connect("127.0.0.1", port, "127.0.0.2");
        if (fd >= 0)
            slow.push_back(fd);
    }
    // A header sent a byte every 2 s from an address of its own: cut within twice the deadline.
    const int dripping = Connect("127.0.0.1", port, "127.0.0.4");
    ASSERT_GE(dripping, 0);
    const auto dripStart = Clock::now();
    // At most 15 bytes of this are sent, which is "GET / HTTP/1.1" and the carriage return, so the
    // header is never complete.
    const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n";
    std::atomic<bool> dripping_on {true};
    // Stays zero when the connection is never cut, and then the lower bound below fails.
    Clock::duration cutAfter {};
    std::thread drip;
    struct Drip {
        std::atomic<bool>& on;
        std::thread& t;
        ~Drip()
        {
            on = false;
            if (t.joinable())
                t.join();
        }
    } dripGuard {dripping_on, drip};
    drip = std::thread([&] {
        for (std::size_t i = 0; dripping_on && i < 15; ++i) {  // 30 s at most
            // MSG_DONTWAIT keeps one full socket from holding up the round. The result is ignored,
            // as the station may have closed some of these.
            for (int fd : slow)
                send(fd, &header[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            // ReadAll also sets the pace: it waits 2 s on a silent connection but returns at once
            // when the station closes it.
            if (send(dripping, &header[i], 1, MSG_NOSIGNAL) != 1 || ReadAll(dripping, std::chrono::seconds(2)).empty()) {
                pollfd p {dripping, POLLIN, 0};
                char c;
                // An empty read can mean silence or a close. Only a recv of 0 is the end of the
                // stream, and it can be read again after ReadAll has met it.
                if (poll(&p, 1, 0) > 0 && recv(dripping, &c, 1, MSG_DONTWAIT) == 0) {
                    cutAfter = Clock::now() - dripStart;
                    return;
                }
            }
        }
    });
    // By now the second round of bytes is due, so the request below meets the crowd while it is
    // active.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto asked = Clock::now();
    const Response other = Get(port, "/", "", std::chrono::seconds(5), "127.0.0.3");
    EXPECT_EQ(200, other.status);
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
    // Joined before the flag is cleared: the other way round, the loop could end before it has
    // seen the cut.
    drip.join();
    dripping_on = false;
    EXPECT_GT(cutAfter, std::chrono::seconds(5)) << "cut by its deadline, not at once";
    EXPECT_LE(cutAfter, 2 * std::chrono::seconds(10)) << std::chrono::duration<double>(cutAfter).count() << " s";
    close(dripping);
    for (int fd : slow)
        close(fd);

    b.writeFile("stop", "");
    stationThread.join();
    // The station's own output goes to files, so the script prints nothing but the exit code.
    EXPECT_EQ("rc=0\n", run.out) << run.err << zq::readFile(b.workDir() + "/err.txt");
}

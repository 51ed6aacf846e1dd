// The page's pieces that need no server: the --http value, the published state, the log lookup,
// the Host names served, the header deadline, the results' query and pages.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "station/page/Connections.h"
#include "station/page/Hosts.h"
#include "station/page/Json.h"
#include "station/page/Results.h"
#include "station/page/Server.h"
#include "station/page/State.h"
#include "station/records/Store.h"

namespace {

// Only slot and state are set; the other fields keep Tile's defaults, which the JSON test needs in
// order to see null for the first tile's serial and failed line.
page::Tile MakeTile(const std::string& slot, const std::string& state)
{
    page::Tile tile;
    tile.slot = slot;
    tile.state = state;
    return tile;
}

}  // namespace

// A bare port goes with 127.0.0.1. An address must be numeric and bring its own port, and an IPv6
// one needs brackets, since "::1:80" does not show where the address ends. Port 0 is accepted and
// 65535 is the highest.
TEST(PageListen, AddressAndPort)
{
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        unsigned port;
    };
    for (const Case& c : std::vector<Case> {{"8080", true, "127.0.0.1", 8080},
                                            {"0", true, "127.0.0.1", 0},
                                            {"0.0.0.0:80", true, "0.0.0.0", 80},
                                            {"127.0.0.2:65535", true, "127.0.0.2", 65535},
                                            {"[::1]:8080", true, "::1", 8080},
                                            {"65536", false, "", 0},
                                            {"", false, "", 0},
                                            {"localhost:80", false, "", 0},
                                            {"1.2.3.4:", false, "", 0},
                                            {"::1:80", false, "", 0},
                                            {"[::1]", false, "", 0},
                                            {"-1", false, "", 0},
                                            {"80x", false, "", 0}}) {
        // Start values that no accepted row expects, so a parser that returns true without filling
        // both outputs fails here.
        std::string address = "unset", error;
        unsigned port = 7;
        EXPECT_EQ(c.ok, page::parse_listen(c.text, address, port, error)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.address, address) << c.text;
            EXPECT_EQ(c.port, port) << c.text;
        } else {
            // A refusal has to say why; what it leaves in address and port is not checked.
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(PageBoard, APublishThatChangesNothingButTimeIsNoNewVersion)
{
    page::Board board;
    int changes = 0;
    board.onChange([&] { ++changes; });
    page::Snapshot s;
    s.tiles.push_back(MakeTile("A1", "running"));
    s.tiles[0].step = 1;
    s.tiles[0].steps = 3;
    board.publish(s);
    board.publish(s);
    // Two publishes of an equal snapshot count as one version, so the second must be compared with
    // the first and dropped.
    EXPECT_EQ(1u, board.current().second);
    s.tiles[0].percent = 40;
    board.publish(s);
    EXPECT_EQ(2u, board.current().second);
    // Three publishes so far but two callbacks: the callback runs with a new version, not with
    // each call.
    EXPECT_EQ(2, changes);
    EXPECT_EQ(40, board.current().first->tiles[0].percent);
    // A word about the records shows at once, and with every snapshot after.
    board.setRecords("1 record is not delivered");
    // setRecords makes a version by itself, with no publish to carry it.
    EXPECT_EQ(3u, board.current().second);
    EXPECT_EQ("1 record is not delivered", board.current().first->records);
    // s.records is never set in this test, so the board has to put its own text into each snapshot
    // it takes; otherwise this publish would wipe the word about the records.
    s.tiles[0].percent = 50;
    board.publish(s);
    EXPECT_EQ("1 record is not delivered", board.current().first->records);
    EXPECT_EQ("1 record is not delivered",
              nlohmann::json::parse(page::state_json(*board.current().first))["records"]);
}

TEST(PageBoard, LogsAreFoundByTheirNameOnly)
{
    page::Board board;
    // The log is added with its directory but looked up by its bare file name. An empty string is
    // the answer for a name that was not added.
    board.addLog("logs/20260105-101500-A1-SN1.log");
    EXPECT_EQ("logs/20260105-101500-A1-SN1.log", board.logPath("20260105-101500-A1-SN1.log"));
    // The lookup takes the exact name and does not normalize paths: even "./" before or "/" after
    // a known name finds nothing.
    for (const char* name : {"", "..", "../20260105-101500-A1-SN1.log", "logs/20260105-101500-A1-SN1.log",
                             "20260105-101500-A1-SN1.log/", "./20260105-101500-A1-SN1.log", "station.db"})
        EXPECT_EQ("", board.logPath(name)) << name;
}

TEST(PageJson, UnknownValuesAreNullAndBytesFromBoardsStayValid)
{
    page::Snapshot s;
    s.tiles.push_back(MakeTile("A1", "empty"));
    s.tiles.push_back(MakeTile("A2", "failed"));
    // The byte 0xff can't occur in UTF-8, so it can't go into JSON as it is. The serial arrives as
    // the readable text \xff, four characters, and the markup after it reads back unchanged.
    s.tiles[1].serial = "S\xff<b>";
    s.tiles[1].failedLine = 2;
    s.tiles[1].reason = "WL failed";
    s.tiles[1].gone = true;
    s.ok = 5;  // runs: a board failed twice before it passed
    s.failed = 3;
    s.boardsOk = 3;
    s.boardsFailed = 1;
    s.hours = 0.01;  // under a minute: no rate yet
    const auto j = nlohmann::json::parse(page::state_json(s));
    EXPECT_EQ(true, j["slots"][1]["gone"]);
    EXPECT_TRUE(j["slots"][1]["note"].is_null());
    // The totals' failed counts runs (3), while the yield below counts boards: 3 of 3 + 1 is 75 %.
    // Taken from the runs it would be 5 of 8, 62.5 %.
    EXPECT_EQ(3, j["totals"]["failed"]);
    EXPECT_TRUE(j["slots"][0]["serial"].is_null());
    EXPECT_TRUE(j["slots"][0]["failed_line"].is_null());
    EXPECT_EQ(2, j["slots"][1]["failed_line"]);
    EXPECT_EQ("S\\xff<b>", j["slots"][1]["serial"]);
    EXPECT_TRUE(j["records"].is_null());
    EXPECT_DOUBLE_EQ(75.0, j["totals"]["yield"].get<double>());
    EXPECT_TRUE(j["totals"]["boards_per_hour"].is_null());
    s.hours = 0.5;
    // The rate counts finished boards, passed and failed: 4 in 0.5 h is 8 an hour. Passed boards
    // alone would give 6, runs 16.
    EXPECT_DOUBLE_EQ(8.0, nlohmann::json::parse(page::state_json(s))["totals"]["boards_per_hour"].get<double>());
}

TEST(PageHosts, OnlyThisMachinesNamesAndAddressesAndThoseGiven)
{
    page::Hosts hosts("0.0.0.0", 8080, {"Line-Screen.example"});
    const auto addresses = page::machine_addresses(true, false);
    // Must stop the test when empty: the table below takes addresses.front().
    ASSERT_FALSE(addresses.empty());
    struct Case {
        std::string host;
        bool allowed;
    };
    // The port may be left out, but when given it must be the page's own. Names compare whole,
    // without regard to case or a final dot: "line-screen.example.evil" only begins with a given
    // name and is refused.
    for (const Case& c : std::vector<Case> {{"", true},  // HTTP/1.0: no browser
                                            {"127.0.0.1", true},
                                            {"127.0.0.1:8080", true},
                                            {addresses.front() + ":8080", true},
                                            {"localhost:8080", true},
                                            {"LOCALHOST.", true},
                                            {"line-screen.example:8080", true},
                                            {"127.0.0.1:8081", false},
                                            {"rebound.example", false},
                                            {"rebound.example:8080", false},
                                            {"line-screen.example.evil", false},
                                            {"203.0.113.9:8080", false},
                                            {"[::1", false},
                                            {":8080", false},
                                            {"[2001:db8::1]:8080", false}})
        EXPECT_EQ(c.allowed, hosts.allowed(c.host)) << c.host;
    // The listening address itself, whatever the machine's.
    page::Hosts own("127.0.0.7", 80, {});
    EXPECT_TRUE(own.allowed("127.0.0.7"));
}

TEST(PageConnections, AHeaderThatTakesTooLongIsCut)
{
    using Clock = page::Connections::Clock;
    page::Connections connections;
    int slow[2], quick[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, slow));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, quick));
    // No libmicrohttpd connection is behind these pointers. They are just two distinct keys, so
    // Connections may compare them but must not follow them or hand them to the library.
    auto* a = reinterpret_cast<MHD_Connection*>(&slow);
    auto* b = reinterpret_cast<MHD_Connection*>(&quick);
    // The time is passed in by hand, so the deadlines are tested without waiting.
    const Clock::time_point t0 {};
    connections.started(a, slow[0], t0);
    connections.started(b, quick[0], t0);
    connections.headerDone(b);
    // The deadline itself already counts as overdue: nothing is cut 1 ms before it, and one
    // connection exactly at it. The quick one is not counted because its header was reported done.
    EXPECT_EQ(0u, connections.cutOverdue(t0 + page::kHeaderDeadline - std::chrono::milliseconds(1)));
    EXPECT_EQ(1u, connections.cutOverdue(t0 + page::kHeaderDeadline));
    char byte;
    // A read of 0 is the end of the stream seen from the peer's side. The socket blocks, so if it
    // were not shut this read would hang instead of failing.
    EXPECT_EQ(0, read(slow[1], &byte, 1)) << "the slow one's socket is shut";
    EXPECT_EQ(0u, connections.cutOverdue(t0 + page::kHeaderDeadline * 2)) << "once";
    // A kept-alive connection's next header has its own deadline, from its request's end.
    connections.requestDone(b, t0 + std::chrono::seconds(30));
    EXPECT_EQ(0u, connections.cutOverdue(t0 + std::chrono::seconds(30) + page::kHeaderDeadline / 2));
    connections.closed(b);
    EXPECT_EQ(0u, connections.cutOverdue(t0 + std::chrono::hours(1))) << "a closed connection is forgotten";
    for (int fd : {slow[0], slow[1], quick[0], quick[1]})
        close(fd);
    EXPECT_GE(page::connection_budget(), 16u);
    EXPECT_LE(page::connection_budget(), page::kMaxConnections);
}

TEST(PageResults, QueryArguments)
{
    struct Case {
        const char* since;
        const char* limit;
        const char* cursor;
        bool ok;
        unsigned wantLimit;
        std::int64_t wantCursor;
    };
    // A null pointer stands for an argument that is absent, which differs from an empty one:
    // absent gives limit 100 and cursor 0, empty is refused. Limits run from 1 to 1000. A cursor
    // of 0 can't be asked for, and the twenty-digit one is beyond 64 bits.
    for (const Case& c : std::vector<Case> {{nullptr, nullptr, nullptr, true, 100, 0},
                                            {"2026-01-05", "1", "17", true, 1, 17},
                                            {nullptr, "1000", nullptr, true, 1000, 0},
                                            {nullptr, "1001", nullptr, false, 0, 0},
                                            {nullptr, "0", nullptr, false, 0, 0},
                                            {nullptr, "-1", nullptr, false, 0, 0},
                                            {nullptr, "", nullptr, false, 0, 0},
                                            {nullptr, nullptr, "0", false, 0, 0},
                                            {nullptr, nullptr, "12x", false, 0, 0},
                                            {nullptr, nullptr, "99999999999999999999", false, 0, 0},
                                            {"yesterday", nullptr, nullptr, false, 0, 0}}) {
        try {
            const page::ResultsQuery q = page::parse_results_query(c.since, c.limit, c.cursor);
            EXPECT_TRUE(c.ok) << (c.limit ? c.limit : "") << (c.cursor ? c.cursor : "");
            EXPECT_EQ(c.wantLimit, q.limit);
            EXPECT_EQ(c.wantCursor, q.cursor);
        } catch (const std::invalid_argument&) {
            // Only invalid_argument counts as a refusal. Another exception, such as the
            // out_of_range that std::stoll throws for a number too large, would leave the try
            // block and fail the test.
            EXPECT_FALSE(c.ok) << (c.since ? c.since : "") << (c.limit ? c.limit : "") << (c.cursor ? c.cursor : "");
        }
    }
}

TEST(PageResults, PagesWalkEveryRunOnceNewestFirst)
{
    char tmpl[] = "/tmp/zqresultsXXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string db = dir + "/station.db";
    {
        // The store lives in its own block, so it is destroyed before the file is opened directly
        // below.
        records::Store store(db);
        records::Identity who;
        who.stationId = "s";
        records::RunStart start;
        for (int i = 0; i < 7; ++i) {
            start.slot = "A" + std::to_string(i);
            start.startedAt = "2026-01-05T10:00:0" + std::to_string(i) + ".000Z";
            store.beginRun(who, start);
        }
    }
    // The first three were started on an earlier day.
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &raw));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "UPDATE runs SET started_at = '2020-01-01T00:00:00.000Z' WHERE id <= 3",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(raw);

    const page::ResultsSource source = page::records_results(db);
    std::vector<std::int64_t> ids;
    page::ResultsQuery query;
    // Seven runs at three a page come as 7 6 5, then 4 3 2, then 1, whose next is null.
    query.limit = 3;
    // Three pages are enough; the bound ends the walk if next never becomes null.
    for (int pages = 0; pages < 10; ++pages) {
        const auto j = nlohmann::json::parse(source(query));
        for (const auto& r : j["results"])
            ids.push_back(r["id"]);
        if (j["next"].is_null())
            break;
        // next is a string in the JSON and goes back as the number the query takes.
        query.cursor = std::stoll(j["next"].get<std::string>());
    }
    EXPECT_EQ((std::vector<std::int64_t> {7, 6, 5, 4, 3, 2, 1}), ids);
    // Start afresh: the cursor left from the walk would hide newer runs. Runs 4 to 7 remain after
    // the date, fewer than the default limit, so there is no next page.
    query = {};
    query.since = "2021-01-01T00:00:00.000Z";
    const auto recent = nlohmann::json::parse(source(query));
    EXPECT_EQ(4u, recent["results"].size());
    EXPECT_TRUE(recent["next"].is_null());
    // A database that is not there is an error, not an empty page.
    EXPECT_THROW(page::records_results(dir + "/none.db")({}), std::runtime_error);
    std::filesystem::remove_all(dir);
}

TEST(PageResults, TheWorkerAnswersInTurnAndAtItsStop)
{
    // Holds the worker inside its first query until released, so that the queries behind it pile
    // up. The future is shared because the lambda holding it must be copyable to be stored as a
    // std::function.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    page::ResultsWorker worker([released](const page::ResultsQuery& q) {
        released.wait();
        // The limit serves as the query's number here: 2 is the one that fails, the others answer
        // with their own number.
        if (q.limit == 2)
            throw std::runtime_error("database is locked");
        return std::to_string(q.limit);
    });
    std::vector<std::pair<unsigned, std::string>> answers;
    std::mutex mutex;
    // Runs on the worker's thread as well as during stop, hence the mutex around answers.
    const auto done = [&](unsigned status, std::string body) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.emplace_back(status, body);
    };
    const auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return answers.size();
    };
    page::ResultsQuery q;
    unsigned queued = 0;
    // Ends at the first refused submit, so queued is the number accepted; 40 only keeps the loop
    // finite should nothing be refused.
    for (q.limit = 1; q.limit <= 40 && worker.submit(q, done); ++q.limit)
        ++queued;
    // The checks at the end read three answers, so at least three queries must have been accepted.
    EXPECT_GE(queued, 3u);
    EXPECT_LT(queued, 40u) << "no bound on the queries waiting";
    // Released: the first three in turn, a failure among them stops nothing.
    std::thread opener([&] {
        release.set_value();
    });
    // Wait for three answers before stopping, so that they come from the source and not from the
    // stop, which answers what still waits in its own way.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         count() < 3 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    opener.join();
    // Must come before the end of the test: answers and mutex are declared after worker and so
    // destroyed before it, while done still refers to them.
    worker.stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(queued, answers.size()) << "every query is answered, by the worker or at its stop";
    EXPECT_EQ(std::make_pair(200u, std::string("1")), answers[0]);
    // The exception's text becomes the body of a 503, with a newline added, and the next query is
    // still run.
    EXPECT_EQ(std::make_pair(503u, std::string("database is locked\n")), answers[1]);
    EXPECT_EQ(std::make_pair(200u, std::string("3")), answers[2]);
    // The mutex is held here and is not recursive, so a refused submit has to return false without
    // calling done.
    EXPECT_FALSE(worker.submit(q, done)) << "stopped";
}

// The page's pieces that need no server: the --http value, the published state, the log lookup.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "station/page/Json.h"
#include "station/page/Server.h"
#include "station/page/State.h"

namespace {

page::Tile MakeTile(const std::string& slot, const std::string& state)
{
    page::Tile tile;
    tile.slot = slot;
    tile.state = state;
    return tile;
}

}  // namespace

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
        std::string address = "unset", error;
        unsigned port = 7;
        EXPECT_EQ(c.ok, page::parse_listen(c.text, address, port, error)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.address, address) << c.text;
            EXPECT_EQ(c.port, port) << c.text;
        } else {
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
    EXPECT_EQ(1u, board.current().second);
    s.tiles[0].percent = 40;
    board.publish(s);
    EXPECT_EQ(2u, board.current().second);
    EXPECT_EQ(2, changes);
    EXPECT_EQ(40, board.current().first->tiles[0].percent);
    // A word about the records shows at once, and with every snapshot after.
    board.setRecords("1 record is not delivered");
    EXPECT_EQ(3u, board.current().second);
    EXPECT_EQ("1 record is not delivered", board.current().first->records);
    s.tiles[0].percent = 50;
    board.publish(s);
    EXPECT_EQ("1 record is not delivered", board.current().first->records);
    EXPECT_EQ("1 record is not delivered",
              nlohmann::json::parse(page::state_json(*board.current().first))["records"]);
}

TEST(PageBoard, LogsAreFoundByTheirNameOnly)
{
    page::Board board;
    board.addLog("logs/20260105-101500-A1-SN1.log");
    EXPECT_EQ("logs/20260105-101500-A1-SN1.log", board.logPath("20260105-101500-A1-SN1.log"));
    for (const char* name : {"", "..", "../20260105-101500-A1-SN1.log", "logs/20260105-101500-A1-SN1.log",
                             "20260105-101500-A1-SN1.log/", "./20260105-101500-A1-SN1.log", "station.db"})
        EXPECT_EQ("", board.logPath(name)) << name;
}

TEST(PageJson, UnknownValuesAreNullAndBytesFromBoardsStayValid)
{
    page::Snapshot s;
    s.tiles.push_back(MakeTile("A1", "empty"));
    s.tiles.push_back(MakeTile("A2", "failed"));
    s.tiles[1].serial = "S\xff<b>";
    s.tiles[1].failedLine = 2;
    s.tiles[1].reason = "WL failed";
    s.ok = 3;
    s.failed = 1;
    s.hours = 0.01;  // under a minute: no rate yet
    const auto j = nlohmann::json::parse(page::state_json(s));
    EXPECT_TRUE(j["slots"][0]["serial"].is_null());
    EXPECT_TRUE(j["slots"][0]["failed_line"].is_null());
    EXPECT_EQ(2, j["slots"][1]["failed_line"]);
    EXPECT_EQ("S\\xff<b>", j["slots"][1]["serial"]);
    EXPECT_TRUE(j["records"].is_null());
    EXPECT_DOUBLE_EQ(75.0, j["totals"]["yield"].get<double>());
    EXPECT_TRUE(j["totals"]["boards_per_hour"].is_null());
    s.hours = 0.5;
    EXPECT_DOUBLE_EQ(8.0, nlohmann::json::parse(page::state_json(s))["totals"]["boards_per_hour"].get<double>());
}

// zqstation on a factory floor, cases that wait out the settle time: a board back within it is
// told from another board by its serial; a failed board that is replugged runs again, then is
// set aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "station_support.h"

using namespace stationtest;
using zq::Bench;
using zq::RunResult;

namespace {

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++n;
    return n;
}

}  // namespace

TEST(StationFloorSlow, WithinTheSettleTimeTheSameBoardIsLeftAndAnotherIsFlashed)
{
    Bench b;
    // Slot A1 is one physical port seen on two buses. Board x is flashed, pulled and put back
    // (the same board, left alone), then pulled again; board y goes into the same slot within the
    // settle time and is flashed. Board n has no serial: back within the settle time, it is taken
    // for the same board, with a line.
    b.addUsb("x", kLoader + "bus=1\nports=1\nserial=X1\nunplug_at_ms=1500,2600\nreplug_at_ms=1900\n");
    b.addUsb("y", kLoader + "bus=2\nports=1\nserial=Y2\nplug_at_ms=3000\n");
    b.addUsb("n", kLoader + "bus=1\nports=2\nunplug_at_ms=1500\nreplug_at_ms=1900\n");
    const std::string slots = b.writeFile("slots.txt", "A1 1-1 2-1\nN 1-2\n");
    RunResult r = RunStation(b, "TD\n", {"--slots", slots, "--settle", "3", "--count", "3", "--json"}, 60);
    EXPECT_EQ(0, r.exitCode) << r.err;
    const auto results = JsonResults(r.out);
    ASSERT_EQ(3u, results.size()) << r.out;
    std::vector<std::string> seen;
    for (const auto& result : results) {
        EXPECT_EQ("ok", Str(result, "result"));
        seen.push_back(Str(result, "slot") + " " + (Str(result, "serial") == "<missing>" ? "-" : Str(result, "serial")));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<std::string>{"A1 X1", "A1 Y2", "N -"}), seen);
    EXPECT_EQ(1u, r.events("cbw", "x").size()) << "back within the settle time: the same board, not run again";
    EXPECT_EQ(1u, r.events("cbw", "y").size()) << "another board in a done slot is flashed";
    EXPECT_EQ(1u, r.events("cbw", "n").size());
    EXPECT_GT(r.events("cbw", "y").at(0).real("t"), r.events("enumerate", "y").at(0).real("t"));
    EXPECT_EQ(1u, Count(r.err, "N board without a serial back within the settle time: taken as the same board "
                               "(noserial)\n"))
        << r.err;
}

TEST(StationFloorSlow, AFailedBoardRepluggedRunsAgainThenIsSetAside)
{
    Bench b;
    // f fails its first write only: replugged, it runs again and is ok. g fails every write: it
    // runs again once (--retries 0), and back a third time it is set aside.
    b.addUsb("f", kLoader + "ports=1\nserial=F1\nfault=status opcode=0x15 nth=1\nunplug_at_ms=1200\nreplug_at_ms=1500\n");
    b.addUsb("g", kLoader + "ports=2\nserial=G2\nfault=status opcode=0x15\nunplug_at_ms=1200,2700\n"
                            "replug_at_ms=1500,3000\n");
    b.writeFile("image.bin", zq::noise(8 * 1024, 3));
    const std::string station = StationCommand(b, "WL 0 image.bin\n", "--json --settle 3");
    RunResult r = b.runScript("cd \"$WORK\"\n" + station + " >out.json 2>err.txt &\npid=$!\nsleep 4.5\n"
                              "kill -INT $pid; wait $pid; echo rc=$?\n",
                              60);
    EXPECT_EQ("rc=1\n", r.out) << r.err;
    const std::string err = zq::readFile(b.workDir() + "/err.txt");
    const auto results = JsonResults(zq::readFile(b.workDir() + "/out.json"));
    ASSERT_EQ(4u, results.size()) << err;
    std::vector<std::string> seen;
    for (const auto& result : results)
        seen.push_back(Str(result, "serial") + " " + Str(result, "result") + " " + std::to_string(Num(result, "attempts")));
    for (const char* expected : {"F1 failed 1", "G2 failed 1", "F1 ok 2", "G2 failed 2"})
        EXPECT_EQ(1, std::count(seen.begin(), seen.end(), expected)) << expected;
    EXPECT_TRUE(zq::noise(8 * 1024, 3) == b.storage("f").substr(0, 8 * 1024));
    EXPECT_EQ(2u, r.events("claim", "g").size()) << "two runs, then set aside";
    EXPECT_EQ(1u, Count(err, "1-2 G2 failed 2 runs in a row here: set aside until another board comes or the slot "
                             "stays empty for 3.00 s\n"))
        << err;
}

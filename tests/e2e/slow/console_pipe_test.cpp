// Console output into a pipe (a station's `| tee`, a CI log): each line leaves the tool as it is
// printed, not when the command ends.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

TEST(ConsolePipe, ProgressLineArrivesBeforeTheCommandEnds)
{
    // The board holds the status of the second piece for 2 s, so the first progress line must be
    // read from the pipe well before the last one. The reader stamps each line as it arrives.
    zq::Bench b;
    b.addUsb("board", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nfault=delay opcode=0x15 nth=2 ms=2000\n");
    b.writeFile("raw.bin", std::string(100000, 'x'));
    const zq::RunResult r = b.runScript(
        "{ \"$ZQ\" WL 0 \"$WORK/raw.bin\"; echo \"status=$?\"; } |\n"
        "while IFS= read -r line; do echo \"$(date +%s%N) $line\"; done\n",
        60);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::vector<std::pair<long long, std::string>> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const auto blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        lines.emplace_back(std::stoll(line.substr(0, blank)), line.substr(blank + 1));
    }
    // After the start-up lines: the two progress lines and the tool's exit status.
    ASSERT_GE(lines.size(), 3u) << r.out;
    const std::size_t n = lines.size();
    EXPECT_EQ(lines[n - 3].second, "Write LBA from file (65%)\r");
    EXPECT_EQ(lines[n - 2].second, "Write LBA from file (100%)\r");
    EXPECT_EQ(lines[n - 1].second, "status=0");
    const long long gapMs = (lines[n - 2].first - lines[n - 3].first) / 1000000;
    EXPECT_GE(gapMs, 1500) << "the first progress line was held back until the end";
}

// The bounded waits of the SPI commands: the ready flag, the started loader and the mailbox
// requests give up 5 to 6 seconds after they began, polling every millisecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "spi_support.h"

using namespace spie2e;

namespace {

// The exchange gives up once more than 5 whole seconds have passed: between 5 and 6 seconds
// after its start. The margins cover the emulator's time stamps and scheduling.
constexpr double kMinWaitMs = 4900;
// The lower bound sits 100 ms under the 5-second minimum and this one 900 ms over the 6-second
// maximum, so a slow host has more room than an early exit.
constexpr double kMaxWaitMs = 6900;

// What one failed ready check prints. The left value is the not_ready_value=0x1234 that both tests
// using this text give their board, so the two must change together.
const char* const kMismatch = "0x1234!=0x0FF0AA55!\r\n";

std::string repeat(const std::string& s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// Matches a whole log line, not a part of it, so the expected text needs its level and function
// prefix. The log is read at the call, so call this after the run.
bool logged(const zq::Bench& b, const std::string& line)
{
    const auto log = b.logLines();
    return std::find(log.begin(), log.end(), line) != log.end();
}

// Mailbox polls after a request, with the time from the request to the last of them.
struct Polls {
    // Successful and failed reads of the mailbox both count.
    size_t count = 0;
    double spanMs = 0;
};

// Walks the transcript once and keeps the time of the latest matching event. Failed reads are
// counted too, so that a link on which every poll fails can be timed the same way as a silent
// board.
Polls pollsAfter(const zq::RunResult& r, double requestT)
{
    Polls p;
    // Starting from the request time makes the span 0 when no poll follows, which then fails the
    // callers' minimum.
    double last = requestT;
    for (const auto& e : r.transcript) {
        const bool mailboxRead = e.ev() == "spi_read" && e.num("addr") == kMailbox;
        const bool failedRead = e.ev() == "spi_fault" && e.str("kind") == "fail_read" && e.num("addr") == kMailbox;
        // Strictly later, so mailbox reads up to the moment of the request stay out of the count.
        if ((mailboxRead || failedRead) && e.real("t") > requestT) {
            ++p.count;
            last = e.real("t");
        }
    }
    p.spanMs = last - requestT;
    return p;
}

}  // namespace

TEST(SpiWaits, ReadyFlagNeverShownEndsSilentlyAfterFiveToSixSeconds)
{
    zq::Bench b;
    b.addSpi("spi0", "ready_after_reads=never\nnot_ready_value=0x1234\n");
    const std::string loader = packLoader(b, "loader.bin", testBytes(1000, 1), testBytes(1000, 2));
    const auto lr = runListed(b, {"SDB", loader});
    const auto reads = lr.run.events("spi_status2");
    // Polling each millisecond for 5 seconds would give about 5000 reads; 100 is a loose floor.
    // Stopping here on failure also keeps front() and back() below off an empty list.
    ASSERT_GT(reads.size(), 100u) << "one read about every millisecond";
    EXPECT_EQ(lr.run.exitCode, 255);
    // Only the first 28 characters of the link text appear, then one mismatch line per status read
    // and no closing failure message.
    EXPECT_EQ(lr.run.out, opening(b, lr) + std::string(kLinkLines).substr(0, 28) + repeat(kMismatch, reads.size()));
    const double span = reads.back().real("t") - reads.front().real("t");
    EXPECT_GE(span, kMinWaitMs);
    EXPECT_LE(span, kMaxWaitMs);
    // The ready flag comes before any transfer, so no loader byte may have been written.
    EXPECT_TRUE(lr.run.events("spi_write").empty());
}

TEST(SpiWaits, LoaderNeverReady)
{
    zq::Bench b;
    b.addSpi("spi0", "loader_ready_after_reads=never\nnot_ready_value=0x1234\n");
    const std::string loader = packLoader(b, "loader.bin", testBytes(1000, 1), testBytes(1000, 2));
    const auto lr = runListed(b, {"SDB", loader});
    // Status reads in other states are left out, so that the count equals the number of mismatch
    // lines printed while the loader starts.
    std::vector<zq::Event> waits;
    for (const auto& e : lr.run.events("spi_status2"))
        if (e.str("state") == "loader_starting")
            waits.push_back(e);
    ASSERT_GT(waits.size(), 100u);
    EXPECT_EQ(lr.run.exitCode, 255);
    EXPECT_EQ(lr.run.out, opening(b, lr) + kLinkLines + "Boot Req Addr=0xfec0f000\r\n" +
                              "start to write loader data.\r\nstart to write loader code.\r\n" +
                              "start to wait loader running.\r\n" + repeat(kMismatch, waits.size()) +
                              "Failed to wait loader!\r\n");
    // The last boot request is the one for the code part, after which the wait begins.
    const double span = waits.back().real("t") - lr.run.events("spi_boot_request").back().real("t");
    EXPECT_GE(span, kMinWaitMs);
    EXPECT_LE(span, kMaxWaitMs);
}

TEST(SpiWaits, BootRequestLeftPendingOrUnreadable)
{
    // A board that never answers, and a link on which every poll fails: both time out with the
    // status still pending.
    for (const char* keys : {"pending_request=0x471\n", "fail_read=0xFEC0F000\n"}) {
        SCOPED_TRACE(keys);
        zq::Bench b;
        b.addSpi("spi0", keys);
        const std::string loader = packLoader(b, "loader.bin", testBytes(1000, 1), testBytes(1000, 2));
        const auto lr = runListed(b, {"SDB", loader});
        EXPECT_EQ(lr.run.exitCode, 255);
        // The output ends at the data part: neither the code part nor the loader wait is
        // announced.
        EXPECT_EQ(lr.run.out, opening(b, lr) + kLinkLines + "Boot Req Addr=0xfec0f000\r\n" +
                                  "start to write loader data.\r\n" +
                                  "Failed to run request at the state of flash data!\r\n");
        EXPECT_TRUE(logged(b, "ERROR:spi_request-->run request is timeout,err=0x1"));
        const auto requests = lr.run.events("spi_boot_request");
        ASSERT_EQ(requests.size(), 1u);
        const Polls polls = pollsAfter(lr.run, requests[0].real("t"));
        EXPECT_GT(polls.count, 100u);
        EXPECT_GE(polls.spanMs, kMinWaitMs);
        EXPECT_LE(polls.spanMs, kMaxWaitMs);
        EXPECT_EQ(lr.run.events("spi_boot_request").size(), 1u) << "no code part after the failed request";
    }
}

TEST(SpiWaits, CommandRequestsLeftPending)
{
    struct Case {
        const char* keys;
        std::vector<std::string> args;
        // Output expected after the opening and, for SDI, after the line naming the image.
        std::string tail;
    };
    const Case cases[] = {
        {"state=loader\npending_request=WRT1\n", {"SDI", "-u", "image.img"}, "Move image into ddr failed!\r\n"},
        {"state=loader\npending_request=RUN\n", {"SRS"}, "start to run system...\r\nfailed to run system!\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        zq::Bench b;
        b.addSpi("spi0", c.keys);
        const std::string path = b.writeFile("image.img", testBytes(1000, 3));
        std::vector<std::string> args = c.args;
        // The image name in the table is a placeholder, since the real path exists only once this
        // case's bench has written the file. SRS has a single argument, so index 2 is valid for
        // SDI alone.
        if (args[0] == "SDI")
            args[2] = path;
        const auto lr = runListed(b, args);
        EXPECT_EQ(lr.run.exitCode, 255);
        const std::string head = args[0] == "SDI" ? "start to download " + path + "...\r\n" : "";
        EXPECT_EQ(lr.run.out, opening(b, lr) + head + c.tail);
        EXPECT_TRUE(logged(b, "ERROR:spi_cmd_request-->cmd request is timeout,err=0x1"));
        const auto requests = lr.run.events("spi_cmd_request");
        // One request means the command is not sent again after the timeout, and it makes
        // requests[0] valid.
        ASSERT_EQ(requests.size(), 1u);
        const Polls polls = pollsAfter(lr.run, requests[0].real("t"));
        // This minimum also proves that polling took place, because without a poll the span is 0.
        EXPECT_GE(polls.spanMs, kMinWaitMs);
        EXPECT_LE(polls.spanMs, kMaxWaitMs);
    }
}

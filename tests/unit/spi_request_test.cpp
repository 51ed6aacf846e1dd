// The request mailbox: record layout on the wire, the tag word written last, the verdict from
// the status bits, the random magic and the link check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands_test_support.h"
#include "spi/SpiRequest.h"
#include "spi_fake_spidev.h"

using spitest::FakeSpidev;
using zqtest::CapturedLog;
using zqtest::CapturedStdout;

namespace {

// Least significant byte first, so expected records do not depend on the host's byte order:
// le(0x10000) gives 00 00 01 00.
std::vector<BYTE> le(UINT v)
{
    return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

// A recorded write carries eight bytes ahead of its data, so the transfer must hold at least eight
// bytes for this range to be valid.
std::vector<BYTE> payload(const spitest::SpiOp& op) { return {op.tx.begin() + 8, op.tx.end()}; }

}  // namespace

TEST(SpiCmdRequest, BodyFirstThenTagThenPollsUntilPendingClears)
{
    CapturedLog log;
    FakeSpidev dev;
    // Two busy polls plus the one that sees completion make three reads, which with the two writes
    // gives the five operations counted below.
    dev.pollsBusy = 2;
    WRITE_REQUEST req {};
    std::memcpy(req.cmd, WRT_CMD, 4);
    req.magic = 0xA1B2C3D4;
    req.size = 0x10000;
    req.addr = 0x8010000;

    ASSERT_TRUE(spi_cmd_request(FakeSpidev::kFd, &req, sizeof(req)));
    EXPECT_EQ(req.status, 1u) << "the caller's record is marked pending";

    // An ASSERT rather than an EXPECT: it leaves the test before the indexing below can run past
    // the recorded operations.
    ASSERT_GE(dev.ops.size(), 5u);
    EXPECT_EQ(dev.ops[0].kind, "write");
    EXPECT_EQ(dev.ops[0].addr, 0xFEC0F004u);
    std::vector<BYTE> body;
    // Body order is magic, status, size, address. The test leaves status at zero, so the 1 here is
    // the pending mark that spi_cmd_request sets itself.
    for (UINT v : {0xA1B2C3D4u, 1u, 0x10000u, 0x8010000u}) {
        auto b = le(v);
        body.insert(body.end(), b.begin(), b.end());
    }
    // The four words fill 16 bytes and the other 60 stay zero from the value-initialised record.
    // With the 4-byte tag the whole record is 80 bytes.
    body.resize(76, 0);
    EXPECT_EQ(payload(dev.ops[0]), body);
    EXPECT_EQ(dev.ops[1].kind, "write");
    // The tag goes to the mailbox base, four bytes below the body. Swapping the two writes would
    // expose a tag whose fields are not there yet.
    EXPECT_EQ(dev.ops[1].addr, 0xFEC0F000u);
    EXPECT_EQ(payload(dev.ops[1]), (std::vector<BYTE> {'W', 'R', 'T', '1'}));
    // Two polls still see the request pending, the third sees it done.
    ASSERT_EQ(dev.ops.size(), 5u);
    // Twelve bytes from the base cover the tag at 0, the magic at 4 and the status at 8, so a poll
    // stops right after the status word.
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(dev.ops[i].kind, "read");
        EXPECT_EQ(dev.ops[i].addr, 0xFEC0F000u);
        EXPECT_EQ(dev.ops[i].len, 12u);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(SpiRequests, VerdictFromStatusBits)
{
    struct Case {
        bool boot;
        UINT reply;
        bool ok;
        std::string log;
    };
    // Bit 3 decides failure, and the log shows the whole status word: 0x108 is reported as 0x108,
    // not as 0x8. The command in the message is the tag read as a little-endian word, so 52 55 4E
    // 20 prints as 0x204e5552.
    const Case cases[] = {
        {false, 0x0, true, ""},
        {false, 0xFFFFFFF6, true, ""},  // bits 0 and 3 clear: success whatever else is set
        {false, 0x8, false, "ERROR:spi_cmd_request-->failed to send cmd request,cmd=0x204e5552,err=0x8"},
        {false, 0x108, false, "ERROR:spi_cmd_request-->failed to send cmd request,cmd=0x204e5552,err=0x108"},
        {true, 0x0, true, ""},
        {true, 0xFFF6, true, ""},
        {true, 0x8, false, "ERROR:spi_request-->failed to run request,err=0x8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.boot) + " " + std::to_string(c.reply));
        // Log and device are rebuilt for each row, so a message or reply from one case cannot
        // satisfy the next.
        CapturedLog log;
        FakeSpidev dev;
        dev.replyStatus = c.reply;
        bool ok;
        if (c.boot) {
            ok = spi_request(FakeSpidev::kFd, 0x472, 0xBEEF0001, 0xFEC03000, 0x1234);
        } else {
            RUN_REQUEST req {};
            std::memcpy(req.cmd, RUN_CMD, 4);
            ok = spi_cmd_request(FakeSpidev::kFd, &req, sizeof(req));
        }
        EXPECT_EQ(ok, c.ok);
        const auto lines = log.lines();
        if (c.log.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(lines, std::vector<std::string> {c.log});
        }
    }
}

TEST(SpiBootRequest, RecordLayoutAndPoll)
{
    FakeSpidev dev;
    ASSERT_TRUE(spi_request(FakeSpidev::kFd, 0x471, 0x29B10001, 0xFEC02000, 2048));
    // The boot form posts its record in a single write, with no separate tag, and the default fake
    // answers the first poll.
    ASSERT_EQ(dev.ops.size(), 2u);
    EXPECT_EQ(dev.ops[0].addr, 0xFEC0F000u);
    // In order: magic 0x29B10001, address 0xFEC02000, length 2048 (0x800), a 16-bit status of 1,
    // and the 16-bit request code 0x471.
    EXPECT_EQ(payload(dev.ops[0]), (std::vector<BYTE> {0x01, 0x00, 0xB1, 0x29, 0x00, 0x20, 0xC0, 0xFE, 0x00, 0x08,
                                                       0x00, 0x00, 0x01, 0x00, 0x71, 0x04}));
    EXPECT_EQ(dev.ops[1].kind, "read");
    EXPECT_EQ(dev.ops[1].addr, 0xFEC0F000u);
    EXPECT_EQ(dev.ops[1].len, 16u);
}

TEST(SpiRequests, FailedPostIsNotPolled)
{
    for (bool boot : {true, false}) {
        FakeSpidev dev;
        // Matching on the kind fails the first write. For the command form that is the body, so
        // the tag must not follow; the failed write itself is the one operation counted.
        dev.failWhen = [](const spitest::SpiOp& op, std::size_t) { return op.kind == "write"; };
        RUN_REQUEST req {};
        std::memcpy(req.cmd, RUN_CMD, 4);
        const bool ok = boot ? spi_request(FakeSpidev::kFd, 0x471, 1, 0xFEC02000, 4)
                             : spi_cmd_request(FakeSpidev::kFd, &req, sizeof(req));
        EXPECT_FALSE(ok);
        EXPECT_EQ(dev.ops.size(), 1u);
    }
}

TEST(SpiMagic, FirstDrawIsMostSignificant)
{
    // glibc's rand() after srand(1234) draws 479142414, 465566339, 961126155, 1057886067, then
    // 1222702060, 1017450741, 1019879755, 72282698; each byte is draw * 256 / 2^31 (draw >> 23).
    std::srand(1234);
    // The draws shift down to 57, 55, 114 and 126, that is 0x39, 0x37, 0x72 and 0x7E, with the
    // first one in the top byte.
    EXPECT_EQ(MakeCmdMagic(), 0x3937727Eu);
    // No reseeding in between: the second call has to carry on with draws five to eight.
    EXPECT_EQ(MakeCmdMagic(), 0x91797908u);
}

TEST(SpiMagic, GenerateRandomScalesTheDrawIntoTheRange)
{
    // r = rand() / 2^31 scaled to (high - low + 1) values from low.
    std::srand(99);
    const int raw = std::rand();
    // Seeding again with the same value makes GenerateRandom consume the very draw saved in raw.
    std::srand(99);
    // raw stays below 2^31, so the scaled part is 0 to 9 and the result 10 to 19, both ends
    // included.
    EXPECT_EQ(GenerateRandom(10, 19), 10 + static_cast<int>(10.0 * raw / 2147483648.0));
    // With a single value in the range the scaled part truncates to 0, whatever the draw.
    EXPECT_EQ(GenerateRandom(7, 7), 7);
}

namespace {

struct LinkRun {
    bool ok;
    std::string out;
};

// Callers set up their FakeSpidev first, because the check is handed just the descriptor. Capture
// starts before the call so that the first progress line is included.
LinkRun run_link_check(SpiLinkVariant variant)
{
    CapturedStdout out;
    const bool ok = spi_link_check(FakeSpidev::kFd, variant);
    return {ok, out.text()};
}

// Each step is exactly one line ending in CRLF. Later tests depend on that when they cut this text
// after a given number of steps.
const char* const kAllSteps =
    "start to check 0x0FF0AA55.\r\n"
    "start to write 0x12345678.\r\n"
    "start to read 0x12345678.\r\n"
    "start to set txd_dp in ctrl0.\r\n";

}  // namespace

TEST(SpiLinkCheck, WordTestAndControllerSetUp)
{
    FakeSpidev dev;
    // Stored low byte first, these two bytes make ctrl0 read as 0x8000000F. Set-up must add bit 22
    // and keep the rest, giving 0x8040000F.
    dev.memory[kSpiCtrl0Addr] = 0x0F;
    dev.memory[kSpiCtrl0Addr + 3] = 0x80;
    const auto run = run_link_check(SpiLinkVariant::BootDownload);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.out, kAllSteps);

    std::vector<std::pair<UINT, UINT>> writes;  // address, word
    for (const auto& op : dev.of("write")) {
        ASSERT_EQ(op.len, 4u);
        // The top byte is cast before shifting, since 0x80 << 24 does not fit the signed int it
        // would otherwise be promoted to.
        writes.emplace_back(op.addr, op.tx[8] | op.tx[9] << 8 | op.tx[10] << 16 | static_cast<UINT>(op.tx[11]) << 24);
    }
    // Order matters here: 0 goes to the enable register before ctrl0 changes, and 1 follows once
    // ctrl0 is written.
    const std::vector<std::pair<UINT, UINT>> expected = {
        {0xFEC02000, 0x12345678}, {0xFF520008, 0}, {0xFF520000, 0x8040000F}, {0xFF520008, 1}};
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(dev.of("read").size(), 3u);  // the test word, ctrl0 before and after
}

TEST(SpiLinkCheck, ReadyFlagAttemptsPerVariant)
{
    // Ready only on the fourth read: the self-test gives up after three reads, the boot download
    // keeps polling.
    for (auto variant : {SpiLinkVariant::SelfTest, SpiLinkVariant::BootDownload}) {
        FakeSpidev dev;
        dev.status2Script = {0x0, 0x1234, 0xFFFFFFFF, kSpiReadyFlag};
        const auto run = run_link_check(variant);
        const std::string mismatches = "0x0!=0x0FF0AA55!\r\n0x1234!=0x0FF0AA55!\r\n0xffffffff!=0x0FF0AA55!\r\n";
        if (variant == SpiLinkVariant::SelfTest) {
            EXPECT_FALSE(run.ok);
            EXPECT_EQ(run.out, "start to check 0x0FF0AA55.\r\n" + mismatches);
            // Three operations in all means the self-test stopped at the flag and did not go on to
            // the word test.
            EXPECT_EQ(dev.ops.size(), 3u);
        } else {
            EXPECT_TRUE(run.ok);
            // The first progress line is 26 characters plus CRLF, so substr(28) drops it and lets
            // the mismatches sit between it and the remaining steps.
            EXPECT_EQ(run.out, "start to check 0x0FF0AA55.\r\n" + mismatches + std::string(kAllSteps).substr(28));
            EXPECT_EQ(dev.of("status2").size(), 4u);
        }
    }
}

TEST(SpiLinkCheck, FailingStepsAndTheirMessages)
{
    using Op = spitest::SpiOp;
    struct Case {
        const char* name;
        SpiLinkVariant variant;
        std::function<void(FakeSpidev&)> setup;
        std::string lastLine;
        std::size_t stepsShown;  // progress lines printed before the failure
    };
    const auto failNth = [](const char* kind, UINT addr, int nth) {
        return [=](FakeSpidev& d) {
            // The count is shared because copies of the stored function must advance the same
            // number. It moves only when kind and address both match, so nth counts matching
            // operations.
            auto seen = std::make_shared<int>(0);
            d.failWhen = [=](const Op& op, std::size_t) { return op.kind == kind && op.addr == addr && ++*seen == nth; };
        };
    };
    const auto boot = SpiLinkVariant::BootDownload;
    const auto self = SpiLinkVariant::SelfTest;
    // Rows follow the order of the steps. The enable register is written twice, so the second
    // write is the enabling one. Flipping bit 0 of the test word gives 0x12345679, which the boot
    // variant prints and the self-test does not. Mask 0x400000 is bit 22, the one set-up adds to
    // ctrl0.
    const Case cases[] = {
        {"status read", self, [](FakeSpidev& d) { d.failWhen = [](const Op& op, std::size_t) { return op.kind == "status2"; }; },
         "Read spi ready flag failed!", 1},
        {"word write", boot, failNth("write", 0xFEC02000, 1), "Test to write iram failed!", 2},
        {"word read", self, failNth("read", 0xFEC02000, 1), "Test to read iram failed!", 3},
        {"word wrong boot", boot,
         [](FakeSpidev& d) { d.corruptRead = [](UINT a, BYTE* p, UINT) { if (a == 0xFEC02000) p[0] ^= 1; }; },
         "Check to read|write iram failed,0x12345679!=0x12345678!", 3},
        {"word wrong self", self,
         [](FakeSpidev& d) { d.corruptRead = [](UINT a, BYTE* p, UINT) { if (a == 0xFEC02000) p[3] = 0; }; },
         "Check to read|write iram failed!", 3},
        {"enr disable", boot, failNth("write", 0xFF520008, 1), "Write enr to disable failed!", 4},
        {"ctrl0 read", boot, failNth("read", 0xFF520000, 1), "Read ctrl0 failed!", 4},
        {"ctrl0 write", boot, failNth("write", 0xFF520000, 1), "Write ctrl0 failed!", 4},
        {"ctrl0 read back", self, failNth("read", 0xFF520000, 2), "Read ctrl0 failed!", 4},
        {"ctrl0 check", boot, [](FakeSpidev& d) { d.ctrl0StuckMask = 0x400000; }, "Check to read|write ctrl0 failed!", 4},
        {"enr enable", self, failNth("write", 0xFF520008, 2), "Write enr to enable failed!", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSpidev dev;
        c.setup(dev);
        const auto run = run_link_check(c.variant);
        EXPECT_FALSE(run.ok);
        std::string expected;
        std::string steps = kAllSteps;
        // Copies the first stepsShown lines, CRLF included. The count must not exceed the four
        // lines available, or find would return npos and the sum would wrap.
        for (std::size_t i = 0, pos = 0; i < c.stepsShown; ++i) {
            const std::size_t end = steps.find("\r\n", pos) + 2;
            expected += steps.substr(pos, end - pos);
            pos = end;
        }
        // Comparing the full output also proves that nothing is printed after the failure message.
        EXPECT_EQ(run.out, expected + c.lastLine + "\r\n");
    }
}

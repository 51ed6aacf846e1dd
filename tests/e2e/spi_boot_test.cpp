// SDB: a loader pushed into on-chip RAM over SPI, the boot requests with their CRCs, the wait for
// the loader, the secure header of a signed loader, and every failing step with its message.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "spi_support.h"

using namespace spie2e;

namespace {

// Runs SDB against a board set up from key lines and compares the console text, the transcript of
// what reached the board and, for some failures, the log. A test creates a bench, adds the board,
// packs a loader file, runs the command and then checks. payloadWrites reduces the transcript to
// the loader's own bytes, expectBlockWritten is chained over those writes in order, and
// expectBootRequest checks the request that belongs to a block. The last test repeats this path
// over a table of injected failures, each expected to stop the console text at a known step.
const char* const kBootReq = "Boot Req Addr=0xfec0f000\r\n";
// Tied to kBoard: the first wait read returns not_ready_value=0x1234, and
// loader_ready_after_reads=1 makes the second one succeed, so the line is expected exactly once.
// Changing either key changes the expected console text.
const char* const kWaitMismatch = "0x1234!=0x0FF0AA55!\r\n";
// The loader shows the ready flag on the second read after its code part.
const char* const kBoard = "not_ready_value=0x1234\nloader_ready_after_reads=1\n";

// A signed data part: the 2048-byte secure header (starting with the tag), then the data proper.
std::string signedData(size_t dataSize)
{
    // The tag takes 4 bytes and the filler 2044, exactly 2048 together. The signed test cuts the
    // part at byte 2048 again, so both sizes must change together; signedData(1500) is 3548 bytes
    // long.
    std::string header = "RSAK" + testBytes(2044, 11);
    return header + testBytes(dataSize, 12);
}

// Keeps the on-chip RAM writes that carry loader bytes and drops the 4-byte link test word, which
// goes to the same address as the data part. A loader block whose write at kIramData is exactly 4
// bytes long would be dropped too, so tests that use this need longer data.
std::vector<zq::Event> payloadWrites(const zq::RunResult& r)
{
    std::vector<zq::Event> out;
    for (const auto& e : r.events("spi_write"))
        if (e.str("region") == "sram" && !(e.num("addr") == kIramData && e.num("len") == 4))
            out.push_back(e);
    return out;
}

// Checks one boot request against the bytes it should cover. The lengths and both checksums are
// computed from the expected bytes, not from the packed file, so a block altered on its way to the
// board shows up here.
void expectBootRequest(const zq::Event& e, long long cmd, long long addr, const std::string& bytes)
{
    SCOPED_TRACE(e.raw);
    EXPECT_EQ(e.num("cmd"), cmd);
    EXPECT_EQ(e.num("load_addr"), addr);
    EXPECT_EQ(e.num("boot_len"), static_cast<long long>(bytes.size()));
    // The upper half of the flag word holds the 16-bit CRC and the lowest bit is set: a CRC of
    // 0xABCD gives 0xABCD0001. Widening before the shift keeps a CRC with its top bit set from
    // turning negative.
    EXPECT_EQ(e.num("flag"), static_cast<long long>(crcCcitt(bytes)) << 16 | 1);
    EXPECT_EQ(e.num("status_posted"), 1);
    EXPECT_EQ(e.num("crc32"), crc32Loader(bytes)) << "the board holds other bytes";
    EXPECT_TRUE(e.flag("ok"));
}

}  // namespace

// The plain path: two blocks, each followed by its own request, 0x471 for data and 0x472 for code.
// No command request may appear, since that is how a signed header is handed over after the start.
TEST(SpiDownloadBoot, UnsignedLoader)
{
    zq::Bench b;
    b.addSpi("spi0", kBoard);
    const std::string data = testBytes(3000, 1);  // one whole 512-byte block scrambled, and a tail
    const std::string code = testBytes(7000, 2);
    const std::string loader = packLoader(b, "loader.bin", data, code);

    const auto lr = runListed(b, {"SDB", loader});
    const auto& r = lr.run;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, opening(b, lr) + kLinkLines + kBootReq + "start to write loader data.\r\n" +
                         "start to write loader code.\r\n" + "start to wait loader running.\r\n" + kWaitMismatch +
                         "SPI Download boot ok.\r\n");
    expectCleanWire(r);

    // After the link test word: the data part at 0xFEC02000, then the code part at 0xFEC03000.
    const auto writes = payloadWrites(r);
    // Each call takes the index where its block should begin and returns the index after it.
    // Ending at writes.size() proves that nothing else was written between or after the two
    // blocks.
    size_t next = expectBlockWritten(writes, 0, kIramData, data);
    next = expectBlockWritten(writes, next, kIramCode, code);
    EXPECT_EQ(next, writes.size());

    const auto requests = r.events("spi_boot_request");
    ASSERT_EQ(requests.size(), 2u);
    expectBootRequest(requests[0], 0x471, kIramData, data);
    expectBootRequest(requests[1], 0x472, kIramCode, code);
    EXPECT_TRUE(r.events("spi_cmd_request").empty());
    // Each request is posted after its bytes are in place.
    EXPECT_GT(requests[0].real("t"), writes[0].real("t"));
    // The last write belongs to the code part, so the data request must come before the code is
    // complete. Together with the check above, this rules out sending both parts first and posting
    // the requests afterwards.
    EXPECT_LT(requests[0].real("t"), writes[next - 1].real("t"));
}

// The header travels first as a block of its own with a boot request, and again after the wait,
// this time announced by a command request with the RSAK tag.
TEST(SpiDownloadBoot, SignedLoaderHandsTheHeaderTwice)
{
    zq::Bench b;
    b.addSpi("spi0", kBoard);
    const std::string data = signedData(1500);
    const std::string code = testBytes(4000, 3);
    const std::string loader = packLoader(b, "signed.bin", data, code);

    const auto lr = runListed(b, {"SDB", loader});
    const auto& r = lr.run;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, opening(b, lr) + kLinkLines + kBootReq + "start to write secure header.\r\n" +
                         "start to write loader data.\r\n" + "start to write loader code.\r\n" +
                         "start to wait loader running.\r\n" + kWaitMismatch +
                         "start to write secure header to loader...\r\n" + "SPI Download boot ok.\r\n");
    expectCleanWire(r);

    const std::string header = data.substr(0, 2048);
    const std::string rest = data.substr(2048);
    const auto writes = payloadWrites(r);
    // Header, remaining data and the second header all start at kIramData, each replacing the one
    // before. Only the order of the writes tells them apart, which is why the index is carried
    // from call to call.
    size_t next = expectBlockWritten(writes, 0, kIramData, header);
    next = expectBlockWritten(writes, next, kIramData, rest);
    next = expectBlockWritten(writes, next, kIramCode, code);
    next = expectBlockWritten(writes, next, kIramData, header);
    EXPECT_EQ(next, writes.size());

    const auto requests = r.events("spi_boot_request");
    ASSERT_EQ(requests.size(), 3u);
    expectBootRequest(requests[0], 0x471, kIramData, header);
    // The remaining data uses the same command and address as the header; its length of 1500 and
    // its CRCs are what distinguish it.
    expectBootRequest(requests[1], 0x471, kIramData, rest);
    expectBootRequest(requests[2], 0x472, kIramCode, code);

    const auto cmds = r.events("spi_cmd_request");
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].str("tag"), "RSAK");
    EXPECT_EQ(cmds[0].num("size"), 2048);
    EXPECT_EQ(cmds[0].num("addr"), kIramData);
    EXPECT_EQ(cmds[0].num("crc32"), crc32Loader(header));
    EXPECT_EQ(cmds[0].num("status_posted"), 1);
    EXPECT_TRUE(cmds[0].flag("body_written")) << "the tag word must follow the body";
    EXPECT_TRUE(cmds[0].flag("ok"));
    // The header goes to the loader only once it is running.
    EXPECT_EQ(cmds[0].str("state"), "loader");
}

// The part has 4 + 1000 = 1004 bytes, fewer than the 2048 that its tag calls for. The refusal
// comes after the link test, so the test word has been written, and payloadWrites has to ignore it
// for the empty check to hold.
TEST(SpiDownloadBoot, TaggedDataShorterThanTheHeaderIsRefusedBeforeAnyLoaderByte)
{
    zq::Bench b;
    b.addSpi("spi0", kBoard);
    const std::string data = "RSAK" + testBytes(1000, 4);
    const std::string loader = packLoader(b, "short.bin", data, testBytes(600, 5));

    const auto lr = runListed(b, {"SDB", loader});
    EXPECT_EQ(lr.run.exitCode, 255);
    EXPECT_EQ(lr.run.out, opening(b, lr) + kLinkLines + kBootReq + "Getting loader failed!\r\n");
    EXPECT_TRUE(payloadWrites(lr.run).empty());
    EXPECT_TRUE(lr.run.events("spi_boot_request").empty());
    const auto log = b.logLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "ERROR:spi_download_boot-->secure loader data too small,size=1004"),
              log.end());
}

TEST(SpiDownloadBoot, DataPartShorterThanTheTagHasNoHeader)
{
    // Three bytes cannot hold the tag: the part is loader data, checked without reading past it.
    zq::Bench b;
    b.addSpi("spi0", kBoard);
    // These are the first three characters of the tag, so a comparison limited to the available
    // bytes would match. The part must still be sent as plain data, with one 0x471 request of
    // length 3.
    const std::string data = "RSA";
    const std::string code = testBytes(700, 8);
    const auto lr = runListed(b, {"SDB", packLoader(b, "tiny.bin", data, code)});
    EXPECT_EQ(lr.run.exitCode, 0);
    EXPECT_EQ(lr.run.out, opening(b, lr) + kLinkLines + kBootReq + "start to write loader data.\r\n" +
                              "start to write loader code.\r\n" + "start to wait loader running.\r\n" + kWaitMismatch +
                              "SPI Download boot ok.\r\n");
    const auto requests = lr.run.events("spi_boot_request");
    ASSERT_EQ(requests.size(), 2u);
    expectBootRequest(requests[0], 0x471, kIramData, data);
    expectBootRequest(requests[1], 0x472, kIramCode, code);
}

// Each row injects one fault and expects the console text to end with the message of the step it
// hits. In the keys, @N selects the Nth access to an address: at 0xFEC02000 a signed run writes
// the test word, the header, the data and the header again, so @2 hits the first header and @4 the
// second.
TEST(SpiDownloadBoot, FailingStepsAndTheirMessages)
{
    // Rows that fail inside the link test cut this text at "start to read" or "start to set", so
    // that only the lines of the steps already reached remain.
    const std::string link = kLinkLines;
    const std::string data = testBytes(2500, 6);
    const std::string code = testBytes(3500, 7);
    enum Loader { Plain, Signed, NoData, Missing };
    struct Case {
        const char* keys;
        Loader loader;
        std::string tail;  // console lines after the node search
        const char* logLine;
    };
    // Every step prints its heading before it acts, so a failing step still shows its own heading.
    // Each prefix below therefore ends with the heading of the step that fails.
    const std::string plainSteps = link + kBootReq + "start to write loader data.\r\n";
    const std::string signedSteps = link + kBootReq + "start to write secure header.\r\n";
    const std::string toCode = plainSteps + "start to write loader code.\r\n";
    const std::string toWait = toCode + "start to wait loader running.\r\n";
    const Case cases[] = {
        {"", Missing, "Open loader failed!\r\n", nullptr},
        {"", NoData, link + "Getting loader failed!\r\n", "ERROR:GetLoaderFromImage-->FlashData not found"},
        {"fail_status2_from=1\n", Plain, "start to check 0x0FF0AA55.\r\nRead spi ready flag failed!\r\n", nullptr},
        {"fail_write=0xFEC02000@1\n", Plain, link.substr(0, link.find("start to read")) + "Test to write iram failed!\r\n",
         "ERROR:spi_write_data-->write data failed,err=5,pos=0x0"},
        {"fail_read=0xFEC02000@1\n", Plain, link.substr(0, link.find("start to set")) + "Test to read iram failed!\r\n",
         "ERROR:spi_read_data-->read data failed,err=5,pos=0x0"},
        {"corrupt_read=0xFEC02000@1\n", Plain,
         link.substr(0, link.find("start to set")) + "Check to read|write iram failed,0x12345679!=0x12345678!\r\n", nullptr},
        {"fail_write=0xFF520008@1\n", Plain, link + "Write enr to disable failed!\r\n", nullptr},
        {"fail_read=0xFF520000@1\n", Plain, link + "Read ctrl0 failed!\r\n", nullptr},
        {"fail_write=0xFF520000@1\n", Plain, link + "Write ctrl0 failed!\r\n", nullptr},
        {"fail_read=0xFF520000@2\n", Plain, link + "Read ctrl0 failed!\r\n", nullptr},
        {"ctrl0_stuck_mask=0x400000\n", Plain, link + "Check to read|write ctrl0 failed!\r\n", nullptr},
        {"fail_write=0xFF520008@2\n", Plain, link + "Write enr to enable failed!\r\n", nullptr},
        {"fail_write=0xFEC02000@2\n", Signed, signedSteps + "Failed to write secure header!\r\n", nullptr},
        {"fail_request=0x471@1\n", Signed, signedSteps + "Failed to run request at the state of secure header!\r\n",
         "ERROR:spi_request-->failed to run request,err=0x8"},
        {"fail_write=0xFEC02000@2\n", Plain, plainSteps + "Failed to write loader data!\r\n", nullptr},
        {"fail_request=0x471\n", Plain, plainSteps + "Failed to run request at the state of flash data!\r\n",
         "ERROR:spi_request-->failed to run request,err=0x8"},
        {"fail_write=0xFEC03000@1\n", Plain, toCode + "Failed to write loader code!\r\n", nullptr},
        {"fail_request=0x472\nfail_status=0x18\n", Plain, toCode + "Failed to run request at the state of flash code!\r\n",
         "ERROR:spi_request-->failed to run request,err=0x18"},
        {"fail_status2_from=2\n", Plain, toWait + "Failed to wait loader!\r\n", nullptr},
        {"fail_write=0xFEC02000@4\n", Signed,
         signedSteps + "start to write loader data.\r\nstart to write loader code.\r\nstart to wait loader running.\r\n" +
             kWaitMismatch + "start to write secure header to loader...\r\nFailed to write secure header!\r\n",
         nullptr},
        {"fail_request=RSAK\n", Signed,
         signedSteps + "start to write loader data.\r\nstart to write loader code.\r\nstart to wait loader running.\r\n" +
             kWaitMismatch + "start to write secure header to loader...\r\n" +
             "Failed to run request at the state of secure header!\r\n",
         "ERROR:spi_cmd_request-->failed to send cmd request,cmd=0x4b415352,err=0x8"},
    };
    for (const Case& c : cases) {
        // Loader is an unscoped enum, so it converts to a number here: Plain is 0, Signed 1,
        // NoData 2 and Missing 3.
        SCOPED_TRACE(std::string(c.keys) + " loader " + std::to_string(c.loader));
        zq::Bench b;
        b.addSpi("spi0", std::string(kBoard) + c.keys);
        // No file is created at this path. A Missing row keeps it, while the other rows replace it
        // with a packed file.
        std::string path = b.workDir() + "/missing.bin";
        if (c.loader == Plain)
            path = packLoader(b, "plain.bin", data, code);
        else if (c.loader == Signed)
            path = packLoader(b, "signed.bin", signedData(500), code);
        else if (c.loader == NoData)
            path = packLoader(b, "nodata.bin", data, code, false);
        const auto lr = runListed(b, {"SDB", path});
        EXPECT_EQ(lr.run.exitCode, 255);
        EXPECT_EQ(lr.run.out, opening(b, lr) + c.tail);
        expectCleanWire(lr.run);
        // A null logLine means that the log is not checked for that row, not that it must be
        // empty.
        if (c.logLine) {
            const auto log = b.logLines();
            EXPECT_NE(std::find(log.begin(), log.end(), c.logLine), log.end()) << c.logLine;
        }
    }
}

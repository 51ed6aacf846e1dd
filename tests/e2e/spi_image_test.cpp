// SDI: an image copied chunk by chunk through the data window to its target, closed by a
// write-done request whose CRC covers what the board holds; SRS: the run request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "spi_support.h"

using namespace spie2e;

namespace {

// Runs SDI and SRS against a board that mostly starts with its loader already running, and checks
// the console text, the transcript and the log. An image goes out in pieces of kChunk bytes: each
// is written to the window, then moved to its target by a WRT1 request, and one WRT2 request
// closes the whole image. progressLines and expectImageSent rebuild this exchange from the
// expected bytes alone, and the tests add size limits, address limits and injected failures. The
// bring-up test runs loader, images and start in sequence on one board, because moves and the run
// request are refused until a loader runs.
constexpr unsigned kChunk = 65536;

// Builds the expected progress text, one line per chunk and none for an empty image. The last line
// is always 100%, because the final step adds just what is left.
std::string progressLines(size_t size)
{
    std::string s;
    for (size_t sent = 0; sent < size;) {
        sent += std::min<size_t>(kChunk, size - sent);
        // From 1024 bytes up, both numbers are first cut to whole KiB. For 70000 bytes the first
        // chunk gives 64 * 100 / 68 = 94, where plain bytes would give 93. Smaller images need the
        // byte formula, since size / 1024 would be 0 and the division would fail.
        const size_t pct = size < 1024 ? sent * 100 / size : (sent / 1024) * 100 / (size / 1024);
        s += "Write image (" + std::to_string(pct) + "%)\r\n";
    }
    return s;
}

// What the board saw of one SDI run that sent `bytes` to `target` as image type `type`.
void expectImageSent(const zq::RunResult& r, long long target, const std::string& bytes, long long type)
{
    // Every write to on-chip RAM is kept, without exceptions, so any write there that is not part
    // of a chunk makes the checks below fail.
    std::vector<zq::Event> windowWrites;
    for (const auto& e : r.events("spi_write"))
        if (e.str("region") == "sram")
            windowWrites.push_back(e);
    // Whatever is not a WRT1 request lands in done. Requiring exactly one entry there also catches
    // a stray request with an unexpected tag.
    std::vector<zq::Event> moves, done;
    for (const auto& e : r.events("spi_cmd_request"))
        (e.str("tag") == "WRT1" ? moves : done).push_back(e);

    // Rounds up: 70000 bytes need (70000 + 65535) / 65536 = 2 chunks, and 65536 bytes need one. An
    // empty image has no chunk but still needs its write-done request.
    const size_t chunks = (bytes.size() + kChunk - 1) / kChunk;
    // These two must be ASSERTs, because the loop indexes moves and done[0] without further
    // checks. A failed one leaves only this function; the calling test goes on.
    ASSERT_EQ(moves.size(), chunks);
    ASSERT_EQ(done.size(), 1u);
    size_t next = 0;
    for (size_t k = 0; k < chunks; ++k) {
        SCOPED_TRACE("chunk " + std::to_string(k));
        const std::string chunk = bytes.substr(k * kChunk, kChunk);
        // Every chunk is staged at the window and moved before the next one is written.
        next = expectBlockWritten(windowWrites, next, kWindow, chunk);
        // next - 1 is the last write of this chunk, which must precede its move request. The
        // window is reused, so a later write would change bytes the move is about to copy.
        EXPECT_LT(windowWrites[next - 1].real("t"), moves[k].real("t"));
        // After the last chunk there is no following write to compare with.
        if (next < windowWrites.size()) {
            EXPECT_GT(windowWrites[next].real("t"), moves[k].real("t"));
        }
        // Targets advance by full chunks: the second chunk of an image for 0x4000000 goes to
        // 0x4010000. Only the last chunk may be shorter, 4464 bytes for a 70000-byte image.
        EXPECT_EQ(moves[k].num("addr"), target + static_cast<long long>(k * kChunk));
        EXPECT_EQ(moves[k].num("size"), static_cast<long long>(chunk.size()));
        EXPECT_EQ(moves[k].num("crc32"), crc32Loader(chunk));
        // All requests of one run carry the same magic; the expected value is taken from the
        // write-done request, as it differs from run to run.
        EXPECT_EQ(moves[k].num("magic"), done[0].num("magic"));
        EXPECT_TRUE(moves[k].flag("body_written"));
        EXPECT_TRUE(moves[k].flag("ok")) << moves[k].raw;
    }
    EXPECT_EQ(next, windowWrites.size());
    const zq::Event& d = done[0];
    SCOPED_TRACE(d.raw);
    EXPECT_EQ(d.str("tag"), "WRT2");
    EXPECT_EQ(d.num("type"), type);
    EXPECT_EQ(d.num("write_addr"), target);
    EXPECT_EQ(d.num("size"), static_cast<long long>(bytes.size()));
    EXPECT_EQ(d.num("load_addr"), 0);
    EXPECT_EQ(d.num("crc32"), crc32Loader(bytes));
    // The checks before this compare the request with the expected bytes; this one compares it
    // with the checksum of what the board holds at the target, so a chunk moved to the wrong place
    // is noticed.
    EXPECT_EQ(d.num("board_crc32"), d.num("crc32")) << "the board holds other bytes than the checksum covers";
    EXPECT_TRUE(d.flag("ok"));
}

}  // namespace

// Covers switches in both cases, default and given targets, and size limits. A 3 MiB file is cut
// to 1 MiB for -u and to 2 MiB for -t; sent holds the size after the cut, and the progress text
// and the final CRC must follow it, not the file size.
TEST(SpiDownloadImage, SwitchesTargetsLimitsAndChunks)
{
    struct Case {
        std::vector<std::string> words;  // after the image path
        const char* type;
        size_t fileSize;
        size_t sent;
        long long target;
        long long typeCode;
        std::vector<long long> setHz;
    };
    const Case cases[] = {
        {{}, "-u", 3 << 20, 1 << 20, 0x8000000, 2, {}},
        {{}, "-t", 3 << 20, 2 << 20, 0x8100000, 1, {}},
        {{}, "-B", 70000, 70000, 0x4000000, 4, {}},
        {{"0x100000"}, "-x", 5000, 5000, 0x100000, 64, {}},
        {{"0xFFFFFFFF"}, "-U", 100, 100, 0x8000000, 2, {}},  // an explicit 0xFFFFFFFF is "left out"
        {{"0x2000000"}, "-b", 0, 0, 0x2000000, 4, {}},
        {{"0x3000000", "24"}, "-t", 4000, 4000, 0x3000000, 1, {24000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.fileSize));
        zq::Bench b;
        b.addSpi("spi0", "state=loader\n");
        const std::string bytes = testBytes(c.fileSize, static_cast<uint32_t>(c.fileSize));
        const std::string path = b.writeFile("image.img", bytes);
        std::vector<std::string> args = {"SDI", c.type, path};
        args.insert(args.end(), c.words.begin(), c.words.end());

        const auto lr = runListed(b, args);
        EXPECT_EQ(lr.run.exitCode, 0);
        EXPECT_EQ(lr.run.out, opening(b, lr) + "start to download " + path + "...\r\n" + progressLines(c.sent));
        expectCleanWire(lr.run);
        expectImageSent(lr.run, c.target, bytes.substr(0, c.sent), c.typeCode);
        // The whole list is compared, so a row without a speed argument also proves that the speed
        // was left alone. The argument 24 must arrive as 24000000 Hz.
        std::vector<long long> setHz;
        for (const auto& e : lr.run.events("spi_speed_set"))
            setHz.push_back(e.num("hz"));
        EXPECT_EQ(setHz, c.setHz);
        if (!setHz.empty()) {
            // The new speed has to be in force before the first data write.
            EXPECT_LT(lr.run.events("spi_speed_set")[0].real("t"), lr.run.events("spi_write")[0].real("t"));
        }
    }
}

// Checks the helper against fixed text, because the other tests trust it for their expected
// output. The sizes cover the byte formula, a single chunk in KiB and two chunks.
TEST(SpiDownloadImage, ProgressLines)
{
    EXPECT_EQ(progressLines(100), "Write image (100%)\r\n");
    EXPECT_EQ(progressLines(5000), "Write image (100%)\r\n");
    EXPECT_EQ(progressLines(70000), "Write image (94%)\r\nWrite image (100%)\r\n");
}

// These types have no default address, so the command stops before it looks for a board. The "b"
// without a dash does not get the default of -b, and the message repeats the type as it was typed.
TEST(SpiDownloadImage, DataImageWithoutOffsetTouchesNoDevice)
{
    for (const char* type : {"-x", "-K", "b"}) {
        zq::Bench b;
        b.addSpi("spi0", "state=loader\n");
        const std::string path = b.writeFile("image.img", testBytes(10, 1));
        const auto r = b.run({"SDI", type, path});
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_EQ(r.out, b.startupPrefix() + type + " must give offset!\r\n");
        // Events that name a device are allowed only if they are spi_node events.
        for (const auto& e : r.transcript)
            EXPECT_TRUE(e.ev() == "spi_node" || e.dev().empty()) << e.raw;
    }
}

// Each row breaks one step of the transfer. The image has 70000 bytes and thus two chunks, so a
// fault marked @2 hits the second one, after the first progress line has been printed.
TEST(SpiDownloadImage, FailuresAndTheirMessages)
{
    struct Case {
        std::string keys;  // IMAGE stands for the image's path
        std::vector<std::string> extra;  // after the image path
        const char* file;  // "" a regular image; "missing", "fifo" (no writer) or "directory"
        std::string tail;  // after "start to download ..." (or after the node search when empty)
        std::string logLine;
    };
    const std::string first = "Write image (94%)\r\n";
    const Case cases[] = {
        {"fail_speed_write=true\n", {"0x4000000", "24"}, "", "set device speed failed!\r\n", ""},
        {"", {}, "missing", "Open image failed,errno=2!\r\n", "open,err=2"},
        // Neither is read: no wait for a writer, and no directory taken for a huge image.
        {"", {}, "fifo", "Open image failed,errno=22!\r\n", "open,err=22"},
        {"", {}, "directory", "Open image failed,errno=21!\r\n", "open,err=21"},
        {"fail_write=0xFEC04000@2\n", {}, "", first + "Write image into device failed!\r\n",
         "ERROR:spi_write_data-->write data failed,err=5,pos=0x0"},
        {"fail_request=WRT1@2\n", {}, "", first + "Move image into ddr failed!\r\n",
         "ERROR:spi_cmd_request-->failed to send cmd request,cmd=0x31545257,err=0x8"},
        {"fail_request=WRT2\n", {}, "", first + "Write image (100%)\r\nCheck whole image failed!\r\n",
         "ERROR:spi_cmd_request-->failed to send cmd request,cmd=0x32545257,err=0x8"},
        // Without a running loader the board refuses the first move.
        {"state=rom\n", {}, "", "Move image into ddr failed!\r\n", ""},
        // The file is cut while it is sent: the second chunk comes up short.
        {"truncate_file=IMAGE@1000\n", {}, "", first + "Read image failed,errno=0!\r\n", "read,err=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys + c.file);
        zq::Bench b;
        // The image path depends on the bench's own work directory, so it can be filled in only
        // after the bench exists.
        const std::string keys = std::regex_replace(c.keys, std::regex("IMAGE"), b.workDir() + "/image.img");
        // The loader state is added only when a row does not set a state itself; the row with
        // state=rom depends on that.
        b.addSpi("spi0", keys.find("state=") == std::string::npos ? "state=loader\n" + keys : keys);
        const std::string file = c.file;
        // The "missing" row uses this path as it is, while the fifo and directory rows create
        // their object there.
        std::string path = b.workDir() + "/none.img";
        if (file.empty()) {
            path = b.writeFile("image.img", testBytes(70000, 9));
        } else if (file == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (file == "directory") {
            std::filesystem::create_directory(path);
        }
        std::vector<std::string> args = {"SDI", "-b", path};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto lr = runListed(b, args);
        EXPECT_EQ(lr.run.exitCode, 255);
        // rfind with position 0 tests for a prefix. A failure to set the speed or to open the
        // image happens before the "start to download" line, so that line is expected only for the
        // other rows.
        const bool started = c.tail.rfind("set device", 0) != 0 && c.tail.rfind("Open image", 0) != 0;
        EXPECT_EQ(lr.run.out, opening(b, lr) + (started ? "start to download " + path + "...\r\n" : "") + c.tail);
        // True only when the keys begin with truncate_file: rfind then returns 0, and otherwise
        // npos, which is not zero.
        if (!c.keys.rfind("truncate_file", 0)) {
            // Only the first chunk went out, and the write-done request never did.
            const auto faults = lr.run.events("spi_fault");
            ASSERT_EQ(faults.size(), 1u);
            EXPECT_TRUE(faults[0].flag("ok"));
            EXPECT_EQ(lr.run.events("spi_cmd_request").size(), 1u);
        }
        if (!started) {
            EXPECT_TRUE(lr.run.events("spi_write").empty());
            EXPECT_TRUE(lr.run.events("spi_cmd_request").empty());
        }
        if (!c.logLine.empty()) {
            // Rows cannot know the path, so short forms are expanded here: "open,err=2" becomes
            // "ERROR:spi_download_image-->open <path> failed,err=2". Characters 0 to 3 are the
            // operation, and the text from position 5 is the error.
            std::string expected = c.logLine;
            for (const char* op : {"open,", "read,"})
                if (c.logLine.rfind(op, 0) == 0)
                    expected = "ERROR:spi_download_image-->" + c.logLine.substr(0, 4) + " " + path + " failed," +
                               c.logLine.substr(5);
            const auto log = b.logLines();
            EXPECT_NE(std::find(log.begin(), log.end(), expected), log.end()) << expected;
        }
    }
}

// Cut to 32 bits, the size 4294967306 would become 10. The command would then send ten bytes and
// report success, or accept an image that does not fit its address.
TEST(SpiDownloadImage, SizeIsCappedBeforeItIsNarrowedTo32Bits)
{
    // A sparse file 10 bytes over 4 GiB: its size does not fit 32 bits.
    zq::Bench b;
    b.addSpi("spi0", "state=loader\n");
    const std::string path = b.workDir() + "/huge.img";
    b.writeFile("huge.img", "");
    std::filesystem::resize_file(path, (1ull << 32) + 10);

    // With a size limit the first MiB goes out whole, and the log shows the cut.
    auto lr = runListed(b, {"SDI", "-u", path});
    EXPECT_EQ(lr.run.exitCode, 0);
    EXPECT_EQ(lr.run.out, opening(b, lr) + "start to download " + path + "...\r\n" + progressLines(1 << 20));
    // The file is one large hole, which reads as zeros, so the expected content is 1 MiB of zero
    // bytes.
    expectImageSent(lr.run, 0x8000000, std::string(1 << 20, '\0'), 2);
    auto log = b.logLines();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "INFO:spi_download_image-->" + path + " cut to its area,size=4294967306,area=1048576"),
              log.end());

    // Without one it cannot be placed: at the default address it would reach the uboot area,
    // with an offset it would run past 0xFFFFFFFF.
    struct Case {
        std::vector<std::string> extra;
        std::string line;
        std::string logLine;
    };
    const Case cases[] = {
        {{}, "Image is too large for its default address,please give an offset!\r\n",
         "ERROR:spi_download_image-->" + path + " too large for 0x4000000,size=4294967306"},
        {{"0"}, "offset is invalid,please check!\r\n",
         "ERROR:spi_download_image-->" + path + " is too big,size=0x10000000a"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"SDI", "-b", path};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        lr = runListed(b, args);
        EXPECT_EQ(lr.run.exitCode, 255);
        EXPECT_EQ(lr.run.out, opening(b, lr) + c.line);
        EXPECT_TRUE(lr.run.events("spi_cmd_request").empty());
        EXPECT_TRUE(lr.run.events("spi_write").empty());
        log = b.logLines();
        EXPECT_NE(std::find(log.begin(), log.end(), c.logLine), log.end()) << c.logLine;
    }
    std::filesystem::remove(path);
}

// The limit is exact: 0x4000000 + 64 MiB = 0x8000000, so an image of 64 MiB ends on the byte
// before the uboot area and one more byte is refused. The same address given explicitly lifts this
// limit.
TEST(SpiDownloadImage, BootImageAtItsDefaultAddressEndsBeforeTheUbootArea)
{
    // From 0x4000000 a boot image of more than 64 MiB would overwrite the uboot image loaded at
    // 0x8000000 (or be overwritten by it). Sparse files; the board refuses the first move of an
    // accepted one, so that only its first chunk travels.
    struct Case {
        unsigned long long size;
        std::vector<std::string> offset;
        bool accepted;
    };
    const Case cases[] = {
        {64ull << 20, {}, true},
        {(64ull << 20) + 1, {}, false},
        {(64ull << 20) + 1, {"0x4000000"}, true},  // an offset given is the user's layout
        {(64ull << 20) + 1, {"0x4000000", "10"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.offset.empty() ? " at the default address" : " at " + c.offset[0]));
        zq::Bench b;
        b.addSpi("spi0", "state=loader\nfail_request=WRT1@1\n");
        const std::string path = b.workDir() + "/boot.img";
        // Only the first chunk has content and the resize fills the rest with zeros. That one
        // chunk is all that travels, so its CRC can be checked without building 64 MiB in memory.
        b.writeFile("boot.img", testBytes(kChunk, 5));
        std::filesystem::resize_file(path, c.size);
        std::vector<std::string> args = {"SDI", "-b", path};
        args.insert(args.end(), c.offset.begin(), c.offset.end());
        const auto lr = runListed(b, args);
        // Accepted images fail as well, at the refused move, so the exit code does not separate
        // the two outcomes; the console text and the requests do.
        EXPECT_EQ(lr.run.exitCode, 255);
        expectCleanWire(lr.run);
        const auto requests = lr.run.events("spi_cmd_request");
        if (!c.accepted) {
            EXPECT_EQ(lr.run.out,
                      opening(b, lr) + "Image is too large for its default address,please give an offset!\r\n");
            EXPECT_TRUE(requests.empty());
            EXPECT_TRUE(lr.run.events("spi_write").empty());
            const auto log = b.logLines();
            const std::string line =
                "ERROR:spi_download_image-->" + path + " too large for 0x4000000,size=" + std::to_string(c.size);
            EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
            continue;
        }
        EXPECT_EQ(lr.run.out, opening(b, lr) + "start to download " + path + "...\r\nMove image into ddr failed!\r\n");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].str("tag"), "WRT1");
        EXPECT_EQ(requests[0].num("addr"), 0x4000000);
        EXPECT_EQ(requests[0].num("size"), kChunk);
        EXPECT_EQ(requests[0].num("crc32"), crc32Loader(testBytes(kChunk, 5)));
    }
}

// 70000 is 0x11170, and 0xFFFEEE90 + 0x11170 = 0x100000000, one past the last address. The check
// therefore has to compare the last byte, not the end address, and must not wrap at 32 bits.
TEST(SpiDownloadImage, ImageMustEndAtOrBelowTheLastAddress)
{
    // 70000 bytes: from 0xFFFEEE90 the last byte lands on 0xFFFFFFFF; one address higher it would
    // wrap to 0. The board has no memory up there, so the accepted offset fails at the first move.
    struct Case {
        std::string offset;
        std::string log;  // empty: the offset is accepted
    };
    const std::string past = "ERROR:spi_download_image-->image past 0xFFFFFFFF,addr=";
    const Case cases[] = {
        {"0xFFFEEE90", ""},
        {"0xFFFEEE91", past + "0xfffeee91,size=70000"},
        {"0xFFFFFFF0", past + "0xfffffff0,size=70000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        zq::Bench b;
        b.addSpi("spi0", "state=loader\n");
        const std::string path = b.writeFile("image.img", testBytes(70000, 3));
        const auto lr = runListed(b, {"SDI", "-b", path, c.offset});
        EXPECT_EQ(lr.run.exitCode, 255);
        // The accepted offset also exits with 255, but only after the download has started, which
        // its console text shows.
        if (c.log.empty()) {
            EXPECT_EQ(lr.run.out, opening(b, lr) + "start to download " + path + "...\r\nMove image into ddr failed!\r\n");
            continue;
        }
        EXPECT_EQ(lr.run.out, opening(b, lr) + "offset is invalid,please check!\r\n");
        EXPECT_TRUE(lr.run.events("spi_cmd_request").empty());
        const auto log = b.logLines();
        EXPECT_NE(std::find(log.begin(), log.end(), c.log), log.end()) << c.log;
    }
}

TEST(SpiRunSystem, RunRequest)
{
    struct Case {
        std::string keys;
        int exitCode;
        std::string tail;
    };
    // The log prints the tag as a little-endian word: the bytes 52 55 4e 20 of "RUN " read as
    // 0x204e5552.
    const std::string refused = "ERROR:spi_cmd_request-->failed to send cmd request,cmd=0x204e5552,err=0x8";
    const Case cases[] = {
        {"state=loader\n", 0, "Running system ok.\r\n"},
        {"state=loader\nok_status=0xF6\n", 0, "Running system ok.\r\n"},  // other bits do not matter
        {"state=loader\nfail_request=RUN\n", 255, "failed to run system!\r\n"},
        {"state=rom\n", 255, "failed to run system!\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        zq::Bench b;
        b.addSpi("spi0", c.keys);
        const auto lr = runListed(b, {"SRS"});
        EXPECT_EQ(lr.run.exitCode, c.exitCode);
        EXPECT_EQ(lr.run.out, opening(b, lr) + "start to run system...\r\n" + c.tail);
        expectCleanWire(lr.run);
        const auto reqs = lr.run.events("spi_cmd_request");
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].str("tag"), "RUN ");
        EXPECT_EQ(reqs[0].num("status_posted"), 1);
        EXPECT_TRUE(reqs[0].flag("body_written"));
        // Body: 76 bytes after the tag (magic, status, zero words), then the tag word alone.
        const auto writes = lr.run.events("spi_write");
        // The tag has to be the last write, since it makes the request visible as complete. The
        // body starts 4 bytes into the mailbox, and 76 + 4 gives 80 bytes in all.
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].num("addr"), kMailbox + 4);
        EXPECT_EQ(writes[0].num("len"), 76);
        EXPECT_EQ(writes[1].num("addr"), kMailbox);
        EXPECT_EQ(writes[1].str("hex"), "52554e20");
        const auto log = b.logLines();
        // Checks both directions: the refusal must be logged when the run fails and must be absent
        // when it succeeds.
        EXPECT_EQ(std::find(log.begin(), log.end(), refused) != log.end(), c.exitCode != 0);
    }
}

// Five separate processes share one board, so the loader started by SDB must still be running when
// the images and the run request arrive. The && chain stops at the first failure, and exec makes
// the status of SRS that of the script.
TEST(SpiBringUp, LoaderImagesAndRunOnOneBoard)
{
    zq::Bench b;
    b.addSpi("spi0", "loader_ready_after_reads=3\n");
    const std::string loader = packLoader(b, "loader.bin", testBytes(2000, 1), testBytes(3000, 2));
    const std::string boot = testBytes(200000, 3), uboot = testBytes(90000, 4), trust = testBytes(30000, 5);
    b.writeFile("boot.img", boot);
    b.writeFile("uboot.img", uboot);
    b.writeFile("trust.img", trust);
    const auto r = b.runScript("cd \"$WORK\" && \"$ZQ\" SDB " + quoted(loader) +
                               " && \"$ZQ\" SDI -b boot.img && \"$ZQ\" SDI -u uboot.img && \"$ZQ\" SDI -t trust.img"
                               " && exec \"$ZQ\" SRS");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    expectCleanWire(r);
    std::vector<std::pair<long long, long long>> checked;  // write_addr, size
    for (const auto& e : r.events("spi_cmd_request")) {
        EXPECT_TRUE(e.flag("ok")) << e.raw;
        if (e.str("tag") == "WRT2") {
            checked.emplace_back(e.num("write_addr"), e.num("size"));
            EXPECT_EQ(e.num("board_crc32"), e.num("crc32"));
        }
    }
    // All three images are below their size limits and go to their default addresses, so full
    // sizes are expected, in the order in which the script sends them.
    const std::vector<std::pair<long long, long long>> expected = {
        {0x4000000, 200000}, {0x8000000, 90000}, {0x8100000, 30000}};
    EXPECT_EQ(checked, expected);
    const auto reqs = r.events("spi_cmd_request");
    ASSERT_FALSE(reqs.empty());
    // The run request must come last, after every image has been checked, and must still reach the
    // loader.
    EXPECT_EQ(reqs.back().str("tag"), "RUN ");
    EXPECT_EQ(reqs.back().str("state"), "loader");
    EXPECT_NE(r.out.find("Running system ok.\r\n"), std::string::npos);
}

TEST(SpiDownloadImage, EveryRunHasItsOwnMagic)
{
    // Two runs started within the same second: the magic comes from the time and the process.
    zq::Bench b;
    b.addSpi("spi0", "state=loader\n");
    const std::string path = b.writeFile("image.img", testBytes(1000, 8));
    const auto r = b.runScript("\"$ZQ\" SDI -u " + quoted(path) + " && \"$ZQ\" SDI -u " + quoted(path));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::vector<long long> magics;
    for (const auto& e : r.events("spi_cmd_request")) {
        EXPECT_TRUE(e.flag("ok")) << e.raw;
        magics.push_back(e.num("magic"));
    }
    // The 1000-byte image fits into one chunk, so each run sends two requests: entries 0 and 1
    // belong to the first run, 2 and 3 to the second.
    ASSERT_EQ(magics.size(), 4u);  // a move and a write-done request per run
    EXPECT_EQ(magics[0], magics[1]);
    EXPECT_EQ(magics[2], magics[3]);
    EXPECT_NE(magics[0], magics[2]);
}

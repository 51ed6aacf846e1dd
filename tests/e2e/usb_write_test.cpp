// WL end to end: raw files and sparse images made with Debian's libsparse tools, written by the
// real binary to an emulated loader board, compared byte for byte with the board's storage.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// A scenario body for one board. It ends in a newline so that tests can append further lines, such
// as a fault or a storage path, by plain concatenation.
constexpr const char* kLoaderBoard = "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\n";
constexpr std::size_t kStorage = 64u << 20;

using zq::noise;

// The reference to an array of five makes the compiler accept just a four-character literal plus
// its terminator. Whole words are appended until n is reached and the surplus is cut: n=10 grows
// 4, 8, 12 and is trimmed to 10, so the last word may be partial.
std::string repeat4(std::size_t n, const char (&word)[5])
{
    std::string s;
    s.reserve(n);
    while (s.size() < n)
        s.append(word, 4);
    s.resize(n);
    return s;
}

// Returns void because gtest's ASSERT macros need that. A failed ASSERT leaves this helper alone,
// and the calling test goes on with whatever files exist.
void run_host(const std::string& command)
{
    const int rc = std::system(command.c_str());
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first. A tool
    // that is not installed makes the shell exit with 127, which fails here with the command in
    // the message.
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
}

// Builds the exact console text for a list of percentages, one line per finished transfer. An
// empty list gives an empty string, which is what a zero-byte file must print.
std::string progress(std::initializer_list<int> percents)
{
    std::string out;
    for (int p : percents)
        out += "Write LBA from file (" + std::to_string(p) + "%)\r\n";
    return out;
}

// A board whose storage starts as 0xFF everywhere, so that erased sectors show.
std::string add_filled_board(zq::Bench& b)
{
    // The storage is a file in the bench's directory, and its path is returned so that a test can
    // read the bytes back after the run.
    const std::string path = b.writeFile("filled.img", std::string(kStorage, '\xFF'));
    b.addUsb("board", std::string(kLoaderBoard) + "storage=" + path + "\n");
    return path;
}

// Whole lines must be equal; a matching part is not enough. The position in the log does not
// matter.
bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(WriteRaw, FilesLandByteForByteFromTheStartSector)
{
    struct Case {
        std::size_t size;
        const char* begin;  // all mean sector 16
        std::string lines;
    };
    // The sizes sit around the 65536-byte transfer limit: nothing, less than one transfer, exactly
    // one, one byte more, and sixteen full ones. The start sector is given in hex, octal (020) and
    // decimal, so the parsing of number prefixes is covered too. At 65537 bytes the first line
    // already says 100 although one byte is still to come, hence two equal lines.
    const std::vector<Case> cases = {
        {0, "0x10", ""},
        {700, "020", progress({100})},
        {65536, "16", progress({100})},
        {65537, "0x10", progress({100, 100})},
        {1048576, "020", progress({6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93, 100})},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.size);
        zq::Bench b;
        b.addUsb("board", kLoaderBoard);
        // The size doubles as the seed, so each case has its own content and a rerun produces the
        // same bytes.
        const std::string content = noise(tc.size, static_cast<std::uint32_t>(tc.size));
        const std::string file = b.writeFile("raw.bin", content);
        const zq::RunResult r = b.run({"WL", tc.begin, file});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, b.startupPrefix() + tc.lines);

        const auto cbws = r.events("cbw", "board");
        // One write command per started 65536 bytes: 0 bytes give 0 commands, 700 give 1, 65537
        // give 2. ASSERT stops here on a mismatch, before the loop reports a series of follow-up
        // errors.
        ASSERT_EQ(cbws.size(), (tc.size + 65535) / 65536);
        long long sector = 16;
        std::size_t left = tc.size;
        for (const auto& cbw : cbws) {
            // The last transfer is rounded up to whole sectors. With 65537 bytes the first command
            // covers 128 sectors at sector 16, and the second covers 1 sector at sector 144 for
            // the single byte left.
            const long long sectors = static_cast<long long>((std::min<std::size_t>(left, 65536) + 511) / 512);
            EXPECT_EQ(cbw.num("opcode"), 0x15);
            EXPECT_EQ(cbw.num("address"), sector);
            EXPECT_EQ(cbw.num("length"), sectors);
            EXPECT_EQ(cbw.num("transfer_length"), sectors * 512);
            sector += sectors;
            left -= std::min<std::size_t>(left, 65536);
        }
        const std::string storage = b.storage("board");
        // The unused end of the last sector must be zero, not leftover buffer content. For 700
        // bytes the padded size is 1024, so 324 zero bytes are expected after the data.
        const std::size_t padded = (tc.size + 511) / 512 * 512;
        EXPECT_TRUE(storage.compare(16 * 512, tc.size, content) == 0);
        EXPECT_EQ(storage.substr(16 * 512 + tc.size, padded - tc.size), std::string(padded - tc.size, '\0'));
    }
}

TEST(WriteRaw, FailureRows)
{
    // The two spaces after "The" and the doubled line end belong to the expected output, which is
    // compared byte for byte.
    const std::string refused = "The  Device did not support this operation!\r\n\r\n";
    struct Case {
        const char* name;
        std::string board;
        std::size_t size;  // 0: not a regular file, see `input`
        const char* begin;
        std::string out;   // after the start-up lines; "@" stands for the file's path
        std::vector<std::string> log;
        std::size_t cbws;
        const char* input = "";  // with size 0: "missing", "fifo" (no writer) or a path such as /dev/null
    };
    // The command counts show how far a run got. Zero means that the input or the device was
    // refused before a transfer. For 200000 bytes four transfers would be needed; when the second
    // is refused the count must be 2, so neither a retry nor a third write is allowed, and the one
    // progress line is 65536/200000, cut to 32. In the last row 513 bytes need two sectors, but
    // just one exists at 0xFFFFFFFF.
    const std::vector<Case> cases = {
        {"mass storage", "vid=0x5a52\npid=0x0020\ninterface=msc\n", 10, "0", refused, {}, 0},
        {"not claimed", std::string(kLoaderBoard) + "interface=vendor-out-only\n", 10, "0",
         "Write LBA quit, creating comm object failed!\r\n", {}, 0},
        {"missing file", kLoaderBoard, 0, "0", "Write LBA failed, err=2, can't open file: @\r\n", {}, 0, "missing"},
        // Neither is read: no wait for a writer, no empty "success".
        {"FIFO without a writer", kLoaderBoard, 0, "0", "Write LBA failed, err=22, can't open file: @\r\n",
         {"is_sparse_image failed, err=22, can't open file: @"}, 0, "fifo"},
        {"character device", kLoaderBoard, 0, "0", "Write LBA failed, err=22, can't open file: @\r\n",
         {"is_sparse_image failed, err=22, can't open file: @"}, 0, "/dev/null"},
        {"second write refused", std::string(kLoaderBoard) + "fault=status opcode=0x15 nth=2\n", 200000, "0",
         progress({32}) + "Write LBA failed!\r\n", {"Error: ZQU_WriteLBA failed, err=-8"}, 2},
        {"stale status", std::string(kLoaderBoard) + "fault=stale_csw opcode=0x15\n", 1000, "0",
         "Write LBA failed!\r\n", {"Error: ZQU_WriteLBA failed, err=-5"}, 1},
        {"short status", std::string(kLoaderBoard) + "fault=short_csw opcode=0x15\n", 1000, "0",
         "Write LBA failed!\r\n", {"Error:ZQU_Read failed,size=13,read=12", "Error: ZQU_WriteLBA failed, err=-4"}, 1},
        {"stalled data phase", std::string(kLoaderBoard) + "fault=stall_data opcode=0x15\n", 1000, "0",
         "Write LBA failed!\r\n", {"Error:ZQU_Write failed,err=-9", "Error: ZQU_WriteLBA failed, err=-3"}, 1},
        {"past the last sector", kLoaderBoard, 513, "0xFFFFFFFF", "Write LBA failed!\r\n",
         {"Error: write_lba-->sectors beyond 0xFFFFFFFF,begin=0xffffffff,size=513"}, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        zq::Bench b;
        b.addUsb("board", tc.board);
        std::string file = tc.input;
        // A size above zero means a regular file with noise. Otherwise `input` decides: two
        // keywords are turned into paths in the work directory, and other text, such as /dev/null,
        // is used as the path itself.
        if (tc.size) {
            file = b.writeFile("raw.bin", noise(tc.size, 7));
        } else if (file == "missing") {
            file = b.workDir() + "/missing.bin";
        } else if (file == "fifo") {
            file = b.workDir() + "/pipe.bin";
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        }
        const zq::RunResult r = b.run({"WL", tc.begin, file}, 20);
        EXPECT_EQ(r.exitCode, 255);
        // The file's path is known only now, so the placeholder in the expected text is filled in
        // here, and likewise for the log lines below.
        EXPECT_EQ(r.out, b.startupPrefix() + std::regex_replace(tc.out, std::regex("@"), file));
        const auto log = b.logLines();
        // Rows with an empty log list make no demand on the log. Extra log lines are accepted in
        // the other rows as well.
        for (const auto& line : tc.log)
            EXPECT_TRUE(contains(log, std::regex_replace(line, std::regex("@"), file))) << line;
        EXPECT_EQ(r.events("cbw", "board").size(), tc.cbws);
    }
}

TEST(WriteRaw, UnplugDuringTheDataPhaseFailsAtOnce)
{
    zq::Bench b;
    // The board disappears 4096 bytes into the second transfer. The first has finished by then, so
    // one progress line is due: 65536 of 300000 bytes, cut to 21.
    b.addUsb("board", std::string(kLoaderBoard) + "fault=unplug opcode=0x15 nth=2 after_bytes=4096\n");
    const std::string file = b.writeFile("raw.bin", noise(300000, 3));
    const zq::RunResult r = b.run({"WL", "0", file}, 30);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, b.startupPrefix() + progress({21}) + "Write LBA failed!\r\n");
    EXPECT_EQ(r.events("remove", "board").size(), 1u);
    // back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(r.transcript.empty());
    // The time of the last transcript event bounds the whole run. A writer that kept retrying or
    // waited out a long time-out after the removal would go past it.
    EXPECT_LT(r.transcript.back().real("t"), 5000.0);
}

namespace {

// Sparse images made by img2simg (raw and fill chunks) and split by simg2simg (don't-care chunks).
struct SparseCase {
    const char* name;
    unsigned blockSize;
    // The second piece is the interesting one, because the data held by the first piece becomes a
    // don't-care run at its start.
    std::size_t splitAt;  // 0: not split; else simg2simg max size, and the second piece is written
    bool addCrcChunk;
    std::string content;
    bool widenHeaders;  // rewritten with a 40-byte file header and 20-byte chunk headers
};

// Appends a CRC32 chunk with a wrong value; the writer must not look at it.
void append_crc_chunk(const std::string& path)
{
    // Opened for both reading and writing without truncation, since the chunk count in the header
    // is patched in place and the new chunk goes at the end.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char count[4];
    f.seekg(20);
    f.read(reinterpret_cast<char*>(count), 4);
    // The count is little-endian at offset 20. The top byte is cast before the shift because a
    // shift by 24 in plain int could reach the sign bit.
    std::uint32_t n = count[0] | count[1] << 8 | count[2] << 16 | static_cast<std::uint32_t>(count[3]) << 24;
    ++n;
    for (int i = 0; i < 4; ++i)
        count[i] = static_cast<unsigned char>(n >> (8 * i));
    // A file stream needs a seek between a read and a write, and the read has also moved the
    // position to 24.
    f.seekp(20);
    f.write(reinterpret_cast<char*>(count), 4);
    f.seekp(0, std::ios::end);
    // The chunk covers no blocks, so the block total in the file header stays right and only the
    // chunk count had to grow. Its size field of 16 counts the 12-byte header and the 4-byte
    // checksum.
    const unsigned char chunk[16] = {0xC4, 0xCA, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE};
    f.write(reinterpret_cast<const char*>(chunk), 16);
}

// Rewrites an image with file_hdr_sz 40 and chunk_hdr_sz 20, the extra header bytes filled with
// 0x5A; the chunks' bodies and their meaning stay the same.
void widen_headers(const std::string& path)
{
    const std::string in = zq::readFile(path);
    // The casts to unsigned char matter where char is signed: a byte such as 0xCA would otherwise
    // be sign-extended and fill the upper bits of the result.
    const auto get16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(in[at]) |
                                                                          static_cast<unsigned char>(in[at + 1]) << 8); };
    const auto get32 = [&](std::size_t at) { return get16(at) | get16(at + 2) << 16; };
    const auto put = [](std::string& s, std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            s[at + i] = static_cast<char>(v >> (8 * i));
    };
    // The offsets below hold just for the standard 28- and 12-byte headers. If either check fails
    // the function returns before it writes, so the image stays as it was.
    ASSERT_EQ(get16(8), 28u);
    ASSERT_EQ(get16(10), 12u);
    std::string out = in.substr(0, 28) + std::string(12, '\x5A');
    put(out, 8, 40, 2);
    put(out, 10, 20, 2);
    std::size_t at = 28;
    for (unsigned i = 0, n = get32(20); i < n; ++i) {
        // A chunk's total size includes its own header, so it is also the step to the next chunk.
        // The body is total - 12 bytes long, and the new total is 8 larger: the 16-byte checksum
        // chunk becomes 24.
        const std::uint32_t total = get32(at + 8);
        std::string chunk = in.substr(at, 12) + std::string(8, '\x5A') + in.substr(at + 12, total - 12);
        put(chunk, 8, total + 8, 4);
        out += chunk;
        at += total;
    }
    // The walk must end exactly at the end of the file. A wrong chunk count or size would stop it
    // short or carry it past, and then nothing is written.
    ASSERT_EQ(at, in.size());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the image is used again.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

}  // namespace

TEST(WriteSparse, StorageMatchesSimg2imgExpansion)
{
    // Noise should become raw chunks, while zeros and repeated four-byte words can become fill
    // chunks. The pieces are not block-aligned, so some blocks mix both kinds of content.
    std::string mixed = noise(100000, 1) + std::string(300000, '\0') + repeat4(200000, "\x11\x22\x33\x44") +
                        noise(70000, 2) + std::string(1 << 20, '\0') + repeat4(50000, "abcd") + noise(3000, 3);
    // Cuts 1771576 bytes to 432 blocks of 4096, or 1769472 bytes. That is also a whole number of
    // blocks for the other sizes in use: 1728 of 1024, 216 of 8192 and 1152 of 1536, so no case
    // depends on how a tool pads a partial block.
    mixed.resize(mixed.size() / 4096 * 4096);
    const std::vector<SparseCase> cases = {
        {"4096-byte blocks", 4096, 0, true, mixed, false},
        {"1024-byte blocks, second piece of a split", 1024, 100000, false, mixed, false},
        {"8192-byte blocks with a checksum chunk", 8192, 0, true, mixed, false},
        {"1536-byte blocks", 1536, 0, false, mixed, false},
        {"split piece with a large leading don't-care run", 4096, 1200000, true,
         noise(1 << 20, 4) + std::string(38u << 20, '\0') + noise(1 << 20, 5), false},
        {"larger file and chunk headers, a split piece with a checksum chunk", 4096, 100000, true, mixed, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        zq::Bench b;
        const std::string storagePath = add_filled_board(b);
        const std::string raw = b.writeFile("content.raw", tc.content);
        std::string image = b.workDir() + "/image.simg";
        run_host("img2simg '" + raw + "' '" + image + "' " + std::to_string(tc.blockSize));
        if (tc.splitAt) {
            run_host("simg2simg '" + image + "' '" + b.workDir() + "/piece.simg' " + std::to_string(tc.splitAt));
            // simg2simg numbers its output files from 0, so ".1" is the second piece.
            image = b.workDir() + "/piece.simg.1";
        }
        // Done before the expansion, so simg2img reads the checksum chunk too and its result is
        // the reference for the same chunks.
        if (tc.addCrcChunk)
            append_crc_chunk(image);
        const std::string expanded = b.workDir() + "/expanded.raw";
        run_host("simg2img '" + image + "' '" + expanded + "'");
        // simg2img leaves don't-care runs as zero bytes. The full compare further down therefore
        // also demands that those sectors were erased, not left at 0xFF.
        const std::string expected = zq::readFile(expanded);
        ASSERT_FALSE(expected.empty());
        // Widened only after the reference has been made, so the expected bytes come from the
        // image with standard headers.
        if (tc.widenHeaders)
            widen_headers(image);

        const zq::RunResult r = b.run({"WL", "0x800", image}, 120);
        EXPECT_EQ(r.exitCode, 0);

        // Every console line is a progress line; they never go down and end at 100 %.
        const std::string prefix = b.startupPrefix();
        ASSERT_EQ(r.out.compare(0, prefix.size(), prefix), 0);
        const std::string lines = r.out.substr(prefix.size());
        const std::regex line("Write LBA from file \\((\\d+)%\\)\r\n");
        // Removing each well-formed progress line must leave nothing, which catches stray text
        // between or after them.
        EXPECT_EQ(std::regex_replace(lines, line, ""), "");
        // Starting at -1 lets a first line of 0% pass and makes a run without progress lines fail
        // the check for 100.
        int last = -1;
        for (std::sregex_iterator it(lines.begin(), lines.end(), line), end; it != end; ++it) {
            const int p = std::stoi((*it)[1]);
            EXPECT_GE(p, last);
            last = p;
        }
        EXPECT_EQ(last, 100);

        // The whole image area is erased first, in runs of at most 32768 sectors.
        const long long sectors = static_cast<long long>(expected.size() / 512);
        long long at = 0x800;
        const auto erases = r.events("erase", "board");
        ASSERT_FALSE(erases.empty());
        // Each erase must start where the previous one ended, without gaps or overlaps. An area of
        // 81920 sectors, for example, has to arrive as 32768, 32768 and 16384.
        for (const auto& e : erases) {
            EXPECT_EQ(e.num("start"), at);
            EXPECT_EQ(e.num("count"), std::min<long long>(32768, 0x800 + sectors - at));
            at += e.num("count");
        }
        EXPECT_EQ(at, 0x800 + sectors);
        // Don't-care runs cost no transfer: the written sectors stay below the image's.
        long long written = 0;
        // Erases also arrive as command blocks, so just the write opcode is added up.
        for (const auto& cbw : r.events("cbw", "board"))
            written += cbw.num("opcode") == 0x15 ? cbw.num("length") : 0;
        if (tc.splitAt) {
            EXPECT_LT(written, sectors);
        }

        const std::string storage = zq::readFile(storagePath);
        ASSERT_EQ(storage.size(), kStorage);
        EXPECT_TRUE(storage.compare(0x800 * 512, expected.size(), expected) == 0);
        // The first byte that differs from 0xFF must be the first byte of the image area, at
        // 1048576, so nothing before the start sector was touched. The next check does the same
        // for the bytes behind the image, where an erase rounded up too far would show.
        EXPECT_EQ(storage.find_first_not_of('\xFF'), 0x800u * 512);
        EXPECT_EQ(storage.find_first_not_of('\xFF', 0x800 * 512 + expected.size()), std::string::npos);
    }
}

// A valid image to start from: one raw chunk of 256 KiB (at offset 28), then a fill chunk of 64 KiB
// (at offset 262184); 80 blocks of 4096 bytes.
std::string make_failure_image(zq::Bench& b)
{
    const std::string raw = b.writeFile("content.raw", noise(256 * 1024, 9) + repeat4(64 * 1024, "wxyz"));
    // The name is fixed: one caller builds this path by itself before the image exists, and
    // another writes its damaged copy under the same name.
    const std::string image = b.workDir() + "/image.simg";
    run_host("img2simg '" + raw + "' '" + image + "' 4096");
    return image;
}

TEST(WriteSparse, FailureRows)
{
    struct Case {
        const char* name;
        std::string board;  // "@" stands for the image's path
        std::string out;
        std::string logPrefix;
        bool anyErase;
    };
    const std::string refused = "The  Device did not support this operation!\r\n\r\n";
    // The image has 327680 bytes of content, so one finished write of 65536 is 20%. In the last
    // row the cut to 70000 bytes leaves the first write's data whole, as it ends at 28 + 12 +
    // 65536 = 65576, but the next 65536 bytes can no longer be read in full.
    const std::vector<Case> cases = {
        {"mass storage", "vid=0x5a52\npid=0x0020\ninterface=msc\n", refused, "", false},
        {"not claimed", std::string(kLoaderBoard) + "interface=vendor-out-only\n",
         "Write LBA quit, creating comm object failed!\r\n", "", false},
        {"erase refused", std::string(kLoaderBoard) + "fault=status opcode=0x25\n",
         "write_sparse_lba failed, erase partition error\r\n", "ERROR:erase_partition failed,err=-8", true},
        {"second write refused", std::string(kLoaderBoard) + "fault=status opcode=0x15 nth=2\n", progress({20}),
         "ERROR:write_sparse_lba-->ZQU_WriteLBA failed,Written(65536),RetCode(-8)", true},
        // The file is cut while it is written: the short read ends the command without a verdict line.
        {"image cut at the first write", std::string(kLoaderBoard) + "fault=truncate_file opcode=0x15 nth=1 path=@ size=70000\n",
         progress({20}), "Error:EatSparseData failed,err=", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        zq::Bench b;
        const std::string image = b.workDir() + "/image.simg";
        // The fault line needs the image's path, and the board is added before the image is made,
        // so the path is computed first.
        b.addUsb("board", std::regex_replace(tc.board, std::regex("@"), image));
        make_failure_image(b);
        const zq::RunResult r = b.run({"WL", "64", image});
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_EQ(r.out, b.startupPrefix() + tc.out);
        if (!tc.logPrefix.empty()) {
            const auto log = b.logLines();
            ASSERT_FALSE(log.empty());
            // rfind with position 0 is a starts-with test. The message must be the last line of
            // the log, so nothing may be logged after it.
            EXPECT_EQ(log.back().rfind(tc.logPrefix, 0), 0u) << log.back();
        }
        EXPECT_EQ(!r.events("erase", "board").empty(), tc.anyErase);
        for (const auto& cbw : r.events("cbw", "board")) {
            // The image is 80 blocks of 8 sectors, 640 in all. Erases and writes alike must stay
            // within sectors 64 to 703, even in a run that fails.
            EXPECT_GE(cbw.num("address"), 64);
            EXPECT_LE(cbw.num("address") + cbw.num("length"), 64 + 640);
        }
        if (tc.board.find("truncate_file") != std::string::npos) {
            const auto faults = r.events("fault", "board");
            ASSERT_EQ(faults.size(), 1u);
            // Confirms that the emulator really cut the file; otherwise the row could pass or fail
            // for another reason.
            EXPECT_TRUE(faults[0].flag("ok"));
            EXPECT_EQ(r.events("cbw", "board").size(), 2u);  // the erase and the one write
        }
    }
}

TEST(WriteSparse, MalformedImagesAreRefusedBeforeAnyCommandBlock)
{
    // Overwrites four bytes in little-endian order, as the image's header fields are stored. The
    // string must already reach past at + 3.
    const auto put32 = [](std::string& img, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            img[at + i] = static_cast<char>(v >> (8 * i));
    };
    struct Case {
        const char* name;
        const char* begin;
        std::function<void(std::string&)> damage;
        std::string log;  // after "ERROR:write_sparse_lba-->invalid sparse image,"
    };
    // Each row breaks one thing in an otherwise valid image. With 79 blocks in the header, the raw
    // chunk's 64 still fit but the fill chunk's 16 would make 80. Changing the byte at 262184
    // alters the low half of the second chunk's type, giving 0xcaff. Cut to 100040 bytes, the file
    // ends inside the first chunk, which claims 262156. Starting at 0xFFFFFF00, far fewer than 640
    // sectors remain.
    const std::vector<Case> cases = {
        {"file header below 28 bytes", "64", [](std::string& img) { img[8] = 20; }, "chunk=0,file_hdr_sz=20 below 28"},
        {"block size 0", "64", [&](std::string& img) { put32(img, 12, 0); },
         "chunk=0,blk_sz=0 not a whole number of sectors"},
        {"image past the last sector", "0xFFFFFF00", nullptr,
         "chunk=0,image past sector 0xFFFFFFFF,begin=0xffffff00,sectors=640"},
        {"raw total_sz below the chunk header", "64", [&](std::string& img) { put32(img, 28 + 8, 8); },
         "chunk=0,type=0xcac1,total_sz=8 below chunk_hdr_sz=12"},
        {"unknown chunk type that covers blocks", "64", [](std::string& img) { img[262184] = '\xFF'; },
         "chunk=1,unknown type=0xcaff,chunk_sz=16,total_sz=16"},
        {"fill chunk past the image's blocks", "64", [&](std::string& img) { put32(img, 16, 79); },
         "chunk=1,type=0xcac2,chunk_sz=16 past the image's 79 blocks"},
        {"file shorter than its chunks", "64", [](std::string& img) { img.resize(28 + 12 + 100000); },
         "chunk=0,file ends in the chunk data,offset=28,total_sz=262156,file size=100040"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        zq::Bench b;
        b.addUsb("board", kLoaderBoard);
        const std::string image = make_failure_image(b);
        // The row without a damage function keeps the valid image; there the start sector alone
        // makes it unacceptable.
        if (tc.damage) {
            std::string bytes = zq::readFile(image);
            tc.damage(bytes);
            b.writeFile("image.simg", bytes);
        }
        const zq::RunResult r = b.run({"WL", tc.begin, image});
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_EQ(r.out, b.startupPrefix() + "write_sparse_lba failed, invalid sparse image\r\n");
        const auto log = b.logLines();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "ERROR:write_sparse_lba-->invalid sparse image," + tc.log);
        // The faults in the second chunk must also be found before the first erase, so a bad image
        // costs the board none of its data.
        EXPECT_TRUE(r.events("erase", "board").empty());
        EXPECT_TRUE(r.events("cbw", "board").empty());
    }
}

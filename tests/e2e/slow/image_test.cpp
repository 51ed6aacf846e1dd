// WI and VI end to end, with fixtures made by the field's own tools: an ext4 file system made by
// mke2fs -d inside a GPT disk image made by sfdisk, mapped by bmaptool, compressed by xz (several
// blocks), zstd (two frames, one from a pipe), gzip and bzip2 (two members or streams each).
// Labelled slow: every case streams megabytes through the emulated board, and each test process
// makes the fixtures again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// The bcdusb value puts the emulated board in loader mode from the start, so WI and VI run without
// a DB before them.
constexpr const char* kLoaderBoard = "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\n";
// Must agree with truncate -s 10M in the fixtures and with the ImageSize text edited further down.
// It makes 2560 blocks of 4096 bytes.
constexpr std::size_t kDiskBytes = 10u << 20;
// The start given to sfdisk. The dd that places the file system seeks 256 blocks of 4096 bytes,
// which is the same 1 MiB as 2048 sectors of 512.
constexpr long long kRootfsSector = 2048;

// A fatal assertion returns from this function alone: the caller runs on after a failed command,
// with the failure recorded against the test.
void host(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct Range {
    std::size_t first, last;  // blocks, inclusive
};

// The fixtures, made once for the suite.
class Fixtures {
public:
    Fixtures()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/zqimgXXXXXX";
        // ASSERT macros return from the function, which a constructor does not allow, hence
        // ADD_FAILURE.
        if (!mkdtemp(tmpl))
            ADD_FAILURE() << "mkdtemp failed";
        dir = tmpl;
        std::filesystem::create_directories(dir + "/content/etc");
        std::ofstream(dir + "/content/noise.bin", std::ios::binary) << zq::noise(700000, 21);
        std::ofstream(dir + "/content/etc/hostname") << "zq-board\n";
        std::ofstream(dir + "/content/etc/text") << std::string(300000, 'z');
        // The commands are chained with &&, so the first failure skips the rest. The file system
        // is 6 MiB, exactly the partition's 12288 sectors. In dd, notrunc keeps the disk at 10 MiB
        // with the table's copy at its end, and sparse leaves zero blocks as holes, which bmaptool
        // leaves out of the map. p1 is the first 4194304 bytes and p2 the rest, as tail counts
        // from 1. The second zstd frame is compressed from a pipe, so zstd cannot know its size
        // beforehand.
        host("cd " + dir +
             " && /usr/sbin/mke2fs -q -F -t ext4 -O ^has_journal -b 4096 -d content -U 7f0e3a52-2f1b-4b8e-9d59-7c1d2a3b4c5d "
             "-E hash_seed=7f0e3a52-2f1b-4b8e-9d59-7c1d2a3b4c5d fs.ext4 6M >/dev/null"
             " && truncate -s 10M disk.img"
             " && printf 'label: gpt\\nstart=2048, size=12288, name=\"rootfs\"\\n' | /usr/sbin/sfdisk -q disk.img"
             " && dd if=fs.ext4 of=disk.img bs=4096 seek=256 conv=notrunc,sparse status=none"
             " && bmaptool -q create disk.img -o disk.img.bmap"
             " && bmaptool -q create fs.ext4 -o fs.ext4.bmap"
             " && xz -T2 --block-size=1MiB -c disk.img > disk.img.xz"
             " && head -c 4194304 disk.img > p1 && tail -c +4194305 disk.img > p2"
             " && zstd -q -c p1 > a.zst && cat p2 | zstd -q -c > b.zst && cat a.zst b.zst > disk.img.zst"
             " && gzip -n -c p1 > a.gz && gzip -n -c p2 > b.gz && cat a.gz b.gz > disk.img.gz"
             " && bzip2 -c p1 > a.bz2 && bzip2 -c p2 > b.bz2 && cat a.bz2 b.bz2 > disk.img.bz2"
             " && rm p1 p2 a.* b.*");
        plain = zq::readFile(dir + "/disk.img");
        const std::string map = zq::readFile(dir + "/disk.img.bmap");
        // The second number is optional: "0-5" gives blocks 0 to 5, while a single block "7"
        // leaves group 2 unmatched and is stored as 7 to 7.
        const std::regex range(R"(<Range chksum="[0-9a-f]+">\s*(\d+)(?:-(\d+))?\s*</Range>)");
        // The iterator refers to map and range without copying them, so both must outlive the
        // loop.
        for (auto it = std::sregex_iterator(map.begin(), map.end(), range); it != std::sregex_iterator(); ++it)
            ranges.push_back({std::stoul((*it)[1]), (*it)[2].matched ? std::stoul((*it)[2]) : std::stoul((*it)[1])});
    }
    // Runs at process exit, as the one instance is static, and also removes the maps and
    // subdirectories that tests have added under dir.
    ~Fixtures() { std::filesystem::remove_all(dir); }

    // Takes a byte offset in the disk image, not a block number: byte 1049700 lies in block 256.
    bool mapped(std::size_t byte) const
    {
        for (const Range& r : ranges)
            if (byte / 4096 >= r.first && byte / 4096 <= r.last)
                return true;
        return false;
    }
    // The first byte of an unmapped block inside the disk image.
    std::size_t unmappedByte() const
    {
        // Block 0 holds the start of the partition table and is mapped, so a result of 0 can stand
        // for "no unmapped block".
        for (std::size_t b = 0; b < kDiskBytes; b += 4096)
            if (!mapped(b))
                return b;
        return 0;
    }

    // Owned by this object, with no trailing slash. Tests write files of their own here although
    // the object is const to them.
    std::string dir;
    // The uncompressed disk image, kDiskBytes long, against which storage is compared.
    std::string plain;
    std::vector<Range> ranges;
};

const Fixtures& fixtures()
{
    // Built at the first call and shared by later calls in the process, so a test must not alter
    // the files made by the constructor.
    static const Fixtures f;
    return f;
}

// These names share one map, disk.img.bmap, which WI finds by itself from any of them.
const std::vector<std::string> kForms = {"disk.img", "disk.img.xz", "disk.img.zst", "disk.img.gz", "disk.img.bz2"};

// Command blocks of one opcode.
std::size_t count_blocks(const zq::RunResult& r, int opcode)
{
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& cbw : r.events("cbw", "board"))
        n += cbw.num("opcode") == opcode;
    return n;
}

// Checks erases (0x25) as well as writes (0x15), because an erase changes storage too.
bool wrote_nothing(const zq::RunResult& r) { return count_blocks(r, 0x15) == 0 && count_blocks(r, 0x25) == 0; }

// A board whose 16 MiB storage starts as the given bytes, the rest a pattern.
struct Board {
    zq::Bench b;
    // Uses b, so b must stay declared before it: members are initialised in declaration order.
    std::string img = b.workDir() + "/storage.img";
    explicit Board(const std::string& start = {})
    {
        // Size and seed must be the same as in mapped_over_pattern, or the expected storage no
        // longer matches the board's.
        std::string bytes = zq::noise(16u << 20, 7);
        // Overwrites in place, so the string stays at 16 MiB for any start up to that length. An
        // empty start leaves the pure pattern.
        bytes.replace(0, start.size(), start);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the board is given its path.
        std::ofstream(img, std::ios::binary) << bytes;
        b.addUsb("board", std::string(kLoaderBoard) + "storage=" + img + "\nstorage_size=16777216\n");
    }
};

// The plain image with its unmapped blocks holding the board's earlier bytes: what WI with the
// map leaves on a board that held the pattern.
std::string mapped_over_pattern()
{
    const Fixtures& f = fixtures();
    std::string bytes = zq::noise(16u << 20, 7);
    for (const Range& r : f.ranges) {
        const std::size_t first = r.first * 4096;
        // The last block is inclusive, hence the + 1: blocks 0-5 end at byte 24576. The limit
        // would matter for an image ending inside a block.
        const std::size_t end = std::min((r.last + 1) * 4096, kDiskBytes);
        // Replaces a stretch with one of equal length, so later offsets stay valid and the result
        // keeps the full storage size.
        bytes.replace(first, end - first, f.plain, first, end - first);
    }
    return bytes;
}

}  // namespace

// Runs each form twice, with the map the tool finds beside the image and with "-", which turns the
// map off. The board starts as a pattern, so a skipped block keeps pattern bytes while a written
// zero block shows as zeros.
TEST(ImageCommands, WiOfEveryFormWritesTheImageAndWithItsMapOnlyTheMappedRanges)
{
    const Fixtures& f = fixtures();
    // These two checks guard the fixtures: without several ranges and an unmapped block, the runs
    // with and without a map could not be told apart.
    ASSERT_GE(f.ranges.size(), 2u);
    ASSERT_NE(f.unmappedByte(), 0u);
    const std::string expectedMapped = mapped_over_pattern();
    for (const std::string& form : kForms) {
        for (const bool withMap : {true, false}) {
            SCOPED_TRACE(form + (withMap ? " with its map" : " without a map"));
            // A new board for each run, so data left by an earlier form cannot make a later one
            // pass.
            Board t;
            std::vector<std::string> args = {"WI", "0", f.dir + "/" + form};
            if (!withMap)
                args.push_back("-");
            const zq::RunResult r = t.b.run(args);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            // The line must appear exactly when the map is in use, so the comparison with withMap
            // covers both runs.
            EXPECT_EQ(r.out.find("Using block map " + f.dir + "/disk.img.bmap\r\n") != std::string::npos, withMap)
                << r.out;
            EXPECT_NE(r.out.find("Write image ok.\r\n"), std::string::npos) << r.out;
            EXPECT_EQ(count_blocks(r, 0x25), 0u);  // nothing erased
            const std::string storage = t.b.storage("board");
            ASSERT_EQ(storage.size(), expectedMapped.size());
            if (withMap)
                EXPECT_TRUE(storage == expectedMapped);  // mapped ranges from the image, the rest as it was
            else
                EXPECT_TRUE(storage.compare(0, kDiskBytes, f.plain) == 0);  // every byte, zeros included
        }
    }
}

TEST(ImageCommands, AMapWithoutRangeChecksumsIsTakenWithOneLine)
{
    const Fixtures& f = fixtures();
    // The name does not follow the image's, so the map has to be passed as an argument.
    host("cd " + f.dir + " && bmaptool -q create --no-checksum disk.img -o nochk.bmap");
    Board t;
    const zq::RunResult r = t.b.run({"WI", "0", f.dir + "/disk.img.gz", f.dir + "/nochk.bmap"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find("Using block map"), std::string::npos);  // named, not found
    EXPECT_NE(r.out.find("Block map " + f.dir + "/nochk.bmap carries no range checksums: its ranges are not checked\r\n"),
              std::string::npos)
        << r.out;
    // Missing checksums must not change what is written: the result is the same as with the full
    // map.
    EXPECT_TRUE(t.b.storage("board") == mapped_over_pattern());
}

TEST(ImageCommands, ViComparesMappedRangesAndNamesTheFirstDifferingSector)
{
    const Fixtures& f = fixtures();
    // The state WI with the map leaves behind. Its unmapped blocks differ from the image, so VI
    // succeeds on it only by skipping them.
    const std::string board = mapped_over_pattern();
    // A byte inside the ext4 superblock (a mapped range) and one in an unmapped block.
    const std::size_t mappedByte = static_cast<std::size_t>(kRootfsSector) * 512 + 1024 + 100;
    ASSERT_TRUE(f.mapped(mappedByte));
    const std::size_t unmapped = f.unmappedByte();
    for (const std::string& form : kForms) {
        SCOPED_TRACE(form);
        {
            // Unchanged board: VI succeeds and sends no write command.
            Board t(board);
            const zq::RunResult r = t.b.run({"VI", "0", f.dir + "/" + form});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("Verify image ok.\r\n"), std::string::npos) << r.out;
            EXPECT_EQ(count_blocks(r, 0x15), 0u);
        }
        {
            // A changed byte in an unmapped block must go unnoticed. Flipping one bit guarantees
            // that the value differs.
            std::string changed = board;
            changed[unmapped] = static_cast<char>(changed[unmapped] ^ 0x40);
            Board t(changed);
            EXPECT_EQ(t.b.run({"VI", "0", f.dir + "/" + form}).exitCode, 0);
        }
        {
            // The same flip in a mapped block must fail and name its sector: byte 1049700 / 512
            // gives 2050, printed as "sector 2050 (0x802)".
            std::string changed = board;
            changed[mappedByte] = static_cast<char>(changed[mappedByte] ^ 0x40);
            Board t(changed);
            const zq::RunResult r = t.b.run({"VI", "0", f.dir + "/" + form});
            EXPECT_EQ(r.exitCode, 255);
            const long long sector = static_cast<long long>(mappedByte / 512);
            char line[120];
            std::snprintf(line, sizeof(line), "Verify image failed, sector %lld (0x%llx) differs from the image\r\n",
                          sector, sector);
            EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        }
    }
}

namespace {

std::string shell_output(const std::string& command)
{
    std::string out;
    // If popen fails the result is empty. The command's exit status is not reported.
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        // Appends by count, so zero bytes in the output are kept.
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A copy of a block map changed by edit, its own checksum made right again unless keepChecksum.
std::string edited_map(const std::string& dir, const std::string& name, const std::string& from,
                       const std::function<std::string(std::string)>& edit, bool keepChecksum = false)
{
    // The edit comes before the checksum is worked out, so the new checksum covers the edited
    // text.
    std::string text = edit(zq::readFile(dir + "/" + from));
    const std::regex own(R"(<BmapFileChecksum>\s*([0-9a-f]{64})\s*</BmapFileChecksum>)");
    std::smatch m;
    if (!keepChecksum && std::regex_search(text, m, own)) {
        // Taken before the replace below, which invalidates the iterators that m holds into text.
        const auto at = static_cast<std::size_t>(m.position(1));
        // The map's checksum is computed over the file with the checksum field itself set to 64
        // zeros, so that form is written out first for sha256sum to read.
        text.replace(at, 64, std::string(64, '0'));
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
        const std::string digest = shell_output("sha256sum '" + dir + "/" + name + "'").substr(0, 64);
        // The digest is as long as the zeros it replaces, so nothing else in the file moves.
        text.replace(at, 64, digest);
    }
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
}

std::string replace_first(std::string text, const std::string& what, const std::string& with)
{
    const std::size_t at = text.find(what);
    // A missing text is recorded as a failure and returned unchanged, as otherwise a case would
    // run with an unedited map and fail for an unclear reason.
    if (at == std::string::npos)
        ADD_FAILURE() << "not in the map: " << what;
    else
        text.replace(at, what.size(), with);
    return text;
}

}  // namespace

TEST(ImageCommands, BadInputsAreRefusedWithTheirLinesAndWhereKnowableBeforeAnyWrite)
{
    const Fixtures& f = fixtures();
    const std::string d = f.dir + "/bad";
    // Truncated copies keep the first 20000 bytes; corrupt ones get three bytes overwritten at
    // offset 3000, except for gzip. bomb.gz expands to 64 MiB, far more than the 6 MiB partition
    // it is aimed at.
    host("mkdir -p " + d + " && cd " + d + " && cp ../fs.ext4 ." +
         " && gzip -n -c fs.ext4 > fs.gz && bzip2 -c fs.ext4 > fs.bz2 && cat fs.ext4 | zstd -q -c > fs.zst" +
         " && head -c 20000 ../disk.img.xz > trunc.xz && head -c 20000 fs.gz > trunc.gz" +
         " && head -c 20000 fs.bz2 > trunc.bz2 && head -c 20000 fs.zst > trunc.zst" +
         " && for x in gz bz2 zst; do cp fs.$x corrupt.$x; done && cp ../disk.img.xz corrupt.xz" +
         " && for x in bz2 zst xz; do printf '\\377\\000\\125' | dd of=corrupt.$x bs=1 seek=3000 conv=notrunc "
         "status=none; done" +
         // gzip: the member's CRC-32, which a reader that skips the trailer would let through.
         " && printf '\\125' | dd of=corrupt.gz bs=1 seek=$(($(stat -c %s corrupt.gz) - 8)) conv=notrunc status=none" +
         " && head -c 67108864 /dev/zero | gzip -c > bomb.gz" +
         " && printf a > one && printf b > two && tar cf two.tar one two && gzip -c two.tar > two.tar.gz");
    const std::string firstRange = [&] {
        const std::string map = zq::readFile(f.dir + "/disk.img.bmap");
        // Cuts out the first range element whole; 8 is the length of "</Range>".
        const std::size_t at = map.find("<Range ");
        return map.substr(at, map.find("</Range>", at) + 8 - at);
    }();
    // One extra space leaves every value as it was, so with the old checksum kept, that checksum
    // is the only thing wrong.
    const std::string badOwn = edited_map(d, "own.bmap", "../disk.img.bmap", [](std::string t) {
        return replace_first(t, "<BlockSize> 4096 </BlockSize>", "<BlockSize>  4096 </BlockSize>");
    }, true);
    // Changes the first digit of the first range's checksum and then makes the map's own checksum
    // right again. The map is accepted, and the mismatch shows up only once the range's data is
    // read.
    const std::string badRange = edited_map(d, "range.bmap", "../disk.img.bmap", [&](std::string t) {
        const std::size_t at = t.find("chksum=\"") + 8;
        t[at] = t[at] == '0' ? '1' : '0';
        return t;
    });
    const std::string overlap = edited_map(d, "overlap.bmap", "../disk.img.bmap",
                                           [&](std::string t) { return replace_first(t, firstRange, firstRange + firstRange); });
    // Block 2600 lies past the image's 2560 blocks, numbered 0 to 2559.
    const std::string outside = edited_map(d, "outside.bmap", "../disk.img.bmap", [&](std::string t) {
        return replace_first(t, "</BlockMap>", "<Range chksum=\"" + std::string(64, '0') + "\"> 2600 </Range>\n</BlockMap>");
    });
    // One sector less than the real size. It still rounds up to 2560 blocks, so the block count
    // stays consistent and ImageSize alone is wrong.
    const std::string size = edited_map(d, "size.bmap", "../disk.img.bmap", [](std::string t) {
        return replace_first(t, "<ImageSize> 10485760 </ImageSize>", "<ImageSize> 10485248 </ImageSize>");
    });

    // The first range's blocks start at block 0, sector 0.
    std::smatch blocks;
    // Needs a range of the form first-last; a first range of a single block would stop the test
    // here.
    ASSERT_TRUE(std::regex_search(firstRange, blocks, std::regex(R"(>\s*(\d+)-(\d+)\s*<)")));
    ASSERT_EQ(blocks[1].str(), "0");
    const std::string firstRangeLine = "blocks 0-" + blocks[2].str() +
                                       " from sector 0 (0x0) do not match their checksum in the block map; the "
                                       "board's storage is not what the image holds";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string line;  // the start of the failure line after "Write image failed, "
        // False where the fault appears while data is already being written. The check is then
        // skipped; the case does not demand that something was written.
        bool nothingWritten;
    };
    const std::string img = f.dir + "/disk.img";
    // The damaged gzip, bzip2 and zstd streams go to a partition by name, where the stream is read
    // through to count its bytes before the first write, so the damage is found in time. The
    // corrupt xz goes to sector 0 without a map and is found on the way.
    const std::vector<Case> cases = {
        {"truncated xz", {"0", d + "/trunc.xz"}, "xz", true},
        {"truncated gzip", {"rootfs", d + "/trunc.gz"}, "gzip", true},
        {"truncated bzip2", {"rootfs", d + "/trunc.bz2"}, "bzip2", true},
        {"truncated zstd", {"rootfs", d + "/trunc.zst"}, "zstd", true},
        {"corrupt gzip", {"rootfs", d + "/corrupt.gz"}, "gzip", true},
        {"corrupt bzip2", {"rootfs", d + "/corrupt.bz2"}, "bzip2", true},
        {"corrupt zstd", {"rootfs", d + "/corrupt.zst"}, "zstd", true},
        {"corrupt xz", {"0", d + "/corrupt.xz", "-"}, "xz", false},
        {"map's own checksum", {"0", img, badOwn}, "block map refused", true},
        {"range checksum", {"0", img, badRange}, firstRangeLine, false},
        {"overlapping ranges", {"0", img, overlap}, "block map refused", true},
        {"range past BlocksCount", {"0", img, outside}, "block map refused", true},
        {"ImageSize mismatch", {"0", img, size}, "block map refused", true},
        {"map for another image", {"0", img, f.dir + "/fs.ext4.bmap"}, "block map refused", true},
        {"decompression bomb", {"rootfs", d + "/bomb.gz"}, "the image expands past partition rootfs (6291456 bytes)", true},
        {"tar archive", {"0", d + "/two.tar"}, "image is a tar archive", true},
        {"compressed tar archive", {"0", d + "/two.tar.gz"}, "image is a tar archive", true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Starting from the disk image gives the board a partition table, which the cases naming
        // rootfs need.
        Board t(f.plain);
        std::vector<std::string> args = {"WI"};
        args.insert(args.end(), tc.args.begin(), tc.args.end());
        const zq::RunResult r = t.b.run(args);
        EXPECT_EQ(r.exitCode, 255) << r.out;
        const std::string failure = "Write image failed, " + tc.line;
        EXPECT_NE(r.out.find(failure), std::string::npos) << r.out;
        // Console and log say the same.
        const auto log = t.b.logLines();
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
            return l.find("ERROR:write_image-->" + tc.line) != std::string::npos;
        })) << r.out;
        if (tc.nothingWritten) {
            EXPECT_TRUE(wrote_nothing(r)) << r.out;
        }
    }
}

TEST(ImageCommands, ByNameAStreamWithoutASizeIsCountedBeforeTheFirstWrite)
{
    const Fixtures& f = fixtures();
    const std::string d = f.dir + "/byname";
    // long.gz joins two gzip members of 6291456 and 1000 bytes. A gzip trailer gives the size of
    // its own member, so the last one says 1000 and the true total of 6292456 comes only from
    // reading the stream through.
    host("mkdir -p " + d + " && cd " + d + " && gzip -n -c ../fs.ext4 > fs.gz" +
         " && head -c 1000 ../fs.ext4 | gzip -n -c > tail.gz && cat fs.gz tail.gz > long.gz");
    const std::string fs = zq::readFile(f.dir + "/fs.ext4");
    {
        // The file system fills the partition exactly, the largest image that must still be
        // accepted.
        Board t(f.plain);  // the disk image's table: partition rootfs at sector 2048, 6 MiB
        const zq::RunResult r = t.b.run({"WI", "rootfs", d + "/fs.gz", "-"});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_TRUE(t.b.storage("board").compare(kRootfsSector * 512, fs.size(), fs) == 0);
        const auto log = t.b.logLines();
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
            return l.find("write_image-->counting the gzip image's bytes") != std::string::npos;
        }));
        // Runs on the same board after WI, so it checks what that command has just written.
        const zq::RunResult v = t.b.run({"VI", "rootfs", d + "/fs.gz", "-"});
        EXPECT_EQ(v.exitCode, 0) << v.out;
    }
    {
        // 1000 bytes more than the partition holds: refused before anything is written.
        Board t(f.plain);
        const zq::RunResult r = t.b.run({"WI", "rootfs", d + "/long.gz", "-"});
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_NE(r.out.find("Write image failed, the image expands past partition rootfs (6291456 bytes)\r\n"), std::string::npos) << r.out;
        EXPECT_TRUE(wrote_nothing(r));
    }
}

// SIGINT or SIGTERM half-way: the tool stops before its next exchange and fails (status 255) with
// its line; what was written stays, nothing else is touched.
TEST(ImageCommands, SignalHalfWayStopsBetweenExchangesWithTheFailureStatus)
{
    for (const char* sig : {"INT", "TERM"}) {
        SCOPED_TRACE(sig);
        zq::Bench b;
        b.addUsb("board", std::string(kLoaderBoard));
        const std::string image = b.writeFile("big.img", zq::noise(48u << 20, 3));
        // --rm deletes the plain image, leaving big.img.zst as the script's input.
        host("zstd -q -1 --rm '" + image + "'");
        // A shell without job control starts background commands with SIGINT ignored, and programs
        // inherit that, so env restores the default or kill -INT would do nothing. The loop waits
        // for a progress line from 30% to 99%, since "(100%)" does not fit the two-digit pattern,
        // and gives up after 6000 tries of at least 0.01 s. "wait" then yields the tool's own
        // status.
        const zq::RunResult r = b.runScript(
            "env --default-signal=INT \"$ZQ\" WI 0 \"$WORK/big.img.zst\" - >\"$WORK/wi.out\" 2>&1 &\n"
            "pid=$!\n"
            "n=0\n"
            "until grep -Eq '\\(([3-9][0-9])%\\)' \"$WORK/wi.out\"; do\n"
            "  n=$((n+1)); [ $n -lt 6000 ] || break; sleep 0.01\n"
            "done\n"
            "kill -" + std::string(sig) + " $pid\n"
            "wait $pid\n"
            "echo $? >\"$WORK/wi.rc\"\n",
            90);
        // This is the script's status, which ends with a successful echo; the tool's status is in
        // wi.rc.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(zq::readFile(b.workDir() + "/wi.rc"), "255\n");
        const std::string out = zq::readFile(b.workDir() + "/wi.out");
        EXPECT_NE(out.find("Write image failed, stopped by SIG" + std::string(sig) + "\r\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Write image ok."), std::string::npos);
        // Every write the board saw completed with a good status.
        const auto cbws = r.events("cbw", "board");
        const auto csws = r.events("csw", "board");
        // Equal counts show that no command block was left without its status, so the signal did
        // not cut an exchange in two.
        EXPECT_EQ(cbws.size(), csws.size());
        // 48 MiB in pieces of 64 KiB is 768 writes, so a smaller count, even with other commands
        // included, shows that the image was not finished.
        EXPECT_LT(cbws.size(), 768u);  // fewer than the image's 48 MiB of pieces
    }
}

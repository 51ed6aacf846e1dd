// Partitions end to end: tables made by sfdisk and sgdisk in the emulated board's storage, PT
// against what sfdisk reports, WL/RL/VL by partition name, VL by sector, and one table of bad
// tables, each refused before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Ends with a newline because the tests append a "storage=" line to it to form the whole device
// description.
constexpr const char* kLoaderBoard = "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\n";
// Bytes per sector. It is long long so that products such as sector * kSector are computed in 64
// bits.
constexpr long long kSector = 512;

// Runs a shell command and records a failure with the command text if the status is not 0.
// ASSERT_EQ returns only from this helper, so the calling test goes on after a failed command.
void host(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Collects the command's standard output. It uses EXPECT because ASSERT cannot be used in a
// function that returns a value, so a non-zero exit marks the test as failed but the text read so
// far is still returned.
std::string output_of(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << command;
    }
    return out;
}

struct Part {
    // In kLayout each partition starts where the one before it ends, for example 2048 + 8192 =
    // 10240. Many expected values below are worked out from these numbers, so changing a start or
    // size means changing those too.
    long long start, size;  // sectors
    const char* type;
    const char* name;
    // Kept by hand because sfdisk's size is a sector count. The last partition covers a fraction:
    // 3 sectors are 1536 bytes, shown as 1.5 KiB.
    const char* sizeText;  // as PT shows it
};

// Six partitions: a name with a blank, one of 36 characters, a non-ASCII one, and (set by sgdisk,
// since sfdisk drops it) one with a character outside the BMP.
const std::vector<Part> kLayout = {
    {2048, 8192, "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "boot", "4 MiB"},
    {10240, 40960, "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "system", "20 MiB"},
    {51200, 4096, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "user data", "2 MiB"},
    {55296, 2048, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "abcdefghijklmnopqrstuvwxyz0123456789", "1 MiB"},
    {57344, 4096, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "syst\xc3\xa8me", "2 MiB"},
    {61440, 3, "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "vendor\xf0\x9f\x98\x80", "1.5 KiB"},
};

// A 64 MiB storage file with partitions made by sfdisk (names set by sgdisk where given).
void make_storage(const std::string& path, const std::vector<Part>& layout, const std::vector<std::string>& sgdisk = {})
{
    // Each Part becomes one script line. The name goes between double quotes as it stands, so a
    // name holding a double quote would break the script.
    std::string script = "label: gpt\n";
    for (const Part& p : layout)
        script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.size) + ", type=" + p.type +
                  ", name=\"" + p.name + "\"\n";
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before sfdisk reads the script.
        std::ofstream(path + ".sfdisk") << script;
    }
    // The old file is removed first so that truncate makes a new one that reads as zeros
    // throughout. Tests rely on this when they check that sectors past an image are still zero.
    host("rm -f '" + path + "' && truncate -s 64M '" + path + "' && /usr/sbin/sfdisk -q '" + path + "' < '" + path +
         ".sfdisk'");
    // Runs after sfdisk because these options edit a table that must already exist. The arguments
    // go through the shell unchanged, so the caller does the quoting.
    for (const std::string& args : sgdisk)
        host("/usr/sbin/sgdisk " + args + " '" + path + "' >/dev/null");
}

void make_standard_storage(const std::string& path)
{
    // Option -c renames partition 6, putting back the character that sfdisk dropped from the name.
    make_storage(path, kLayout, {"-c '6:vendor\xf0\x9f\x98\x80'"});
}

// Keeps empty pieces, so text with n separators gives n + 1 parts: "a\n" split at the newline
// gives "a" and "". Callers use the empty last part to check that the output ended with a line
// break.
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = text.find(sep, pos);
        // On the last piece end is npos, and end - pos is still larger than what is left, so
        // substr returns the rest of the text.
        parts.push_back(text.substr(pos, end - pos));
        if (end == std::string::npos)
            return parts;
        pos = end + 1;
    }
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind with position 0 can match only at the very start, which makes it a starts-with test.
bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Command blocks of one opcode: (sector, count).
std::vector<std::pair<long long, long long>> blocks(const zq::RunResult& r, int opcode)
{
    // Keeps the order of the recorded events, which the tests need when they look at front(),
    // back() or the first two table reads.
    std::vector<std::pair<long long, long long>> out;
    for (const auto& cbw : r.events("cbw", "board"))
        if (cbw.num("opcode") == opcode)
            out.emplace_back(cbw.num("address"), cbw.num("length"));
    return out;
}

// Looks at the write (0x15) and erase (0x25) commands the board received, not at the storage
// bytes. A test that must prove the storage is unchanged compares its contents as well.
bool wrote_nothing(const zq::RunResult& r)
{
    return blocks(r, 0x15).empty() && blocks(r, 0x25).empty();
}

// The start is in sectors but the length is in bytes. If the storage ends early the result is
// shorter than asked, so a comparison with the expected bytes fails.
std::string range(const std::string& bytes, long long sector, long long length)
{
    return bytes.substr(static_cast<std::size_t>(sector * kSector), static_cast<std::size_t>(length));
}

// Overwrites bytes in place. Opening with both in and out keeps the rest of the file, where a
// plain output stream would empty it, and it needs the file to exist. The stream closes on return,
// so the next reader sees the change.
void patch(const std::string& path, long long offset, const std::string& bytes)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An Android sparse image of 4096-byte blocks: a raw chunk, a don't-care chunk of holeBlocks and
// another raw chunk.
std::string sparse_with_hole(const std::string& before, unsigned holeBlocks, const std::string& after)
{
    // Writes the low n bytes of v, lowest first, the byte order of the sparse format.
    const auto le = [](unsigned long long v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += static_cast<char>(v >> (8 * i));
        return s;
    };
    // Total blocks after expansion; before and after must be whole multiples of 4096 bytes or the
    // division drops the rest. With 1 MiB, 512 hole blocks and 1 MiB this is 256 + 512 + 256 =
    // 1024. Inside this function the name hides the blocks() helper.
    const unsigned blocks = static_cast<unsigned>(before.size() / 4096 + holeBlocks + after.size() / 4096);
    // The file header is 28 bytes and each chunk header 12, and both sizes are stated in the
    // header itself. The last two fields are the chunk count, 3, and a checksum left at 0.
    std::string image = le(0xED26FF3A, 4) + le(1, 2) + le(0, 2) + le(28, 2) + le(12, 2) + le(4096, 4) + le(blocks, 4) +
                        le(3, 4) + le(0, 4);
    // A raw chunk gives its length twice: in output blocks, and in bytes including its own 12-byte
    // header. For 1 MiB that is 256 blocks and 1048588 bytes.
    image += le(0xCAC1, 2) + le(0, 2) + le(before.size() / 4096, 4) + le(12 + before.size(), 4) + before;
    // The don't-care chunk has no data, so its byte size is only the 12-byte header, yet its
    // blocks still count towards the expanded size.
    image += le(0xCAC3, 2) + le(0, 2) + le(holeBlocks, 4) + le(12, 4);
    image += le(0xCAC1, 2) + le(0, 2) + le(after.size() / 4096, 4) + le(12 + after.size(), 4) + after;
    return image;
}

// Board with the standard layout; its storage path in img.
struct Board {
    // Members are initialised in the order declared: w asks b for its directory and img is built
    // from w. Reordering them would read members that do not exist yet.
    zq::Bench b;
    std::string w = b.workDir();
    std::string img = w + "/disk.img";
    // Creates the storage file first, then adds the device whose description names it.
    Board()
    {
        make_standard_storage(img);
        b.addUsb("board", std::string(kLoaderBoard) + "storage=" + img + "\n");
    }
    // The complete expected console output: what the program prints at startup, then the given
    // text. Comparing with == therefore also catches extra lines.
    std::string out(const std::string& text) const { return b.startupPrefix() + text; }
};

}  // namespace

TEST(Partitions, PtListsWhatSfdiskReports)
{
    Board t;
    zq::JsonValue json;
    // The expected numbers, types and names come from sfdisk reading the same file, so PT is
    // checked against an independent reader and not only against kLayout.
    ASSERT_TRUE(zq::parseJson(output_of("/usr/sbin/sfdisk --json '" + t.img + "'"), json));
    const auto& parts = json.fields.at("partitiontable").fields.at("partitions").items;
    ASSERT_EQ(parts.size(), kLayout.size());

    const zq::RunResult r = t.b.run({"PT"});
    EXPECT_EQ(r.exitCode, 0);
    // Must hold before the prefix is cut off below, otherwise the remaining text would start at
    // the wrong place.
    ASSERT_EQ(r.out.rfind(t.b.startupPrefix(), 0), 0u);
    std::vector<std::string> lines = split(r.out.substr(t.b.startupPrefix().size()), '\n');
    // The output ends with a newline, so split leaves one empty piece at the end. It is checked
    // and dropped before the lines are counted.
    ASSERT_EQ(lines.back(), "");
    lines.pop_back();
    ASSERT_EQ(lines.size(), parts.size()) << r.out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& p = parts[i].fields;
        // Lines end in \r\n; splitting at \n leaves the \r, which is checked here and removed
        // before the fields are split at tabs.
        ASSERT_EQ(lines[i].back(), '\r');
        const std::vector<std::string> f = split(lines[i].substr(0, lines[i].size() - 1), '\t');
        ASSERT_EQ(f.size(), 6u) << lines[i];
        EXPECT_EQ(f[0], std::to_string(i + 1));
        EXPECT_EQ(f[1], std::to_string(p.at("start").i));
        EXPECT_EQ(f[2], std::to_string(p.at("size").i));
        EXPECT_EQ(f[3], kLayout[i].sizeText);
        EXPECT_EQ(f[4], p.at("type").s);
        EXPECT_EQ(f[5], p.at("name").s);
        EXPECT_EQ(f[5], kLayout[i].name);  // sfdisk agrees with the layout, sgdisk's name included
    }
    // Sector 0 and 1, then the 32 sectors of the entry array; nothing else.
    EXPECT_EQ(blocks(r, 0x14), (std::vector<std::pair<long long, long long>>{{0, 2}, {2, 32}}));
    // Counts commands of every opcode, so together with the check above it shows that PT sends the
    // two reads and nothing more. The 32 sectors are 128 entries of 128 bytes, 16384 bytes.
    EXPECT_EQ(r.events("cbw", "board").size(), 2u);
    const auto log = t.b.logLines();
    EXPECT_FALSE(has_prefix(log, "read_gpt-->no protective MBR"));

    // Extra words are refused before the board is read.
    const zq::RunResult extra = t.b.run({"pt", "x"});
    // The command word was given in lower case, yet the message names it as PT.
    EXPECT_EQ(extra.exitCode, 255);
    EXPECT_EQ(extra.out, t.out("Parameter of [PT] command is invalid,please check help!\r\n"));
    EXPECT_TRUE(extra.events("cbw").empty());
}

TEST(Partitions, NamesWithControlCharactersAreEscapedAndAMissingMbrIsLogged)
{
    zq::Bench b;
    const std::string img = b.workDir() + "/disk.img";
    // After C++ escapes the name holds a real tab and one backslash, and the single quotes carry
    // both through the shell untouched.
    make_storage(img, {{2048, 2048, "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "a", ""}}, {"-c '1:tab\there\\x'"});
    // No protective MBR: sector 0 erased.
    patch(img, 0, std::string(512, '\0'));
    b.addUsb("board", std::string(kLoaderBoard) + "storage=" + img + "\n");
    const zq::RunResult r = b.run({"PT"});
    EXPECT_EQ(r.exitCode, 0);
    // An unescaped tab in the name would look like a seventh field. The tab is printed as \x09 and
    // the backslash is doubled, so the two cannot be confused.
    EXPECT_EQ(r.out, b.startupPrefix() + "1\t2048\t2048\t1 MiB\t0FC63DAF-8483-4772-8E79-3D69D8477DE4\ttab\\x09here\\\\x\r\n");
    // The missing MBR goes to the log only; PT still lists the partition and exits with 0.
    EXPECT_TRUE(contains(b.logLines(), "read_gpt-->no protective MBR at sector 0"));
}

TEST(Partitions, WlAndRlByNameLandAtThePartitionAndRefuseWhatDoesNotFit)
{
    Board t;
    const std::string& w = t.w;
    // boot.img: 1 MiB and 300 bytes of noise, its last sector padded by WL.
    const std::string boot = zq::noise(1048876, 16);
    // 1048876 bytes are 2048 full sectors and 300 bytes, 2049 sectors in all. Written 128 sectors
    // at a time, that makes 16 full pieces and one of a single sector.
    t.b.writeFile("boot.img", boot);
    // system: 12 MiB of noise, zeros, a repeated 4-byte word (fill chunks) and noise, made sparse by
    // img2simg.
    t.b.writeFile("noise.bin", zq::noise(3145728, 9));
    // The parts add up to 3145728 + 2097152 + 4194304 + 3145728 = 12582912 bytes, or 24576
    // sectors, the figures checked further down.
    host("{ cat " + w + "/noise.bin; head -c 2097152 /dev/zero; yes abc | head -c 4194304; cat " + w +
         "/noise.bin; } > " + w + "/system.raw");
    // Expanding the image again with simg2img gives a reference for the storage contents that does
    // not come from the program under test.
    host("img2simg " + w + "/system.raw " + w + "/system.simg 4096 && simg2img " + w + "/system.simg " + w +
         "/system.expanded");

    zq::RunResult r = t.b.run({"WL", "boot", w + "/boot.img"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(blocks(r, 0x14), (std::vector<std::pair<long long, long long>>{{0, 2}, {2, 32}}));
    const auto writes = blocks(r, 0x15);
    ASSERT_EQ(writes.size(), 17u);
    EXPECT_EQ(writes.front(), (std::pair<long long, long long>{2048, 128}));
    EXPECT_EQ(writes.back(), (std::pair<long long, long long>{2048 + 16 * 128, 1}));
    // Exactly the lines of WL 2048 boot.img.
    std::string lines;
    // The values match whole KiB done out of 1024 in steps of 64, rounded down: 64 * 100 / 1024 =
    // 6 and 960 * 100 / 1024 = 93. The sixteenth piece already reaches 100, and the short last
    // piece shows 100 again.
    for (int p : {6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93, 100, 100})
        lines += "Write LBA from file (" + std::to_string(p) + "%)\r\n";
    EXPECT_EQ(r.out, t.out(lines));
    std::string padded = boot;
    // 2049 sectors are 1049088 bytes, so the last 212 must be zeros on the board. Comparing with
    // == inside EXPECT_TRUE keeps a failure from printing a megabyte of binary data.
    padded.resize(2049 * kSector, '\0');
    EXPECT_TRUE(range(t.b.storage("board"), 2048, static_cast<long long>(padded.size())) == padded);

    r = t.b.run({"WL", "system", w + "/system.simg"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The first erase must start at the first sector of system.
    EXPECT_EQ(blocks(r, 0x25).at(0).first, 10240);
    const std::string expanded = zq::readFile(w + "/system.expanded");
    // Fatal, because a short or missing reference file would make the storage comparison below
    // pass for too little data.
    ASSERT_EQ(expanded.size(), 12582912u);
    EXPECT_TRUE(range(t.b.storage("board"), 10240, static_cast<long long>(expanded.size())) == expanded);
    // Nothing past the image's own sectors was written.
    EXPECT_TRUE(range(t.b.storage("board"), 10240 + 24576, 16 * 1048576) == std::string(16 * 1048576, '\0'));

    // RL NAME File reads the whole partition: the bytes dd takes out of the storage.
    host("dd if=" + t.img + " of=" + w + "/boot.dd bs=512 skip=2048 count=8192 status=none");
    r = t.b.run({"RL", "boot", w + "/copy.img"});
    EXPECT_EQ(r.exitCode, 0);
    // Two table reads, then 8192 / 128 = 64 reads of the partition.
    EXPECT_EQ(blocks(r, 0x14).size(), 2u + 64u);
    // Index 2 skips the two table reads.
    EXPECT_EQ(blocks(r, 0x14).at(2), (std::pair<long long, long long>{2048, 128}));
    EXPECT_TRUE(zq::readFile(w + "/copy.img") == zq::readFile(w + "/boot.dd"));
    EXPECT_EQ(zq::readFile(w + "/copy.img").size(), 8192u * 512u);
    // ... and what RL NAME read, exactly the partition's size, goes back with WL NAME.
    r = t.b.run({"WL", "boot", w + "/copy.img"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // This image fills the partition exactly, the largest size that must be accepted, so there are
    // 64 full pieces and no short one at the end.
    const auto back = blocks(r, 0x15);
    ASSERT_EQ(back.size(), 64u);
    EXPECT_EQ(back.front(), (std::pair<long long, long long>{2048, 128}));
    EXPECT_EQ(back.back(), (std::pair<long long, long long>{2048 + 63 * 128, 128}));
    // boot.dd was taken before this write, so the round trip must leave the partition as it was.
    EXPECT_TRUE(range(t.b.storage("board"), 2048, 8192 * kSector) == zq::readFile(w + "/boot.dd"));

    // What does not fit is refused after the table reads, before any erase or write.
    t.b.writeFile("big.img", std::string(8193 * kSector, 'x'));  // one sector too many for boot
    // 20975616 is the 20971520 bytes of system plus 4096. Sparse images count in blocks of 4096
    // bytes, so this is the smallest excess such an image can have.
    host("truncate -s 20975616 " + w + "/big.raw && printf data | dd of=" + w +
         "/big.raw conv=notrunc status=none && img2simg " + w + "/big.raw " + w + "/big.simg 4096");
    // The words of one command line and the message it must give, without the startup text and the
    // closing \r\n, which the loops add.
    struct Refused {
        std::vector<std::string> words;
        std::string line;
    };
    // Covers raw and sparse images and both the LBA and the image commands. "syst" is the
    // beginning of two partition names and must still not match: a name has to match in full.
    const std::vector<Refused> refused = {
        {{"WL", "boot", w + "/big.img"}, "File has 4194816 bytes, partition boot has 4194304 bytes"},
        {{"WL", "system", w + "/big.simg"}, "Sparse image expands to 20975616 bytes, partition system has 20971520 bytes"},
        {{"VL", "boot", w + "/big.img"}, "File has 4194816 bytes, partition boot has 4194304 bytes"},
        {{"WL", "nosuch", w + "/boot.img"}, "No partition named nosuch"},
        {{"RL", "nosuch", w + "/copy2.img"}, "No partition named nosuch"},
        {{"WL", "syst", w + "/boot.img"}, "No partition named syst"},
        {{"WI", "boot", w + "/big.img", "-"}, "Write image failed, the image has 4194816 bytes, partition boot has 4194304 bytes"},
        {{"VI", "boot", w + "/big.img"}, "Verify image failed, the image has 4194816 bytes, partition boot has 4194304 bytes"},
        {{"WI", "system", w + "/big.simg"}, "Sparse image expands to 20975616 bytes, partition system has 20971520 bytes"},
        {{"VI", "nosuch", w + "/boot.img"}, "No partition named nosuch"},
    };
    for (const auto& tc : refused) {
        SCOPED_TRACE(tc.words[0] + " " + tc.words[1]);
        r = t.b.run(tc.words);
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_EQ(r.out, t.out(tc.line + "\r\n"));
        EXPECT_TRUE(wrote_nothing(r));
        // Finding the name or the size needs the table, so these two reads are expected. A third
        // would mean the command had started on the partition itself.
        EXPECT_EQ(blocks(r, 0x14).size(), 2u);  // the table's reads only
    }
    // The refused RL must not leave an output file behind.
    EXPECT_FALSE(std::ifstream(w + "/copy2.img").good());

    // Number words keep their rules and messages.
    const std::vector<Refused> numbers = {
        {{"WL", "16x", w + "/boot.img"}, "Begin is invalid,please check!"},
        {{"VL", "16x", w + "/boot.img"}, "Begin is invalid,please check!"},
        {{"RL", "16x", "1", w + "/copy3.img"}, "Begin is invalid,please check!"},
        {{"RL", "boot", "1", w + "/copy3.img"}, "Begin is invalid,please check!"},
        {{"RL", "16", w + "/copy3.img"}, "Parameter of [RL] command is invalid,please check help!"},
        {{"WL", "+x", w + "/boot.img"}, "Begin is invalid,please check!"},
        // An empty word is neither a number nor a name.
        {{"WL", "", w + "/boot.img"}, "Begin is invalid,please check!"},
        {{"VL", "", w + "/boot.img"}, "Begin is invalid,please check!"},
        {{"RL", "", w + "/copy3.img"}, "Parameter of [RL] command is invalid,please check help!"},
        {{"WI", "", w + "/boot.img"}, "Begin is invalid,please check!"},
        {{"VI", "16x", w + "/boot.img", "-"}, "Begin is invalid,please check!"},
        {{"WI", "boot"}, "Parameter of [WI] command is invalid,please check help!"},
        {{"VI", "boot", w + "/boot.img", "-", "x"}, "Parameter of [VI] command is invalid,please check help!"},
    };
    // These words are refused while the command line is read, so the board gets no command at all,
    // unlike the names above. With a count, RL accepts only a number as its start, so "boot" is
    // refused there; without a count it accepts only a name, so "16" is refused.
    for (const auto& tc : numbers) {
        SCOPED_TRACE(tc.words[0] + " " + tc.words[1]);
        r = t.b.run(tc.words);
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_EQ(r.out, t.out(tc.line + "\r\n"));
        EXPECT_TRUE(r.events("cbw").empty());
    }
}

TEST(Partitions, DuplicateAndAmbiguousNamesAreRefused)
{
    zq::Bench b;
    const std::string img = b.workDir() + "/disk.img";
    const char* linux = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
    // Two names that are equal, two that differ only in case, and one that is alone: the three
    // situations the name lookup has to tell apart.
    make_storage(img, {{2048, 2048, linux, "dup", ""},
                       {4096, 2048, linux, "dup", ""},
                       {6144, 2048, linux, "Misc", ""},
                       {8192, 2048, linux, "MISC", ""},
                       {10240, 2048, linux, "Boot", ""}});
    b.addUsb("board", std::string(kLoaderBoard) + "storage=" + img + "\n");
    // 1000 bytes fill two sectors once padded, the count expected in the write check below.
    const std::string file = b.writeFile("f.img", zq::noise(1000, 3));
    struct Case {
        std::string name;
        int exit;
        std::string line;
        long long writeAt;  // -1: nothing written
    };
    // An exact match is decided first, and case is ignored only when there is none. "Misc"
    // therefore finds one entry, "misc" finds both Misc and MISC, and "dup" fails even though its
    // matches are exact.
    const std::vector<Case> cases = {
        {"dup", 255, "Partition name dup is ambiguous, 2 entries match\r\n", -1},
        {"DUP", 255, "Partition name DUP is ambiguous, 2 entries match\r\n", -1},
        {"misc", 255, "Partition name misc is ambiguous, 2 entries match\r\n", -1},
        {"Misc", 0, "Write LBA from file (100%)\r\n", 6144},  // an exact match wins
        {"boot", 0, "Write LBA from file (100%)\r\n", 10240},  // the one match ignoring case
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // All cases share one board. The accepted writes land inside their partitions, so the
        // table stays the same for the cases that follow.
        const zq::RunResult r = b.run({"WL", tc.name, file});
        EXPECT_EQ(r.exitCode, tc.exit);
        EXPECT_EQ(r.out, b.startupPrefix() + tc.line);
        if (tc.writeAt < 0)
            EXPECT_TRUE(wrote_nothing(r));
        else
            EXPECT_EQ(blocks(r, 0x15), (std::vector<std::pair<long long, long long>>{{tc.writeAt, 2}}));
    }
}

TEST(Partitions, VlComparesRawFilesAndSparseImagesAndNamesTheFirstDifferentSector)
{
    Board t;
    const std::string& w = t.w;
    const std::string boot = zq::noise(1048876, 16);
    t.b.writeFile("boot.img", boot);
    // system.simg (img2simg): 1 MiB of noise (raw chunk), 2 MiB of a repeated word and 2 MiB of
    // zeros (fill chunks), 1 MiB of noise.
    host("{ head -c 1048576 " + w + "/boot.img; yes abc | head -c 2097152; head -c 2097152 /dev/zero;"
         " head -c 1048576 " + w + "/boot.img; } > " + w + "/system.raw && img2simg " + w + "/system.raw " + w +
         "/system.simg 4096");
    // holes.simg: 1 MiB raw, 2 MiB don't care, 1 MiB raw (img2simg writes holes as zero fills, so
    // this one is made by hand).
    t.b.writeFile("holes.simg", sparse_with_hole(zq::noise(1048576, 21), 512, zq::noise(1048576, 22)));
    // The verify runs below need matching data on the board, so a failed write ends the test here.
    ASSERT_EQ(t.b.run({"WL", "boot", w + "/boot.img"}).exitCode, 0);
    ASSERT_EQ(t.b.run({"WL", "system", w + "/system.simg"}).exitCode, 0);

    const std::string ok = "Verify LBA ok.\r\n";
    zq::RunResult r = t.b.run({"VL", "boot", w + "/boot.img"});
    EXPECT_EQ(r.exitCode, 0);
    std::string lines;
    for (int p : {6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93, 100, 100})
        lines += "Verify LBA with file (" + std::to_string(p) + "%)\r\n";
    EXPECT_EQ(r.out, t.out(lines + ok));
    EXPECT_TRUE(wrote_nothing(r));
    // Reading follows the same pieces as writing: the last one is the single sector that holds the
    // final 300 bytes.
    EXPECT_EQ(blocks(r, 0x14).back(), (std::pair<long long, long long>{2048 + 16 * 128, 1}));

    r = t.b.run({"VL", "2048", w + "/boot.img"});
    EXPECT_EQ(r.exitCode, 0);
    // Only the 17 data reads; with a name there would be two more for the table.
    EXPECT_EQ(blocks(r, 0x14).size(), 17u);  // no table read for a sector number

    r = t.b.run({"VL", "system", w + "/system.simg"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - ok.size()), ok);

    // With nothing to compare, the verify succeeds and sends no command. The start is given in
    // hex, 0x800 being 2048.
    const std::string empty = t.b.writeFile("empty.img", "");
    r = t.b.run({"VL", "0x800", empty});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, t.out(ok));
    EXPECT_TRUE(r.events("cbw").empty());

    // A changed file, and one byte changed on the board inside a raw run and inside a fill run.
    std::string changed = boot;
    // Byte 100000 lies in sector 100000 / 512 = 195 of the file, so the difference must be
    // reported at 2048 + 195 = 2243.
    changed[100000] ^= 0x01;
    t.b.writeFile("changed.img", changed);
    struct Case {
        const char* name;
        long long storageByte;  // -1: the board is left as it is
        std::vector<std::string> words;
        long long sector;
    };
    // The sectors lie inside a piece, not at its start, so the message has to give the exact
    // sector. Sector 3000 of system falls in the repeated-word run, which covers sectors 2048 to
    // 6143 of the image; its last byte, 511, is the one changed.
    const std::vector<Case> cases = {
        {"changed file", -1, {"VL", "boot", w + "/changed.img"}, 2048 + 100000 / 512},
        {"raw file on the board", (2048 + 1367) * kSector + 5, {"VL", "boot", w + "/boot.img"}, 2048 + 1367},
        {"sparse raw run on the board", (10240 + 100) * kSector, {"VL", "system", w + "/system.simg"}, 10240 + 100},
        {"sparse fill run on the board", (10240 + 3000) * kSector + 511, {"VL", "system", w + "/system.simg"},
         10240 + 3000},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string saved;
        if (tc.storageByte >= 0) {
            saved = t.b.storage("board").substr(static_cast<std::size_t>(tc.storageByte), 1);
            // Flipping one bit gives a value that is sure to differ from the saved one, whatever
            // the noise held.
            patch(t.img, tc.storageByte, std::string(1, static_cast<char>(saved[0] ^ 0x40)));
        }
        r = t.b.run(tc.words);
        // Put back straight after the run and before the checks, so that the next case starts from
        // matching data.
        if (tc.storageByte >= 0)
            patch(t.img, tc.storageByte, saved);
        EXPECT_EQ(r.exitCode, 255);
        char line[96];
        std::snprintf(line, sizeof(line), "Verify LBA failed, sector %lld (0x%llx) differs from the file\r\n", tc.sector,
                      tc.sector);
        // Guards the subtraction below: with output shorter than the line it would wrap around and
        // substr would throw.
        ASSERT_GE(r.out.size(), std::strlen(line));
        EXPECT_EQ(r.out.substr(r.out.size() - std::strlen(line)), line);
        EXPECT_EQ(r.out.find("Verify LBA ok."), std::string::npos);
        char logLine[96];
        std::snprintf(logLine, sizeof(logLine), "ERROR:verify_lba-->sector %lld (0x%llx) differs from the file",
                      tc.sector, tc.sector);
        EXPECT_TRUE(has_prefix(t.b.logLines(), logLine));
        // Reading stops at the piece that differs.
        const auto reads = blocks(r, 0x14);
        // The last read must contain the reported sector: it starts at or before it and ends after
        // it. For sector 2243 that is the piece from 2176 to 2303.
        EXPECT_LE(reads.back().first, tc.sector);
        EXPECT_GT(reads.back().first + reads.back().second, tc.sector);
        EXPECT_TRUE(wrote_nothing(r));
    }

    // The don't-care run holds other data on the board: still equal, and not read at all.
    r = t.b.run({"WL", "system", w + "/holes.simg"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The first raw run is 1 MiB, 2048 sectors, so the hole starts at 10240 + 2048 and is 4096
    // sectors long. Noise there would make the verify fail if the hole were compared.
    patch(t.img, (10240 + 2048) * kSector, zq::noise(2 * 1048576, 7));
    r = t.b.run({"VL", "system", w + "/holes.simg"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // 16 pieces of the first raw run, one line for the don't-care run, 16 pieces of the second.
    std::string holeLines;
    // After 1024 KiB the value jumps to 3072, since the 2 MiB hole counts as done in one step:
    // 3072 * 100 / 4096 = 75.
    for (long long kib : {64, 128, 192, 256, 320, 384, 448, 512, 576, 640, 704, 768, 832, 896, 960, 1024, 3072})
        holeLines += "Verify LBA with file (" + std::to_string(kib * 100 / 4096) + "%)\r\n";
    for (long long kib = 3072 + 64; kib <= 4096; kib += 64)
        holeLines += "Verify LBA with file (" + std::to_string(kib * 100 / 4096) + "%)\r\n";
    EXPECT_EQ(r.out, t.out(holeLines + ok));
    EXPECT_TRUE(wrote_nothing(r));
    // Each read must end before the hole or start after it. The table reads pass too, as they end
    // at sector 34.
    for (const auto& [sector, count] : blocks(r, 0x14))
        EXPECT_TRUE(sector + count <= 10240 + 2048 || sector >= 10240 + 6144) << sector;
    // Two table reads and 16 pieces for each of the two raw runs.
    EXPECT_EQ(blocks(r, 0x14).size(), 2u + 32u);
}

namespace {

// The CRC-32 that GPT uses, one bit at a time: start with all ones, shift right, invert at the
// end. Empty input gives 0.
unsigned crc32_bitwise(const std::string& bytes)
{
    unsigned crc = 0xFFFFFFFF;
    for (unsigned char c : bytes) {
        crc ^= c;
        // 0u - (crc & 1) is all ones when the lowest bit is set and 0 otherwise, so the polynomial
        // is mixed in only when a 1 is shifted out.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// GPT fields are stored lowest byte first: le(1025, 4) gives the bytes 01 04 00 00.
std::string le(unsigned long long v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>(v >> (8 * i));
    return s;
}

// The primary header of the storage file, changed through fields and resealed.
class Table {
public:
    // Only the path is kept. Each call opens the file anew, so changes made by patch() between
    // calls are seen.
    explicit Table(std::string path) : m_path(std::move(path)) {}
    // The offset counts from the start of sector 1, where the primary header lies. The checksums
    // no longer match after a change until seal() is called.
    void set(int offset, unsigned long long v, int bytes) { patch(m_path, kSector + offset, le(v, bytes)); }
    // Recomputes the entry CRC (over count x size bytes at the array) and the header CRC.
    void seal()
    {
        // The entry checksum at offset 88 lies inside the 92 header bytes, so it is set first. The
        // header checksum at 16 is then zeroed, as GPT computes it with that field at 0, and the
        // file is read again to include both changes.
        const std::string disk = zq::readFile(m_path);
        const std::string header = disk.substr(kSector, 92);
        // Array position, entry count and entry size are taken from the header as it now stands,
        // so a test that changed one of them gets a checksum over the matching bytes. Copying them
        // straight into integers relies on a little-endian host.
        unsigned long long array = 0;
        unsigned count = 0, size = 0;
        std::memcpy(&array, header.data() + 72, 8);
        std::memcpy(&count, header.data() + 80, 4);
        std::memcpy(&size, header.data() + 84, 4);
        const unsigned long long bytes = static_cast<unsigned long long>(count) * size;
        // An array that runs past the file cannot be summed, so its old checksum is left in place.
        if (array * kSector + bytes <= disk.size())
            set(88, crc32_bitwise(disk.substr(array * kSector, bytes)), 4);
        set(16, 0, 4);
        set(16, crc32_bitwise(zq::readFile(m_path).substr(kSector, 92)), 4);
    }
    // Changes an 8-byte field of an entry. The index counts from 0 while the program's messages
    // count from 1, and the position assumes the array at sector 2 with 128-byte entries.
    void entry(int index, int offset, unsigned long long v)
    {
        patch(m_path, 2 * kSector + index * 128 + offset, le(v, 8));
    }

private:
    std::string m_path;
};

}  // namespace

TEST(Partitions, BadTablesAreRefusedWithTheirReasonAndNothingWritten)
{
    struct Case {
        const char* name;
        // Damages the storage file at the given path before any command is run.
        std::function<void(const std::string& img)> spoil;
        int exit;
        std::string line;  // the start of the console line
        std::string log;   // the start of a log line
    };
    // 64 MiB are 131072 sectors, so this is 131071, the sector that holds the backup header.
    const long long lastSector = 64LL * 1048576 / kSector - 1;
    // Most cases leave the backup intact, yet only a wrong entry checksum under a good primary
    // header falls back to it. A damaged header or an impossible field is refused even with a good
    // backup.
    const std::vector<Case> cases = {
        {"erased storage", [](const std::string& img) { host("rm " + img + " && truncate -s 64M " + img); }, 255,
         "Partition table is invalid, no GPT: sector 1 holds no \"EFI PART\" signature\r\n",
         "ERROR:read_gpt-->no GPT: sector 1 holds no \"EFI PART\" signature"},
        {"header CRC wrong", [](const std::string& img) { patch(img, kSector + 16, "\x01\x02"); }, 255,
         "Partition table is invalid, GPT header at sector 1: header CRC32 0x", "ERROR:read_gpt-->GPT header at sector 1: header CRC32"},
        {"entries CRC wrong, good backup", [](const std::string& img) { patch(img, 2 * kSector + 56, "B"); }, 0, "",
         "read_gpt-->backup GPT used: GPT entries at sector 2: CRC32 0x"},
        {"entries CRC wrong, no backup",
         [&](const std::string& img) {
             // Byte 56 of an entry starts its name, so "boot" becomes "Boot" and the entry
             // checksum no longer matches.
             patch(img, 2 * kSector + 56, "B");
             // Without its header in the last sector the backup cannot stand in, so the same
             // damage is now an error.
             patch(img, lastSector * kSector, std::string(512, '\0'));
         },
         255, "Partition table is invalid, GPT entries at sector 2: CRC32 0x",
         "ERROR:read_gpt-->GPT entries at sector 2: CRC32 0x"},
        {"entry count 1025",
         [](const std::string& img) {
             // The table is sealed after the change so that both checksums are right and the entry
             // count is the one thing left to refuse.
             Table t(img);
             t.set(80, 1025, 4);
             t.seal();
         },
         255, "Partition table is invalid, GPT header at sector 1: the table holds 1025 entries, more than the 1024 supported\r\n",
         "ERROR:read_gpt-->GPT header at sector 1: the table holds 1025 entries"},
        // 0 entries would read as an empty table, hiding the backup's partitions.
        {"entry count 0",
         [](const std::string& img) {
             Table t(img);
             t.set(80, 0, 4);
             t.seal();
         },
         255, "Partition table is invalid, GPT header at sector 1: the table holds no entries\r\n",
         "ERROR:read_gpt-->GPT header at sector 1: the table holds no entries"},
        // The backup the table points to lies past the storage: said so, in one line.
        {"entries CRC wrong, AlternateLBA past the storage",
         [](const std::string& img) {
             // The storage ends at sector 131071, so 200000 cannot be read. The entry is changed
             // after seal() on purpose: the header stays valid and its pointer is followed, while
             // the entry checksum fails.
             Table t(img);
             t.set(32, 200000, 8);
             t.seal();
             patch(img, 2 * kSector + 56, "B");
         },
         255, "Partition table is invalid, GPT entries at sector 2: CRC32 0x",
         "ERROR:read_gpt-->GPT entries at sector 2: CRC32 0x"},
        {"entry size 64",
         [](const std::string& img) {
             Table t(img);
             t.set(84, 64, 4);
             t.seal();
         },
         255, "Partition table is invalid, GPT header at sector 1: entry size 64 is not 128 x 2^n up to 4096\r\n",
         "ERROR:read_gpt-->GPT header at sector 1: entry size 64"},
        {"entry with first > last",
         [](const std::string& img) {
             // Offset 40 is the last sector of an entry. Index 1 is the second partition, which
             // starts at 10240 and now ends one sector earlier.
             Table t(img);
             t.entry(1, 40, 10239);
             t.seal();
         },
         255, "Partition table is invalid, GPT entry 2: first sector 10240 past last sector 10239\r\n",
         "ERROR:read_gpt-->GPT entry 2: first sector 10240 past last sector 10239"},
        {"overlapping entries",
         [](const std::string& img) {
             // Offset 32 is the first sector of an entry. The second partition ends at 10240 +
             // 40960 - 1 = 51199, so starting the third there makes them share exactly one sector.
             Table t(img);
             t.entry(2, 32, 51199);
             t.seal();
         },
         255, "Partition table is invalid, GPT entries 2 and 3 overlap (sectors 10240..51199 and 51199..55295)\r\n",
         "ERROR:read_gpt-->GPT entries 2 and 3 overlap"},
        {"entry array inside the usable area",
         [](const std::string& img) {
             // 32 sectors from 2040 reach to 2071, into the first partition at 2048. seal() sums
             // the array at its new place, so the checksums hold and only the position is wrong.
             Table t(img);
             t.set(72, 2040, 8);
             t.seal();
         },
         255,
         "Partition table is invalid, GPT header at sector 1: entry array at sector 2040 (32 sectors) not between "
         "the header and FirstUsableLBA\r\n",
         "ERROR:read_gpt-->GPT header at sector 1: entry array at sector 2040"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new board for each case, since each one damages its storage.
        Board t;
        const std::string file = t.b.writeFile("f.img", zq::noise(600, 5));
        tc.spoil(t.img);
        // Taken after the damage, so the comparison below shows what the commands changed and not
        // what the case did.
        const std::string before = t.b.storage("board");
        for (const std::vector<std::string>& words :
             {std::vector<std::string> {"PT"}, std::vector<std::string> {"WL", "boot", file}}) {
            SCOPED_TRACE(words[0]);
            const zq::RunResult r = t.b.run(words);
            EXPECT_EQ(r.exitCode, tc.exit);
            if (tc.exit != 0) {
                EXPECT_EQ(r.out.rfind(t.out(tc.line), 0), 0u) << r.out;
                // The first newline after the startup text must be the last character of the
                // output, so the reason is printed once, in a single line.
                EXPECT_EQ(r.out.find('\n', t.b.startupPrefix().size()), r.out.size() - 1) << r.out;  // one line
                EXPECT_TRUE(wrote_nothing(r));
                EXPECT_TRUE(t.b.storage("board") == before);
            }
            EXPECT_TRUE(has_prefix(t.b.logLines(), tc.log));
            // Selected by the case's name, so renaming that case means changing this string too,
            // or the check silently stops running.
            if (std::string(tc.name) == "entries CRC wrong, AlternateLBA past the storage") {
                EXPECT_NE(r.out.find(", and the backup could not be read: the primary's AlternateLBA points to "
                                     "sector 200000, which could not be read\r\n"),
                          std::string::npos)
                    << r.out;
            }
        }
        if (tc.exit == 0) {
            // The backup's table is listed and used.
            const zq::RunResult r = t.b.run({"PT"});
            // The 61 characters are the first line, \r\n included. The lower-case "boot" proves
            // the backup was used, as the primary copy now says "Boot"; WL could not show this
            // because names also match without regard to case.
            EXPECT_EQ(r.out.substr(t.b.startupPrefix().size(), 61),
                      "1\t2048\t8192\t4 MiB\t0FC63DAF-8483-4772-8E79-3D69D8477DE4\tboot\r\n");
            // The backup's 32 sectors of entries lie just before its header: 131071 - 32 = 131039.
            EXPECT_EQ(blocks(r, 0x14).back(), (std::pair<long long, long long>{lastSector - 32, 32}));
            EXPECT_TRUE(range(t.b.storage("board"), 2048, 600) == zq::readFile(file));
        }
    }
}

TEST(Partitions, APartitionMustEndBeforeSector2To32)
{
    // Made on a 3 TiB sparse file; the board's storage holds its first 64 MiB (the primary table).
    zq::Bench b;
    const std::string w = b.workDir(), img = w + "/disk.img";
    // 4294963200 is 2^32 - 4096, so "edge" ends exactly at 4294967295, the highest 32-bit sector
    // number, and "past" starts one sector later. The large file is sparse and is deleted once its
    // first 64 MiB are copied.
    host("truncate -s 3T " + w + "/big.img && printf 'label: gpt\\nstart=2048, size=2048, name=\"low\"\\n"
         "start=4294963200, size=4096, name=\"edge\"\\nstart=4294967296, size=2048, name=\"past\"\\n' | "
         "/usr/sbin/sfdisk -q " + w + "/big.img && dd if=" + w + "/big.img of=" + img +
         " bs=1M count=64 status=none && rm " + w + "/big.img");
    b.addUsb("board", std::string(kLoaderBoard) + "storage=" + img + "\n");
    const std::string linux = "\t0FC63DAF-8483-4772-8E79-3D69D8477DE4\t";
    zq::RunResult r = b.run({"PT"});
    EXPECT_EQ(r.exitCode, 0);
    // Listing is not limited to 32 bits: PT shows all three partitions, including the one the
    // other commands refuse.
    EXPECT_EQ(r.out, b.startupPrefix() + "1\t2048\t2048\t1 MiB" + linux + "low\r\n2\t4294963200\t4096\t2 MiB" + linux +
                         "edge\r\n3\t4294967296\t2048\t1 MiB" + linux + "past\r\n");

    const std::string file = b.writeFile("f.img", zq::noise(600, 8));
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"WL", "past", file}, {"RL", "past", w + "/copy.img"}, {"VL", "past", file}}) {
        SCOPED_TRACE(words[0]);
        r = b.run(words);
        EXPECT_EQ(r.exitCode, 255);
        // The last sector is 4294967296 + 2048 - 1 = 4294969343.
        EXPECT_EQ(r.out, b.startupPrefix() + "Partition past ends at sector 4294969343, past the 32-bit sector numbers\r\n");
        EXPECT_TRUE(wrote_nothing(r));
        // Refused after the two table reads, before any sector of the partition is asked for.
        EXPECT_EQ(blocks(r, 0x14).size(), 2u);
    }
    // A partition that ends at sector 0xFFFFFFFF is taken: the write reaches the board at its first
    // sector, past this board's 64 MiB, which refuses it.
    r = b.run({"WL", "edge", file});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, b.startupPrefix() + "Write LBA failed!\r\n");
    // One write of two sectors, for the 600 bytes, with the start sector passed on whole and not
    // cut short or wrapped.
    EXPECT_EQ(blocks(r, 0x15), (std::vector<std::pair<long long, long long>>{{4294963200LL, 2}}));
}

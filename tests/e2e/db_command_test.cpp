// DB against an emulated mask-ROM board: entry order, framing and pauses as the board sees them,
// the re-enumeration wait, the secure header of signed loaders and containers, and every failure
// the command reports.
#include <gtest/gtest.h>

#include <filesystem>

#include "db_support.h"
#include "harness.h"

using dbtest::FindEvent;
using dbtest::kMaskRomBoard;
using dbtest::Pack;
using dbtest::Pattern;
using zq::Bench;
using zq::RunResult;

namespace {

// Expected output after the start-up lines. The tests compare the whole text, so a changed,
// missing or extra line fails them.
const std::string kOkOut = "Download boot...\r\nWaiting for loader...\r\nDownload boot ok.\r\n";
const std::string kSignedOkOut =
    "Download boot...\r\nWaiting for loader...\r\nWriting secure header to loader...\r\nDownload boot ok.\r\n";

// A loader whose loader table holds FlashData (given bytes) and FlashBoot, FlashData after
// `fillers` other loader entries.
std::string LoaderWith(Bench& b, const std::string& name, const std::string& chip, const std::string& sign,
                       const std::string& flashData, int fillers = 0)
{
    // The data file is named after the loader, so two loaders with different names in one bench do
    // not overwrite each other's FlashData.
    b.writeFile(name + ".fd", flashData);
    std::string entries;
    // Fillers come before FlashData in the loader table, so their number is also the index of
    // FlashData: 127 fillers take indices 0 to 126 and FlashData gets 127.
    for (int i = 0; i < fillers; ++i)
        entries += "entry loader Filler" + std::to_string(i) + " size=16 seed=" + std::to_string(i + 5) + "\n";
    // The 471 and 472 entries are the part sent to the mask ROM. FlashData and FlashBoot belong to
    // the loader table and are not sent as entries; FlashData is where the secure header is taken
    // from.
    return Pack(b, name,
                "loader\nchip " + chip + "\nsign " + sign +
                    "\nentry 471 DDR size=300 seed=1\nentry 472 USBPLUG size=5000 seed=2\n" + entries +
                    "entry loader FlashData file=" + name + ".fd\nentry loader FlashBoot size=1000 seed=3\n");
}

}  // namespace

// The file lists its 472 entry first, yet the board must receive the 471 entries before it. Within
// one code the order of the file is kept.
TEST(DbCommand, UnsignedLoaderSendsEntriesInTableOrderWithTheirPauses)
{
    Bench b;
    b.addUsb("board", kMaskRomBoard);
    const std::string loader = Pack(b, "unsigned.bin",
                                    "loader\nchip 0x40\n"
                                    "entry 472 FIRST472 size=700 seed=5 delay=250\n"
                                    "entry 471 DDR size=100 seed=1 delay=300\n"
                                    "entry 471 EMPTY size=0 delay=5000\n"
                                    "entry 471 SPL size=6000 seed=2\n"
                                    "entry loader FlashData size=4096 seed=3\n"
                                    "entry loader FlashBoot size=1000 seed=4\n");
    RunResult r = b.run({"DB", loader});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(b.startupPrefix() + kOkOut, r.out);

    const auto entries = r.events("entry", "board");
    // The count is asserted first because the loop and the pause checks below index entries 0 to
    // 2. EMPTY must not be among them.
    ASSERT_EQ(3u, entries.size());
    const long long codes[] = {0x471, 0x471, 0x472};
    const long long sizes[] = {100, 6000, 700};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(codes[i], entries[i].num("request")) << i;
        EXPECT_EQ(sizes[i], entries[i].num("size")) << i;
        EXPECT_TRUE(entries[i].flag("crc_ok")) << i;
    }
    // 300 ms after the first entry; the empty entry is skipped with its 5 s pause; 250 ms after the last.
    EXPECT_GE(entries[1].real("t") - entries[0].real("t"), 300.0);
    // Had the 5 s pause of the skipped entry been kept, this gap would be at least 5.3 s.
    EXPECT_LT(entries[1].real("t") - entries[0].real("t"), 3000.0);
    const auto resets = r.events("reset", "board");
    ASSERT_EQ(1u, resets.size());
    // The last entry's pause of 250 ms has to pass before the port reset, or the loaded code would
    // lose the time it asked for.
    EXPECT_GE(resets[0].real("t") - entries[2].real("t"), 250.0);
    // The board came back in loader mode; an unsigned loader gets no secure header.
    EXPECT_GE(FindEvent(r, "add"), 0);
    // FindEvent gives -1 when nothing matches, so this demands that command 0x18 was not sent.
    EXPECT_EQ(-1, FindEvent(r, "cbw", "opcode", 0x18));
}

// An entry travels with a two-byte CRC behind it in transfers of at most 4096 bytes. The sizes are
// picked around the points where data and CRC meet a transfer boundary.
TEST(DbCommand, EntryFramingAsTheBoardSeesIt)
{
    Bench b;
    b.addUsb("board", kMaskRomBoard);
    // 100 bytes plus CRC make one transfer of 102. 4094 plus 2 fill 4096 exactly, so one more byte
    // is sent to end the stream with a short transfer; 8190 does the same after two full ones. For
    // 4095 the CRC would be split across two transfers, so a zero byte is added first: 4096 of
    // data, then 2 of CRC. 6000 plus 2 gives 4096 and 1906.
    const struct {
        std::size_t size;
        std::vector<long long> transfers;
        bool fill;  // a zero byte joins the CRC stream
    } cases[] = {
        {100, {102}, false},          {4094, {4096, 1}, false},       {4095, {4096, 2}, true},
        {4096, {4096, 2}, false},     {6000, {4096, 1906}, false},    {8190, {4096, 4096, 1}, false},
    };
    // The empty entry comes first, so a request sent for it would shift all the entries compared
    // below.
    std::string description = "loader\nentry 471 NOTHING size=0\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "e" + std::to_string(i);
        b.writeFile(name, Pattern(cases[i].size, static_cast<unsigned>(i + 10)));
        // Cases 0 to 2 go out with code 471 and 3 to 5 with 472. As 471 is sent first, the order
        // of the table is also the order on the wire, and entries[i] can be matched with cases[i].
        description += "entry 47" + std::string(i < 3 ? "1 " : "2 ") + name + " file=" + name + "\n";
    }
    RunResult r = b.run({"DB", Pack(b, "framing.bin", description)});
    EXPECT_EQ(0, r.exitCode) << r.err;

    const auto entries = r.events("entry", "board");
    ASSERT_EQ(std::size(cases), entries.size()) << "the empty entry is not sent";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& c = cases[i];
        // Rebuilds the bytes from the same size and seed as the file written above; the seeds in
        // both places must stay equal.
        std::string stream = Pattern(c.size, static_cast<unsigned>(i + 10));
        if (c.fill)
            stream.push_back('\0');
        EXPECT_EQ(i < 3 ? 0x471 : 0x472, entries[i].num("request")) << c.size;
        EXPECT_EQ(c.transfers, entries[i].nums("transfers")) << c.size;
        // The size seen by the board includes the fill byte but not the CRC: 4096 for the case of
        // 4095 bytes, and 100 for the case of 100.
        EXPECT_EQ(static_cast<long long>(stream.size()), entries[i].num("size")) << c.size;
        EXPECT_TRUE(entries[i].flag("crc_ok")) << c.size;
        EXPECT_EQ(dbtest::Sha256(b, stream), entries[i].str("sha256")) << c.size;
    }
}

// A bare loader is judged by its sign byte, where a capital S counts and a lower-case s (0x73)
// does not. A container is judged by the length of its trailer: 160 bytes give a header even
// though the loader inside is unsigned, 159 give none even though it is signed.
TEST(DbCommand, SignedFilesHandTheLoaderItsSecureHeader)
{
    const struct {
        const char* what;
        bool container;
        const char* loaderSign;
        // 128 gives a trailer of 160 bytes, the shortest length in this table that gets a header,
        // and 127 gives 159, one byte below it.
        std::size_t signature;  // container trailer = 32 + this
        bool header;
        // Kept as a default so that rows without a special index can leave it out. With 127
        // fillers FlashBoot lands on index 128, the first one that is negative as a signed byte.
        int fillers = 0;                        // loader entries before FlashData
        std::string containerPath = "update.img";  // under the work directory
    } cases[] = {
        {"signed bare loader", false, "S", 0, true},
        {"unsigned bare loader, sign byte s", false, "0x73", 0, false},
        {"container with a 160-byte trailer", true, "none", 128, true},
        {"container with a 159-byte trailer, loader signed", true, "S", 127, false},
        // The index byte reads negative from 128 on; the entry is still found.
        {"FlashData at index 127", false, "S", 0, true, 127},
        {"FlashData at index 129", false, "S", 0, true, 129},
        // Only the file's own name decides between a bare loader and a container.
        {"container under a directory named .bin", true, "none", 128, true, 0, "fw.bin.d/update.img"},
    };
    for (const auto& c : cases) {
        // A fresh bench for each case: the board leaves mask-ROM mode during DB, and the
        // transcript must hold just one download.
        Bench b;
        b.addUsb("board", kMaskRomBoard);
        const std::string flashData = Pattern(4096, 77);
        std::string file = LoaderWith(b, "loader.bin", "0x40", c.loaderSign, flashData, c.fillers);
        if (c.container) {
            // One row puts the image in a subdirectory that does not exist yet; for the others
            // this call changes nothing.
            std::filesystem::create_directories(std::filesystem::path(b.workDir() + "/" + c.containerPath).parent_path());
            // Here file still names the bare loader, which becomes the boot part; only afterwards
            // does it name the container that DB is given.
            file = Pack(b, c.containerPath,
                        "container\nchip 0x40\nboot file=" + file + "\nfirmware size=3000 seed=9\nsignature size=" +
                            std::to_string(c.signature) + "\n");
        }
        RunResult r = b.run({"DB", file});
        EXPECT_EQ(0, r.exitCode) << c.what << r.err;
        EXPECT_EQ(b.startupPrefix() + (c.header ? kSignedOkOut : kOkOut), r.out) << c.what;

        // A position in the transcript and not a time, so it can be compared with the position of
        // the "add" event below and used as an index.
        const long sdram = FindEvent(r, "cbw", "opcode", 0x18);
        if (!c.header) {
            EXPECT_EQ(-1, sdram) << c.what;
            // Without a header there is no transfer to look at, and sdram is -1, which must not be
            // used as an index.
            continue;
        }
        ASSERT_GE(sdram, 0) << c.what;
        EXPECT_GT(sdram, FindEvent(r, "add")) << "the header goes to the re-enumerated loader";
        // The header is the first 2048 bytes of FlashData, so half of the 4096 bytes packed above.
        EXPECT_EQ(2048, r.transcript[static_cast<std::size_t>(sdram)].num("transfer_length"));
        const auto data = r.events("data", "board");
        // One data event in the whole run: the header is sent once and no other data goes with it.
        ASSERT_EQ(1u, data.size()) << c.what;
        EXPECT_EQ(zq::toHex(flashData.substr(0, 2048)), data[0].str("hex")) << c.what;
    }
}

// The emulated board is the same ZQ40 in both rounds; the chip value in the file is all that
// differs, so the pause must follow the file. The entries set no delay of their own.
TEST(DbCommand, Zq30LoadersPauseOneSecondBeforeThePortReset)
{
    for (const char* chip : {"0x30", "0x40"}) {
        Bench b;
        b.addUsb("board", kMaskRomBoard);
        RunResult r = b.run({"DB", LoaderWith(b, "l.bin", chip, "none", Pattern(4096, 1))});
        EXPECT_EQ(0, r.exitCode) << chip;
        const auto entries = r.events("entry", "board");
        const auto resets = r.events("reset", "board");
        // back() on an empty list is undefined, so the test stops here when no entry arrived.
        ASSERT_FALSE(entries.empty());
        ASSERT_EQ(1u, resets.size());
        // Measured from the last entry to the reset, both in milliseconds on the transcript's
        // clock.
        const double gap = resets[0].real("t") - entries.back().real("t");
        if (std::string(chip) == "0x30")
            EXPECT_GE(gap, 1000.0) << "family written in the loader, not the scanned ZQ40";
        else
            EXPECT_LT(gap, 1000.0);
    }
}

// The loader's path stands in the configuration file and DB gets no argument, so a successful
// download proves that the configured path was used.
TEST(DbCommand, LoaderFromConfigWhenNoPathIsGiven)
{
    Bench b;
    b.addUsb("board", kMaskRomBoard);
    const std::string loader = LoaderWith(b, "cfg.bin", "0x40", "none", Pattern(4096, 2));
    b.writeConfig("loader=" + loader + "\n");
    RunResult r = b.run({"DB"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(b.startupPrefix() + kOkOut, r.out);
    // The DDR and USBPLUG entries; FlashData and FlashBoot are in the file too but are not sent.
    EXPECT_EQ(2u, r.events("entry", "board").size());
}

// Each row breaks one condition and leaves the others intact, so the message can be traced to that
// condition. In the rows for the board's mode and the missing interface the loader itself is
// valid.
TEST(DbCommand, RefusalsBeforeTheDownload)
{
    const struct {
        const char* what;
        std::string board;
        std::string file;  // relative to the work directory, packed when it ends in .bin
        std::string out;
    } cases[] = {
        {"board in loader mode", dbtest::kLoaderBoard, "l.bin", "The  Device did not support this operation!\r\n"},
        {"missing file", kMaskRomBoard, "missing.bin", "Open loader failed,exit download boot!\r\n"},
        {"damaged file", kMaskRomBoard, "damaged.bin", "Open loader failed,exit download boot!\r\n"},
        {"container without ZQFW", kMaskRomBoard, "l.img", "Open loader failed,exit download boot!\r\n"},
        {"path of 256 characters or more", kMaskRomBoard, "long", "Open loader failed,exit download boot!\r\n"},
        // A sparse file of 1 TiB: its boot part is the low 32 bits of its size (0 bytes), no loader.
        {"loader file of 1 TiB", kMaskRomBoard, "huge.bin", "Open loader failed,exit download boot!\r\n"},
        {"no vendor interface to open", kMaskRomBoard + "interface=none\n", "l.bin", "Creating Comm Object failed!\r\n"},
    };
    for (const auto& c : cases) {
        Bench b;
        b.addUsb("board", c.board);
        // Packed for every row, because the special files below are made from it: a changed copy,
        // a renamed copy or a copy under a long path.
        const std::string loader = LoaderWith(b, "l.bin", "0x40", "S", Pattern(4096, 3));
        std::string path = b.workDir() + "/" + c.file;
        if (c.file == "damaged.bin") {
            std::string bytes = zq::readFile(loader);
            // A single flipped bit must be enough to have the file refused.
            bytes[150] ^= 0x01;
            path = b.writeFile("damaged.bin", bytes);
        } else if (c.file == "l.img") {
            // The bytes are those of a valid loader. Because the name does not end in .bin the
            // file is read as a container, and as such it has no ZQFW part.
            path = b.writeFile("l.img", zq::readFile(loader));
        } else if (c.file == "huge.bin") {
            path = b.writeFile("huge.bin", "");
            // Setting the length leaves a hole, so the file needs almost no disk space where the
            // file system supports sparse files.
            std::filesystem::resize_file(path, 1ULL << 40);
        } else if (c.file == "long") {
            // An existing, valid loader whose path is 256 characters long.
            const std::string dir = b.workDir() + "/" + std::string(256 - b.workDir().size() - 7, 'd');
            // The 7 taken off above are the slash before the d's and the six characters of
            // "/l.bin". With a work directory of 20 characters that gives 229 d's, and 20 + 1 +
            // 229 + 6 = 256. The work directory must be shorter than 249 characters, or the
            // unsigned subtraction wraps.
            std::filesystem::create_directories(dir);
            path = dir + "/l.bin";
            // The copy is intact and exists, which leaves the length of its path as the reason for
            // the refusal.
            std::filesystem::copy_file(loader, path);
            EXPECT_EQ(256u, path.size());
        }
        RunResult r = b.run({"DB", path});
        EXPECT_EQ(255, r.exitCode) << c.what;
        EXPECT_EQ(b.startupPrefix() + c.out, r.out) << c.what;
        // No boot entry may reach the board, so it stays in mask-ROM mode and can be tried again.
        EXPECT_EQ(-1, FindEvent(r, "entry")) << c.what;
    }
}

// The index in the log line counts within one request code, from 0: B is the second 471 entry and
// D the second 472 entry, so both report index(1).
TEST(DbCommand, StalledEntryStopsTheDownload)
{
    // Transfers are counted across entries: A is 1, B is 2 and 3, C is 4 and 5, D is 6. Stalling
    // number 2 hits B after one finished entry, and number 6 hits D after three.
    const struct {
        int nth;  // control transfer of the download that stalls
        const char* line;
        std::size_t entriesDone;
    } cases[] = {
        // Entries: 471 of 300 bytes (1 transfer), 471 of 5000 (2), 472 of 5000 (2), 472 of 10 (1).
        {2, "<LAYER 1-3> ERROR:DownloadBoot-->Boot_VendorRequest471 failed,index(1)", 1},
        {6, "<LAYER 1-3> ERROR:DownloadBoot-->Boot_VendorRequest472 failed,index(1)", 3},
    };
    for (const auto& c : cases) {
        Bench b;
        b.addUsb("board", kMaskRomBoard + "fault=stall_control nth=" + std::to_string(c.nth) + "\n");
        const std::string loader = Pack(b, "l.bin",
                                        "loader\nentry 471 A size=300\nentry 471 B size=5000\n"
                                        "entry 472 C size=5000\nentry 472 D size=10\n");
        RunResult r = b.run({"DB", loader});
        EXPECT_EQ(255, r.exitCode);
        EXPECT_EQ(b.startupPrefix() + "Download boot...\r\nDownload boot failed!\r\n", r.out);
        // Entries completed before the stall stay counted; the stalled one and those after it must
        // not appear.
        EXPECT_EQ(c.entriesDone, r.events("entry", "board").size());
        EXPECT_TRUE(r.events("reset", "board").empty()) << "no port reset after a failed download";
        EXPECT_TRUE(dbtest::HasLogLine(b, c.line)) << c.line;
    }
}

TEST(DbCommand, SignedLoaderWithoutUsableFlashDataIsRefusedBeforeAnyRequest)
{
    // The board would otherwise run a loader that never gets its secure header, and be out of
    // mask-ROM mode for another try.
    const struct {
        const char* what;
        // Appended behind two valid 471 and 472 entries, so the download itself would have
        // something to send.
        std::string loaderEntries;
        std::string logLine;
    } cases[] = {
        {"no FlashData", "entry loader FlashBoot size=1000\n", "ERROR:GetLoaderFromImage-->FlashData not found"},
        {"no FlashBoot", "entry loader FlashData size=4096\n", "ERROR:GetLoaderFromImage-->FlashBoot not found"},
        {"FlashData shorter than the header", "entry loader FlashBoot size=1000\nentry loader FlashData size=2047\n",
         "ERROR:download_boot-->FlashData too small,size=2047"},
    };
    for (const auto& c : cases) {
        Bench b;
        b.addUsb("board", kMaskRomBoard);
        const std::string loader =
            Pack(b, "l.bin", "loader\nsign S\nentry 471 A size=300\nentry 472 B size=600\n" + c.loaderEntries);
        RunResult r = b.run({"DB", loader});
        EXPECT_EQ(255, r.exitCode) << c.what;
        // "Download boot..." is missing from the output because the loader table is checked before
        // the download starts.
        EXPECT_EQ(b.startupPrefix() + "Get loader data failed\r\n", r.out) << c.what;
        // bmRequestType 0x40 is a vendor request from host to device, the kind that carries boot
        // entries. Standard requests made while the board is scanned have other values and do not
        // disturb this check.
        EXPECT_EQ(-1, FindEvent(r, "control", "bmRequestType", 0x40)) << "no vendor request: " << c.what;
        EXPECT_TRUE(r.events("entry", "board").empty()) << c.what;
        EXPECT_TRUE(r.events("reset", "board").empty()) << "no port reset: " << c.what;
        EXPECT_TRUE(r.events("cbw", "board").empty()) << c.what;
        EXPECT_TRUE(dbtest::HasLogLine(b, c.logLine)) << c.logLine;
    }
}

// The download and the return as loader succeed here; only the answer to command 0x18 is a
// failure, so the output runs up to the header line and then ends with the error.
TEST(DbCommand, RefusedSecureHeaderIsReported)
{
    Bench b;
    b.addUsb("board", kMaskRomBoard + "fault=status opcode=0x18\n");
    RunResult r = b.run({"DB", LoaderWith(b, "l.bin", "0x40", "S", Pattern(4096, 4))});
    EXPECT_EQ(255, r.exitCode);
    EXPECT_EQ(b.startupPrefix() +
                  "Download boot...\r\nWaiting for loader...\r\nWriting secure header to loader...\r\n"
                  "Failed to write secure head!\r\n",
              r.out);
    // The command did reach the board, so the failure comes from its status and not from a header
    // that was never sent.
    EXPECT_GE(FindEvent(r, "cbw", "opcode", 0x18), 0);
    EXPECT_TRUE(dbtest::HasLogLine(b, "Error: write secure head failed, err=-8"));
}

// The emulated boards seen through the real libusb (zqprobe) and through the tool: port paths and
// serials, command blocks into storage, fault injection, polling without busy-waiting, mask-ROM
// entry framing, re-enumeration after a port reset, and boards that arrive, leave and come back.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

using zq::Bench;
using zq::RunResult;

// Both constants end in a newline, so a test can append further "key=value" lines straight after
// them. The two differ in the low digit of bcdusb alone: the LD test expects 0x0201 to be shown as
// Loader and 0x0200 as Maskrom.
const std::string kLoader = "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\n";
const std::string kMaskrom = "vid=0x5a52\npid=0x0140\nbcdusb=0x0200\n";

// Splits at '\n' alone, so a '\r' before it stays at the end of the line; the rows expected from
// LD count on that. A newline at the very end of the text adds no empty last element.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

using zq::word;

// Runs the probe program under the emulator with a watchdog of 30 seconds. Each call is an
// emulator run of its own; tests whose steps must meet the same running boards put them into one
// runScript call instead.
RunResult probe(Bench& b, std::vector<std::string> args)
{
    return b.runProgram(Bench::probePath(), args, 30);
}

TEST(EmulatedBus, PortPathsSerialsAndHubsAsLibusbSeesThem)
{
    Bench b;
    b.addUsb("nested", kLoader + "ports=1.4.2\nserial=NESTED01\n");
    b.addUsb("plain", kMaskrom + "bus=3\nports=2\n");
    b.addUsb("other", "vid=0x1234\npid=0x5678\nbcdusb=0x0200\nbus=3\nports=5\nserial=XYZ\nbehaviour=inert\n");
    RunResult r = probe(b, {"list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> got = lines(r.out);
    // The order of enumeration is not part of the expectation, so the output is sorted, and the
    // list below has to stay in byte order. "ports= " comes before "ports=1" because a space sorts
    // before a digit.
    std::sort(got.begin(), got.end());
    // Root hubs and the hubs on the nested path appear as devices of their own.
    std::vector<std::string> want = {
        "bus=1 ports= vid=1d6b pid=0002 bcd=0200 class=9 serial=-",
        "bus=1 ports=1 vid=1d6b pid=0101 bcd=0200 class=9 serial=-",
        "bus=1 ports=1.4 vid=1d6b pid=0101 bcd=0200 class=9 serial=-",
        "bus=1 ports=1.4.2 vid=5a52 pid=0140 bcd=0201 class=0 serial=NESTED01",
        "bus=3 ports= vid=1d6b pid=0002 bcd=0200 class=9 serial=-",
        "bus=3 ports=2 vid=5a52 pid=0140 bcd=0200 class=0 serial=-",
        "bus=3 ports=5 vid=1234 pid=5678 bcd=0200 class=0 serial=XYZ",
    };
    EXPECT_EQ(got, want);
    // The serial is read with string-descriptor requests on the control pipe.
    auto ctl = r.events("control", "nested");
    // The high byte of wValue is the descriptor type, 3 for a string, and the low byte is its
    // index. 0x0300 asks for the table of languages and 0x0303 for string 3, here in language
    // 0x0409, US English.
    ASSERT_EQ(ctl.size(), 2u);
    EXPECT_EQ(ctl[0].num("wValue"), 0x0300);
    EXPECT_EQ(ctl[1].num("wValue"), 0x0303);
    EXPECT_EQ(ctl[1].num("wIndex"), 0x0409);
}

TEST(EmulatedBus, ToolListsBoardsWithLocationIdsFromBusAndPorts)
{
    Bench b;
    b.addUsb("rom", kMaskrom + "bus=3\nports=1.4\n");
    b.addUsb("ldr", kLoader + "bus=1\nports=2\nserial=SN42\n");
    // Shares the product id and bcdusb with a loader board and differs in the vendor id, so a
    // filter on the product alone would list three boards instead of two.
    b.addUsb("foreign", "vid=0x1234\npid=0x0140\nbcdusb=0x0201\nbus=1\nports=3\n");
    RunResult r = b.run({"LD"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string prefix = b.startupPrefix() + "List of zqusb connected(2)\r\n";
    // Has to be an ASSERT: the substr below throws when the output is shorter than the prefix.
    ASSERT_EQ(r.out.substr(0, prefix.size()), prefix);
    std::vector<std::string> rows = lines(r.out.substr(prefix.size()));
    ASSERT_EQ(rows.size(), 2u) << r.out;
    for (auto& row : rows)
        row = row.substr(row.find('\t') + 1);  // DevNo follows libusb's enumeration order
    std::sort(rows.begin(), rows.end());
    // Both ids fit the bus number followed by two decimal digits for each port: bus 1, port 2
    // gives 102, and bus 3, ports 1.4 gives 3, then 301, then 30104. The '\r' is what lines()
    // leaves in place.
    EXPECT_EQ(rows[0], "Vid=0x5a52,Pid=0x140,LocationID=102\tMode=Loader\tSerialNo=SN42\r");
    EXPECT_EQ(rows[1], "Vid=0x5a52,Pid=0x140,LocationID=30104\tMode=Maskrom\r");
}

// With scatter-gather libusb sends the 66560-byte data phase as one URB; without it, as 16 KiB
// URBs with bulk continuation. The board must assemble both the same way.
class WriteTest : public ::testing::TestWithParam<std::pair<const char*, long long>> {};

TEST_P(WriteTest, WritesSectorsIntoStorageAndAnswersWithTheTag)
{
    Bench b;
    b.addUsb("board", kLoader + "storage_size=1048576\ncaps=" + GetParam().first + "\n");
    // The last two arguments are the start sector and the number of sectors, so 130 * 512 = 66560
    // bytes go to byte offset 1536.
    RunResult r = probe(b, {"write", "0x5a52", "0x140", "3", "130"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(word(r.out, "status"), "0");

    std::string st = b.storage("board");
    ASSERT_EQ(st.size(), 1048576u);
    std::string expect(130 * 512, '\0');
    // The data expected from the probe is i * 7 plus the start sector, cut to a byte. With start
    // sector 3 that is 3, 10, 17 and so on; byte 36 is 255 and byte 37 wraps from 262 to 6. The
    // tests below that start at sectors 0 and 8 use the same rule.
    for (size_t i = 0; i < expect.size(); ++i)
        expect[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    EXPECT_EQ(st.substr(3 * 512, expect.size()), expect);
    // Everything before sector 3 and from sector 133 (3 + 130) on must still be zero, which would
    // expose a write that is shifted or one sector too long.
    EXPECT_EQ(st.substr(0, 3 * 512), std::string(3 * 512, '\0'));
    EXPECT_EQ(st.substr(133 * 512), std::string(1048576 - 133 * 512, '\0'));

    auto cbw = r.events("cbw", "board");
    ASSERT_EQ(cbw.size(), 1u);
    EXPECT_EQ(cbw[0].num("opcode"), 0x15);
    EXPECT_EQ(cbw[0].num("address"), 3);
    EXPECT_EQ(cbw[0].num("length"), 130);
    EXPECT_EQ(cbw[0].num("transfer_length"), 130 * 512);
    EXPECT_EQ(cbw[0].num("tag"), 0xA5A50001);
    auto data = r.events("data", "board");
    // One data event covers the whole phase however many URBs carried it; the two parameter sets
    // differ in the urbs field alone.
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].num("len"), 130 * 512);
    EXPECT_EQ(data[0].num("urbs"), GetParam().second);
    auto csw = r.events("csw", "board");
    ASSERT_EQ(csw.size(), 1u);
    // The status has to repeat the tag of the command it answers, since a host pairs the two by
    // that value.
    EXPECT_EQ(csw[0].num("tag"), 0xA5A50001);
    EXPECT_EQ(csw[0].num("status"), 0);
}

// 66560 bytes cut at 16384 make four full URBs and a last one of 1024, hence 5. The test's name is
// derived from the expected count, so a further parameter set needs a name of its own: two equal
// names in a suite are refused by GoogleTest.
INSTANTIATE_TEST_SUITE_P(Caps, WriteTest,
                         ::testing::Values(std::make_pair("0x1F", 1LL), std::make_pair("0x12", 5LL)),
                         [](const auto& info) { return std::string(info.param.second == 1 ? "ScatterGather" : "Split16k"); });

TEST(CommandBlockBoard, RefusesWritesPastItsStorageAndLeavesItUntouched)
{
    Bench b;
    b.addUsb("board", kLoader + "storage_size=1048576\n");
    // 1048576 bytes are 2048 sectors, so 2047 is the last one and a write of two runs over by one.
    // The sector that would still fit must stay zero as well: the command is refused as a whole,
    // not cut short.
    RunResult r = probe(b, {"write", "0x5a52", "0x140", "2047", "2"});
    EXPECT_EQ(word(r.out, "status"), "1") << r.out;
    EXPECT_EQ(b.storage("board"), std::string(1048576, '\0'));
}

// Each fault as the host sees it through libusb.
struct FaultCase {
    const char* name;
    // Appended to kLoader, so it holds whole lines that end in a newline.
    const char* keys;
    // How many status reads the probe makes after the command, passed on as its last argument.
    const char* reads;
    const char* lastResult;  // csw_result of the last status read
    const char* lastLen;
    const char* lastTagMatch;
    // In the table this is 0 exactly where the last read brought 13 bytes with a matching tag. A
    // failed status byte does not count: the "status" case ends with 0 too.
    int exitCode;
    // Number of fault events in the transcript. A stale_csw with count=2 still logs one.
    size_t faultEvents;
    const char* lastStatus;  // status byte and residue of the last status read
    const char* lastResidue;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of a dump of its bytes, so it must stay in the namespace of FaultCase.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, HostSeesTheFault)
{
    const FaultCase& c = GetParam();
    Bench b;
    b.addUsb("board", kLoader + c.keys);
    RunResult r = probe(b, {"tur", "0x5a52", "0x140", "500", c.reads});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    std::vector<std::string> out = lines(r.out);
    // Guards out.back(), which is undefined on an empty vector.
    ASSERT_FALSE(out.empty());
    // Compares just the beginning, so text that follows the expected result name in the same word
    // does no harm. A missing word comes back empty and fails.
    EXPECT_EQ(word(out.back(), "csw_result").substr(0, std::string(c.lastResult).size()), c.lastResult) << r.out;
    EXPECT_EQ(word(out.back(), "len"), c.lastLen) << r.out;
    EXPECT_EQ(word(out.back(), "tag_match"), c.lastTagMatch) << r.out;
    EXPECT_EQ(word(out.back(), "status"), c.lastStatus) << r.out;
    EXPECT_EQ(word(out.back(), "residue"), c.lastResidue) << r.out;
    EXPECT_EQ(r.events("fault", "board").size(), c.faultEvents);
}

// With two stale answers queued, the third read is the first to carry the right tag; the same
// fault with two reads therefore ends on tag_match 0. A partial answer of 8 bytes already matches
// the tag, yet it is not a whole status, and one more read is expected to deliver all 13 bytes.
// The last case sets a fault on opcode 0x15 while the probe sends opcode 0, so no fault event may
// appear and the answer must be normal.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"none", "tur_residue=00100004\n", "1", "LIBUSB_SUCCESS", "13", "1", 0, 0, "0", "00100004"},
        FaultCase{"status", "fault=status opcode=0\n", "1", "LIBUSB_SUCCESS", "13", "1", 0, 1, "1", "00000000"},
        FaultCase{"stale", "fault=stale_csw opcode=0 count=2\n", "3", "LIBUSB_SUCCESS", "13", "1", 0, 1, "0", "00000000"},
        FaultCase{"stale_not_enough_reads", "fault=stale_csw opcode=0 count=2\n", "2", "LIBUSB_SUCCESS",
                                "13", "0", 1, 1, "0", "00000000"},
        FaultCase{"short", "fault=short_csw opcode=0 len=12\n", "1", "LIBUSB_SUCCESS", "12", "1", 1, 1, "0", "00000000"},
        FaultCase{"partial_head", "fault=partial_csw opcode=0 len=8\n", "1", "LIBUSB_SUCCESS", "8", "1", 1, 1, "0",
                  "00000000"},
        FaultCase{"partial_then_whole", "fault=partial_csw opcode=0 len=8\n", "2", "LIBUSB_SUCCESS", "13",
                  "1", 0, 1, "0", "00000000"},
        FaultCase{"no_csw", "fault=no_csw opcode=0\n", "1", "LIBUSB_ERROR_TIMEOUT", "0", "0", 1, 1, "0", "00000000"},
        FaultCase{"other_opcode_only", "fault=no_csw opcode=0x15\n", "1", "LIBUSB_SUCCESS", "13", "1",
                                0, 0, "0", "00000000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandBlockBoard, StatusFaultHitsOnlyTheNthCommand)
{
    Bench b;
    b.addUsb("board", kLoader + "fault=status opcode=0 nth=2\n");
    const std::string p = Bench::probePath();
    // All three probes run in one script and so under one emulator, which keeps counting commands
    // across processes. Three separate probe() calls would each start a new emulator, and no run
    // would ever reach its second command.
    RunResult r = b.runScript(p + " tur 0x5a52 0x140 500; " + p + " tur 0x5a52 0x140 500; " + p +
                              " tur 0x5a52 0x140 500");
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out << r.err;
    EXPECT_EQ(word(out[0], "status"), "0");
    EXPECT_EQ(word(out[1], "status"), "1");
    EXPECT_EQ(word(out[2], "status"), "0");
}

TEST(CommandBlockBoard, WaitingForAnAnswerThatNeverComesCostsNoCpu)
{
    Bench b;
    b.addUsb("board", kLoader + "fault=no_csw opcode=0\n");
    RunResult r = probe(b, {"tur", "0x5a52", "0x140", "1500"});
    EXPECT_EQ(word(r.out, "csw_result"), "LIBUSB_ERROR_TIMEOUT") << r.out;
    // If the probe printed no elapsed_ms, word() returns an empty string and stol throws, which
    // GoogleTest reports as a failure of this test.
    long elapsed = std::stol(word(r.out, "elapsed_ms"));
    EXPECT_GE(elapsed, 1500);
    // One second above the timeout leaves room for a loaded machine, while a wait of twice the
    // time would still be caught.
    EXPECT_LT(elapsed, 2500);
    EXPECT_LT(std::stol(word(r.out, "cpu_ms")), 150);  // poll() blocks instead of spinning
    // libusb cancels the transfer at its deadline.
    EXPECT_EQ(r.events("discard", "board").size(), 1u);
}

TEST(CommandBlockBoard, SlowAnswerArrivesAfterItsDelay)
{
    Bench b;
    b.addUsb("board", kLoader + "fault=delay opcode=0 ms=400\n");
    RunResult r = probe(b, {"tur", "0x5a52", "0x140", "2000"});
    EXPECT_EQ(word(r.out, "tag_match"), "1") << r.out;
    // The bound lies 10 ms under the configured delay, so a little rounding in the measured time
    // does not fail the test. The timeout of 2000 ms is long enough for the answer to arrive well
    // before it.
    EXPECT_GE(std::stol(word(r.out, "elapsed_ms")), 390);
    EXPECT_LT(std::stol(word(r.out, "cpu_ms")), 100);
}

TEST(CommandBlockBoard, StalledDataPhaseAndUnplugMidWrite)
{
    Bench b;
    b.addUsb("stall", kLoader + "fault=stall_data opcode=0x15\n");
    // The two boards need different product ids, because the probe picks its board by vendor and
    // product. The cable goes after 1000 of the 2048 bytes that four sectors hold.
    b.addUsb("unplug", "vid=0x5a52\npid=0x0150\nbcdusb=0x0201\nfault=unplug opcode=0x15 after_bytes=1000\n");
    // Joined with ';' and not '&&': both writes are meant to fail, and the commands after them
    // must run all the same.
    RunResult r = b.runScript(Bench::probePath() + " write 0x5a52 0x140 0 4; " + Bench::probePath() +
                              " write 0x5a52 0x150 0 4; " + Bench::probePath() + " list");
    std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 2u) << r.out << r.err;
    EXPECT_EQ(word(out[0], "data_result"), "LIBUSB_ERROR_PIPE");
    EXPECT_EQ(word(out[1], "data_result"), "LIBUSB_ERROR_NO_DEVICE");
    // The unplugged board is gone from the bus; the bytes before the unplug reached its storage.
    EXPECT_EQ(r.out.find("pid=0150"), std::string::npos) << r.out;
    std::string st = b.storage("unplug");
    // The start sector is 0, so the pattern has no offset here. 1000 bytes end in the middle of
    // the second sector: bytes that arrived are kept even when their sector is incomplete.
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(static_cast<unsigned char>(st[i]), (i * 7) & 0xFF) << i;
    // The rest of the 2048 bytes, 2048 - 1000 = 1048, was not delivered and must still be zero.
    EXPECT_EQ(st.substr(1000, 1048), std::string(1048, '\0'));
    ASSERT_EQ(r.events("remove", "unplug").size(), 1u);
    EXPECT_EQ(r.events("remove", "unplug")[0].str("reason"), "fault");
}

// Mask-ROM entries as framed by a host: the board reassembles them from the control transfers.
struct FramingCase {
    // Payload bytes the probe is asked to send, without padding or CRC.
    int size;
    // Length of each control transfer as the board saw it, with the CRC counted in.
    std::vector<long long> transfers;
    long long stream;  // bytes before the CRC
    // True in the cases where payload and CRC fill the last 4096-byte transfer exactly and a
    // transfer of one byte follows.
    bool pending;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, EntryIsReassembledAndItsCrcChecked)
{
    const FramingCase& c = GetParam();
    Bench b;
    b.addUsb("rom", kMaskrom);
    RunResult r = probe(b, {"download", "0x5a52", "0x140", "0x471", std::to_string(c.size)});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    auto e = r.events("entry", "rom");
    // However many transfers carried it, the entry must be logged once.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].num("request"), 0x471);
    EXPECT_EQ(e[0].num("size"), c.stream);
    EXPECT_EQ(e[0].nums("transfers"), c.transfers);
    EXPECT_EQ(e[0].flag("pending"), c.pending);
    EXPECT_TRUE(e[0].flag("crc_ok"));
}

// The CRC takes two bytes. 100 bytes fit one transfer of 102, and 6000 + 2 is split into 4096 and
// 1906. 4094 + 2 fills a transfer exactly, so one more byte follows it; 8190 does the same after
// two full transfers. 4095 + 2 would cut the CRC in half, so the stream grows to 4096 and the CRC
// travels whole in a second transfer of 2.
INSTANTIATE_TEST_SUITE_P(Sizes, FramingTest,
                         ::testing::Values(FramingCase{0, {2}, 0, false}, FramingCase{100, {102}, 100, false},
                                           FramingCase{4094, {4096, 1}, 4094, true},
                                           FramingCase{4095, {4096, 2}, 4096, false},
                                           FramingCase{4096, {4096, 2}, 4096, false},
                                           FramingCase{6000, {4096, 1906}, 6000, false},
                                           FramingCase{8190, {4096, 4096, 1}, 8190, true}),
                         [](const auto& info) { return "bytes" + std::to_string(info.param.size); });

TEST(MaskromBoard, StallsAnEntryWithABadCrcAndTheNthTransferOnRequest)
{
    Bench b;
    b.addUsb("rom", kMaskrom);
    b.addUsb("flaky", "vid=0x5a52\npid=0x0150\nbcdusb=0x0200\nfault=stall_control nth=2\n");
    // 100 bytes go out in a single transfer, so the bad CRC shows up at piece 0. 6000 bytes need
    // two, and nth=2 stalls the second, which the probe calls piece 1 because it counts from 0.
    RunResult r = b.runScript(Bench::probePath() + " download 0x5a52 0x140 0x471 100 bad-crc; " +
                              Bench::probePath() + " download 0x5a52 0x150 0x471 6000");
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out << r.err;
    EXPECT_EQ(out[0], "download=failed piece=0 err=LIBUSB_ERROR_PIPE");
    EXPECT_EQ(out[1], "download=failed piece=1 err=LIBUSB_ERROR_PIPE");
    // An entry that arrived complete is logged even when its CRC is wrong. The one on the other
    // board was stalled halfway, so it never became an entry and leaves no such event.
    auto e = r.events("entry", "rom");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_FALSE(e[0].flag("crc_ok"));
    EXPECT_TRUE(r.events("entry", "flaky").empty());
}

TEST(MaskromBoard, ComesBackAsLoaderAfter472AndAPortReset)
{
    Bench b;
    b.addUsb("rom", kMaskrom + "ports=1.3\nreenum_delay_ms=150\n");
    const std::string p = Bench::probePath();
    // A reset before any 472 entry leaves the board in mask-ROM mode on the bus.
    RunResult r = b.runScript(p + " reset-wait 0x5a52 0x140 1; " + p + " download 0x5a52 0x140 0x471 300; " + p +
                              " download 0x5a52 0x140 0x472 5000; " + p + " reset-wait 0x5a52 0x140 3; " + p +
                              " tur 0x5a52 0x140 500");
    std::vector<std::string> out = lines(r.out);
    // Each reset-wait prints two lines, each download and the tur one: 2 + 1 + 1 + 2 + 1 = 7. The
    // result of the first reset is therefore out[1], that of the second out[5], and the answer of
    // the tur out[6].
    ASSERT_EQ(out.size(), 7u) << r.out << r.err;
    EXPECT_EQ(out[1], "back=never gone_seen=0");
    EXPECT_EQ(word(out[5], "gone_seen"), "1");
    EXPECT_EQ(word(out[5], "bcd"), "0201");
    EXPECT_EQ(word(out[5], "ports"), "1.3");
    long back = std::stol(word(out[5], "back_ms"));
    // The board may not return before its reenum_delay_ms of 150 is over; the upper bound is loose
    // to allow for a slow machine.
    EXPECT_GE(back, 150);
    EXPECT_LT(back, 1500);
    EXPECT_EQ(word(out[6], "tag_match"), "1");  // the loader answers command blocks

    auto resets = r.events("reset", "rom");
    ASSERT_EQ(resets.size(), 2u);
    EXPECT_EQ(resets[0].str("then"), "none");
    EXPECT_EQ(resets[1].str("then"), "loader");
    auto add = r.events("add", "rom");
    // Two resets but one add: the first reset, with no 472 entry before it, did not make the board
    // leave the bus.
    ASSERT_EQ(add.size(), 1u);
    EXPECT_EQ(add[0].num("bcdusb"), 0x0201);
    // A re-enumerated board has to appear under a new device number, as on a real bus. at(0)
    // throws if the enumerate event is missing, where [0] would be undefined.
    EXPECT_NE(add[0].num("devnum"), r.events("enumerate", "rom").at(0).num("devnum"));
}

TEST(MaskromBoard, ResetFaultsNeverComeBackOrComeBackInMaskrom)
{
    Bench b;
    // No 472 entry is sent to either board. By default such a reset would leave them on the bus,
    // as the test above shows, so what happens here comes from after_port_reset alone.
    b.addUsb("gone", kMaskrom + "after_port_reset=gone\n");
    b.addUsb("stuck", "vid=0x5a52\npid=0x0150\nbcdusb=0x0200\nafter_port_reset=maskrom\nreenum_delay_ms=50\n");
    const std::string p = Bench::probePath();
    RunResult r = b.runScript(p + " reset-wait 0x5a52 0x140 1; " + p + " reset-wait 0x5a52 0x150 1; " + p + " list");
    std::vector<std::string> out = lines(r.out);
    // Two lines from each reset-wait come first, and the lines of the list follow.
    ASSERT_GE(out.size(), 4u) << r.out << r.err;
    EXPECT_EQ(out[1], "back=never gone_seen=1");
    EXPECT_EQ(out[3], "back=never gone_seen=1");  // it came back, but not as a loader
    EXPECT_EQ(r.out.find("pid=0140"), std::string::npos);
    EXPECT_NE(r.out.find("pid=0150 bcd=0200"), std::string::npos);
    EXPECT_TRUE(r.events("add", "gone").empty());
    ASSERT_EQ(r.events("add", "stuck").size(), 1u);
    EXPECT_EQ(r.events("add", "stuck")[0].str("mode"), "maskrom");
}

// Boards that arrive late, leave and come back, watched by two processes at once: each process
// has a uevent socket of its own, so both see every board come and go.
TEST(EmulatedBus, BoardsComeAndGoOnTheirTimelineAndEveryProcessSeesIt)
{
    Bench b;
    b.addUsb("late", kLoader + "ports=2\nplug_at_ms=300\n");
    // Together the two boards give this order: flaky present at the start, late in at 300 ms,
    // flaky out at 600, in at 1000 and out at 1500. The watchers run for 2000 ms, so each step
    // falls within their time.
    b.addUsb("flaky", kMaskrom + "ports=3\nunplug_at_ms=600,1500\nreplug_at_ms=1000\n");
    const std::string p = Bench::probePath();
    // Each watcher writes to its own file, since lines from two processes on one pipe could mix. A
    // plain wait returns 0 whatever its jobs returned, so the exit code says nothing about the
    // watchers; the comparison of their files does.
    RunResult r = b.runScript(p + " watch 2000 >\"$WORK/a.out\" & " + p + " watch 2000 >\"$WORK/b.out\" & wait");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> want = {
        "present bus=1 ports=3 vid=5a52 pid=0140 bcd=0200", "add bus=1 ports=2 vid=5a52 pid=0140 bcd=0201",
        "remove bus=1 ports=3 vid=5a52 pid=0140 bcd=0200", "add bus=1 ports=3 vid=5a52 pid=0140 bcd=0200",
        "remove bus=1 ports=3 vid=5a52 pid=0140 bcd=0200"};
    for (const char* watcher : {"a.out", "b.out"}) {
        std::vector<std::string> got = lines(zq::readFile(b.workDir() + "/" + watcher));
        // Cuts off the time stamp, which differs from run to run. A line without one is kept
        // whole.
        for (auto& l : got)
            l = l.substr(0, l.find(" t="));
        EXPECT_EQ(got, want) << watcher;
    }

    // The transcript: the late board's first appearance is an enumeration, the cable's moves say so,
    // and no timer fires early.
    auto late = r.events("enumerate", "late");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_GE(late[0].real("t"), 300);
    auto gone = r.events("remove", "flaky");
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[0].str("reason"), "unplug");
    EXPECT_GE(gone[0].real("t"), 600);
    EXPECT_GE(gone[1].real("t"), 1500);
    auto back = r.events("add", "flaky");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].str("reason"), "replug");
    EXPECT_GE(back[0].real("t"), 1000);
    EXPECT_NE(back[0].num("devnum"), r.events("enumerate", "flaky").at(0).num("devnum"));
}

// After a reset the board came back in mask-ROM mode on another bus; a re-plug brings back the
// scenario's loader on its own bus, with what was written to its storage.
TEST(EmulatedBus, AReplugBringsBackTheScenariosBoardWithItsStorage)
{
    Bench b;
    // The write and the reset must be finished before the cable comes out at 3000 ms. The sleep of
    // 4 seconds is by itself longer than 3300 ms, so the second list surely runs after the cable
    // is back in.
    b.addUsb("board", kLoader + "ports=4\nafter_port_reset=maskrom\nreenum_bus=2\nreenum_delay_ms=50\n"
                                "unplug_at_ms=3000\nreplug_at_ms=3300\n");
    const std::string p = Bench::probePath();
    // The reset runs only after a successful write, but its own result is ignored: the board
    // returns in mask-ROM mode, which reset-wait does not accept as being back. The script's exit
    // status is that of its last command, the tool's read, and that is what the ASSERT below
    // checks.
    RunResult r = b.runScript(p + " write 0x5a52 0x140 8 4 && " + p + " reset-wait 0x5a52 0x140 1; " + p +
                              " list >\"$WORK/reset.out\"; sleep 4; " + p + " list >\"$WORK/replug.out\"; " +
                              "\"$ZQ\" RL 8 4 \"$WORK/back.bin\" >/dev/null");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(zq::readFile(b.workDir() + "/reset.out").find("bus=2 ports=4 vid=5a52 pid=0140 bcd=0200"),
              std::string::npos);
    const std::string replug = zq::readFile(b.workDir() + "/replug.out");
    EXPECT_NE(replug.find("bus=1 ports=4 vid=5a52 pid=0140 bcd=0201"), std::string::npos) << replug;
    EXPECT_EQ(replug.find("bus=2 ports=4"), std::string::npos) << replug;
    std::string want(4 * 512, '\0');
    // The probe's pattern again, with the 8 of the start sector added.
    for (std::size_t i = 0; i < want.size(); ++i)
        want[i] = static_cast<char>((i * 7 + 8) & 0xFF);
    EXPECT_EQ(zq::readFile(b.workDir() + "/back.bin"), want);

    // The steps came in the planned order: reset, back on bus 2, cable out, cable in on bus 1.
    auto add = r.events("add", "board");
    ASSERT_EQ(add.size(), 2u);
    EXPECT_EQ(add[0].str("reason"), "reset");
    EXPECT_EQ(add[0].num("bus"), 2);
    EXPECT_EQ(add[0].str("mode"), "maskrom");
    EXPECT_EQ(add[1].str("reason"), "replug");
    EXPECT_EQ(add[1].num("bus"), 1);
    EXPECT_EQ(add[1].str("mode"), "loader");
    auto gone = r.events("remove", "board");
    ASSERT_EQ(gone.size(), 2u);
    // gone[0] is the board leaving because of the reset; gone[1] is the cable.
    EXPECT_EQ(gone[1].str("reason"), "unplug");
    EXPECT_LT(add[0].real("t"), gone[1].real("t"));
}

TEST(Emulator, RefusesAMistypedScenario)
{
    // The message names the scenario file, the line and the key at fault (the group starts at line 1).
    struct Case {
        const char* keys;
        int line;
        const char* key;  // nullptr: a line that is no key at all
    };
    // The message must name the line where the order breaks. With unplug 100,50 and replug 70 the
    // moves are out at 100, in at 70, out at 50; the 70 is the first to come too early, so the
    // replug line is named and not the unplug line. Equal times, 500 and 500, are refused too. The
    // vid case has a good first line and must be reported at the second, whose value does not fit
    // into 16 bits.
    for (const Case& c : std::vector<Case>{
             {"vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nserail=X\n", 5, "serail"},
             {"vid=0x5a52\npid=0x0140\nfault=stall_data opcode=0x15 nht=2\n", 4, "fault"},
             {"vid=0x5a52\nfault1=status\nfault2=stale_csw count=x\npid=0x0140\n", 4, "fault2"},
             {"vid=0x5a52\npid=0x0140\nports=1.0\n", 4, "ports"},
             {"vid=0x5a52\npid=0x0140\nbehaviour=loadr\n", 4, "behaviour"},
             {"vid=0x5a52\npid=0x0140\nvid=0x10000\n", 4, "vid"},
             // the cable's times must alternate out, in, out, each later than the last
             {"vid=0x5a52\npid=0x0140\nreplug_at_ms=100\n", 4, "replug_at_ms"},
             {"vid=0x5a52\npid=0x0140\nunplug_at_ms=500\nreplug_at_ms=500\n", 5, "replug_at_ms"},
             {"vid=0x5a52\npid=0x0140\nplug_at_ms=900\nunplug_at_ms=800\n", 5, "unplug_at_ms"},
             {"vid=0x5a52\npid=0x0140\nunplug_at_ms=100,50\nreplug_at_ms=70\n", 5, "replug_at_ms"},
             {"vid=0x5a52\npid=0x0140\nunplug_at_ms=100,x\n", 4, "unplug_at_ms"},
             {"vid=0x5a52\npid=0x0140\nreenum_bus=0\n", 4, "reenum_bus"},
             {"vid=0x5a52\npid=0x0140\njust words\n", 4, nullptr},
         }) {
        // A fresh Bench for each case restarts the run counter, which is why the file is called
        // scenario1.ini every time.
        Bench b;
        b.addUsb("board", c.keys);
        // The echo would show up in the output if the command were started in spite of the bad
        // scenario.
        RunResult r = b.runScript("echo ran");
        EXPECT_EQ(r.exitCode, 2) << c.keys;
        EXPECT_EQ(r.out, "") << c.keys;
        std::string where = "/scenario1.ini:" + std::to_string(c.line) + ": ";
        EXPECT_NE(r.err.find(where), std::string::npos) << c.keys << r.err;
        if (c.key) {
            EXPECT_NE(r.err.find(where + "[usb board]"), std::string::npos) << c.keys << r.err;
            EXPECT_NE(r.err.find(std::string("(key '") + c.key + "')\n"), std::string::npos) << c.keys << r.err;
        }
        EXPECT_TRUE(r.transcript.empty()) << c.keys;
    }
}

TEST(Emulator, ReportsTheExitStatusAndKillsAHungCommand)
{
    Bench b;
    b.addUsb("board", kLoader);
    EXPECT_EQ(b.runScript("exit 7").exitCode, 7);
    // The watchdog of one second ends the sleep, and the run reports 124, the status that
    // timeout(1) also uses. The transcript must record it, so that a killed command can be told
    // from one that returned 124 itself.
    RunResult r = b.runScript("sleep 30", 1);
    EXPECT_EQ(r.exitCode, 124);
    EXPECT_EQ(r.events("watchdog").size(), 1u);
    // The command's output passes through unchanged.
    EXPECT_EQ(b.runScript("printf 'a\\r\\nb'").out, "a\r\nb");
}

}  // namespace

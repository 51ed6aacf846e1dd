// The command-block exchange of the USB transport, driven through its transfer layer: wrapper
// bytes, tags, status codes, transfer failures, the resynchronisation, the mode rule and the
// mask-ROM download framing.
#include <gtest/gtest.h>

#include <libusb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "comm/ZQComm.h"
#include "common/CRC.h"
#include "commands_test_support.h"

namespace {

using Bytes = std::vector<BYTE>;

// One answer on the IN pipe. By default a whole CSW that carries the tag of the last CBW.
struct Reply {
    // Non-zero ends the read before a byte is copied, so the transport sees this code and a
    // transferred count of 0.
    int ret = 0;          // libusb result of the read
    BYTE status = 0;
    // Made by flipping one bit in the top byte of the current tag, so it differs from the current
    // tag whatever the random value is.
    bool staleTag = false;  // the tag of an earlier command
    int tagOfCbw = -1;      // when set, the tag of the command block with this index (0 = first)
    bool badSignature = false;
    // Bytes 8 to 11 of the status block, copied as they stand. The ready test takes its two
    // progress counters from here.
    Bytes residue = {0, 0, 0, 0};
    // Capped by what the transport asked for and by the size of the answer. A payload longer than
    // 13 bytes needs this raised, or only its first 13 bytes arrive.
    int length = 13;      // bytes delivered
    Bytes payload;        // when set, these bytes (at most length of them) instead of a CSW
};

// One control transfer as the transport issued it. The data is a copy, so the record stays right
// when the transport reuses its buffer for the next piece.
struct Control {
    BYTE requestType, request;
    USHORT value, index;
    Bytes data;
};

// The real transport with its libusb calls replaced by a script.
class ScriptedComm : public CZQUsbComm {
public:
    // The base constructor wants a bool reference for its result. It gets a static one because
    // members of this class do not exist yet while the base is being built; the tests do not look
    // at the value.
    explicit ScriptedComm(ENUM_ZQUSB_TYPE mode, CZQLog* log = nullptr) : CZQUsbComm(STRUCT_ZQDEVICE_DESC{}, log, s_ok)
    {
        // Set after the base constructor has run, since an empty descriptor leaves the transport
        // without a mode. With mode 0 the operations would refuse with ERR_DEVICE_NOT_SUPPORT
        // before reaching the script.
        m_deviceDesc.emUsbType = mode;
    }

    // Consumed from the front, one per bulk IN transfer. Once the queue is empty, further reads
    // time out, so a test scripts "no answer" by queuing nothing.
    std::deque<Reply> replies;
    std::vector<Bytes> writes;               // every bulk OUT transfer
    std::vector<unsigned int> writeTimeouts;
    std::vector<unsigned int> readTimeouts;  // every bulk IN transfer
    std::vector<unsigned int> pauses;
    // Called with the zero-based index of the OUT transfer. The sent count starts as the full
    // length, so a short write is made by lowering it and returning 0.
    std::function<int(std::size_t index, int length, int* sent)> writeFault;  // non-zero result = fault

    std::vector<Control> controls;
    // Zero-based index of the control transfer that fails; -1 matches none.
    int controlFailAt = -1;
    int controlFailResult = LIBUSB_ERROR_PIPE;

    // Counts attempts, failed ones included, so 0 proves that an operation was refused before it
    // touched the bus.
    int transfers() const { return static_cast<int>(writes.size() + readTimeouts.size() + controls.size()); }
    // Walks back over the recorded writes to the latest command block, which is recognised by its
    // size of 31 bytes alone. A data phase of exactly 31 bytes would be mistaken for one, so
    // scripts must not send that size.
    DWORD lastTag() const
    {
        for (auto it = writes.rbegin(); it != writes.rend(); ++it)
            if (it->size() == 31) {
                DWORD tag;
                std::memcpy(&tag, it->data() + 4, 4);
                return tag;
            }
        return 0;
    }

    // Tag of the n-th command block sent (0 when there is none).
    DWORD tagOf(std::size_t n) const
    {
        for (const Bytes& w : writes) {
            if (w.size() != 31)
                continue;
            // The countdown moves on command blocks only, because data phases were skipped above.
            // With n = 1 the first block lowers it to 0 and the second one is returned.
            if (n-- == 0) {
                DWORD tag;
                std::memcpy(&tag, w.data() + 4, 4);
                return tag;
            }
        }
        return 0;
    }

private:
    static bool s_ok;

    // Plays both directions of the bulk pipes: OUT transfers are recorded and may be given a
    // fault, IN transfers take the next scripted reply. Status blocks are built at read time,
    // because their tag depends on the commands written so far.
    int BulkTransfer(bool bIn, BYTE* buffer, int length, int* transferred, unsigned int timeoutMs) override
    {
        *transferred = 0;
        if (!bIn) {
            const std::size_t index = writes.size();
            // Recorded before the fault hook runs, so a failed transfer still appears in the list
            // and keeps later indices in step.
            writes.emplace_back(buffer, buffer + length);
            writeTimeouts.push_back(timeoutMs);
            int sent = length;
            const int ret = writeFault ? writeFault(index, length, &sent) : 0;
            *transferred = sent;
            return ret;
        }
        // Noted before the reply is chosen, so reads that time out or fail are counted too.
        readTimeouts.push_back(timeoutMs);
        if (replies.empty())
            return LIBUSB_ERROR_TIMEOUT;
        // Copied out, since pop_front destroys the element.
        const Reply reply = replies.front();
        replies.pop_front();
        if (reply.ret != 0)
            return reply.ret;
        if (!reply.payload.empty()) {
            // The smallest of the three limits wins: a payload of 1024 with length 512 on a
            // 1024-byte read delivers 512, which the transport sees as a short read without a
            // libusb error.
            const int n = std::min({reply.length, length, static_cast<int>(reply.payload.size())});
            std::memcpy(buffer, reply.payload.data(), static_cast<std::size_t>(n));
            *transferred = n;
            return 0;
        }
        Bytes csw(13, 0);
        const DWORD sign = reply.badSignature ? 0x53425356 : CSW_SIGN;
        DWORD tag = reply.staleTag ? lastTag() ^ 0x01000000 : lastTag();
        // An explicit block index overrides staleTag. The default of -1 must not reach the cast,
        // where it would become a huge index.
        if (reply.tagOfCbw >= 0)
            tag = tagOf(static_cast<std::size_t>(reply.tagOfCbw));
        std::memcpy(csw.data(), &sign, 4);
        std::memcpy(csw.data() + 4, &tag, 4);
        std::memcpy(csw.data() + 8, reply.residue.data(), 4);
        csw[12] = reply.status;
        // A length of 12 cuts off the status byte, which is the last of the 13; a length of 8
        // leaves just signature and tag.
        const int n = std::min({reply.length, length, 13});
        std::memcpy(buffer, csw.data(), static_cast<std::size_t>(n));
        *transferred = n;
        return 0;
    }

    // Records the piece first and decides afterwards, so the index of the current transfer is the
    // list size minus one and a failed piece is counted. Success returns the byte count, as libusb
    // does for control transfers.
    int ControlTransfer(BYTE requestType, BYTE request, USHORT value, USHORT index, BYTE* buffer, USHORT length,
                       unsigned int) override
    {
        controls.push_back({requestType, request, value, index, Bytes(buffer, buffer + length)});
        if (static_cast<int>(controls.size()) - 1 == controlFailAt)
            return controlFailResult;
        return length;
    }
    // Recorded instead of slept, so the 3-second pauses of the resynchronisation cost the tests no
    // time and can be compared exactly.
    void PauseMs(unsigned int ms) override { pauses.push_back(ms); }
};
// Shared by all instances and used only as the place for the base constructor's result.
bool ScriptedComm::s_ok = false;

}  // namespace

namespace {

using zqtest::CapturedLog;

// Fills n bytes with seed + 7i modulo 256: seed 1 gives 1, 8, 15 and so on, and index 37 gives
// 260, stored as 4. Different seeds give different patterns for the same length.
Bytes data_of(std::size_t n, BYTE seed = 1)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<BYTE>(seed + i * 7);
    return b;
}

struct CbwCase {
    const char* name;
    std::function<int(ScriptedComm&, Bytes&)> run;
    Bytes expected;  // the 31 CBW bytes, tag bytes (4..7) left zero
    // 0 means that the command has no data phase, so a single OUT transfer is expected.
    std::size_t dataBytes;
};

// Builds the expected wrapper. The arguments are not in wire order: the transfer length goes to
// bytes 8 to 11, then the head (direction flag, unit, command length) to 12 to 14, then the
// command from byte 15.
Bytes cbw_bytes(std::initializer_list<BYTE> head12to14, std::initializer_list<BYTE> transfer, std::initializer_list<BYTE> cb)
{
    Bytes b = {0x55, 0x53, 0x42, 0x43, 0, 0, 0, 0};
    b.insert(b.end(), transfer);
    b.insert(b.end(), head12to14);
    b.insert(b.end(), cb);
    // Pads the command with zeros to its fixed 16 bytes, so unused command bytes are checked to be
    // zero as well.
    b.resize(31, 0);
    return b;
}

}  // namespace

TEST(CommandBlock, WrappersAreLaidOutByteForByte)
{
    // The two byte orders meet here. The wrapper's transfer length is little-endian: 128 sectors
    // of 512 bytes are 65536, written 00 00 01 00. Inside the command, addresses and counts are
    // big-endian: sector 0x1234 is 00 00 12 34 and 32768 sectors are 80 00.
    const std::vector<CbwCase> cases = {
        {"WriteLBA", [](ScriptedComm& c, Bytes& d) { return c.ZQU_WriteLBA(0x1234, 128, d.data(), 0); },
         cbw_bytes({0x00, 0x00, 10}, {0x00, 0x00, 0x01, 0x00}, {0x15, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x80}),
         65536},
        {"WriteLBA sub-code", [](ScriptedComm& c, Bytes& d) { return c.ZQU_WriteLBA(0xA1B2C3D4, 1, d.data(), 7); },
         cbw_bytes({0x00, 0x00, 10}, {0x00, 0x02, 0x00, 0x00}, {0x15, 0x07, 0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x00, 0x01}),
         512},
        {"EraseLBA", [](ScriptedComm& c, Bytes&) { return c.ZQU_EraseLBA(0x10, 32768); },
         cbw_bytes({0x00, 0x00, 10}, {0, 0, 0, 0}, {0x25, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00}), 0},
        {"TestDeviceReady", [](ScriptedComm& c, Bytes&) { return c.ZQU_TestDeviceReady(nullptr, nullptr, 0); },
         cbw_bytes({0x80, 0x00, 6}, {0, 0, 0, 0}, {0x00}), 0},
        {"ResetDevice", [](ScriptedComm& c, Bytes&) { return c.ZQU_ResetDevice(3); },
         cbw_bytes({0x00, 0x00, 6}, {0, 0, 0, 0}, {0xFF, 0x03}), 0},
        {"WriteSDRam", [](ScriptedComm& c, Bytes& d) { return c.ZQU_WriteSDRam(56, d.data()); },
         cbw_bytes({0x00, 0x00, 10}, {56, 0, 0, 0}, {0x18, 0xAA, 0, 0, 0, 0, 0, 0x00, 56}), 56},
        {"RunSDRam", [](ScriptedComm& c, Bytes&) { return c.ZQU_RunSDRam(); },
         cbw_bytes({0x00, 0x00, 10}, {0, 0, 0, 0}, {0x19, 0xAA}), 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedComm comm(ZQUSB_LOADER);
        comm.replies.push_back({});
        Bytes data = data_of(65536);
        EXPECT_EQ(tc.run(comm, data), 0);
        // Command block and data must go out as separate transfers; joined into one they would
        // fail here.
        ASSERT_EQ(comm.writes.size(), tc.dataBytes ? 2u : 1u);
        Bytes cbw = comm.writes[0];
        ASSERT_EQ(cbw.size(), 31u);
        // The tag is random, so it is blanked before the comparison; its making is tested on its
        // own below.
        std::fill(cbw.begin() + 4, cbw.begin() + 8, 0);
        EXPECT_EQ(cbw, tc.expected);
        if (tc.dataBytes) {
            EXPECT_EQ(comm.writes[1], Bytes(data.begin(), data.begin() + static_cast<long>(tc.dataBytes)));
        }
        // Exactly one IN transfer, the status, with the normal limit: a status that matches at
        // once needs no clearing reads.
        EXPECT_EQ(comm.readTimeouts, std::vector<unsigned int>{kUsbTransferTimeoutMs});
        for (unsigned int t : comm.writeTimeouts) {
            EXPECT_EQ(t, kUsbTransferTimeoutMs);
        }
    }
}

TEST(CommandBlock, TagTakesFourRandomBytesFirstDrawnMostSignificant)
{
    ScriptedComm comm(ZQUSB_MASKROM);
    comm.replies = {{}, {}, {}};
    ASSERT_EQ(comm.ZQU_RunSDRam(), 0);  // the first tag of the process seeds the generator
    // glibc's rand() after srand(4711) draws 655258671, 1021680945, 533781613, 7593061, then
    // 1463183749, 588626886, 1585870922, 700457840; each byte is draw * 256 / 2^31 (draw >> 23).
    std::srand(4711);
    // 655258671 >> 23 is 78, or 0x4E, and becomes the top byte; 7593061 is below 2^23 and gives
    // the 0x00 at the bottom. The next command uses the following four draws, so nothing else may
    // call rand() between srand and the second command.
    ASSERT_EQ(comm.ZQU_RunSDRam(), 0);
    const DWORD first = comm.lastTag();
    ASSERT_EQ(comm.ZQU_ResetDevice(0), 0);
    EXPECT_EQ(first, 0x4E793F00u);  // on the wire little-endian, as read back here
    EXPECT_EQ(comm.lastTag(), 0xAE46BD53u);
}

// A status of 1 becomes ERR_DEVICE_UNREADY for the ready test and ERR_FAILED for the other
// commands. The values 2 and 0xFF pin that the comparison is with 1 and not with "non-zero".
TEST(CommandBlock, StatusOneFailsAndEveryOtherStatusSucceeds)
{
    struct Case {
        const char* name;
        std::function<int(ScriptedComm&)> run;
        BYTE status;
        int expected;
    };
    // Static, so the lambdas below can use it without capturing it.
    static Bytes sector(512);
    const std::vector<Case> cases = {
        {"test ready 1", [](ScriptedComm& c) { return c.ZQU_TestDeviceReady(); }, 1, ERR_DEVICE_UNREADY},
        {"test ready 2", [](ScriptedComm& c) { return c.ZQU_TestDeviceReady(); }, 2, 0},
        {"reset 1", [](ScriptedComm& c) { return c.ZQU_ResetDevice(0); }, 1, ERR_FAILED},
        {"write 1", [](ScriptedComm& c) { return c.ZQU_WriteLBA(0, 1, sector.data(), 0); }, 1, ERR_FAILED},
        {"write 0xFF", [](ScriptedComm& c) { return c.ZQU_WriteLBA(0, 1, sector.data(), 0); }, 0xFF, 0},
        {"erase 1", [](ScriptedComm& c) { return c.ZQU_EraseLBA(0, 1); }, 1, ERR_FAILED},
        {"sdram 1", [](ScriptedComm& c) { return c.ZQU_WriteSDRam(56, sector.data()); }, 1, ERR_FAILED},
        {"run 1", [](ScriptedComm& c) { return c.ZQU_RunSDRam(); }, 1, ERR_FAILED},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedComm comm(ZQUSB_LOADER);
        Reply r;
        r.status = tc.status;
        comm.replies.push_back(r);
        EXPECT_EQ(tc.run(comm), tc.expected);
    }
}

// The four residue bytes hold two 16-bit numbers, high byte first: 00 10 is the total of 16 and 00
// 04 the current 4.
TEST(CommandBlock, TestDeviceReadyReportsBigEndianProgressCounters)
{
    // Both statuses are run because the counters must be delivered with a "not ready" answer too,
    // which is when a caller following progress needs them.
    for (BYTE status : {BYTE{0}, BYTE{1}}) {
        ScriptedComm comm(ZQUSB_LOADER);
        Reply r;
        r.status = status;
        r.residue = {0x00, 0x10, 0x00, 0x04};
        comm.replies.push_back(r);
        DWORD total = 99, current = 99;
        EXPECT_EQ(comm.ZQU_TestDeviceReady(&total, &current, 0), status ? ERR_DEVICE_UNREADY : 0);
        EXPECT_EQ(total, 16u);
        EXPECT_EQ(current, 4u);
    }
    ScriptedComm comm(ZQUSB_LOADER);
    Reply r;
    // All four bytes are non-zero, so a total written by mistake could not be taken for the
    // untouched 99.
    r.residue = {0x12, 0x34, 0x56, 0x78};
    comm.replies.push_back(r);
    DWORD total = 99;
    EXPECT_EQ(comm.ZQU_TestDeviceReady(&total, nullptr, 0), 0);
    EXPECT_EQ(total, 99u);  // one pointer missing: neither is written
}

// Walks one write through its three phases (command, data, status) and breaks each in turn. A
// libusb error and a short count are separate cases: both give the same return code, but the log
// line shows err= or the two sizes.
TEST(CommandBlock, TransferFailuresGiveTheirCodesAndLogLines)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedComm&)> arrange;
        int expected;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"command block not sent",
         [](ScriptedComm& c) { c.writeFault = [](std::size_t, int, int* sent) { *sent = 0; return LIBUSB_ERROR_NO_DEVICE; }; },
         ERR_DEVICE_WRITE_FAILED, "Error:ZQU_Write failed,err=-4"},
        {"data phase stalled",
         [](ScriptedComm& c) {
             // Transfer 0 is the command block and 1 the data. The comma expression sets the sent
             // count and then yields the libusb code, while transfer 0 goes through whole.
             c.writeFault = [](std::size_t i, int, int* sent) { return i == 1 ? (*sent = 0, LIBUSB_ERROR_PIPE) : 0; };
         },
         ERR_DEVICE_WRITE_FAILED, "Error:ZQU_Write failed,err=-9"},
        {"data phase short",
         [](ScriptedComm& c) { c.writeFault = [](std::size_t i, int, int* sent) { return i == 1 ? (*sent = 512, 0) : 0; }; },
         ERR_DEVICE_WRITE_FAILED, "Error:ZQU_Write failed,size=65536,read=512"},
        {"no status", [](ScriptedComm&) {}, ERR_DEVICE_READ_FAILED, "Error:ZQU_Read failed,err=-7"},
        {"short status",
         [](ScriptedComm& c) {
             Reply r;
             // One byte short of a status block, and without a libusb error: the count alone must
             // make the read fail.
             r.length = 12;
             c.replies.push_back(r);
         },
         ERR_DEVICE_READ_FAILED, "Error:ZQU_Read failed,size=13,read=12"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Declared before the transport that holds a pointer to it, so it is destroyed after it.
        CapturedLog log;
        ScriptedComm comm(ZQUSB_LOADER, log.log());
        tc.arrange(comm);
        Bytes data = data_of(65536);
        EXPECT_EQ(comm.ZQU_WriteLBA(8, 128, data.data(), 0), tc.expected);
        EXPECT_EQ(log.lines(), std::vector<std::string>{tc.logLine});
        // A failed phase ends the command at once, with no wait and no second try.
        EXPECT_TRUE(comm.pauses.empty());
    }
}

// Splits the commands by what a status with the wrong tag does to them. The strict ones fail on
// the first mismatch; the others go on reading until signature and tag both fit.
TEST(CommandBlock, StaleStatusFailsWritesButResetAndTestReadOnToTheMatchingOne)
{
    Bytes data = data_of(512);
    const std::vector<std::pair<const char*, std::function<int(ScriptedComm&)>>> strict = {
        {"write", [&data](ScriptedComm& c) { return c.ZQU_WriteLBA(0, 1, data.data(), 0); }},
        {"erase", [](ScriptedComm& c) { return c.ZQU_EraseLBA(0, 1); }},
        {"sdram", [&data](ScriptedComm& c) { return c.ZQU_WriteSDRam(56, data.data()); }},
        {"run", [](ScriptedComm& c) { return c.ZQU_RunSDRam(); }},
    };
    for (const auto& [name, run] : strict) {
        SCOPED_TRACE(name);
        ScriptedComm comm(ZQUSB_LOADER);
        Reply stale;
        stale.staleTag = true;
        // The matching status is queued behind the stale one on purpose: a strict command must
        // leave it unread, which the single read below proves.
        comm.replies = {stale, Reply{}};
        EXPECT_EQ(run(comm), ERR_CMD_NOTMATCH);
        EXPECT_EQ(comm.readTimeouts.size(), 1u);
    }

    const std::vector<std::pair<const char*, std::function<int(ScriptedComm&)>>> resync = {
        {"reset", [](ScriptedComm& c) { return c.ZQU_ResetDevice(1); }},
        {"test", [](ScriptedComm& c) { return c.ZQU_TestDeviceReady(); }},
    };
    for (const auto& [name, run] : resync) {
        SCOPED_TRACE(name);
        ScriptedComm comm(ZQUSB_LOADER);
        Reply stale;
        stale.staleTag = true;
        Reply badSign;
        badSign.badSignature = true;
        // Three misfits of two kinds, then the right one. Every one of them is a whole 13-byte
        // answer.
        comm.replies = {stale, stale, badSign, Reply{}};
        EXPECT_EQ(run(comm), 0);
        // Only the first read has the normal limit. The reads that clear the pipe use their own
        // timeout, so four answers give one normal and three clearing reads.
        EXPECT_EQ(comm.readTimeouts, (std::vector<unsigned int>{kUsbTransferTimeoutMs, kUsbClearBufferTimeoutMs,
                                                                 kUsbClearBufferTimeoutMs, kUsbClearBufferTimeoutMs}));
        EXPECT_TRUE(comm.pauses.empty());  // whole answers cost no try
    }
}

TEST(CommandBlock, ResynchronisationGivesUpAfterThreeFailedReadsOrSixteenKiB)
{
    {
        // No answer at all: three reads, each followed by a 3-second pause.
        CapturedLog log;
        ScriptedComm comm(ZQUSB_LOADER, log.log());
        Reply stale;
        stale.staleTag = true;
        // The stale status starts the resynchronisation; after it the queue is empty and each
        // clearing read times out. That makes four reads in all: the first one and three tries.
        comm.replies = {stale};
        EXPECT_EQ(comm.ZQU_ResetDevice(0), ERR_CMD_NOTMATCH);
        EXPECT_EQ(comm.readTimeouts.size(), 4u);
        EXPECT_EQ(comm.pauses, (std::vector<unsigned int>{3000, 3000, 3000}));
        EXPECT_EQ(log.lines(), std::vector<std::string>(3, "Error:ZQU_Read_EX failed,err=-7"));
    }
    {
        // Short answers each cost a try as well.
        ScriptedComm comm(ZQUSB_LOADER);
        Reply stale;
        stale.staleTag = true;
        Reply part;
        part.length = 5;
        // The three 5-byte answers use up the tries, so the good status behind them must stay
        // unread and the command still fails.
        comm.replies = {stale, part, part, part, Reply{}};
        EXPECT_EQ(comm.ZQU_TestDeviceReady(), ERR_CMD_NOTMATCH);
        EXPECT_EQ(comm.pauses.size(), 3u);
    }
    {
        // An 8-byte answer with the right signature and tag is no status: it costs a try, and the
        // status byte left over from the stale answer (0) does not count as the result.
        ScriptedComm comm(ZQUSB_LOADER);
        Reply stale;
        stale.staleTag = true;
        Reply head;
        // Signature and tag fit, but the status byte at offset 12 is not delivered.
        head.length = 8;
        head.status = 1;
        Reply failed;
        failed.status = 1;
        comm.replies = {stale, head, failed};
        // ERR_FAILED can only come from the third answer, whose status is 1. Taking the 8-byte
        // head as complete would have returned 0 from the stale answer's byte.
        EXPECT_EQ(comm.ZQU_ResetDevice(0), ERR_FAILED);
        EXPECT_EQ(comm.pauses, std::vector<unsigned int>{3000});
    }
    {
        // Whole stale answers are read until more than 16383 bytes went by: 1261 reads of 13.
        ScriptedComm comm(ZQUSB_LOADER);
        Reply stale;
        stale.staleTag = true;
        // More than the limit can consume, so the loop ends by its byte count and not because the
        // queue ran dry.
        comm.replies.assign(2000, stale);
        EXPECT_EQ(comm.ZQU_ResetDevice(0), ERR_CMD_NOTMATCH);
        // 1260 reads make 16380 bytes, not yet more than 16383, so one more is made and brings the
        // sum to 16393. The added 1 is the first status read, which the count leaves out.
        EXPECT_EQ(comm.readTimeouts.size(), 1u + 1261u);
        EXPECT_TRUE(comm.pauses.empty());
    }
}

// The mode is checked before any transfer, and the refusal logs the name of the operation. The
// same table runs for both refused modes, so a new operation with this rule needs just a row.
TEST(CommandBlock, OperationsRefuseModesOutsideMaskRomAndLoaderWithoutBusTraffic)
{
    Bytes data = data_of(512);
    const std::vector<std::pair<std::function<int(ScriptedComm&)>, const char*>> ops = {
        {[](ScriptedComm& c) { return c.ZQU_TestDeviceReady(); }, "Error:ZQU_TestDeviceReady failed,device not support"},
        {[](ScriptedComm& c) { return c.ZQU_ResetDevice(0); }, "Error:ZQU_ResetDevice failed,device not support"},
        {[&data](ScriptedComm& c) { return c.ZQU_WriteLBA(0, 1, data.data(), 0); },
         "Error:ZQU_WriteLBA failed,device not support"},
        {[](ScriptedComm& c) { return c.ZQU_EraseLBA(0, 1); }, "Error:ZQU_EraseLBA failed,device not support"},
        {[&data](ScriptedComm& c) { return c.ZQU_WriteSDRam(56, data.data()); },
         "Error:ZQU_WriteSDRam failed,device not support"},
        {[](ScriptedComm& c) { return c.ZQU_RunSDRam(); }, "Error:ZQU_RunSDRam failed,device not support"},
        {[&data](ScriptedComm& c) { return c.ZQU_DeviceRequest(0x471, data.data(), 100); },
         "Error:ZQU_DeviceRequest failed,device not support"},
    };
    for (ENUM_ZQUSB_TYPE mode : {ZQUSB_MSC, ZQUSB_NONE}) {
        for (const auto& [run, line] : ops) {
            SCOPED_TRACE(line);
            CapturedLog log;
            ScriptedComm comm(mode, log.log());
            // A good answer is waiting, so an operation that skipped the mode check would succeed
            // and be noticed, instead of failing for lack of a reply.
            comm.replies.push_back({});
            EXPECT_EQ(run(comm), ERR_DEVICE_NOT_SUPPORT);
            EXPECT_EQ(comm.transfers(), 0);
            EXPECT_EQ(log.lines(), std::vector<std::string>{line});
        }
    }
    // The download request is a mask-ROM operation only.
    CapturedLog log;
    ScriptedComm comm(ZQUSB_LOADER, log.log());
    // Loader mode, which the other operations accept, is refused here.
    EXPECT_EQ(comm.ZQU_DeviceRequest(0x471, data.data(), 100), ERR_DEVICE_NOT_SUPPORT);
    EXPECT_EQ(comm.transfers(), 0);
}

TEST(CommandBlock, UnopenedTransportReportsFailureSilentlyAndRefusesEverything)
{
    CapturedLog log;
    STRUCT_ZQDEVICE_DESC desc = zqtest::loader_device();  // no device reference
    // Starts as true, so the false below must have been written by the constructor.
    bool ok = true;
    // The real class and not the scripted one: without an opened device it has to refuse by
    // itself.
    CZQUsbComm comm(desc, log.log(), ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(comm.Reset_Usb_Device());
    // The descriptor was never bound, so the mode is 0.
    EXPECT_EQ(comm.ZQU_TestDeviceReady(), ERR_DEVICE_NOT_SUPPORT);
    EXPECT_FALSE(comm.Reset_Usb_Config(desc));
}

// Compares the pieces sent with a stream rebuilt from the entry, so both the cutting and the
// content are checked.
TEST(DeviceRequest, FramesEntriesWithCrcInPiecesOf4096)
{
    struct Case {
        DWORD size;
        std::vector<std::size_t> pieces;
        // Whether a single zero byte follows as a packet of its own, which happens when entry and
        // CRC together fill the last piece exactly.
        bool pending;
    };
    // 4094 + 2 CRC bytes are 4096, a full last piece, so one more byte follows; 8190 + 2 does the
    // same with two pieces. 4095 gets a fill byte and its CRC travels alone, as it does after
    // 4096. 6000 + 2 splits into 4096 and 1906, and an empty entry is just its CRC.
    const std::vector<Case> cases = {
        {100, {102}, false},          {4094, {4096, 1}, true},        {4095, {4096, 2}, false},
        {4096, {4096, 2}, false},     {8190, {4096, 4096, 1}, true},  {0, {2}, false},
        {6000, {4096, 1906}, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.size);
        ScriptedComm comm(ZQUSB_MASKROM);
        Bytes entry = data_of(tc.size, 3);
        const Bytes original = entry;
        EXPECT_EQ(comm.ZQU_DeviceRequest(0x472, entry.data(), tc.size), 0);
        // The entry is framed in a separate buffer or put back afterwards: the caller's bytes must
        // be the same after the call.
        EXPECT_EQ(entry, original);
        std::vector<std::size_t> pieces;
        Bytes stream;
        for (const auto& c : comm.controls) {
            // 0x40 is the USB request type for a vendor request to the device, host to device. The
            // request code of the entry travels in the index field, not in the value.
            EXPECT_EQ(c.requestType, 0x40);
            EXPECT_EQ(c.request, 0x0C);
            EXPECT_EQ(c.value, 0);
            EXPECT_EQ(c.index, 0x472);
            pieces.push_back(c.data.size());
            stream.insert(stream.end(), c.data.begin(), c.data.end());
        }
        EXPECT_EQ(pieces, tc.pieces);
        if (tc.pending) {
            // The pending byte is not part of the framed entry and is taken off before the sizes
            // and the CRC are compared.
            EXPECT_EQ(stream.back(), 0);
            stream.pop_back();
        }
        // The stream is the entry, a zero fill byte after 4095 mod 4096, then the CRC high byte first.
        Bytes covered = original;
        // The fill byte counts as data, so the CRC is computed over it too; a CRC over the
        // original 4095 bytes would not match.
        if (tc.size % 4096 == 4095)
            covered.push_back(0);
        // Fatal on a mismatch, because the lines below index the stream by the expected size.
        ASSERT_EQ(stream.size(), covered.size() + 2);
        EXPECT_TRUE(std::equal(covered.begin(), covered.end(), stream.begin()));
        const USHORT crc = CRC_CCITT(covered.data(), static_cast<UINT>(covered.size()));
        EXPECT_EQ(stream[covered.size()], crc >> 8);
        EXPECT_EQ(stream[covered.size() + 1], crc & 0xFF);
    }
}

TEST(DeviceRequest, RefusesUnknownRequestsAndStopsAtAFailedTransfer)
{
    Bytes entry = data_of(6000);
    {
        CapturedLog log;
        ScriptedComm comm(ZQUSB_MASKROM, log.log());
        // The mode is right here, so the refusal is due to the request code alone and has its own
        // error code.
        EXPECT_EQ(comm.ZQU_DeviceRequest(0x470, entry.data(), 6000), ERR_REQUEST_NOT_SUPPORT);
        EXPECT_EQ(comm.transfers(), 0);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Error:ZQU_DeviceRequest failed,request not support"});
    }
    {
        CapturedLog log;
        ScriptedComm comm(ZQUSB_MASKROM, log.log());
        // 6000 bytes make two pieces and the second one fails. Both are in the record, as the
        // attempt counts; the -9 in the log is the script's default result, LIBUSB_ERROR_PIPE.
        comm.controlFailAt = 1;
        EXPECT_EQ(comm.ZQU_DeviceRequest(0x471, entry.data(), 6000), ERR_REQUEST_FAIL);
        EXPECT_EQ(comm.controls.size(), 2u);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"Error:ZQU_DeviceRequest-->DeviceRequest vendor=0x471 failed,err=-9"});
    }
    {
        // A failed pending packet fails the entry too.
        Bytes full = data_of(4094);
        ScriptedComm comm(ZQUSB_MASKROM);
        // An entry of 4094 bytes fills transfer 0, so transfer 1 is the one-byte pending packet
        // and the fault hits exactly that.
        comm.controlFailAt = 1;
        comm.controlFailResult = LIBUSB_ERROR_TIMEOUT;
        EXPECT_EQ(comm.ZQU_DeviceRequest(0x472, full.data(), 4094), ERR_REQUEST_FAIL);
    }
}

namespace {

// A reply for the data phase of a read. A length below the size of bytes makes a short read; bytes
// must not be empty, or the script sends a status block instead.
Reply data_reply(const Bytes& bytes, int length)
{
    Reply r;
    r.payload = bytes;
    r.length = length;
    return r;
}

}  // namespace

TEST(ReadLba, SendsTheBlockReadsTheDataInOneTransferThenTheStatus)
{
    ScriptedComm comm(ZQUSB_MASKROM);
    const Bytes board = data_of(65536, 9);
    Reply stale;
    stale.staleTag = true;
    // Data, then a status with a wrong tag, then the right one: the order in which the three IN
    // transfers must ask for them.
    comm.replies = {data_reply(board, 65536), stale, Reply{}};
    // Filled with a value unlike the pattern's start, so the comparison shows that the read
    // replaced the contents.
    Bytes buffer(65536, 0xEE);
    EXPECT_EQ(comm.ZQU_ReadLBA(0x1234, 128, buffer.data(), 5), 0);
    EXPECT_EQ(buffer, board);
    ASSERT_EQ(comm.writes.size(), 1u);
    Bytes cbw = comm.writes[0];
    std::fill(cbw.begin() + 4, cbw.begin() + 8, 0);
    // 0x80 marks the data direction as device to host, where the write commands have 0x00. The
    // sub-code 5 lands in the second command byte.
    EXPECT_EQ(cbw, cbw_bytes({0x80, 0x00, 10}, {0x00, 0x00, 0x01, 0x00},
                             {0x14, 0x05, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x80}));
    // Data and status with the transfer limit; the stale status is read past as the reset does.
    EXPECT_EQ(comm.readTimeouts,
              (std::vector<unsigned int>{kUsbTransferTimeoutMs, kUsbTransferTimeoutMs, kUsbClearBufferTimeoutMs}));
}

// A stalled or missing data phase ends the command without a status read. After short data the
// status is still read, but ERR_DEVICE_READ_FAILED stands whether that status is 0 or 1.
TEST(ReadLba, FailuresGiveTheirCodesAndLeaveNoStatusBehind)
{
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        int expected;
        std::size_t reads;  // bulk IN transfers made
        std::vector<std::string> log;
    };
    const Bytes board = data_of(1024, 4);
    Reply stalled;
    stalled.ret = LIBUSB_ERROR_PIPE;
    Reply failed;
    failed.status = 1;
    const std::vector<Case> cases = {
        {"status 1", {data_reply(board, 1024), failed}, ERR_FAILED, 2, {}},
        {"data stalled: no status read", {stalled, Reply{}}, ERR_DEVICE_READ_FAILED, 1, {"Error:ZQU_Read failed,err=-9"}},
        {"no data", {}, ERR_DEVICE_READ_FAILED, 1, {"Error:ZQU_Read failed,err=-7"}},
        {"short data: its status is still taken",
         {data_reply(board, 512), Reply{}},
         ERR_DEVICE_READ_FAILED,
         2,
         {"Error:ZQU_Read failed,size=1024,read=512"}},
        {"short data, status 1 taken too",
         {data_reply(board, 100), failed},
         ERR_DEVICE_READ_FAILED,
         2,
         {"Error:ZQU_Read failed,size=1024,read=100"}},
        {"no status", {data_reply(board, 1024)}, ERR_DEVICE_READ_FAILED, 2, {"Error:ZQU_Read failed,err=-7"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        CapturedLog log;
        ScriptedComm comm(ZQUSB_LOADER, log.log());
        // Copies the vector of the case into the transport's queue, which is a deque.
        comm.replies.assign(tc.replies.begin(), tc.replies.end());
        Bytes buffer(1024);
        EXPECT_EQ(comm.ZQU_ReadLBA(7, 2, buffer.data(), 0), tc.expected);
        // The number of reads tells whether the status was fetched, which the return code alone
        // does not show.
        EXPECT_EQ(comm.readTimeouts.size(), tc.reads);
        EXPECT_EQ(comm.writes.size(), 1u);
        EXPECT_EQ(log.lines(), tc.log);
    }
}

TEST(ReadLba, ShortDataLeavesNoStatusForTheNextCommand)
{
    // The status after a short data phase is taken with it: the next command on the same
    // transport reads its own status at once, without a resynchronisation. A status left in the
    // pipe would reach the next command with the read's tag.
    const Bytes board = data_of(1024, 4);
    for (const BYTE statusByte : {BYTE{0}, BYTE{1}}) {
        SCOPED_TRACE(static_cast<int>(statusByte));
        CapturedLog log;
        ScriptedComm comm(ZQUSB_LOADER, log.log());
        Reply readStatus;
        readStatus.status = statusByte;
        // The tag is tied to the read command by index. By default a reply takes the tag of the
        // latest command, so a status left in the pipe would seem to belong to the ready test and
        // the mistake would stay hidden.
        readStatus.tagOfCbw = 0;
        Reply testStatus;
        testStatus.tagOfCbw = 1;
        comm.replies = {data_reply(board, 512), readStatus, testStatus};
        Bytes buffer(1024);
        EXPECT_EQ(comm.ZQU_ReadLBA(7, 2, buffer.data(), 0), ERR_DEVICE_READ_FAILED);

        // Marks where the second command's reads begin, so that only those are compared below.
        const std::size_t readsBefore = comm.readTimeouts.size();
        EXPECT_EQ(comm.ZQU_TestDeviceReady(), 0);
        EXPECT_EQ(comm.writes.size(), 2u);
        // One read, of the status, with the transfer limit: no clearing reads.
        EXPECT_EQ(std::vector<unsigned int>(comm.readTimeouts.begin() + static_cast<long>(readsBefore),
                                            comm.readTimeouts.end()),
                  std::vector<unsigned int>{kUsbTransferTimeoutMs});
        EXPECT_TRUE(comm.pauses.empty());
    }
}

// The read follows the same mode rule as the other block commands: one log line, its own error
// code and no transfer.
TEST(ReadLba, RefusedOutsideMaskRomAndLoaderWithoutBusTraffic)
{
    Bytes buffer(512);
    for (ENUM_ZQUSB_TYPE mode : {ZQUSB_MSC, ZQUSB_NONE}) {
        CapturedLog log;
        ScriptedComm comm(mode, log.log());
        EXPECT_EQ(comm.ZQU_ReadLBA(0, 1, buffer.data(), 0), ERR_DEVICE_NOT_SUPPORT);
        EXPECT_EQ(comm.transfers(), 0);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Error:ZQU_ReadLBA failed,device not support"});
    }
}

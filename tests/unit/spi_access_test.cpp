// SPI node access: the wire commands, block chunking, failures with their log lines, status
// register 2 and the search for the node.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands_test_support.h"
#include "spi/SpiAccess.h"
#include "spi_fake_spidev.h"

using spitest::FakeSpidev;
using zqtest::CapturedLog;
using zqtest::CapturedStdout;
using zqtest::TempDir;

namespace {

// Tests the SPI access functions without hardware by replacing the ioctl they call. The transfer
// tests create a FakeSpidev, which installs itself on construction and removes itself on
// destruction, so it must stay alive across the calls; its recorded ops are then compared with the
// expected chunks and frames. The status register test first installs an ioctl of its own to see
// the raw transfers. The node search tests need no ioctl: they fill a temporary directory with
// ordinary files and compare the chosen path, the printed listing and the log.
std::vector<BYTE> pattern(UINT n)
{
    std::vector<BYTE> v(n);
    // i * 7 alone repeats every 256 bytes, so every chunk would start alike. The i / 251 term
    // tells them apart: byte 0 is 0, byte 2048 is 8 and byte 3072 is 12, so a chunk taken from the
    // wrong offset is noticed.
    for (UINT i = 0; i < n; ++i)
        v[i] = static_cast<BYTE>(i * 7 + i / 251);
    return v;
}

// Lowest byte first: 0xFEC04000 becomes 00 40 C0 FE.
std::vector<BYTE> le(UINT v)
{
    return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

}  // namespace

TEST(SpiBlockTransfer, ChunksCarryTheirOwnAddressAndWireLayout)
{
    struct Case {
        bool write;
        UINT count;
        std::vector<std::pair<UINT, UINT>> chunks;  // offset from addr, payload length
    };
    // A read chunk carries at most 2048 bytes and a write chunk at most 3072. The counts fall on a
    // boundary, one past it, or at zero, where the call must succeed without sending anything.
    const Case cases[] = {
        {false, 2049, {{0, 2048}, {2048, 1}}},
        {false, 4096, {{0, 2048}, {2048, 2048}}},
        {false, 5, {{0, 5}}},
        {false, 0, {}},
        {true, 6145, {{0, 3072}, {3072, 3072}, {6144, 1}}},
        {true, 3072, {{0, 3072}}},
        {true, 0, {}},
    };
    const UINT addr = 0xFEC04000;
    for (const Case& c : cases) {
        SCOPED_TRACE((c.write ? "write " : "read ") + std::to_string(c.count));
        FakeSpidev dev;
        const auto data = pattern(c.count);
        // Filled with a value unlike the data, so bytes that the read never stores stand out.
        std::vector<BYTE> back(c.count, 0xEE);
        if (c.write) {
            ASSERT_TRUE(spi_write_data(FakeSpidev::kFd, addr, data.data(), c.count));
            EXPECT_EQ(dev.bytes(addr, c.count), data);
        } else {
            for (UINT i = 0; i < c.count; ++i)
                dev.memory[addr + i] = data[i];
            ASSERT_TRUE(spi_read_data(FakeSpidev::kFd, addr, back.data(), c.count));
            EXPECT_EQ(back, data);
        }
        // Fatal on a mismatch, because the loop below indexes ops by chunk number.
        ASSERT_EQ(dev.ops.size(), c.chunks.size());
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const auto& op = dev.ops[i];
            // Each chunk has to name its own start: the second read chunk goes to 0xFEC04800, the
            // third write chunk to 0xFEC05800.
            const UINT chunkAddr = addr + c.chunks[i].first;
            EXPECT_EQ(op.kind, c.write ? "write" : "read");
            EXPECT_EQ(op.addr, chunkAddr);
            EXPECT_EQ(op.len, c.chunks[i].second);
            EXPECT_TRUE(op.extraFieldsZero);
            const auto a = le(chunkAddr);
            std::vector<BYTE> expected = {c.write ? BYTE(0x11) : BYTE(0x77), 0, 0, 0, a[0], a[1], a[2], a[3]};
            std::vector<BYTE> command = op.tx;
            if (c.write) {
                // A write is a single transfer with the payload right behind the 8-byte header, so
                // a full chunk makes 3080 bytes. The payload was already compared through the
                // fake's memory, so only the header is kept.
                EXPECT_EQ(command.size(), 8 + c.chunks[i].second);
                command.resize(8);
            } else {
                // A read command is 16 bytes long; the data comes back in a second transfer.
                expected.insert(expected.end(), {0, 0, 0, 0, 0xAA, 0, 0, 0});
            }
            EXPECT_EQ(command, expected);
        }
    }
}

TEST(SpiBlockTransfer, FailedChunkStopsAndLogsBytesAlreadyTransferred)
{
    struct Case {
        bool write;
        UINT count;
        std::vector<std::string> log;
    };
    // The position in the log counts from the start of the buffer, not from address 0x1000: one
    // finished chunk gives 0x800 for the read and 0xc00 for the write. The low-level function logs
    // first, then its caller.
    const Case cases[] = {
        {false, 5000,
         {"ERROR:spi_ioctl_read_write-->readwrite cmd failed,err=5", "ERROR:spi_read_data-->read data failed,err=5,pos=0x800"}},
        {true, 7000,
         {"ERROR:spi_ioctl_write-->write cmd failed,err=5", "ERROR:spi_write_data-->write data failed,err=5,pos=0xc00"}},
    };
    for (const Case& c : cases) {
        CapturedLog log;
        FakeSpidev dev;
        // Ops are counted from 0, so the first chunk succeeds and the second fails with EIO, the
        // err=5 in the log.
        dev.failWhen = [](const spitest::SpiOp&, std::size_t index) { return index == 1; };
        std::vector<BYTE> buf(c.count);
        const bool ok = c.write ? spi_write_data(FakeSpidev::kFd, 0x1000, buf.data(), c.count)
                                : spi_read_data(FakeSpidev::kFd, 0x1000, buf.data(), c.count);
        EXPECT_FALSE(ok);
        EXPECT_EQ(dev.ops.size(), 2u) << "no chunk after the failed one";
        EXPECT_EQ(log.lines(), c.log);
    }
}

// The board answers the 4-byte command 0xFF 0x01 0x00 0x00 with the register's four bytes, low
// byte first: the ready flag arrives as 0x55 0xAA 0xF0 0x0F.
TEST(SpiStatus2, CommandAndByteOrderOnTheWire)
{
    // Static so that the lambda can record into them without capturing anything.
    static std::vector<BYTE> seenCommand;
    static UINT seenRxLen;
    static int messages;
    seenCommand.clear();
    messages = 0;
    spi_set_ioctl([](int, unsigned long request, void* arg) {
        ++messages;
        // Only a message of two transfers, command then reply, is answered; another request makes
        // the read fail.
        if (request != SPI_IOC_MESSAGE(2))
            return -1;
        auto* x = static_cast<spi_ioc_transfer*>(arg);
        const BYTE* tx = reinterpret_cast<const BYTE*>(static_cast<std::uintptr_t>(x[0].tx_buf));
        seenCommand.assign(tx, tx + x[0].len);
        seenRxLen = x[1].len;
        BYTE* rx = reinterpret_cast<BYTE*>(static_cast<std::uintptr_t>(x[1].rx_buf));
        const BYTE wire[4] = {0x55, 0xAA, 0xF0, 0x0F};
        std::memcpy(rx, wire, 4);
        return 0;
    });
    UINT status = 0;
    const bool ok = spi_read_status2_reg(FakeSpidev::kFd, status);
    // Put back before the checks, and before the FakeSpidev below installs its own handler.
    spi_set_ioctl(nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(status, 0x0FF0AA55u);
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(seenCommand, (std::vector<BYTE> {0xFF, 0x01, 0x00, 0x00}));
    EXPECT_EQ(seenRxLen, 4u);

    FakeSpidev dev;
    dev.failWhen = [](const spitest::SpiOp&, std::size_t) { return true; };
    status = 7;
    EXPECT_FALSE(spi_read_status2_reg(FakeSpidev::kFd, status));
    EXPECT_EQ(status, 7u) << "a failed read leaves the value alone";
}

namespace {

// The names readdir yields for dir, in its order.
std::vector<std::string> directory_order(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    // The "." and ".." entries are kept, since the search prints them too and the expected listing
    // is built from these names.
    while (const dirent* e = readdir(d))
        names.push_back(e->d_name);
    closedir(d);
    return names;
}

void touch(const std::string& path) { close(open(path.c_str(), O_CREAT | O_WRONLY, 0644)); }

}  // namespace

TEST(SpiFindNode, NamesInNaturalOrder)
{
    // Digit runs compare as numbers, so spidev0.1 comes before spidev0.10 and spidev2.0 before
    // spidev10.0; a name that is a prefix of another comes first.
    const std::vector<std::string> ordered = {"spidev", "spidev0.0", "spidev0.1", "spidev0.10", "spidev1.0",
                                              "spidev2.0", "spidev10.0", "spidev10.0a", "spidevx"};
    for (size_t i = 0; i < ordered.size(); ++i) {
        // Every pair is tried both ways and each name against itself, where i < j is false, so the
        // order must be strict.
        for (size_t j = 0; j < ordered.size(); ++j)
            EXPECT_EQ(spi_node_name_less(ordered[i], ordered[j]), i < j) << ordered[i] << " " << ordered[j];
    }
    // Leading zeros: equal numbers still give a strict order, either way round but not both.
    EXPECT_NE(spi_node_name_less("spidev01.0", "spidev1.0"), spi_node_name_less("spidev1.0", "spidev01.0"));
    // 9 is less than 010 as a number, although a character comparison would put '0' before '9'.
    EXPECT_TRUE(spi_node_name_less("spidev9.0", "spidev010.0"));
    // Runs longer than any integer type.
    EXPECT_TRUE(spi_node_name_less("spidev99999999999999999999999.0", "spidev100000000000000000000000.0"));
}

TEST(SpiFindNode, ListsEntriesInDirectoryOrderAndTakesTheFirstInNaturalOrder)
{
    // 96 characters, so that with the directory in front the path no longer fits the buffer.
    const std::string longName = "spidev" + std::string(90, 'x');
    struct Layout {
        std::vector<std::string> names;
        std::string wanted;  // the selector's node name, empty for none
        std::string chosen;  // empty: none found
    };
    // A wanted name is never replaced by another node: asking for spidev3.0 finds nothing although
    // two others exist. It must also have the spidev prefix, so an existing "null" is refused.
    const std::vector<Layout> layouts = {
        {{"null", "spidev1.0", "spidev0.0"}, "", "spidev0.0"},
        {{"spidev10.0", "spidev2.0", "spidev0.1", "tty"}, "", "spidev0.1"},
        {{"spi", "xspidev0.0", "aspidev", "spidev"}, "", "spidev"},  // only "spidev" itself matches
        {{"spi0", "tty"}, "", ""},                                   // no match
        {{longName, "spidev2.0"}, "", "spidev2.0"},                  // the long path cannot be held
        {{longName}, "", ""},
        {{"spidev1.0", "spidev0.0"}, "spidev1.0", "spidev1.0"},
        {{"spidev1.0", "spidev0.0"}, "spidev3.0", ""},
        {{"spidev1.0", "null"}, "null", ""},
        {{longName, "spidev0.0"}, longName, ""},
    };
    for (const auto& layout : layouts) {
        TempDir dir;
        for (const auto& name : layout.names)
            touch(dir.file(name));
        // Read back after the files are created, because readdir need not return them in creation
        // order.
        const auto order = directory_order(dir.path());

        // Listed up to the first entry that could be opened, whichever is taken.
        std::string expectedOut;
        for (const auto& name : order) {
            expectedOut += name + "\r\n";
            // The sum counts the directory, a slash and the name; staying below the size leaves
            // room for the terminator. A name that is too long is still listed, and the listing
            // goes on past it.
            if (name.compare(0, 6, "spidev") == 0 && dir.path().size() + 1 + name.size() < kSpiDevPathSize)
                break;
        }
        SCOPED_TRACE(expectedOut + " wanted " + layout.wanted);

        char dev[kSpiDevPathSize];
        // With no zero bytes in the buffer beforehand, a missing terminator would show up in the
        // string comparison below.
        std::memset(dev, 'Z', sizeof(dev));
        CapturedStdout out;
        const bool found = spi_find_node(dir.path().c_str(), dev, sizeof(dev), layout.wanted);
        EXPECT_EQ(out.text(), expectedOut);
        EXPECT_EQ(found, !layout.chosen.empty());
        if (found) {
            EXPECT_EQ(std::string(dev), dir.path() + "/" + layout.chosen);
        }
    }
}

TEST(SpiFindNode, MissingDirectoryIsLogged)
{
    CapturedLog log;
    char dev[kSpiDevPathSize] = {};
    CapturedStdout out;
    EXPECT_FALSE(spi_find_node("/nonexistent-zq", dev, sizeof(dev)));
    EXPECT_EQ(out.text(), "");
    // ENOENT is the err=2. The logged name differs from the function called here, and the line is
    // compared whole, so renaming it in the message breaks this test.
    EXPECT_EQ(log.lines(), (std::vector<std::string> {"ERROR:is_exist_spidev_upgrade-->open /nonexistent-zq failed,err=2"}));
}

// Finding and opening the spidev node: the /dev listing printed in directory order, the first
// matching entry, the per-command messages when there is none, and a node that cannot be opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "spi_support.h"

using namespace spie2e;

TEST(SpiNode, ListsDevInDirectoryOrderAndTakesTheFirstMatch)
{
    // Plain files named like nodes compete with the real node; which one comes first is up to the
    // directory. A plain file opens but refuses the speed ioctl.
    const std::string tooLong = "spidev" + std::string(94, 'x');  // "/dev/" + it needs 106 bytes
    struct Layout {
        std::string keys;
        std::string node;
    };
    const Layout layouts[] = {
        {"dev_entries=null;spidev1.0;tty;spi;xspidev0.0;spidev\n", "spidev0.0"},
        {"dev_entries=" + tooLong + ";spi;null\n", "spidev0.0"},
        {"dev_entries=" + tooLong + "\nnode=spidev\n", "spidev"},  // the bare prefix is a match
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.keys);
        zq::Bench b;
        b.addSpi("spi0", layout.keys + "speed_hz=12000000\n");
        const auto lr = runListed(b, {"SSS"});
        bool found = false;
        const std::string search = searchLines(lr.listing, &found);
        ASSERT_TRUE(found);
        const bool realNode = search.find("spidev=/dev/" + layout.node + "\r\n") != std::string::npos;
        const std::string tail = realNode ? "device speed 12M\r\n" : "Read spi speed failed!\r\n";
        EXPECT_EQ(lr.run.out, b.startupPrefix() + search + tail);
        EXPECT_EQ(lr.run.exitCode, realNode ? 0 : 255);
        // The entry that cannot be held in the path buffer is listed but never chosen.
        EXPECT_EQ(search.find("spidev=/dev/" + tooLong), std::string::npos);
    }
}

TEST(SpiNode, EachCommandReportsAMissingNode)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"SDB", "loader.bin"}, "No found any spi device for upgrade!"},
        {{"SDI", "-b", "image.img"}, "No found any spi device for download!"},
        {{"SRS"}, "No found any spi device for upgrade!"},
        {{"SSS"}, "No found any spi device!"},
        {{"SSS", "24"}, "No found any spi device!"},
        {{"SAT"}, "No found any spi device for test!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        zq::Bench b;
        b.addSpi("spi0", "node=spi0.0\ndev_entries=spi;null\n");
        const auto lr = runListed(b, c.args);
        bool found = true;
        const std::string search = searchLines(lr.listing, &found);
        EXPECT_FALSE(found);
        EXPECT_EQ(lr.run.out, b.startupPrefix() + search + c.message + "\r\n");
        EXPECT_EQ(lr.run.exitCode, 255);
        EXPECT_TRUE(lr.run.events("spi_read").empty());
        EXPECT_TRUE(lr.run.events("spi_write").empty());
    }
}

TEST(SpiNode, NodeThatCannotBeOpened)
{
    struct Case {
        std::vector<std::string> args;
        const char* operation;
    };
    const Case cases[] = {
        {{"SDB", "loader.bin"}, "spi_download_boot"},
        {{"SDI", "-u", "image.img"}, "spi_download_image"},
        {{"SRS"}, "spi_run_system"},
        {{"SSS"}, "spi_set_speed"},
        {{"SAT"}, "spi_autotest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        zq::Bench b;
        // The only matching entry is a directory: opening it read-write fails with EISDIR.
        b.addSpi("spi0", "node=zz0\ndev_dirs=spidev0.0\n");
        const auto lr = runListed(b, c.args);
        EXPECT_EQ(lr.run.out, opening(b, lr) + "Open device failed,errno=21!\r\n");
        EXPECT_EQ(lr.run.exitCode, 255);
        const auto log = b.logLines();
        EXPECT_NE(std::find(log.begin(), log.end(),
                            std::string("ERROR:") + c.operation + "-->open /dev/spidev0.0 failed,err=21"),
                  log.end());
    }
}

TEST(SpiNode, OpenedNodeIsLoggedWithItsDescriptor)
{
    zq::Bench b;
    b.addSpi("spi0", "");
    const auto lr = runListed(b, {"SSS"});
    EXPECT_EQ(lr.run.exitCode, 0);
    bool logged = false;
    for (const auto& line : b.logLines())
        logged = logged || line.rfind("INFO:spi_set_speed-->/dev/spidev0.0=", 0) == 0;
    EXPECT_TRUE(logged);
}

// Finding and opening the spidev node: the /dev listing printed in directory order, the first
// matching entry in natural order or the one the selector names, the per-command messages when
// there is none, and a node that cannot be opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "spi_support.h"

using namespace spie2e;

TEST(SpiNode, ListsDevInDirectoryOrderAndTakesTheFirstMatchInNaturalOrder)
{
    // Plain files named like nodes compete with the real node; which one is listed first is up to
    // the directory, which one is taken is not. A plain file opens but refuses the speed ioctl.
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

TEST(SpiNode, TwoNodesTheFirstInNaturalOrderOrTheOneTheSelectorNames)
{
    // Two chip selects of one host: the directory lists spidev1.0 first, the tool takes spidev0.0
    // unless the selector names the other one. A selector that is no node name (a USB location or
    // serial) leaves the choice as it is.
    struct Case {
        std::vector<std::string> selector;
        std::string node;  // the board that must see the requests; empty: none
        std::string wanted;
    };
    const Case cases[] = {
        {{}, "spi0", ""},
        {{"-s", "spidev1.0"}, "spi1", "spidev1.0"},
        {{"-s", "/dev/spidev1.0"}, "spi1", "spidev1.0"},
        {{"-s", "/dev/spidev0.0"}, "spi0", "spidev0.0"},
        {{"-s", "102"}, "spi0", ""},
        {{"-s", "spidev2.0"}, "", "spidev2.0"},
        {{"-s", "/dev/spidev1.0/x"}, "", "spidev1.0/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector.empty() ? "no selector" : c.selector[1]);
        zq::Bench b;
        b.addSpi("spi1", "node=spidev1.0\nstate=loader\n");
        b.addSpi("spi0", "node=spidev0.0\nstate=loader\n");
        std::vector<std::string> args = c.selector;
        args.push_back("SRS");
        const auto lr = runListed(b, args);
        const auto first = std::find_if(lr.listing.begin(), lr.listing.end(),
                                        [](const std::string& n) { return n.rfind("spidev", 0) == 0; });
        ASSERT_NE(first, lr.listing.end());
        ASSERT_EQ(*first, "spidev1.0") << "this file system lists spidev0.0 first: the case shows nothing";
        ASSERT_NE(std::find(first, lr.listing.end(), "spidev0.0"), lr.listing.end());

        bool found = false;
        const std::string search = searchLines(lr.listing, &found, c.wanted);
        if (c.node.empty()) {
            EXPECT_FALSE(found);
            EXPECT_EQ(lr.run.out, b.startupPrefix() + search + "No found any spi device for upgrade!\r\n");
            EXPECT_EQ(lr.run.exitCode, 255);
            EXPECT_TRUE(lr.run.events("spi_write").empty());
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(lr.run.out, b.startupPrefix() + search + "start to run system...\r\nRunning system ok.\r\n");
        EXPECT_EQ(lr.run.exitCode, 0);
        const auto requests = lr.run.events("spi_cmd_request");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].str("dev"), c.node);
        for (const auto& e : lr.run.events("spi_write"))
            EXPECT_EQ(e.str("dev"), c.node) << e.raw;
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
    // SDB waits for a ready flag that never shows, holding the node open. Meanwhile the script
    // names the tool's descriptors that lead to the node's file (same device and inode), then
    // stops the tool.
    zq::Bench b;
    b.addSpi("spi0", "ready_after_reads=never\n");
    const std::string loader = packLoader(b, "loader.bin", testBytes(1000, 1), testBytes(1000, 2));
    const auto r = b.runScript(
        "\"$ZQ\" SDB " + quoted(loader) + " >\"$WORK/sdb.out\" & pid=$!\n"
        "n=0; while ! grep -q '!=' \"$WORK/sdb.out\" && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done\n"
        "node=$(stat -L -c %d:%i /dev/spidev0.0)\n"
        "for f in /proc/$pid/fd/*; do\n"
        "  [ \"$(stat -L -c %d:%i \"$f\" 2>/dev/null)\" = \"$node\" ] && echo \"node_fd=${f##*/}\"\n"
        "done\n"
        "kill $pid; wait $pid; exit 0\n");
    ASSERT_EQ(r.out.rfind("node_fd=", 0), 0u) << "the node was not open in the tool: " << r.out;
    const std::string fd = r.out.substr(8, r.out.find('\n') - 8);
    EXPECT_EQ(r.out, "node_fd=" + fd + "\n") << "the node is open once";
    const auto log = b.logLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "INFO:spi_download_boot-->/dev/spidev0.0=" + fd), log.end())
        << "descriptor " << fd;
}

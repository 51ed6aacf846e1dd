// One zqflasher process per board: a second one on a board that another drives is refused before
// it sends anything, and DB takes the lock of the place its board comes back at.
#include <gtest/gtest.h>

#include <string>

#include "db_support.h"
#include "harness.h"

using dbtest::Pack;
using dbtest::Pattern;
using zq::Bench;
using zq::RunResult;

namespace {

std::string ReadWord(const Bench& b, const std::string& name)
{
    std::string text = zq::readFile(b.workDir() + "/" + name);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// A signed ZQ40 loader: DB writes its secure header (command 0x18) once the board is back.
std::string SignedLoader(Bench& b)
{
    b.writeFile("l.fd", Pattern(4096, 5));
    return Pack(b, "l.bin",
                "loader\nchip 0x40\nsign S\nentry 471 DDR size=300 seed=1\nentry 472 USBPLUG size=600 seed=2\n"
                "entry loader FlashData file=l.fd\nentry loader FlashBoot size=1000 seed=3\n");
}

// Shell lines that wait (at most 10 s) until the lock file $1 names process $2.
const std::string kWaitForHolder =
    "holds() { i=0; while [ \"$(cat \"$1\" 2>/dev/null)\" != \"$2\" ] && [ $i -lt 1000 ]; do sleep 0.01; "
    "i=$((i+1)); done; }\n";

}  // namespace

TEST(BoardInUse, ASecondProcessIsRefusedAndSendsNothing)
{
    Bench b;
    // The first command's status comes 3 s late, so that the second starts while it runs.
    b.addUsb("board", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nbus=1\nports=3\nfault=delay ms=3000 opcode=0 nth=1\n");
    b.writeFile("data.bin", Pattern(4096, 9));
    RunResult r = b.runScript(kWaitForHolder +
                              "\"$ZQ\" TD >\"$WORK/first.out\" & first=$!\n"
                              "echo $first >\"$WORK/first.pid\"\n"
                              "holds \"$ZQFLASHER_LOCK_DIR/zqflasher-1-3.lock\" $first\n"
                              "\"$ZQ\" -s 1-3 WL 0 \"$WORK/data.bin\" >\"$WORK/second.out\"; echo $? >\"$WORK/second.rc\"\n"
                              "wait $first; echo $? >\"$WORK/first.rc\"\n");
    EXPECT_EQ(0, r.exitCode) << r.err;
    const std::string first = ReadWord(b, "first.pid");
    EXPECT_EQ("255", ReadWord(b, "second.rc"));
    EXPECT_EQ(b.startupPrefix() + "board 1-3 is in use by process " + first + "\r\n",
              zq::readFile(b.workDir() + "/second.out"));
    EXPECT_EQ("0", ReadWord(b, "first.rc"));
    EXPECT_EQ(b.startupPrefix() + "Test Device OK.\r\n", zq::readFile(b.workDir() + "/first.out"));

    const auto cbws = r.events("cbw", "board");
    ASSERT_EQ(1u, cbws.size()) << "only the first command's block reached the board";
    EXPECT_EQ(0x00, cbws[0].num("opcode"));
    EXPECT_EQ(std::string(64u << 20, '\0'), b.storage("board")) << "nothing was written";
}

// The board comes back from its reset on bus 2: DB holds the lock there while it writes the
// secure header, and has let its old place go.
TEST(BoardInUse, DbTakesTheLockWhereItsBoardComesBack)
{
    Bench b;
    b.addUsb("board", dbtest::kMaskRomBoard + "reenum_bus=2\nfault=delay ms=2000 opcode=0x18\n");
    SignedLoader(b);
    RunResult r = b.runScript(kWaitForHolder +
                              "\"$ZQ\" -s 1-3 DB \"$WORK/l.bin\" >\"$WORK/db.out\" & db=$!\n"
                              "holds \"$ZQFLASHER_LOCK_DIR/zqflasher-2-3.lock\" $db\n"
                              "flock -n \"$ZQFLASHER_LOCK_DIR/zqflasher-2-3.lock\" true; echo $? >\"$WORK/new.rc\"\n"
                              "flock -n \"$ZQFLASHER_LOCK_DIR/zqflasher-1-3.lock\" true; echo $? >\"$WORK/old.rc\"\n"
                              "wait $db; echo $? >\"$WORK/db.rc\"\n");
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("0", ReadWord(b, "db.rc")) << zq::readFile(b.workDir() + "/db.out");
    EXPECT_EQ("1", ReadWord(b, "new.rc")) << "the new place is locked while the header is written";
    EXPECT_EQ("0", ReadWord(b, "old.rc")) << "the old place is free";
    EXPECT_EQ(1u, r.events("cbw", "board").size());
}

// Another process holds the lock of the place the board comes back at: DB stops there, naming
// it, and sends the board nothing more.
TEST(BoardInUse, DbStopsWhenItsBoardComesBackWhereAnotherProcessDrives)
{
    Bench b;
    b.addUsb("board", dbtest::kMaskRomBoard + "reenum_bus=2\n");
    SignedLoader(b);
    // The shell holds the lock through descriptor 9 and writes its own pid, as the tool would.
    RunResult r = b.runScript("exec 9>\"$ZQFLASHER_LOCK_DIR/zqflasher-2-3.lock\"\n"
                              "flock -n 9 || exit 3\n"
                              "echo $$ >&9; echo $$ >\"$WORK/holder.pid\"\n"
                              "\"$ZQ\" -s 1-3 DB \"$WORK/l.bin\" 9>&- >\"$WORK/db.out\"; echo $? >\"$WORK/db.rc\"\n");
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("255", ReadWord(b, "db.rc"));
    EXPECT_EQ(b.startupPrefix() + "Download boot...\r\nWaiting for loader...\r\nboard 2-3 is in use by process " +
                  ReadWord(b, "holder.pid") + "\r\n",
              zq::readFile(b.workDir() + "/db.out"));
    EXPECT_EQ(1u, r.events("add", "board").size()) << "the board did come back";
    EXPECT_TRUE(r.events("cbw", "board").empty()) << "no secure header went to it";
}

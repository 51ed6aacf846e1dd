// WI and VI against an emulated board with images as the field's tools leave them: zstd frames
// behind skippable frames (pzstd), a form the tool does not decode (lz4), and images that hold no
// byte. A refused image sends the board nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// The odd bcdusb, 0x0201, makes the tool treat the board as being in Loader mode; 0x0200 would
// give Maskrom.
constexpr const char* kLoaderBoard = "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\n";

// Runs through the shell, so a command may use && and redirections. A nonzero status, a missing
// program included, fails the test, but ASSERT_EQ returns from this helper only, not from its
// caller.
void host(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace

TEST(ImageFormsOnABoard, WiOfAPzstdFileLeavesTheBoardHoldingTheDecompressedImage)
{
    zq::Bench b;
    b.addUsb("board", std::string(kLoaderBoard) + "storage_size=4194304\n");
    // 1 MiB of noise fits the 4 MiB storage and does not repeat, so data written at the wrong
    // offset cannot match by chance.
    const std::string image = zq::noise(1 << 20, 28);
    const std::string plain = b.writeFile("disk.img", image);
    // pzstd puts a skippable frame holding its size before each frame.
    host("pzstd -q -p 2 " + plain + " -o " + plain + ".zst");
    // Proves the input starts with a skippable frame (magic 0x184D2A50, little-endian); with a
    // plain zstd frame first, the test would pass without covering its case.
    ASSERT_EQ(zq::readFile(plain + ".zst").substr(0, 4), std::string("\x50\x2A\x4D\x18", 4));
    const zq::RunResult r = b.run({"WI", "0", plain + ".zst", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Write image ok.\r\n"), std::string::npos) << r.out;
    // Only the image's length is compared, since the storage is larger. EXPECT_TRUE keeps a
    // mismatch from dumping binary data into the report.
    EXPECT_TRUE(b.storage("board").compare(0, image.size(), image) == 0) << "the board holds the decompressed image";
}

TEST(ImageFormsOnABoard, AnUndecodedFormOrAnEmptyImageIsRefusedWithNothingSent)
{
    zq::Bench b;
    b.addUsb("board", std::string(kLoaderBoard) + "storage_size=4194304\n");
    const std::string plain = b.writeFile("disk.img", zq::noise(100000, 29));
    const std::string empty = b.writeFile("empty.img", "");
    // The .gz and .zst files have bytes of their own but decompress to none, so emptiness shows
    // only after decoding.
    host("lz4 -q " + plain + " " + plain + ".lz4 && gzip -c < " + empty + " > " + empty + ".gz && zstd -q -c < " +
         empty + " > " + empty + ".zst");
    const std::string lz4 =
        "image is lz4-compressed, a form WI does not decode: decompress it first, or write it as it is with WL";
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"WI", "0", plain + ".lz4", "-"}, "Write image failed, " + lz4},
        {{"VI", "0", plain + ".lz4", "-"},
         "Verify image failed, image is lz4-compressed, a form VI does not decode: decompress it first, or compare it "
         "as it is with VL"},
        {{"WI", "0", empty, "-"}, "Write image failed, image is empty"},
        {{"WI", "boot", empty, "-"}, "Write image failed, image is empty"},
        {{"WI", "0", empty + ".gz"}, "Write image failed, image is empty"},
        {{"WI", "0", empty + ".zst"}, "Write image failed, image is empty"},
        {{"VI", "0", empty, "-"}, "Verify image failed, image is empty"},
    };
    // All cases share one bench, yet each run returns its own transcript, so the cbw check covers
    // that run alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        const zq::RunResult r = b.run(c.args);
        EXPECT_EQ(r.exitCode, 255) << r.out;
        EXPECT_NE(r.out.find(c.line + "\r\n"), std::string::npos) << r.out;
        EXPECT_TRUE(r.events("cbw").empty()) << "nothing sent to the board";
    }
}

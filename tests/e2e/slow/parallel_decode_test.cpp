// WI of the forms that decode on several threads, through an emulated board: xz in many blocks
// (xz -T2), bzip2 in many blocks (bzip2 -1), two bzip2 streams joined by cat, and pbzip2's output
// (a stream per block). Each is written byte for byte; with one block changed each fails naming
// its form and where, and nothing says ok. The bzip2 failures name the block's first compressed
// and image byte, as bzip2recover and bzip2 find them. Labelled slow: every case streams
// megabytes through the emulated board.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr const char* kLoaderBoard = "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\n";
constexpr std::size_t kImageBytes = 6u << 20;

void host(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string shell_output(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// An image of random MiB and zero MiB, and its compressed forms.
struct Files {
    std::string dir;
    std::string plain;
    Files()
    {
        char tmpl[] = "/tmp/zqpardecXXXXXX";
        if (!mkdtemp(tmpl))
            ADD_FAILURE() << "mkdtemp failed";
        dir = tmpl;
        plain = zq::noise(kImageBytes, 33);
        for (std::size_t mib = 1; mib < kImageBytes >> 20; mib += 2)
            plain.replace(mib << 20, 1u << 20, std::string(1u << 20, '\0'));
        std::ofstream(dir + "/disk.img", std::ios::binary) << plain;
        host("cd " + dir + " && xz -q -T2 --block-size=1MiB -c disk.img > multi.xz" +
             " && bzip2 -1 -c disk.img > blocks.bz2" +
             " && head -c 3000000 disk.img | bzip2 -c > two.bz2 && tail -c +3000001 disk.img | bzip2 -c >> two.bz2" +
             " && pbzip2 -q -c -p2 disk.img > pbzip2.bz2");
    }
    ~Files() { std::filesystem::remove_all(dir); }
};

const Files& files()
{
    static const Files f;
    return f;
}

// The middle block of a bzip2 file: {byte to change, the failure's "at compressed byte N, image byte
// M"}, from bzip2recover's block starts (the bit after each block's magic) and bzip2's sizes of the
// blocks it writes out.
std::pair<std::size_t, std::string> middle_block(const std::string& dir, const std::string& file)
{
    const std::string starts =
        shell_output("cd " + dir + " && rm -rf rec && mkdir rec && cp " + file + " rec/ && cd rec && bzip2recover " + file +
                     " 2>&1 | sed -n 's/.*block [0-9]* runs from \\([0-9]*\\) to.*/\\1/p'");
    std::vector<unsigned long long> bits;
    std::size_t at = 0;
    while (at < starts.size()) {
        const std::size_t nl = starts.find('\n', at);
        bits.push_back(std::stoull(starts.substr(at, nl - at)) - 48);
        at = nl == std::string::npos ? starts.size() : nl + 1;
    }
    if (bits.size() < 3) {
        ADD_FAILURE() << file << ": " << bits.size() << " blocks";
        return {0, ""};
    }
    const std::size_t k = bits.size() / 2;
    unsigned long long image = 0;
    for (std::size_t i = 1; i <= k; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "rec%05zu%s", i, file.c_str());
        image += std::stoull(shell_output("cd " + dir + "/rec && bzip2 -dc " + name + " | wc -c"));
    }
    const std::size_t middle = static_cast<std::size_t>((bits[k] / 8 + bits[k + 1] / 8) / 2);
    return {middle, "at compressed byte " + std::to_string(bits[k] / 8) + ", image byte " + std::to_string(image)};
}

struct Board {
    zq::Bench b;
    Board()
    {
        const std::string img = b.workDir() + "/storage.img";
        std::ofstream(img, std::ios::binary) << zq::noise(16u << 20, 7);
        b.addUsb("board", std::string(kLoaderBoard) + "storage=" + img + "\nstorage_size=16777216\n");
    }
};

}  // namespace

TEST(ParallelDecode, EachFormIsWrittenByteForByteAndACorruptBlockFailsWhereItIs)
{
    const Files& f = files();
    struct Case {
        const char* file;
        const char* form;
    } cases[] = {{"multi.xz", "xz"}, {"blocks.bz2", "bzip2"}, {"two.bz2", "bzip2"}, {"pbzip2.bz2", "bzip2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        {
            Board t;
            const zq::RunResult r = t.b.run({"WI", "0", f.dir + "/" + c.file, "-"});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("Write image ok.\r\n"), std::string::npos) << r.out;
            EXPECT_TRUE(t.b.storage("board").compare(0, kImageBytes, f.plain) == 0);
        }
        std::string bytes = zq::readFile(f.dir + "/" + c.file);
        std::string where;
        std::size_t change = bytes.size() / 2;
        if (std::string(c.form) == "bzip2")
            std::tie(change, where) = middle_block(f.dir, c.file);
        bytes[change] = static_cast<char>(bytes[change] ^ 0x55);
        const std::string corrupt = f.dir + "/corrupt." + c.file;
        std::ofstream(corrupt, std::ios::binary) << bytes;
        Board t;
        const zq::RunResult r = t.b.run({"WI", "0", corrupt, "-"});
        EXPECT_EQ(r.exitCode, 255) << r.out;
        EXPECT_EQ(r.out.find(" ok."), std::string::npos) << r.out;
        const std::string failure = std::string("Write image failed, ") + c.form + " stream corrupt (";
        EXPECT_NE(r.out.find(failure), std::string::npos) << r.out;
        if (!where.empty()) {
            EXPECT_NE(r.out.find("(data integrity error (CRC)) " + where + "\r\n"), std::string::npos)
                << where << "\n" << r.out;
        }
    }
}

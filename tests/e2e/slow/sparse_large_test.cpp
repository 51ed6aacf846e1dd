// WL of sparse images as the Android tools make them for large partitions: a don't-care chunk
// of exactly 4 GiB, and an ext4 file system. The board's storage is a sparse file of several GiB
// (its erase punches holes), compared with simg2img's expansion over the data extents of both
// files only: holes read as zeros, so the gigabytes between them need not be read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

constexpr const char* kLoaderBoard = "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\n";
constexpr std::uint64_t kBegin = 0x800;              // start sector of the write
constexpr std::uint64_t kMarker = 1u << 20;          // bytes of 0xFF before the start and after the image
constexpr std::uint64_t kAllocatedLimit = 64u << 20;  // the storage file stays sparse

using zq::noise;

void run_host(const std::string& command)
{
    const int rc = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
}

// Writes bytes at an offset of a file, growing it as needed (the gap stays a hole).
void write_at(const std::string& path, std::uint64_t offset, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::uint64_t file_size(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t allocated(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

using Extents = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The data extents of a file within [from, to), relative to from.
Extents data_extents(int fd, std::uint64_t from, std::uint64_t to)
{
    Extents out;
    off_t pos = static_cast<off_t>(from);
    while (static_cast<std::uint64_t>(pos) < to) {
        const off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0 || static_cast<std::uint64_t>(data) >= to)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || static_cast<std::uint64_t>(hole) > to)
            hole = static_cast<off_t>(to);
        out.emplace_back(data - from, hole - from);
        pos = hole;
    }
    return out;
}

std::string read_at(int fd, std::uint64_t offset, std::size_t n)
{
    std::string s(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, s.data() + done, n - done, static_cast<off_t>(offset + done));
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    s.resize(done);
    return s;
}

// Compares length bytes at offsetA of a with those at offsetB of b; outside the data extents of
// both the bytes are zeros on both sides. Gives the first differing offset (relative), or length.
std::uint64_t first_difference(const std::string& a, std::uint64_t offsetA, const std::string& b,
                               std::uint64_t offsetB, std::uint64_t length)
{
    const int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
    EXPECT_GE(fa, 0) << a;
    EXPECT_GE(fb, 0) << b;
    Extents all = data_extents(fa, offsetA, offsetA + length);
    const Extents more = data_extents(fb, offsetB, offsetB + length);
    all.insert(all.end(), more.begin(), more.end());
    std::sort(all.begin(), all.end());
    std::uint64_t result = length;
    std::uint64_t done = 0;  // everything below has been compared
    for (const auto& [start, end] : all) {
        for (std::uint64_t at = std::max(start, done); at < end && result == length;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, 1u << 20));
            const std::string x = read_at(fa, offsetA + at, n), y = read_at(fb, offsetB + at, n);
            if (x != y) {
                std::size_t i = 0;
                while (i < x.size() && i < y.size() && x[i] == y[i])
                    ++i;
                result = at + i;
            }
            at += n;
        }
        done = std::max(done, end);
    }
    ::close(fa);
    ::close(fb);
    return result;
}

// Writes the sparse image with WL at kBegin to a board whose storage holds 0xFF markers before
// the start and after the image, and checks the storage against simg2img's expansion.
void write_and_compare(zq::Bench& b, const std::string& image)
{
    const std::string expanded = b.workDir() + "/expanded.raw";
    run_host("simg2img '" + image + "' '" + expanded + "'");
    const std::uint64_t length = file_size(expanded);
    ASSERT_GT(length, 0u);
    ASSERT_EQ(length % 512, 0u);

    const std::string storage = b.workDir() + "/storage.img";
    const std::uint64_t storageSize = kBegin * 512 + length + kMarker;
    const std::string marker(kMarker, '\xFF');
    write_at(storage, 0, marker);  // sectors 0 to 0x7FF: the start is 0x800, exactly 1 MiB
    write_at(storage, kBegin * 512 + length, marker);
    b.addUsb("board", std::string(kLoaderBoard) + "storage=" + storage +
                          "\nstorage_size=" + std::to_string(storageSize) + "\n");

    const zq::RunResult r = b.run({"WL", std::to_string(kBegin), image}, 300);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Write LBA from file (100%)\r\n"), r.out.size() - 28);

    // The whole image area was erased first, from the start sector on.
    const auto erases = r.events("erase", "board");
    ASSERT_FALSE(erases.empty());
    EXPECT_EQ(erases.front().num("start"), static_cast<long long>(kBegin));
    long long erased = 0;
    for (const auto& e : erases)
        erased += e.num("count");
    EXPECT_EQ(erased, static_cast<long long>(length / 512));

    EXPECT_EQ(file_size(storage), storageSize);
    EXPECT_EQ(first_difference(storage, kBegin * 512, expanded, 0, length), length);
    const int fd = ::open(storage.c_str(), O_RDONLY);
    EXPECT_TRUE(read_at(fd, 0, kMarker) == marker);  // untouched before the start ...
    EXPECT_TRUE(read_at(fd, kBegin * 512 + length, kMarker) == marker);  // ... and after the image
    ::close(fd);
    EXPECT_LT(allocated(storage), kAllocatedLimit);
}

}  // namespace

TEST(WriteSparseLarge, DontCareChunkOfExactly4GiBBetweenData)
{
    zq::Bench b;
    const std::string raw = b.workDir() + "/content.raw";
    write_at(raw, 0, noise(1 << 20, 1));
    write_at(raw, (1u << 20) + (4ull << 30), noise(1 << 20, 2));
    const std::string image = b.workDir() + "/image.simg";
    run_host("img2simg '" + raw + "' '" + image + "'");
    // img2simg gives a don't-care chunk of exactly 1048576 blocks of 4096 bytes.
    const std::string bytes = zq::readFile(image);
    ASSERT_GE(bytes.size(), 28u);
    const auto le = [&bytes](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
        return v;
    };
    EXPECT_EQ(le(12, 4), 4096u);
    bool hole = false;
    for (std::size_t at = 28, i = 0; i < le(20, 4); ++i, at += le(at + 8, 4))
        hole = hole || (le(at, 2) == 0xCAC3 && le(at + 4, 4) == 1048576);
    EXPECT_TRUE(hole);
    write_and_compare(b, image);
}

TEST(WriteSparseLarge, Ext4FileSystemOf256MiB)
{
    zq::Bench b;
    const std::string root = b.workDir() + "/root";
    run_host("mkdir -p '" + root + "/etc/deep/er' '" + root + "/bin'");
    b.writeFile("root/bin/big", noise(3 << 20, 3));
    b.writeFile("root/etc/deep/er/small", "hello\n");
    for (int i = 0; i < 40; ++i)
        b.writeFile("root/etc/file" + std::to_string(i), noise(1000 + 5000 * i, 10 + i));
    const std::string fs = b.workDir() + "/fs.ext4";
    run_host("truncate -s 256M '" + fs + "'");
    run_host("mke2fs -q -t ext4 -d '" + root + "' '" + fs + "'");
    const std::string image = b.workDir() + "/fs.simg";
    run_host("img2simg '" + fs + "' '" + image + "'");
    write_and_compare(b, image);
}

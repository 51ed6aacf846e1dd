// zqstation with WI steps of a compressed image: the image is expanded once into the cache folder,
// before any board, and every board's step reads the cached raw image and map; a whole entry is
// used from a folder the station cannot write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "station_support.h"
#include "unwritable.h"

using namespace stationtest;
using zq::Bench;
using zq::RunResult;

namespace {

constexpr std::size_t kStorageBytes = 16u << 20;

void Host(const std::string& command) { ASSERT_EQ(0, std::system(command.c_str())) << command; }

struct Range {
    std::size_t first, last;  // blocks, inclusive
};

// A 6 MiB GPT disk image holding an ext4 (sfdisk, mke2fs -d), mapped by bmaptool and compressed
// by zstd as image.wic.zst; its map image.wic.bmap is found beside it. The plain image stays as
// plain.img.
std::vector<Range> MakeImage(Bench& b)
{
    const std::string w = b.workDir();
    std::filesystem::create_directories(w + "/content/etc");
    b.writeFile("content/noise.bin", zq::noise(600000, 5));
    b.writeFile("content/etc/hostname", "zq-board\n");
    Host("cd '" + w + "' && truncate -s 6M image.wic"
         " && printf 'label: gpt\\nstart=2048, size=8192, type=linux\\n' | /usr/sbin/sfdisk -q image.wic"
         " && /usr/sbin/mke2fs -q -t ext4 -O ^has_journal -d content -E offset=1048576 image.wic 4M"
         " && bmaptool -q create image.wic -o image.wic.bmap"
         " && zstd -q image.wic -o image.wic.zst && mv image.wic plain.img");
    const std::string map = zq::readFile(w + "/image.wic.bmap");
    const std::regex range(R"(<Range chksum="[0-9a-f]+">\s*(\d+)(?:-(\d+))?\s*</Range>)");
    std::vector<Range> ranges;
    for (auto it = std::sregex_iterator(map.begin(), map.end(), range); it != std::sregex_iterator(); ++it)
        ranges.push_back({std::stoul((*it)[1]), (*it)[2].matched ? std::stoul((*it)[2]) : std::stoul((*it)[1])});
    return ranges;
}

// Files of the cache folder by name.
std::vector<std::string> CacheFiles(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t CountLines(const std::string& text, const std::string& start)
{
    std::size_t n = 0;
    for (const std::string& line : Lines(text))
        n += line.rfind(start, 0) == 0 ? 1 : 0;
    return n;
}

}  // namespace

TEST(StationCache, ACompressedImageIsExpandedOnceForEveryBoardAndKeptAcrossStarts)
{
    Bench b;
    const std::vector<std::string> names = {"b1", "b2", "b3"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        b.writeFile(names[i] + ".img", zq::noise(kStorageBytes, static_cast<std::uint32_t>(40 + i)));
        b.addUsb(names[i], kLoader + "ports=" + std::to_string(i + 1) + "\nserial=SN-" + names[i] + "\nstorage=" +
                               b.workDir() + "/" + names[i] + ".img\nstorage_size=" + std::to_string(kStorageBytes) +
                               "\n");
    }
    const std::vector<Range> ranges = MakeImage(b);
    ASSERT_GE(ranges.size(), 2u);
    const std::string w = b.workDir();
    const std::string plain = zq::readFile(w + "/plain.img");
    const std::string cacheDir = w + "/logs/cache";

    struct stat first {};
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        // Each start's board logs only (the cache folder stays).
        for (const std::string& file : LogFiles(b))
            if (file.size() > 4 && file.substr(file.size() - 4) == ".log")
                std::filesystem::remove(file);
        // The second start also verifies: both steps read the one entry.
        const std::string recipe = start == 1 ? "WI 0 image.wic.zst\n" : "WI 0 image.wic.zst\nVI 0 image.wic.zst\n";
        RunResult r = RunStation(b, recipe, {"--count", "3"}, 180);
        ASSERT_EQ(0, r.exitCode) << r.out << r.err;

        // The entry: the raw image, the map beside it and the lock, no temporary file.
        const std::vector<std::string> files = CacheFiles(cacheDir);
        ASSERT_EQ(3u, files.size()) << ::testing::PrintToString(files);
        const std::string key = files[0].substr(0, files[0].find('.'));
        EXPECT_EQ(64u, key.size());
        EXPECT_EQ((std::vector<std::string> {key + ".bmap", key + ".img", key + ".lock"}), files);
        const std::string cachedImage = "logs/cache/" + key + ".img";
        const std::string cachedMap = "logs/cache/" + key + ".bmap";
        EXPECT_EQ(plain.size(), std::filesystem::file_size(w + "/" + cachedImage));
        EXPECT_EQ(zq::readFile(w + "/image.wic.bmap"), zq::readFile(w + "/" + cachedMap));

        // One expansion line on the first start, none on the second, which finds the entry.
        EXPECT_EQ(start == 1 ? 1u : 0u, CountLines(r.out, "zqstation: expanded image.wic.zst (zstd, map "
                                                          "image.wic.bmap, found beside it) into " +
                                                              cachedImage + ": "))
            << r.out;
        EXPECT_EQ(start == 1 ? 0u : 1u, CountLines(r.out, "zqstation: image.wic.zst (zstd, map image.wic.bmap, "
                                                          "found beside it) is in the cache as " +
                                                              cachedImage))
            << r.out;
        struct stat now {};
        ASSERT_EQ(0, stat((w + "/" + cachedImage).c_str(), &now));
        if (start == 1) {
            first = now;
        } else {
            EXPECT_EQ(first.st_ino, now.st_ino);
            EXPECT_EQ(first.st_mtim.tv_sec, now.st_mtim.tv_sec);
            EXPECT_EQ(first.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
        }

        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            // The mapped ranges hold the image, the rest the board's earlier bytes.
            std::string expected = zq::noise(kStorageBytes, static_cast<std::uint32_t>(40 + i));
            for (const Range& range : ranges) {
                const std::size_t from = range.first * 4096;
                const std::size_t end = std::min((range.last + 1) * 4096, plain.size());
                expected.replace(from, end - from, plain, from, end - from);
            }
            EXPECT_TRUE(b.storage(names[i]) == expected) << "the board's storage differs";

            // Its log names the user's files and the cached ones; the child read the cached ones.
            std::string log;
            for (const std::string& file : LogFiles(b))
                if (Contains(file, "-SN-" + names[i] + ".log"))
                    log = zq::readFile(file);
            ASSERT_FALSE(log.empty());
            EXPECT_TRUE(Contains(log, "zqstation: image image.wic.zst with map image.wic.bmap is read from the cache: " +
                                          cachedImage + " with map " + cachedMap + "\n"))
                << log;
            const auto steps = StepLines(log);
            ASSERT_EQ(start == 1 ? 1u : 2u, steps.size()) << log;
            for (std::size_t k = 0; k < steps.size(); ++k)
                EXPECT_TRUE(Contains(steps[k], " -s 1-" + std::to_string(i + 1) + (k == 0 ? " WI 0 " : " VI 0 ") +
                                                   cachedImage + " " + cachedMap))
                    << steps[k];
        }
    }
}

TEST(StationCache, ARangeWhoseChecksumDiffersEndsTheStationBeforeAnyBoard)
{
    Bench b;
    b.addUsb("board", kLoader + "ports=1\nserial=SN1\n");
    const std::vector<Range> ranges = MakeImage(b);
    ASSERT_GE(ranges.size(), 2u);
    const std::string w = b.workDir();
    // One byte changed inside the second mapped range; the map is the one of the unchanged image.
    std::string bad = zq::readFile(w + "/plain.img");
    const std::size_t at = ranges[1].first * 4096 + 100;
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    b.writeFile("bad.wic", bad);
    Host("cd '" + w + "' && zstd -q --rm bad.wic -o bad.wic.zst && cp image.wic.bmap bad.wic.bmap");

    RunResult r = RunStation(b, "TD\nWI 0 bad.wic.zst\n", {"--count", "1", "--cache", "c"});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_TRUE(Contains(r.err, w + "/recipe.txt:2: can't expand \"bad.wic.zst\" into the cache: the range of blocks " +
                                    std::to_string(ranges[1].first) + "-" + std::to_string(ranges[1].last) +
                                    " (from sector " + std::to_string(ranges[1].first * 8) +
                                    ") does not match its checksum in the block map\n"))
        << r.err;
    EXPECT_TRUE(r.events("cbw").empty());
    EXPECT_TRUE(r.events("control").empty()) << "not even the serial was read";
    // Nothing under an entry's final name, no temporary file left: only the entry's lock.
    const std::vector<std::string> files = CacheFiles(w + "/c");
    ASSERT_EQ(1u, files.size()) << ::testing::PrintToString(files);
    EXPECT_EQ(".lock", files[0].substr(files[0].size() - 5));
}

TEST(StationCache, AWholeEntryInAFolderTheStationCannotWriteIsUsed)
{
    Bench b;
    b.addUsb("board", kLoader + "ports=1\nserial=SN1\nstorage_size=" + std::to_string(kStorageBytes) + "\n");
    MakeImage(b);
    const std::string w = b.workDir();
    RunResult prepared = RunStation(b, "WI 0 image.wic.zst\n", {"--count", "1", "--cache", "shared"});
    ASSERT_EQ(0, prepared.exitCode) << prepared.out << prepared.err;
    const std::vector<std::string> files = CacheFiles(w + "/shared");
    ASSERT_EQ(3u, files.size()) << ::testing::PrintToString(files);
    const std::string cachedImage = "shared/" + files[1];
    ASSERT_EQ(".img", cachedImage.substr(cachedImage.size() - 4));

    const Unwritable readOnly(w + "/shared");
    if (!readOnly.reason().empty())
        GTEST_SKIP() << readOnly.reason();
    RunResult r = RunStation(b, "WI 0 image.wic.zst\n", {"--count", "1", "--cache", "shared"});
    EXPECT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_EQ(1u, CountLines(r.out, "zqstation: image.wic.zst (zstd, map image.wic.bmap, found beside it) is in the "
                                    "cache as " + cachedImage))
        << r.out;
    EXPECT_EQ(files, CacheFiles(w + "/shared"));
}

// The station's image cache on its own: stations sharing a folder expand an entry once, an entry
// follows the content of the image and of the map, an image that is not compressed is left to the
// step, a whole entry is used from a folder that cannot be written, and an image the steps would
// refuse stops the start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "station/ImageCache.h"
#include "unwritable.h"

using namespace station;

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ImageCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zqcacheXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // 3 MiB with data at 0, 1 MiB and near the end (the last block partial): bmaptool maps
        // those blocks only.
        std::string bytes(3 * 1048576 + 1000, '\0');
        for (std::size_t at : {std::size_t(0), std::size_t(1048576), bytes.size() - 3000})
            for (std::size_t i = 0; i < 2500; ++i)
                bytes[at + i] = static_cast<char>((at + i * 7) & 0xff);
        // Written as a sparse file: only the data pieces take blocks.
        std::ofstream(dir_ + "/disk.img", std::ios::binary).close();
        std::filesystem::resize_file(dir_ + "/disk.img", bytes.size());
        std::fstream out(dir_ + "/disk.img", std::ios::binary | std::ios::in | std::ios::out);
        for (std::size_t at : {std::size_t(0), std::size_t(1048576), bytes.size() - 3000}) {
            out.seekp(static_cast<std::streamoff>(at));
            out.write(bytes.data() + at, 2500);
        }
        out.close();
        plain_ = bytes;
        const std::string cmd = "cd " + dir_ +
                                " && bmaptool -q create disk.img -o disk.img.bmap"
                                " && xz -q -c disk.img > disk.img.xz && cat disk.img > raw.img";
        ASSERT_EQ(0, std::system(cmd.c_str()));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_;
    std::string plain_;
};

}  // namespace

TEST_F(ImageCacheTest, StationsSharingTheFolderExpandAnEntryOnce)
{
    const std::string cache = dir_ + "/cache";
    constexpr int kStations = 4;
    std::vector<CacheOutcome> outcomes(kStations);
    std::vector<std::string> reasons(kStations);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStations; ++i)
        threads.emplace_back([&, i] { reasons[i] = cache_image(dir_ + "/disk.img.xz", nullptr, cache, outcomes[i]); });
    for (std::thread& t : threads)
        t.join();
    int expanded = 0;
    for (int i = 0; i < kStations; ++i) {
        EXPECT_EQ("", reasons[i]);
        EXPECT_TRUE(outcomes[i].compressed);
        EXPECT_EQ(outcomes[0].files.image, outcomes[i].files.image);
        expanded += outcomes[i].expanded ? 1 : 0;
    }
    EXPECT_EQ(1, expanded);
    const CachedImage& files = outcomes[0].files;
    EXPECT_EQ(dir_ + "/disk.img.bmap", files.userMap);
    EXPECT_TRUE(files.mapFound);
    // The mapped blocks hold the image; the rest are holes, read as zeros (as in this image).
    EXPECT_TRUE(read_file(files.image) == plain_);
    struct stat st {};
    ASSERT_EQ(0, stat(files.image.c_str(), &st));
    EXPECT_LT(static_cast<long long>(st.st_blocks) * 512, 1048576) << "unmapped blocks are holes";
    EXPECT_EQ(read_file(dir_ + "/disk.img.bmap"), read_file(files.map));
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(cache))
        entries += e.path().filename().string().find(".tmp-") == std::string::npos ? 1 : 0;
    EXPECT_EQ(3u, entries) << "the image, the map and the lock, no temporary file";
}

TEST_F(ImageCacheTest, AnEntryFollowsTheContentOfTheImageAndTheMap)
{
    const std::string cache = dir_ + "/cache";
    CacheOutcome first;
    ASSERT_EQ("", cache_image(dir_ + "/disk.img.xz", nullptr, cache, first));
    ASSERT_TRUE(first.expanded);

    // The same content under another name: the same entry, not expanded again.
    std::filesystem::copy_file(dir_ + "/disk.img.xz", dir_ + "/copy.xz");
    const std::string map = dir_ + "/disk.img.bmap";
    CacheOutcome same;
    ASSERT_EQ("", cache_image(dir_ + "/copy.xz", &map, cache, same));
    EXPECT_FALSE(same.expanded);
    EXPECT_EQ(first.files.image, same.files.image);
    EXPECT_FALSE(same.files.mapFound) << "named, not found";

    // Another map of the same image (without range checksums), and no map: entries of their own.
    ASSERT_EQ(0, std::system(("cd " + dir_ + " && bmaptool -q create --no-checksum disk.img -o plain.bmap").c_str()));
    const std::string other = dir_ + "/plain.bmap";
    const std::string none = "-";
    CacheOutcome otherMap;
    CacheOutcome noMap;
    ASSERT_EQ("", cache_image(dir_ + "/disk.img.xz", &other, cache, otherMap));
    ASSERT_EQ("", cache_image(dir_ + "/disk.img.xz", &none, cache, noMap));
    EXPECT_TRUE(otherMap.expanded);
    EXPECT_TRUE(noMap.expanded);
    EXPECT_NE(first.files.image, otherMap.files.image);
    EXPECT_NE(first.files.image, noMap.files.image);
    EXPECT_EQ("-", noMap.files.map);
    EXPECT_TRUE(read_file(noMap.files.image) == plain_);
    EXPECT_EQ(plain_.size(), noMap.dataBytes) << "without a map every byte is data";

    // A raw image is left to the step: nothing in the cache for it.
    CacheOutcome raw;
    ASSERT_EQ("", cache_image(dir_ + "/raw.img", nullptr, cache, raw));
    EXPECT_FALSE(raw.compressed);
    EXPECT_EQ("", raw.files.image);
}

TEST_F(ImageCacheTest, TheDigestsHandedInKeyTheEntryAndTheirFailureEndsItBeforeAnyExpansion)
{
    const std::string cache = dir_ + "/cache";
    const std::string map = dir_ + "/disk.img.bmap";
    std::vector<std::string> asked;
    const FileDigest fixed = [&](const std::string& path) {
        asked.push_back(path);
        return std::string(64, path == map ? 'b' : 'a');
    };
    CacheOutcome handed;
    CacheOutcome own;
    ASSERT_EQ("", cache_image(dir_ + "/disk.img.xz", &map, cache, handed, fixed));
    ASSERT_EQ("", cache_image(dir_ + "/disk.img.xz", &map, cache, own));
    EXPECT_EQ((std::vector<std::string>{dir_ + "/disk.img.xz", map}), asked);
    EXPECT_TRUE(handed.expanded);
    EXPECT_TRUE(own.expanded) << "other digests, another entry";
    EXPECT_NE(handed.files.image, own.files.image);

    const FileDigest failing = [](const std::string&) -> std::string { throw std::runtime_error("can't read it"); };
    CacheOutcome failed;
    EXPECT_EQ("can't read it", cache_image(dir_ + "/disk.img.xz", nullptr, dir_ + "/other", failed, failing));
    EXPECT_FALSE(failed.expanded);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/other"));
}

TEST_F(ImageCacheTest, AWholeEntryIsUsedFromAFolderThatCannotBeWritten)
{
    const std::string cache = dir_ + "/cache";
    CacheOutcome prepared;
    ASSERT_EQ("", cache_image(dir_ + "/disk.img.xz", nullptr, cache, prepared));
    ASSERT_TRUE(prepared.expanded);
    const Unwritable readOnly(cache);
    if (!readOnly.reason().empty())
        GTEST_SKIP() << readOnly.reason();
    ASSERT_EQ(-1, open((cache + "/probe").c_str(), O_WRONLY | O_CREAT, 0644)) << "the folder takes no new file";

    CacheOutcome shared;
    EXPECT_EQ("", cache_image(dir_ + "/disk.img.xz", nullptr, cache, shared));
    EXPECT_FALSE(shared.expanded);
    EXPECT_EQ(prepared.files.image, shared.files.image);
    EXPECT_EQ(prepared.files.map, shared.files.map);
    EXPECT_TRUE(read_file(shared.files.image) == plain_);

    // An entry not there yet cannot be made: said, not taken.
    const std::string none = "-";
    CacheOutcome missing;
    EXPECT_NE("", cache_image(dir_ + "/disk.img.xz", &none, cache, missing));
}

TEST_F(ImageCacheTest, AnImageTheStepsWouldRefuseStopsTheStartNamingItsLine)
{
    std::ofstream(dir_ + "/empty.img").close();
    ASSERT_EQ(0, std::system(("printf '\\004\\042\\115\\030rest' > " + dir_ + "/disk.img.lz4").c_str()));
    struct Case {
        Step step;
        std::string reason;
    } cases[] = {
        {{3, "WI", {"WI", "0", dir_ + "/empty.img", "-"}}, "WI: image is empty"},
        {{4, "VI", {"VI", "boot", dir_ + "/empty.img"}}, "VI: image is empty"},
        {{5, "VI", {"VI", "0", dir_ + "/disk.img.lz4"}},
         "VI: image is lz4-compressed, a form VI does not decode: decompress it first, or compare it as it is with VL"},
    };
    for (const Case& c : cases) {
        std::map<int, CachedImage> cached;
        RecipeError error;
        std::vector<std::string> said;
        const auto say = [&said](const std::string& line) { said.push_back(line); };
        EXPECT_FALSE(cache_recipe_images({c.step}, dir_ + "/cache", say, cached, error));
        EXPECT_EQ(c.step.line, error.line);
        EXPECT_EQ(c.reason, error.reason);
        EXPECT_TRUE(said.empty());
    }
}

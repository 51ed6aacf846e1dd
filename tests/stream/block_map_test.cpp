// Block maps as bmaptool writes them, the refusals of a map that cannot be trusted, and the mapped
// reader that walks a map over an image stream checking each range as it passes.
#include <gtest/gtest.h>

#include <regex>

#include "stream/BlockMap.h"
#include "stream_test_support.h"

using namespace zqstream;

namespace {

std::string refusal(const std::string& map_text, std::optional<uint64_t> stated = std::nullopt) {
    Result<BlockMap> m = parse_block_map(map_text, stated);
    return m ? std::string() : m.error();
}

// Every way a map is read, down to the ranges: each version the fixtures hold.
TEST(BlockMapRead, VersionsAsWritten) {
    const uint64_t size = slurp(fixture("disk.img")).size();
    struct Case {
        const char* file;
        const char* version;
        ChecksumKind kind;
    } cases[] = {
        {"disk.img.bmap", "2.0", ChecksumKind::Sha256},
        {"nochk.bmap", "2.0", ChecksumKind::None},
        {"v13.bmap", "1.3", ChecksumKind::Sha1},
        {"v12.bmap", "1.2", ChecksumKind::None},
    };
    for (const Case& c : cases) {
        Result<BlockMap> m = load_block_map(fixture(c.file), size);
        ASSERT_TRUE(m) << c.file << ": " << m.error();
        EXPECT_EQ(m->version, c.version);
        EXPECT_EQ(m->checksum, c.kind) << c.file;
        EXPECT_EQ(m->ranges_checked(), c.kind != ChecksumKind::None);
        EXPECT_EQ(m->image_size, size);
        EXPECT_EQ(m->block_size, 4096u);
        EXPECT_EQ(m->blocks_count, (size + 4095) / 4096);
        ASSERT_FALSE(m->ranges.empty());
        uint64_t mapped = 0;
        for (const BlockRange& r : m->ranges) {
            mapped += r.last_block - r.first_block + 1;
            EXPECT_EQ(r.digest.size(), c.kind == ChecksumKind::Sha256 ? 64u : c.kind == ChecksumKind::Sha1 ? 40u : 0u);
        }
        EXPECT_EQ(mapped, m->mapped_count);
        // The image's first block (the protective MBR) and its last, partial block are mapped.
        EXPECT_EQ(m->ranges.front().first_block, 0u);
        EXPECT_EQ(m->ranges.back().last_block, m->blocks_count - 1);
        EXPECT_EQ(m->range_end(m->ranges.back()), size);
    }
}

TEST(BlockMapRead, OwnChecksumMustMatch) {
    const std::string good = slurp(fixture("disk.img.bmap"));
    ASSERT_EQ(refusal(good), "");
    // One digit of a range checksum changed: the map no longer matches its own checksum.
    std::string edited = good;
    size_t first = edited.find("chksum=\"") + 8;
    edited[first] = edited[first] == 'a' ? 'b' : 'a';
    ASSERT_NE(edited, good);
    EXPECT_NE(refusal(edited).find("own checksum does not match"), std::string::npos) << refusal(edited);
    // The same for the sha1 of version 1.3.
    std::string v13 = slurp(fixture("v13.bmap"));
    ASSERT_EQ(refusal(v13), "");
    size_t at = v13.find("sha1=\"") + 6;
    v13[at] = v13[at] == 'a' ? 'b' : 'a';
    EXPECT_NE(refusal(v13).find("own checksum does not match"), std::string::npos) << refusal(v13);
}

// Edits of a real map, each given a correct own checksum again, so that the refusal is for the edit.
TEST(BlockMapRead, UntrustworthyMapsAreRefused) {
    const std::string good = slurp(fixture("disk.img.bmap"));
    const std::string image_size = std::regex_replace(
        good, std::regex("[\\s\\S]*<ImageSize> (\\d+) </ImageSize>[\\s\\S]*"), "$1");
    auto edit = [&](const std::string& from, const std::string& to) {
        std::string m = good;
        size_t at = m.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            m.replace(at, from.size(), to);
        return reseal(m);
    };
    struct Case {
        const char* what;
        std::string map;
        const char* says;
    } cases[] = {
        {"overlap", edit("> 256-290 <", "> 4-290 <"), "overlaps"},
        {"backwards", edit("> 256-290 <", "> 290-256 <"), "runs backwards"},
        {"out of order", edit("> 545-942 <", "> 100-110 <"), "out of order"},
        {"past BlocksCount", edit("> 6139-6144 <", "> 6139-6145 <"), "past BlocksCount"},
        {"block size", edit("<BlockSize> 4096 </BlockSize>", "<BlockSize> 1000 </BlockSize>"), "multiple of 512"},
        {"number too big", edit("> 256-290 <", "> 256-99999999999999999999 <"), "fit"},
        {"negative", edit("> 256-290 <", "> -256-290 <"), "fit"},
        {"size too big", edit("<ImageSize> ", "<ImageSize> 99999999999999999999"), "fit"},
        {"mapped count", edit("<MappedBlocksCount> 718", "<MappedBlocksCount> 719"), "does not match its ranges"},
        {"blocks count", edit("<BlocksCount> 6145", "<BlocksCount> 7000"), "does not match ImageSize"},
        {"version", edit("version=\"2.0\"", "version=\"3.0\""), "not supported"},
        {"checksum type", edit("sha256 </ChecksumType>", "md5 </ChecksumType>"), "not supported"},
        {"short range checksum", edit("chksum=\"", "chksum=\"0"), "hex digits"},
        {"not XML", good.substr(0, good.size() / 2), "not well-formed"},
        {"other root", reseal(std::regex_replace(good, std::regex("(</?)bmap\\b"), "$1other")), "root element is not bmap"},
    };
    for (const Case& c : cases) {
        std::string why = refusal(c.map);
        EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": \"" << why << "\"";
        EXPECT_EQ(why.rfind("block map refused", 0), 0u) << c.what;
    }
    // ImageSize against the size the image states: a map for another image.
    uint64_t size = std::stoull(image_size);
    EXPECT_EQ(refusal(good, size), "");
    EXPECT_NE(refusal(good, size + 512).find("differs from the image's size"), std::string::npos);
}

struct Walk {
    std::string image;  // image bytes seen: Data runs at their offsets, zeros elsewhere
    uint64_t data_bytes = 0;
    uint64_t skipped = 0;
    std::vector<std::pair<uint64_t, uint64_t>> data_runs;
    std::string error;
    std::optional<RangeMismatch> mismatch;
};

Walk walk(const std::string& image_path, const BlockMap* map, bool threaded = true, size_t piece = 100000) {
    Walk w;
    Result<ImageSource> src = open_image(image_path);
    if (!src) {
        w.error = src.error();
        return w;
    }
    MappedReader reader(*src, map, piece, threaded);
    for (;;) {
        RunResult r = reader.next();
        if (!r.error.empty()) {
            w.error = r.error;
            w.mismatch = r.mismatch;
            return w;
        }
        if (r.run.kind == Run::Kind::End)
            return w;
        if (w.image.size() != r.run.offset) {
            w.error = "run at " + std::to_string(r.run.offset) + " after " + std::to_string(w.image.size());
            return w;
        }
        if (r.run.kind == Run::Kind::Data) {
            w.image.append(reinterpret_cast<const char*>(r.run.data.data()), r.run.data.size());
            w.data_bytes += r.run.length;
            if (!w.data_runs.empty() && w.data_runs.back().second == r.run.offset)
                w.data_runs.back().second += r.run.length;
            else
                w.data_runs.emplace_back(r.run.offset, r.run.offset + r.run.length);
        } else {
            w.image.append(r.run.length, '\0');
            w.skipped += r.run.length;
        }
    }
}

// The mapped ranges of the image come out as data, byte for byte, with the gaps skipped between
// them; from every compressed form, with the map of each version.
TEST(MappedReaderWalk, MappedRangesOfEveryForm) {
    const std::string image = slurp(fixture("disk.img"));
    for (const char* map_file : {"disk.img.bmap", "v13.bmap", "nochk.bmap"}) {
        Result<BlockMap> map = load_block_map(fixture(map_file));
        ASSERT_TRUE(map) << map.error();
        std::vector<std::pair<uint64_t, uint64_t>> expected;
        for (const BlockRange& r : map->ranges)
            expected.emplace_back(map->range_offset(r), map->range_end(r));
        for (const char* file : {"disk.img", "disk.img.xz", "disk.img.zst", "disk.img.gz", "disk.img.bz2"}) {
            Walk w = walk(fixture(file), &*map);
            ASSERT_EQ(w.error, "") << file << " with " << map_file;
            EXPECT_EQ(w.data_runs, expected) << file;
            ASSERT_EQ(w.image.size(), image.size()) << file;
            for (auto [b, e] : expected)
                ASSERT_TRUE(w.image.compare(b, e - b, image, b, e - b) == 0) << file << " range at " << b;
            EXPECT_EQ(w.data_bytes + w.skipped, image.size());
        }
    }
    // Without a map every byte is data, zeros included.
    Walk all = walk(fixture("disk.img.zst"), nullptr);
    ASSERT_EQ(all.error, "");
    EXPECT_EQ(all.skipped, 0u);
    EXPECT_TRUE(all.image == image);
}

// One byte changed inside a mapped range fails that range, after its bytes were handed out;
// a change where the map leaves a gap passes.
TEST(MappedReaderWalk, RangeChecksums) {
    Result<BlockMap> map = load_block_map(fixture("disk.img.bmap"));
    ASSERT_TRUE(map) << map.error();
    const BlockRange& third = map->ranges[2];  // 545-942
    const std::string image = slurp(fixture("disk.img"));
    for (bool threaded : {true, false}) {
        std::string changed = image;
        uint64_t inside = third.first_block * 4096 + 5000;
        changed[inside] = char(changed[inside] ^ 1);
        std::string path = scratch(threaded ? "_t.img" : "_i.img");
        spit(path, changed);
        Walk w = walk(path, &*map, threaded);
        ASSERT_TRUE(w.mismatch.has_value()) << w.error;
        EXPECT_EQ(w.mismatch->first_block, third.first_block);
        EXPECT_EQ(w.mismatch->last_block, third.last_block);
        EXPECT_EQ(w.mismatch->offset, third.first_block * 4096);
        EXPECT_NE(w.error.find("blocks 545-942"), std::string::npos) << w.error;
        EXPECT_GE(w.image.size(), map->range_end(third)) << "the range's bytes were handed out first";

        // Same for the sha1 ranges of a 1.3 map.
        Result<BlockMap> v13 = load_block_map(fixture("v13.bmap"));
        ASSERT_TRUE(v13) << v13.error();
        Walk w13 = walk(path, &*v13, threaded);
        ASSERT_TRUE(w13.mismatch.has_value()) << w13.error;
        EXPECT_NE(w13.error.find("sha1"), std::string::npos) << w13.error;

        std::string gap = image;
        gap[300 * 4096] = 'X';  // between ranges 256-290 and 545-942
        spit(path, gap);
        EXPECT_EQ(walk(path, &*map, threaded).error, "");
    }
}

// A last range of nearly 16 MiB that ends with the image's last, partial block: a byte changed in
// that block is found on the hashing threads too, which are still hashing the last piece (most of
// a MiB) when the stream ends.
TEST(MappedReaderWalk, LastPartialRangeIsChecked) {
    Result<BlockMap> map = load_block_map(fixture("tail.img.bmap"));
    ASSERT_TRUE(map) << map.error();
    ASSERT_EQ(map->ranges.size(), 1u);
    std::string image = slurp(fixture("tail.img"));
    ASSERT_NE(image.size() % map->block_size, 0u);
    ASSERT_EQ(map->range_end(map->ranges[0]), image.size());
    image[image.size() - 2] = char(image[image.size() - 2] ^ 1);
    const std::string path = scratch(".img");
    spit(path, image);
    for (bool threaded : {true, false}) {
        Walk w = walk(path, &*map, threaded, 1 << 20);
        ASSERT_TRUE(w.mismatch.has_value()) << (threaded ? "threaded: " : "") << w.error;
        EXPECT_EQ(w.mismatch->first_block, 0u);
        EXPECT_EQ(w.mismatch->last_block, image.size() / map->block_size);
    }
}

TEST(MappedReaderWalk, StreamMustEndAtImageSize) {
    Result<BlockMap> map = load_block_map(fixture("disk.img.bmap"));
    ASSERT_TRUE(map) << map.error();
    const std::string image = slurp(fixture("disk.img"));
    std::string path = scratch(".img");
    spit(path, image + "x");
    EXPECT_NE(walk(path, &*map).error.find("goes on past the block map's ImageSize"), std::string::npos);
    // Cut inside the last gap, and inside the last range.
    for (size_t cut : {size_t(6000) * 4096, image.size() - 10}) {
        spit(path, image.substr(0, cut));
        std::string error = walk(path, &*map).error;
        EXPECT_NE(error.find("ends at byte " + std::to_string(cut) + ", short of"), std::string::npos) << error;
    }
    // A stream error is passed on as it stands.
    std::string gz = slurp(fixture("disk.img.gz"));
    spit(path + ".gz", gz.substr(0, gz.size() - 100));
    EXPECT_EQ(walk(path + ".gz", &*map).error.rfind("gzip stream truncated", 0), 0u);
}

}  // namespace

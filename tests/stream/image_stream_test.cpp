// The image stream: every form the field's tools write decodes to the plain image, sizes are taken
// where the form states them, archives and compressed sparse images are refused, and truncated or
// corrupt streams of each form fail naming the form and how far they got.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "stream/ImageStream.h"
#include "stream_test_support.h"

using namespace zqstream;

namespace {

// Reads a whole stream through read() in odd-sized pieces.
struct Drained {
    std::string bytes;
    std::string error;
};

Drained drain(ImageSource& src, size_t piece = 77777) {
    Drained d;
    std::vector<uint8_t> buf(piece);
    for (;;) {
        ReadResult r = src.read(buf);
        if (!r.error.empty()) {
            d.error = r.error;
            return d;
        }
        if (r.bytes == 0)
            return d;
        d.bytes.append(reinterpret_cast<const char*>(buf.data()), r.bytes);
    }
}

std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct FormCase {
    const char* file;
    ImageForm form;
    bool size_stated;
    unsigned threads;
};

class EveryForm : public testing::TestWithParam<FormCase> {};

TEST_P(EveryForm, DecodesToThePlainImageWithItsStatedSize) {
    const FormCase& c = GetParam();
    const std::string image = slurp(fixture("disk.img"));
    ASSERT_GT(image.size(), 24u << 20);
    OpenOptions options;
    options.threads = c.threads;
    Result<ImageSource> src = open_image(fixture(c.file), options);
    ASSERT_TRUE(src) << src.error();
    EXPECT_EQ(src->form(), c.form);
    if (c.size_stated) {
        ASSERT_TRUE(src->stated_size().has_value());
        EXPECT_EQ(*src->stated_size(), image.size());
    } else {
        EXPECT_FALSE(src->stated_size().has_value());
    }
    Drained d = drain(*src);
    EXPECT_EQ(d.error, "");
    ASSERT_EQ(d.bytes.size(), image.size());
    EXPECT_TRUE(d.bytes == image) << "decoded bytes differ from the image";
    EXPECT_EQ(src->position(), image.size());
    if (c.threads > 1 && c.form == ImageForm::Xz) {
        EXPECT_GT(src->xz_peak_memory(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, EveryForm,
                         testing::Values(FormCase{"disk.img", ImageForm::Raw, true, 1},
                                         FormCase{"disk.img.xz", ImageForm::Xz, true, 1},
                                         FormCase{"disk.img.xz", ImageForm::Xz, true, 2},
                                         FormCase{"two.xz", ImageForm::Xz, true, 1},
                                         FormCase{"disk.img.zst", ImageForm::Zstd, false, 1},
                                         FormCase{"one.zst", ImageForm::Zstd, true, 1},
                                         FormCase{"disk.img.gz", ImageForm::Gzip, false, 1},
                                         FormCase{"pigz.gz", ImageForm::Gzip, false, 1},
                                         FormCase{"disk.img.bz2", ImageForm::Bzip2, false, 1},
                                         FormCase{"disk.img.bz2", ImageForm::Bzip2, false, 2},
                                         FormCase{"blocks.bz2", ImageForm::Bzip2, false, 2},
                                         FormCase{"blocks.bz2", ImageForm::Bzip2, false, 3},
                                         FormCase{"pbzip2.bz2", ImageForm::Bzip2, false, 2},
                                         FormCase{"lbzip2.bz2", ImageForm::Bzip2, false, 2}),
                         [](const auto& info) {
                             std::string n = info.param.file;
                             for (char& ch : n)
                                 if (ch == '.')
                                     ch = '_';
                             return n + "_t" + std::to_string(info.param.threads);
                         });

TEST(ImageForms, SparseIsPassedThroughWithItsExpandedSize) {
    Result<ImageSource> src = open_image(fixture("sparse.img"));
    ASSERT_TRUE(src) << src.error();
    EXPECT_EQ(src->form(), ImageForm::Sparse);
    ASSERT_TRUE(src->stated_size().has_value());
    // img2simg rounds the image up to whole blocks.
    EXPECT_EQ(*src->stated_size(), (slurp(fixture("disk.img")).size() + 4095) / 4096 * 4096);
    EXPECT_TRUE(drain(*src).bytes == slurp(fixture("sparse.img")));
}

TEST(ImageForms, DetectionFromContent) {
    std::string iso(40000, '\0');
    iso.replace(32769, 5, "CD001");
    std::string tar_at_257(600, 'x');
    tar_at_257.replace(257, 5, "ustar");
    std::string sparse(28, '\0');
    sparse.replace(0, 4, "\x3A\xFF\x26\xED");
    struct Case {
        std::string head;
        std::optional<ImageForm> form;  // empty: refused
        const char* refusal;
    } cases[] = {
        {iso, ImageForm::Raw, ""},
        {std::string(512, '\0'), ImageForm::Raw, ""},
        {sparse, ImageForm::Sparse, ""},
        {sparse.substr(0, 27), ImageForm::Raw, ""},  // too short to be sparse, as WL decides
        {std::string("\x1F\x8B\x08", 3) + "rest", ImageForm::Gzip, ""},
        {std::string("\xFD" "7zXZ\0", 6) + "rest", ImageForm::Xz, ""},
        {std::string("\x28\xB5\x2F\xFD", 4) + "rest", ImageForm::Zstd, ""},
        {"BZh9rest", ImageForm::Bzip2, ""},
        {"BZh0rest", ImageForm::Raw, ""},
        {std::string("PK\3\4", 4) + "rest", std::nullopt, "zip archive"},
        {tar_at_257, std::nullopt, "tar archive"},
    };
    for (const Case& c : cases) {
        Result<ImageForm> r = detect_form(bytes_of(c.head));
        if (c.form) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.form) << c.head.substr(0, 8);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
        }
    }
}

TEST(ImageForms, CompressedHeaderOnlyForWholeHeaders) {
    struct Case {
        std::string bytes;
        bool header;
    } cases[] = {
        {std::string("\x1F\x8B\x08\x00", 4), true},
        {std::string("\x1F\x8B\x07\x00", 4), false},
        {std::string("\x1F\x8B", 2), false},
        {std::string("\xFD" "7zXZ\0", 6), true},
        {std::string("\xFD" "7zXZ", 5), false},
        {std::string("\xFD" "7zXZ\1", 6), false},
        {std::string("\x28\xB5\x2F\xFD", 4), true},
        {std::string("\x28\xB5\x2F", 3), false},
        {"BZh1", true},
        {"BZh9", true},
        {"BZh0", false},
        {"BZhx", false},
        {"BZh", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compressed_header(bytes_of(c.bytes)), c.header) << testing::PrintToString(c.bytes);
}

TEST(ImageForms, ArchivesAndCompressedSparseAreRefused) {
    struct Case {
        const char* file;
        const char* says;
    } cases[] = {
        {"two.tar", "tar archive"},
        {"two.zip", "zip archive"},
        {"two.tar.gz", "tar archive compressed with gzip"},
        {"sparse.img.gz", "decompress it first"},
    };
    for (const Case& c : cases) {
        Result<ImageSource> src = open_image(fixture(c.file));
        ASSERT_FALSE(src) << c.file;
        EXPECT_NE(src.error().find(c.says), std::string::npos) << src.error();
    }
    Result<ImageSource> missing = open_image(fixture("no-such-file"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

// Damaged copies of each form: cut short, or one byte changed (the stream's body, or the check
// that only the trailer carries). Each fails naming its form, at open or while streaming.
TEST(ImageForms, TruncatedAndCorruptStreamsFail) {
    struct Case {
        const char* file;
        const char* form;
        enum { Cut, Flip } how;
        long where;  // byte to cut at or change; negative counts from the end
    } cases[] = {
        {"disk.img.gz", "gzip", Case::Cut, 700000},
        {"disk.img.gz", "gzip", Case::Flip, 700000},
        {"disk.img.gz", "gzip", Case::Flip, -6},   // second member's CRC-32
        {"disk.img.gz", "gzip", Case::Flip, -2},   // second member's length
        {"disk.img.gz", "gzip", Case::Cut, -4},
        {"disk.img.xz", "xz", Case::Cut, 700000},
        {"disk.img.xz", "xz", Case::Flip, 700000},
        {"disk.img.zst", "zstd", Case::Cut, 700000},
        {"disk.img.zst", "zstd", Case::Flip, 700000},
        {"disk.img.zst", "zstd", Case::Flip, -2},  // last frame's checksum
        {"disk.img.zst", "zstd", Case::Cut, -2},
        {"disk.img.bz2", "bzip2", Case::Cut, 700000},
        {"disk.img.bz2", "bzip2", Case::Flip, 700000},
        {"disk.img.bz2", "bzip2", Case::Flip, -3},  // second stream's combined CRC
    };
    for (const Case& c : cases) {
        std::string bytes = slurp(fixture(c.file));
        size_t at = c.where >= 0 ? size_t(c.where) : bytes.size() - size_t(-c.where);
        if (c.how == Case::Cut)
            bytes.resize(at);
        else
            bytes[at] = char(bytes[at] ^ 0x55);
        std::string path = scratch(std::string("_") + c.form);
        spit(path, bytes);
        std::string label = std::string(c.file) + (c.how == Case::Cut ? " cut at " : " changed at ") +
                            std::to_string(c.where);
        Result<ImageSource> src = open_image(path);
        std::string error = src ? drain(*src).error : src.error();
        ASSERT_NE(error, "") << label << " streamed as a success";
        EXPECT_EQ(error.rfind(c.form, 0), 0u) << label << ": " << error;
        if (src) {
            EXPECT_NE(error.find("compressed byte"), std::string::npos) << label << ": " << error;
            EXPECT_NE(error.find("image byte"), std::string::npos) << label << ": " << error;
        }
    }
}

TEST(ImageForms, TrailingBytesAfterTheLastMemberFail) {
    std::string path = scratch(".gz");
    spit(path, slurp(fixture("disk.img.gz")) + "junk after the last member");
    Result<ImageSource> src = open_image(path);
    ASSERT_TRUE(src) << src.error();
    std::string error = drain(*src).error;
    EXPECT_NE(error.find("gzip stream corrupt"), std::string::npos) << error;
}

// Compressed forms the stream does not decode are refused, naming the form and the way out for the
// command; look-alikes stay raw. Skippable frames at the start are passed over: the magic after
// them decides between zstd and lz4.
TEST(ImageForms, CompressedFormsNotDecodedAreRefusedAndLookAlikesStayRaw) {
    const std::string skippable("\x50\x2A\x4D\x18\x04\x00\x00\x00skip", 12);
    const std::string zstd("\x28\xB5\x2F\xFD", 4);
    const std::string lz4("\x04\x22\x4D\x18", 4);
    const std::string lzma("\x5D\x00\x00\x80\x00", 5);  // lc=3 lp=0 pb=2, an 8 MiB dictionary
    const std::string unknown_size(8, '\xFF');
    const std::string size_64k("\x00\x00\x01\x00\x00\x00\x00\x00", 8);
    const std::string rest(600, 'r');
    struct Case {
        std::string head;
        const char* refused;  // the form as the refusal names it; null: the form below
        ImageForm form;
    } cases[] = {
        {lz4 + rest, "lz4-compressed", ImageForm::Raw},
        {std::string("\x02\x21\x4C\x18", 4) + rest, "lz4-compressed", ImageForm::Raw},  // legacy
        {std::string("LZIP\x01\x0C", 6) + rest, "lzip-compressed", ImageForm::Raw},
        {std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + rest, "7z-compressed", ImageForm::Raw},
        {std::string("Rar!\x1A\x07\x00", 7) + rest, "rar-compressed", ImageForm::Raw},
        {std::string("Rar!\x1A\x07\x01\x00", 8) + rest, "rar-compressed", ImageForm::Raw},
        {std::string("\x1F\x9D\x90", 3) + rest, "compressed by Unix compress (.Z)", ImageForm::Raw},
        {lzma + unknown_size + std::string(1, '\0') + rest, "lzma-compressed", ImageForm::Raw},
        {lzma + size_64k + std::string(1, '\0') + rest, "lzma-compressed", ImageForm::Raw},
        {skippable + lz4 + rest, "lz4-compressed", ImageForm::Raw},
        {skippable + skippable + zstd + rest, nullptr, ImageForm::Zstd},
        {skippable, nullptr, ImageForm::Zstd},  // nothing after the frame: zstd (of no byte)
        {std::string("\x50\x2A\x4D\x18\x00\x10\x00\x00", 8) + rest, nullptr, ImageForm::Zstd},  // past the head
        // Look-alikes: a later lzip version, compress's reserved bits, an lzma header with an odd
        // dictionary, a size of 0, properties of 225, a range coder not starting at 0.
        {std::string("LZIP\x07", 5) + rest, nullptr, ImageForm::Raw},
        {std::string("\x1F\x9D\xF0", 3) + rest, nullptr, ImageForm::Raw},
        {std::string("\x5D\x78\x56\x34\x12", 5) + unknown_size + std::string(1, '\0') + rest, nullptr, ImageForm::Raw},
        {lzma + std::string(8, '\0') + std::string(1, '\0') + rest, nullptr, ImageForm::Raw},
        {std::string("\xE1\x00\x00\x80\x00", 5) + unknown_size + std::string(1, '\0') + rest, nullptr, ImageForm::Raw},
        {lzma + unknown_size + "\x01" + rest, nullptr, ImageForm::Raw},
        {std::string("Rar!\x1A\x07\x02", 7) + rest, nullptr, ImageForm::Raw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.head.substr(0, 16)));
        Result<ImageForm> wi = detect_form(bytes_of(c.head));
        Result<ImageForm> vi = detect_form(bytes_of(c.head), "VI");
        if (c.refused == nullptr) {
            ASSERT_TRUE(wi) << wi.error();
            EXPECT_EQ(*wi, c.form);
            continue;
        }
        ASSERT_FALSE(wi);
        ASSERT_FALSE(vi);
        EXPECT_EQ(wi.error(), std::string("image is ") + c.refused +
                                  ", a form WI does not decode: decompress it first, or write it as it is with WL");
        EXPECT_EQ(vi.error(), std::string("image is ") + c.refused +
                                  ", a form VI does not decode: decompress it first, or compare it as it is with VL");
    }
}

// A file of skippable frames longer than the first bytes: the frames are walked through the file,
// and lz4 behind them is refused as in a short head.
TEST(ImageForms, SkippableFramesAreWalkedThroughTheFile) {
    std::string frame("\x5F\x2A\x4D\x18\x00\x04\x00\x00", 8);
    frame += std::string(1024, 's');
    const std::string path = scratch(".lz4");
    spit(path, frame + frame + std::string("\x04\x22\x4D\x18", 4) + std::string(100, 'd'));
    Result<ImageSource> src = open_image(path);
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error().rfind("image is lz4-compressed, a form WI does not decode", 0), 0u) << src.error();
}

TEST(ImageForms, AnImageThatHoldsNoByteIsRefused) {
    const std::string empty = scratch(".img");
    spit(empty, "");
    std::string sparse(28, '\0');  // a header of 4096-byte blocks, 0 blocks, 0 chunks
    sparse.replace(0, 4, "\x3A\xFF\x26\xED");
    sparse[4] = 1;
    sparse[8] = 28;
    sparse[10] = 12;
    sparse[13] = 0x10;
    const std::string simg = scratch(".simg");
    spit(simg, sparse);
    const std::string skipped = scratch(".zst");
    spit(skipped, std::string("\x50\x2A\x4D\x18\x02\x00\x00\x00hi", 10));
    ASSERT_EQ(std::system(("gzip -c < " + empty + " > " + empty + ".gz && zstd -q -c < " + empty + " > " + empty +
                           ".zst && xz -c < " + empty + " > " + empty + ".xz && bzip2 -c < " + empty + " > " + empty +
                           ".bz2")
                              .c_str()),
              0);
    const std::string compressed[] = {empty + ".gz", empty + ".zst", empty + ".xz", empty + ".bz2"};
    for (const std::string& path : {empty, compressed[0], compressed[1], compressed[2], compressed[3], simg, skipped}) {
        Result<ImageSource> src = open_image(path);
        ASSERT_FALSE(src) << path;
        EXPECT_EQ(src.error(), "image is empty") << path;
    }
    const std::string one = scratch("_one.img");
    spit(one, "x");
    EXPECT_TRUE(open_image(one)) << "a single byte is an image";
}

// Bytes after the last xz stream, zstd frame or gzip member are counted and named; xz's stream
// padding (zero bytes, a multiple of 4) is part of the form.
TEST(ImageForms, BytesAfterTheLastStreamAreCountedAndNamed) {
    const std::string plain = scratch(".img");
    spit(plain, slurp(fixture("disk.img")).substr(0, 300000));
    ASSERT_EQ(std::system(("xz -c " + plain + " > " + plain + ".xz && zstd -q -c " + plain + " > " + plain +
                           ".zst && gzip -c " + plain + " > " + plain + ".gz")
                              .c_str()),
              0);
    struct Case {
        const char* suffix;
        std::string after;
        std::string says;  // the start of the failure; empty: the image streams whole
    } cases[] = {
        {".xz", "junk after", "xz stream corrupt (10 bytes after the last stream)"},
        {".xz", std::string(3, '\0'), "xz stream corrupt (3 bytes after the last stream)"},
        {".xz", std::string(4, '\0'), ""},
        {".zst", "xyz", "zstd stream corrupt (3 bytes after the last frame) at compressed byte "},
        {".zst", "x", "zstd stream corrupt (1 byte after the last frame) at compressed byte "},
        {".gz", std::string(5, '\0'), "gzip stream corrupt (5 bytes after the last member) at compressed byte "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.suffix) + " + " + std::to_string(c.after.size()) + " bytes");
        const std::string path = scratch(std::string("_after") + c.suffix);
        spit(path, slurp(plain + c.suffix) + c.after);
        Result<ImageSource> src = open_image(path);
        Drained d;
        if (src)
            d = drain(*src);
        const std::string error = src ? d.error : src.error();
        if (c.says.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(d.bytes.size(), 300000u);
        } else {
            EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
        }
    }
}

// bzip2recover's view of a file's blocks (make_fixtures.sh): {bit of the block's magic, its first
// image byte}.
std::vector<std::pair<uint64_t, uint64_t>> bzip2_layout(const std::string& file) {
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
    std::ifstream in(fixture(file + ".layout"));
    uint64_t bit = 0, image = 0;
    while (in >> bit >> image)
        blocks.emplace_back(bit, image);
    return blocks;
}

// One byte changed in the middle of a block. On several threads the stream hands out the bytes of
// the blocks before it and fails naming where the block starts: the byte of its magic and its first
// image byte. On one thread it fails too, as before.
TEST(ImageForms, ACorruptBzip2BlockFailsWhereItStarts) {
    const std::string image = slurp(fixture("disk.img"));
    struct Case {
        const char* file;
        size_t block;
    } cases[] = {
        {"blocks.bz2", 10},   // bzip2 -1: one stream of many blocks
        {"pbzip2.bz2", 14},   // a stream per block
        {"disk.img.bz2", 3},  // two streams (cat), the second one's block
    };
    for (const Case& c : cases) {
        const auto layout = bzip2_layout(c.file);
        ASSERT_GT(layout.size(), c.block) << c.file;
        std::string bytes = slurp(fixture(c.file));
        const uint64_t start = layout[c.block].first / 8;
        const uint64_t end = c.block + 1 < layout.size() ? layout[c.block + 1].first / 8 : bytes.size() - 10;
        const uint64_t first_image_byte = layout[c.block].second;
        ASSERT_LT(start + 20, end) << c.file;
        bytes[(start + end) / 2] = char(bytes[(start + end) / 2] ^ 0x55);
        const std::string path = scratch(std::string("_") + c.file);
        spit(path, bytes);
        for (unsigned threads : {2u, 1u}) {
            OpenOptions options;
            options.threads = threads;
            Result<ImageSource> src = open_image(path, options);
            ASSERT_TRUE(src) << src.error();
            Drained d = drain(*src);
            if (threads > 1) {
                EXPECT_EQ(d.error, "bzip2 stream corrupt (data integrity error (CRC)) at compressed byte " +
                                       std::to_string(start) + ", image byte " + std::to_string(first_image_byte))
                    << c.file;
                // Handed out in whole buffers of the stream's queue (1 MiB): all but the last one.
                const size_t good = std::min<size_t>(d.bytes.size(), first_image_byte);
                EXPECT_GT(d.bytes.size() + (1 << 20), first_image_byte) << c.file;
                EXPECT_TRUE(d.bytes.compare(0, good, image, 0, good) == 0) << c.file;
            } else {
                // libbz2 on its own may also read past the damage to the end ("truncated").
                EXPECT_EQ(d.error.rfind("bzip2 stream ", 0), 0u) << c.file << ": " << d.error;
            }
        }
    }
}

// xz in several blocks, one changed: the threaded decoder fails at the image byte where the
// single-threaded one does, naming the compressed byte of the block it stopped in, after handing
// out the same bytes.
TEST(ImageForms, ACorruptXzBlockFailsAsOnOneThread) {
    std::string bytes = slurp(fixture("disk.img.xz"));
    bytes[900000] = char(bytes[900000] ^ 0x55);
    const std::string path = scratch(".xz");
    spit(path, bytes);
    Drained runs[2];
    for (unsigned threads : {1u, 2u}) {
        OpenOptions options;
        options.threads = threads;
        Result<ImageSource> src = open_image(path, options);
        ASSERT_TRUE(src) << src.error();
        runs[threads - 1] = drain(*src);
    }
    EXPECT_EQ(runs[0].error.rfind("xz stream corrupt", 0), 0u) << runs[0].error;
    EXPECT_EQ(runs[1].error, runs[0].error);
    EXPECT_TRUE(runs[1].bytes == runs[0].bytes);
}

// Blocks whose memory, two at once, is above the bound: one thread, said in one line.
TEST(ImageForms, XzBlocksAboveTheMemoryBoundDecodeOnOneThread) {
    const std::string image = slurp(fixture("disk.img"));
    for (uint64_t limit : {uint64_t(1) << 20, kDefaultXzMemlimit}) {
        OpenOptions options;
        options.threads = 2;
        options.xz_memlimit = limit;
        Result<ImageSource> src = open_image(fixture("disk.img.xz"), options);
        ASSERT_TRUE(src) << src.error();
        Drained d = drain(*src);
        EXPECT_EQ(d.error, "");
        EXPECT_TRUE(d.bytes == image);
        if (limit == kDefaultXzMemlimit) {
            EXPECT_EQ(src->notice(), "");
            EXPECT_GT(src->xz_peak_memory(), 0u);
        } else {
            EXPECT_EQ(src->notice().rfind("xz image decoded on one thread: two of its blocks at once need ", 0), 0u)
                << src->notice();
            EXPECT_NE(src->notice().find(" MiB, more than xz_memlimit (1 MiB)"), std::string::npos) << src->notice();
            EXPECT_EQ(src->xz_peak_memory(), 0u);
        }
    }
}

TEST(ImageForms, APipeOrADeviceIsRefusedAsNoRegularFile) {
    const std::string fifo = scratch(".fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Result<ImageSource> pipe = open_image(fifo);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error(),
              "image " + fifo + " is a pipe or FIFO: an image must be a regular file (or a block device)");
    Result<ImageSource> device = open_image("/dev/null");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(),
              "image /dev/null is a character device: an image must be a regular file (or a block device)");
    std::remove(fifo.c_str());
}


TEST(CountingPass, CountsAWholeStreamAndStopsPastTheLimit) {
    const uint64_t size = slurp(fixture("disk.img")).size();
    for (const char* file : {"disk.img.gz", "disk.img.bz2", "disk.img.zst"}) {
        Result<CountResult> whole = count_image_bytes(fixture(file), size);
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_EQ(whole->bytes, size) << file;
        EXPECT_FALSE(whole->past_limit) << file;
        Result<CountResult> over = count_image_bytes(fixture(file), size - 1);
        ASSERT_TRUE(over) << over.error();
        EXPECT_TRUE(over->past_limit) << file;
    }
    // A decompression bomb: 128 MiB of zeros in 128 KiB, against a 16 MiB partition. The count
    // stops within a buffer of the limit instead of expanding the whole stream.
    Result<CountResult> bomb = count_image_bytes(fixture("bomb.gz"), 16u << 20);
    ASSERT_TRUE(bomb) << bomb.error();
    EXPECT_TRUE(bomb->past_limit);
    EXPECT_LT(bomb->bytes, (16u << 20) + (2u << 20));
}

TEST(CountingPass, CorruptStreamFails) {
    std::string bytes = slurp(fixture("disk.img.bz2"));
    bytes.resize(bytes.size() / 2);
    std::string path = scratch(".bz2");
    spit(path, bytes);
    Result<CountResult> r = count_image_bytes(path, UINT64_MAX);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("bzip2 stream truncated"), std::string::npos) << r.error();
}

// Dropping a stream part-way stops its decoding thread, which is blocked on the full queue.
TEST(ImageStreamThread, ClosingMidStreamStopsTheDecoder) {
    auto start = std::chrono::steady_clock::now();
    {
        Result<ImageSource> src = open_image(fixture("bomb.gz"));
        ASSERT_TRUE(src) << src.error();
        std::vector<uint8_t> buf(4096);
        ASSERT_EQ(src->read(buf).bytes, buf.size());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace

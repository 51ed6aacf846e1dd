#include "stream/Forms.h"

#include <zstd.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace zqstream {

const char* form_name(ImageForm form) {
    switch (form) {
    case ImageForm::Raw: return "raw";
    case ImageForm::Sparse: return "Android sparse";
    case ImageForm::Gzip: return "gzip";
    case ImageForm::Xz: return "xz";
    case ImageForm::Zstd: return "zstd";
    case ImageForm::Bzip2: return "bzip2";
    }
    return "unknown";
}

namespace detail {

namespace {

constexpr uint8_t kSparseMagic[] = {0x3A, 0xFF, 0x26, 0xED};
constexpr uint8_t kGzipMagic[] = {0x1F, 0x8B, 0x08};
constexpr uint8_t kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t kZstdMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr uint8_t kZipMagic[] = {'P', 'K', 3, 4};
constexpr uint8_t kLz4Magic[] = {0x04, 0x22, 0x4D, 0x18};
constexpr uint8_t kLz4LegacyMagic[] = {0x02, 0x21, 0x4C, 0x18};
constexpr uint8_t kLzipMagic[] = {'L', 'Z', 'I', 'P'};
constexpr uint8_t k7zMagic[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr uint8_t kRar4Magic[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr uint8_t kRar5Magic[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
constexpr uint8_t kCompressMagic[] = {0x1F, 0x9D};
constexpr size_t kTarMagicOffset = 257;
// Leading skippable frames passed over before the form is decided; past that many it is zstd.
constexpr unsigned kMaxSkippableFrames = 4096;

template <size_t N>
bool starts_with(std::span<const uint8_t> bytes, const uint8_t (&magic)[N], size_t at = 0) {
    return bytes.size() >= at + N && std::memcmp(bytes.data() + at, magic, N) == 0;
}

bool is_tar(std::span<const uint8_t> head) {
    static constexpr uint8_t ustar[] = {'u', 's', 't', 'a', 'r'};
    return starts_with(head, ustar, kTarMagicOffset);
}

std::optional<ImageForm> compressed_form(std::span<const uint8_t> b) {
    if (starts_with(b, kGzipMagic))
        return ImageForm::Gzip;
    if (starts_with(b, kXzMagic))
        return ImageForm::Xz;
    if (starts_with(b, kZstdMagic))
        return ImageForm::Zstd;
    if (b.size() >= 4 && b[0] == 'B' && b[1] == 'Z' && b[2] == 'h' && b[3] >= '1' && b[3] <= '9')
        return ImageForm::Bzip2;
    return std::nullopt;
}

const char* kArchiveAdvice = "archives are not unpacked, give the image file itself";

uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

// An lzma file of the old format (.lzma), which has no magic: a properties byte (lc, lp, pb) below
// 225, a dictionary of 2^n or 2^n + 2^(n-1) bytes from 4 KiB to 1.5 GiB as the lzma tools write
// it, an uncompressed size that is unknown (all FF) or from 1 byte to 256 GiB, and the range
// coder's first byte, always 0.
bool lzma_alone_header(std::span<const uint8_t> b) {
    if (b.size() < 14 || b[0] >= 225 || b[13] != 0)
        return false;
    const uint32_t dict = le32(b.data() + 1);
    bool plausible = false;
    for (unsigned n = 12; n <= 30 && !plausible; ++n)
        plausible = dict == (1u << n) || dict == (1u << n) + (1u << (n - 1));
    const uint64_t size = le64(b.data() + 5);
    return plausible && (size == UINT64_MAX || (size > 0 && size <= (uint64_t(1) << 38)));
}

// A compressed form the stream does not decode, as the refusal describes it; null for none.
const char* undecoded_form(std::span<const uint8_t> b) {
    if (starts_with(b, kLz4Magic) || starts_with(b, kLz4LegacyMagic))
        return "lz4-compressed";
    if (starts_with(b, kLzipMagic) && b.size() > 4 && b[4] <= 1)
        return "lzip-compressed";
    if (starts_with(b, k7zMagic))
        return "7z-compressed";
    if (starts_with(b, kRar4Magic) || starts_with(b, kRar5Magic))
        return "rar-compressed";
    // The flags byte: the largest code width (9 to 16 bits) and no reserved bit.
    if (starts_with(b, kCompressMagic) && b.size() > 2 && (b[2] & 0x60) == 0 && (b[2] & 0x1F) >= 9 &&
        (b[2] & 0x1F) <= 16)
        return "compressed by Unix compress (.Z)";
    if (lzma_alone_header(b))
        return "lzma-compressed";
    return nullptr;
}

bool skippable_frame(const uint8_t* p) {
    return (le32(p) & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

// Where the skippable frames at the start end: read(at, out, n) gives up to n bytes from at. The
// walk stops at the file's end, at the first other bytes, or after kMaxSkippableFrames frames.
template <class Read>
uint64_t skippable_frames_end(Read read) {
    uint64_t pos = 0;
    uint8_t header[8];
    for (unsigned i = 0; i < kMaxSkippableFrames && read(pos, header, sizeof header) == sizeof header; ++i) {
        if (!skippable_frame(header))
            break;
        pos += sizeof header + uint64_t(le32(header + 4));
    }
    return pos;
}

// After skippable frames, the frames that follow decide: lz4's frame magic is refused, anything else
// is zstd (whose decoder says what is wrong with it).
Detection after_skippable_frames(std::span<const uint8_t> next) {
    Detection d;
    d.form = ImageForm::Zstd;
    if (starts_with(next, kLz4Magic))
        d.undecoded = "lz4-compressed";
    return d;
}

std::string undecoded_refusal(const char* described, const std::string& command) {
    return std::string("image is ") + described + ", a form " + command +
           " does not decode: decompress it first, or " +
           (command == "VI" ? "compare it as it is with VL" : "write it as it is with WL");
}

}  // namespace

Detection detect_head(std::span<const uint8_t> head) {
    Detection d;
    if (head.size() >= kSparseHeaderSize && starts_with(head, kSparseMagic)) {
        d.form = ImageForm::Sparse;
    } else if (auto form = compressed_form(head)) {
        d.form = *form;
    } else if (head.size() >= 8 && skippable_frame(head.data())) {
        const uint64_t end = skippable_frames_end([head](uint64_t at, uint8_t* out, size_t n) {
            const size_t got = at < head.size() ? std::min<size_t>(n, head.size() - at) : 0;
            std::memcpy(out, head.data() + at, got);
            return got;
        });
        d = after_skippable_frames(end < head.size() ? head.subspan(end) : std::span<const uint8_t>());
    } else if (starts_with(head, kZipMagic)) {
        d.archive = "zip";
    } else if (is_tar(head)) {
        d.archive = "tar";
    } else {
        d.undecoded = undecoded_form(head);
    }
    return d;
}

Detection detect_file(int fd, std::span<const uint8_t> head) {
    if (head.size() < 8 || !skippable_frame(head.data()))
        return detect_head(head);
    const auto read = [fd](uint64_t at, uint8_t* out, size_t n) -> size_t {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
        return got > 0 ? static_cast<size_t>(got) : 0;
    };
    uint8_t next[8];
    const size_t got = read(skippable_frames_end(read), next, sizeof next);
    return after_skippable_frames(std::span<const uint8_t>(next, got));
}

Result<ImageForm> form_or_refusal(const Detection& d, const std::string& command) {
    if (d.archive != nullptr)
        return Result<ImageForm>::failure(std::string("image is a ") + d.archive + " archive; " + kArchiveAdvice);
    if (d.undecoded != nullptr)
        return Result<ImageForm>::failure(undecoded_refusal(d.undecoded, command));
    return d.form;
}

// What a compressed stream holds may not be an Android sparse image or an archive either.
std::string inner_refusal(std::span<const uint8_t> inner, ImageForm form) {
    const std::string how = std::string(" compressed with ") + form_name(form);
    if (inner.size() >= kSparseHeaderSize && starts_with(inner, kSparseMagic))
        return "image is an Android sparse image" + how + "; decompress it first";
    if (starts_with(inner, kZipMagic))
        return "image is a zip archive" + how + "; " + kArchiveAdvice;
    if (is_tar(inner))
        return "image is a tar archive" + how + "; " + kArchiveAdvice;
    return {};
}

}  // namespace detail

using namespace detail;

Result<ImageForm> detect_form(std::span<const uint8_t> head, const std::string& command) {
    return form_or_refusal(detect_head(head), command);
}

bool compressed_header(std::span<const uint8_t> bytes) { return compressed_form(bytes).has_value(); }

std::optional<Compression> file_compression(std::FILE* file) {
    uint8_t head[kHeadBytes];
    const ssize_t got = ::pread(fileno(file), head, sizeof head, 0);
    if (got <= 0)
        return std::nullopt;
    const Detection d = detect_file(fileno(file), std::span<const uint8_t>(head, static_cast<size_t>(got)));
    if (d.undecoded != nullptr)
        return Compression{d.undecoded, false};
    if (d.archive != nullptr || d.form == ImageForm::Raw || d.form == ImageForm::Sparse)
        return std::nullopt;
    return Compression{std::string(form_name(d.form)) + "-compressed", true};
}

}  // namespace zqstream

// Fuzz target: the decompressing front end over arbitrary file contents. The input is written to a
// memfd and opened by its /proc path as an image; the stream is read to its end (at most 256 KiB of
// image bytes, which bounds small inputs that expand hugely), then counted by the counting pass and
// walked by the mapped reader with a map made from the input's first byte. The streams run with
// small buffers and a short queue, so that an input expands little past what is read (a few MiB
// over the three passes at most) and a run stays at thousands of inputs a second.
//
// Checks, besides what ASan and UBSan see: a refusal or stream failure has a reason; a failure while
// streaming names the form first and how far it got; the position is the count of bytes handed
// out; a raw image is handed out byte for byte with its size stated; a stream read to its end
// counts the same in the counting pass, which fails wherever the stream failed; and the mapped
// reader hands out the same bytes at the same offsets as the plain read, its runs adjoining.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stream/BlockMap.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_stream: %s\n", what);
    std::abort();
}

constexpr uint64_t kCap = 256u << 10;

zqstream::OpenOptions small_buffers() {
    zqstream::OpenOptions options;
    options.buffer_bytes = 64 << 10;
    options.queue_depth = 2;
    options.input_bytes = 16 << 10;
    // Two decoding threads whatever the machine: the parallel bzip2 and xz paths are fuzzed too,
    // at the same cost everywhere.
    options.threads = 2;
    return options;
}

struct Read {
    std::string bytes;
    std::string error;
    bool whole = false;  // read to its clean end
};

Read read_all(zqstream::ImageSource& src) {
    Read r;
    std::vector<uint8_t> buf(65536 + 3);
    while (r.bytes.size() < kCap) {
        zqstream::ReadResult got = src.read(buf);
        if (!got.error.empty()) {
            r.error = got.error;
            return r;
        }
        if (got.bytes == 0) {
            r.whole = true;
            return r;
        }
        r.bytes.append(reinterpret_cast<const char*>(buf.data()), got.bytes);
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("fuzz_stream", 0);
    if (fd < 0)
        fail("memfd_create");
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        fail("write");
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    const zqstream::OpenOptions options = small_buffers();
    zqstream::Result<zqstream::ImageSource> src = zqstream::open_image(path, options);
    if (!src) {
        if (src.error().empty())
            fail("refusal without a reason");
        close(fd);
        return 0;
    }
    zqstream::ImageForm form = src->form();
    Read r = read_all(*src);
    if (src->position() != r.bytes.size())
        fail("position differs from the bytes handed out");
    if (!r.error.empty()) {
        if (r.error.rfind(zqstream::form_name(form), 0) != 0)
            fail("stream failure does not name its form first");
        if (r.error.find("image byte") == std::string::npos)
            fail("stream failure does not say how far it got");
    }
    if (form == zqstream::ImageForm::Raw) {
        if (!r.whole || r.bytes != std::string(reinterpret_cast<const char*>(data), size))
            fail("raw image not handed out as it is");
        if (src->stated_size() != size)
            fail("raw size not stated");
    }
    if (r.whole && src->stated_size() && form != zqstream::ImageForm::Sparse && *src->stated_size() != r.bytes.size())
        fail("stated size differs from the stream");

    if (r.whole || !r.error.empty()) {
        zqstream::Result<zqstream::CountResult> count = zqstream::count_image_bytes(path, kCap, options);
        if (r.whole && (!count || count->bytes != r.bytes.size() || count->past_limit))
            fail("counting pass differs from the stream");
        if (!r.error.empty() && count)
            fail("counting pass passed a failing stream");
    }

    // A map of 512-byte blocks over the bytes read, mapping every other run of (first byte % 7 + 1)
    // blocks; no checksums (the ranges' bytes are compared here instead).
    if (r.whole) {
        zqstream::BlockMap map;
        map.block_size = 512;
        map.image_size = r.bytes.size();
        map.blocks_count = (map.image_size + 511) / 512;
        uint64_t run = size > 0 ? data[0] % 7 + 1 : 1;
        for (uint64_t b = 0; b < map.blocks_count; b += 2 * run) {
            uint64_t last = std::min(b + run, map.blocks_count) - 1;
            map.ranges.push_back({b, last, {}});
            map.mapped_count += last - b + 1;
        }
        zqstream::Result<zqstream::ImageSource> again = zqstream::open_image(path, options);
        if (!again)
            fail("second open refused");
        zqstream::MappedReader reader(*again, &map, 1000);
        uint64_t at = 0;
        for (;;) {
            zqstream::RunResult got = reader.next();
            if (!got.error.empty())
                fail("mapped reader failed on a stream that read whole");
            if (got.run.kind == zqstream::Run::Kind::End)
                break;
            if (got.run.offset != at)
                fail("runs do not adjoin");
            if (got.run.kind == zqstream::Run::Kind::Data &&
                std::memcmp(got.run.data.data(), r.bytes.data() + at, got.run.length) != 0)
                fail("mapped bytes differ from the stream");
            at += got.run.length;
        }
        if (at != map.image_size)
            fail("runs do not cover the image");
    }
    close(fd);
    return 0;
}

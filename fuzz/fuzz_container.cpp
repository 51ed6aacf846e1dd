// Fuzz target: CZQImage over arbitrary file contents, read as a firmware container and, when the
// bytes start like a loader, as a bare loader file; GetLoaderFromImage on every accepted image.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input_file.h"
#include "common/CRC.h"

#include "image/ZQImage.h"

namespace {

std::string g_dir;

void open_and_extract(const std::string& path)
{
    bool ok = false;
    CZQImage image(path, ok);
    if (!ok)
        return;
    PBYTE data = nullptr;
    PBYTE code = nullptr;
    DWORD dataSize = 0;
    DWORD codeSize = 0;
    if (GetLoaderFromImage(&image, data, code, dataSize, codeSize) == 0) {
        std::unique_ptr<BYTE[]> d(data), c(code);
    }
}

// Recomputes the CRC trailer of the boot part named by a container header, when it lies inside
// the input, so that mutated containers still reach the loader checks.
std::vector<std::uint8_t> seal_boot_part(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> out(data, data + size);
    if (size < 102)
        return out;
    const auto u32 = [&out](std::size_t pos) {
        return static_cast<std::uint32_t>(out[pos]) | (static_cast<std::uint32_t>(out[pos + 1]) << 8) |
               (static_cast<std::uint32_t>(out[pos + 2]) << 16) | (static_cast<std::uint32_t>(out[pos + 3]) << 24);
    };
    const std::uint64_t offset = u32(25);
    const std::uint64_t bootSize = u32(29);
    if (bootSize < 4 || offset + bootSize > size)
        return out;
    const UINT crc = CRC_32(out.data() + offset, static_cast<UINT>(bootSize - 4), 0);
    for (int i = 0; i < 4; ++i)
        out[offset + bootSize - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (g_dir.empty()) {
        char tmpl[] = "/tmp/zqfuzzXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return 0;
        g_dir = tmpl;
        std::atexit([] {
            unlink((g_dir + "/image.img").c_str());
            unlink((g_dir + "/loader.bin").c_str());
            rmdir(g_dir.c_str());
        });
    }
    const std::string container = g_dir + "/image.img";
    if (write_input_file(container, data, size))
        open_and_extract(container);
    const std::vector<std::uint8_t> sealed = seal_boot_part(data, size);
    if (sealed.size() >= 102 && write_input_file(container, sealed.data(), sealed.size()))
        open_and_extract(container);
    if (size >= 4 && data[0] == 'B' && data[1] == 'O' && data[2] == 'O' && data[3] == 'T') {
        // As a bare loader, with the trailer sealed over the whole file.
        std::vector<std::uint8_t> loaderBytes(data, data + size);
        const UINT crc = CRC_32(loaderBytes.data(), static_cast<UINT>(size - 4), 0);
        for (int i = 0; i < 4; ++i)
            loaderBytes[size - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
        const std::string loader = g_dir + "/loader.bin";
        if (write_input_file(loader, loaderBytes.data(), loaderBytes.size()))
            open_and_extract(loader);
    }
    return 0;
}

// Fuzz target: CZQImage over arbitrary file contents, read as a firmware container and, when the
// bytes start like a loader, as a bare loader file; GetLoaderFromImage on every accepted image.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image/ZQImage.h"

namespace {

std::string g_dir;

bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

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
    if (write_file(container, data, size))
        open_and_extract(container);
    if (size >= 4 && data[0] == 'B' && data[1] == 'O' && data[2] == 'O' && data[3] == 'T') {
        const std::string loader = g_dir + "/loader.bin";
        if (write_file(loader, data, size))
            open_and_extract(loader);
    }
    return 0;
}

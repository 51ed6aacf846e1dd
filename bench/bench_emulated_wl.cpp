// WL of a 64 MiB file through the emulated board, next to a bare libusb loop of the same
// command/data/status exchanges (31-byte WRITE_LBA block, 64 KiB data, 13-byte status) through the
// same emulation. Prints both rates and their ratio (tool / bare; the tool's overhead per
// exchange is what a ratio below 1 shows).
//
//   bench_emulated_wl [--tool PATH] [--emu PATH] [--mib N] [--rounds N]
//
// Default paths are those of a build tree: <build>/src/zqflasher and <build>/tests/emulator/zqemu.
// The exchanges are timed from the emulator's transcript (first command block to last status),
// so start-up of either client does not count. The best of the rounds is taken for each.
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulated_bench.h"

namespace {

constexpr std::uint16_t kVid = 0x5A52;
constexpr std::uint16_t kPid = 0x0140;
constexpr int kPieceBytes = 65536;

// The bare client, run under the emulator: the same exchanges the tool makes, nothing else.
int bare_loop(unsigned pieces)
{
    if (libusb_init(nullptr) != 0)
        return 2;
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(nullptr, kVid, kPid);
    if (!handle || libusb_claim_interface(handle, 0) != 0)
        return 3;
    std::vector<unsigned char> data(kPieceBytes, 0x5A);
    int status = 0;
    for (unsigned i = 0; i < pieces && status == 0; ++i) {
        const std::uint32_t lba = i * 128;
        const std::uint32_t tag = 0x1000 + i;
        unsigned char cbw[31] = {'U', 'S', 'B', 'C'};
        std::memcpy(cbw + 4, &tag, 4);
        const std::uint32_t length = kPieceBytes;
        std::memcpy(cbw + 8, &length, 4);
        cbw[14] = 10;
        cbw[15] = 0x15;
        cbw[17] = static_cast<unsigned char>(lba >> 24);
        cbw[18] = static_cast<unsigned char>(lba >> 16);
        cbw[19] = static_cast<unsigned char>(lba >> 8);
        cbw[20] = static_cast<unsigned char>(lba);
        cbw[22] = 0;
        cbw[23] = 128;
        int n = 0;
        unsigned char csw[13];
        if (libusb_bulk_transfer(handle, 0x01, cbw, 31, &n, 20000) != 0 || n != 31 ||
            libusb_bulk_transfer(handle, 0x01, data.data(), kPieceBytes, &n, 20000) != 0 || n != kPieceBytes ||
            libusb_bulk_transfer(handle, 0x81, csw, 13, &n, 20000) != 0 || n != 13 || csw[12] != 0 ||
            std::memcmp(csw + 4, &tag, 4) != 0)
            status = 4;
    }
    libusb_close(handle);
    libusb_exit(nullptr);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--bare-loop") == 0)
        return bare_loop(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0)));

    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    std::string tool = (exe.parent_path().parent_path() / "src/zqflasher").string();
    std::string emu = (exe.parent_path().parent_path() / "tests/emulator/zqemu").string();
    unsigned mib = 64, rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--tool")
            tool = argv[i + 1];
        else if (key == "--emu")
            emu = argv[i + 1];
        else if (key == "--mib")
            mib = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 0));
        else if (key == "--rounds")
            rounds = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 0));
    }

    char tmpl[] = "/tmp/zqwlXXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string scenario = dir + "/scenario.ini", file = dir + "/content.bin";
    const unsigned pieces = mib * 16;
    {
        std::ofstream s(scenario);
        s << "[usb board]\nvid=0x5a52\npid=0x0140\nbcdusb=0x0201\nstorage=" << dir
          << "/board.img\nstorage_size=" << (static_cast<unsigned long long>(mib) << 20) << "\n";
        std::ofstream f(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (unsigned m = 0; m < mib; ++m) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>(i * 7 + m);
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    double bestTool = 1e300, bestBare = 1e300;
    int failures = 0;
    for (unsigned r = 0; r < rounds; ++r) {
        unsigned good = 0;
        const std::string t1 = dir + "/tool.jsonl", t2 = dir + "/bare.jsonl";
        if (zqbench::run({emu, "--scenario", scenario, "--transcript", t1, "--", tool, "WL", "0", file}, dir) != 0) {
            ++failures;
        } else {
            const zqbench::TranscriptTimes times = zqbench::transcript_times(t1);
            const double ms = times.exchangesMs;
            good = times.goodStatuses;
            if (ms > 0 && good == pieces)
                bestTool = std::min(bestTool, ms);
            else
                ++failures;
        }
        if (zqbench::run({emu, "--scenario", scenario, "--transcript", t2, "--", exe.string(), "--bare-loop",
                          std::to_string(pieces)},
                         dir) != 0) {
            ++failures;
        } else {
            const zqbench::TranscriptTimes times = zqbench::transcript_times(t2);
            const double ms = times.exchangesMs;
            good = times.goodStatuses;
            if (ms > 0 && good == pieces)
                bestBare = std::min(bestBare, ms);
            else
                ++failures;
        }
    }
    std::filesystem::remove_all(dir);
    if (failures || bestTool > 1e299 || bestBare > 1e299) {
        std::fprintf(stderr, "bench_emulated_wl: %d failed runs\n", failures);
        return 1;
    }
    const double mb = static_cast<double>(mib) * 1048576 / 1e6;
    std::printf("%u MiB in %u exchanges of 64 KiB, best of %u rounds\n", mib, pieces, rounds);
    std::printf("WL through the emulated board: %8.1f ms  %6.1f MB/s\n", bestTool, mb / (bestTool / 1000));
    std::printf("bare libusb loop:              %8.1f ms  %6.1f MB/s\n", bestBare, mb / (bestBare / 1000));
    std::printf("ratio (tool / bare):           %8.3f\n", bestBare / bestTool);
    return 0;
}

// RL of 64 MiB through the emulated board into a file, next to a bare libusb loop of the same
// command/data/status exchanges (31-byte READ_LBA block, 64 KiB data, 13-byte status) that writes
// the same bytes to a file in the same directory and flushes it. Prints both rates and their ratio
// (tool / bare).
//
//   bench_emulated_rl [--tool PATH] [--emu PATH] [--mib N] [--rounds N]
//
// Default paths are those of a build tree: <build>/src/zqflasher and <build>/tests/emulator/zqemu.
// Times come from the emulator's transcript: from the first command block to the client's exit
// (the file flushed and closed), and from the first command block to the last status. The best
// of the rounds is taken for each.
#include <libusb.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulated_bench.h"

namespace {

constexpr std::uint16_t kVid = 0x5A52;
constexpr std::uint16_t kPid = 0x0140;
constexpr int kPieceBytes = 65536;

bool write_all(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The bare client, run under the emulator: the tool's exchanges and file writes, nothing else.
int bare_loop(unsigned pieces, const char* path)
{
    if (libusb_init(nullptr) != 0)
        return 2;
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(nullptr, kVid, kPid);
    if (!handle || libusb_claim_interface(handle, 0) != 0)
        return 3;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 5;
    std::vector<unsigned char> data(kPieceBytes);
    int status = 0;
    for (unsigned i = 0; i < pieces && status == 0; ++i) {
        const std::uint32_t lba = i * 128;
        const std::uint32_t tag = 0x1000 + i;
        unsigned char cbw[31] = {'U', 'S', 'B', 'C'};
        std::memcpy(cbw + 4, &tag, 4);
        const std::uint32_t length = kPieceBytes;
        std::memcpy(cbw + 8, &length, 4);
        cbw[12] = 0x80;
        cbw[14] = 10;
        cbw[15] = 0x14;
        cbw[17] = static_cast<unsigned char>(lba >> 24);
        cbw[18] = static_cast<unsigned char>(lba >> 16);
        cbw[19] = static_cast<unsigned char>(lba >> 8);
        cbw[20] = static_cast<unsigned char>(lba);
        cbw[22] = 0;
        cbw[23] = 128;
        int n = 0;
        unsigned char csw[13];
        if (libusb_bulk_transfer(handle, 0x01, cbw, 31, &n, 20000) != 0 || n != 31 ||
            libusb_bulk_transfer(handle, 0x81, data.data(), kPieceBytes, &n, 20000) != 0 || n != kPieceBytes ||
            libusb_bulk_transfer(handle, 0x81, csw, 13, &n, 20000) != 0 || n != 13 || csw[12] != 0 ||
            std::memcmp(csw + 4, &tag, 4) != 0 || !write_all(fd, data.data(), data.size()))
            status = 4;
    }
    if (fsync(fd) != 0 || close(fd) != 0)
        status = 6;
    libusb_close(handle);
    libusb_exit(nullptr);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--bare-loop") == 0)
        return bare_loop(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0)), argv[3]);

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

    char tmpl[] = "/tmp/zqrlXXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string scenario = dir + "/scenario.ini", storage = dir + "/board.img";
    const unsigned pieces = mib * 16;
    {
        // The board holds data (no holes), so both clients read the same real bytes.
        std::ofstream s(scenario);
        s << "[usb board]\nvid=0x5a52\npid=0x0140\nbcdusb=0x0201\nstorage=" << storage
          << "\nstorage_size=" << (static_cast<unsigned long long>(mib) << 20) << "\n";
        std::ofstream f(storage, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (unsigned m = 0; m < mib; ++m) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>(i * 7 + m);
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::string expected = dir + "/board.img";

    double bestTool = 1e300, bestBare = 1e300, bestToolEx = 1e300, bestBareEx = 1e300;
    int failures = 0;
    const auto same_as_board = [&expected](const std::string& path) {
        std::ifstream a(expected, std::ios::binary), b(path, std::ios::binary);
        return std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                          std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>());
    };
    for (unsigned r = 0; r < rounds; ++r) {
        const std::string t1 = dir + "/tool.jsonl", t2 = dir + "/bare.jsonl";
        const std::string out1 = dir + "/tool.bin", out2 = dir + "/bare.bin";
        std::filesystem::remove(out1);
        std::filesystem::remove(out2);
        if (zqbench::run({emu, "--scenario", scenario, "--transcript", t1, "--", tool, "RL", "0",
                          std::to_string(pieces * 128), out1},
                         dir) != 0 ||
            !same_as_board(out1)) {
            ++failures;
        } else {
            const zqbench::TranscriptTimes times = zqbench::transcript_times(t1);
            if (times.toExitMs > 0 && times.goodStatuses == pieces) {
                bestTool = std::min(bestTool, times.toExitMs);
                bestToolEx = std::min(bestToolEx, times.exchangesMs);
            } else {
                ++failures;
            }
        }
        if (zqbench::run({emu, "--scenario", scenario, "--transcript", t2, "--", exe.string(), "--bare-loop",
                          std::to_string(pieces), out2},
                         dir) != 0 ||
            !same_as_board(out2)) {
            ++failures;
        } else {
            const zqbench::TranscriptTimes times = zqbench::transcript_times(t2);
            if (times.toExitMs > 0 && times.goodStatuses == pieces) {
                bestBare = std::min(bestBare, times.toExitMs);
                bestBareEx = std::min(bestBareEx, times.exchangesMs);
            } else {
                ++failures;
            }
        }
    }
    std::filesystem::remove_all(dir);
    if (failures || bestTool > 1e299 || bestBare > 1e299) {
        std::fprintf(stderr, "bench_emulated_rl: %d failed runs\n", failures);
        return 1;
    }
    const double mb = static_cast<double>(mib) * 1048576 / 1e6;
    std::printf("%u MiB in %u exchanges of 64 KiB into a file, best of %u rounds\n", mib, pieces, rounds);
    std::printf("                               to exit (file flushed)        exchanges only\n");
    std::printf("RL through the emulated board: %8.1f ms  %6.1f MB/s   %8.1f ms  %6.1f MB/s\n", bestTool,
                mb / (bestTool / 1000), bestToolEx, mb / (bestToolEx / 1000));
    std::printf("bare libusb loop + file:       %8.1f ms  %6.1f MB/s   %8.1f ms  %6.1f MB/s\n", bestBare,
                mb / (bestBare / 1000), bestBareEx, mb / (bestBareEx / 1000));
    std::printf("ratio (tool / bare):           %8.3f                     %8.3f\n", bestBare / bestTool,
                bestBareEx / bestToolEx);
    return 0;
}

// RL of 64 MiB through the emulated board into a file, next to a bare libusb loop of the same
// command/data/status exchanges (31-byte READ_LBA block, 64 KiB data, 13-byte status) that writes
// the same bytes to a file in the same directory and flushes it. Prints both rates and their ratio
// (tool / bare).
//
//   bench_emulated_rl [--tool PATH] [--emu PATH] [--mib N] [--rounds N]
//
// Default paths are those of a build tree: <build>/src/zqflasher and <build>/emulator/zqflasher-emu.
// Times come from the emulator's transcript: from the first command block to the client's exit
// (the file flushed and closed), and from the first command block to the last status. The best
// of the rounds is taken for each.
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
    zqbench::BareBoard board;
    if (const int rc = board.open())
        return rc;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 5;
    std::vector<unsigned char> data(zqbench::kPieceBytes);
    int status = 0;
    for (unsigned i = 0; i < pieces && status == 0; ++i) {
        if (!board.exchange(zqbench::kReadLba, 0x1000 + i, i * 128, data.data()) ||
            !write_all(fd, data.data(), data.size()))
            status = 4;
    }
    if (fsync(fd) != 0 || close(fd) != 0)
        status = 6;
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--bare-loop") == 0)
        return bare_loop(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0)), argv[3]);

    zqbench::Setup setup = zqbench::parse_setup(argc, argv);
    if (!zqbench::make_work_dir(setup, "/tmp/zqrlXXXXXX"))
        return 1;
    const std::string& dir = setup.dir;
    const std::string expected = dir + "/board.img";
    const unsigned mib = setup.mib, rounds = setup.rounds, pieces = setup.pieces();
    // The board holds data (no holes), so both clients read the same real bytes.
    zqbench::write_scenario(setup, expected);
    zqbench::write_pattern(setup, expected);

    double bestTool = 1e300, bestBare = 1e300, bestToolEx = 1e300, bestBareEx = 1e300;
    int failures = 0;
    const auto same_as_board = [&expected](const std::string& path) {
        std::ifstream a(expected, std::ios::binary), b(path, std::ios::binary);
        return std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                          std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>());
    };
    for (unsigned r = 0; r < rounds; ++r) {
        const std::string out1 = dir + "/tool.bin", out2 = dir + "/bare.bin";
        std::filesystem::remove(out1);
        std::filesystem::remove(out2);
        const auto tool = zqbench::timed_run(setup, dir + "/tool.jsonl",
                                             {setup.tool, "RL", "0", std::to_string(pieces * 128), out1});
        if (tool && tool->toExitMs > 0 && same_as_board(out1)) {
            bestTool = std::min(bestTool, tool->toExitMs);
            bestToolEx = std::min(bestToolEx, tool->exchangesMs);
        } else {
            ++failures;
        }
        const auto bare = zqbench::timed_run(setup, dir + "/bare.jsonl",
                                             {setup.exe.string(), "--bare-loop", std::to_string(pieces), out2});
        if (bare && bare->toExitMs > 0 && same_as_board(out2)) {
            bestBare = std::min(bestBare, bare->toExitMs);
            bestBareEx = std::min(bestBareEx, bare->exchangesMs);
        } else {
            ++failures;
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

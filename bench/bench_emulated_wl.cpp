// WL of a 64 MiB file through the emulated board, next to a bare libusb loop of the same
// command/data/status exchanges (31-byte WRITE_LBA block, 64 KiB data, 13-byte status) through the
// same emulation. Prints both rates and their ratio (tool / bare; the tool's overhead per
// exchange is what a ratio below 1 shows).
//
//   bench_emulated_wl [--tool PATH] [--emu PATH] [--mib N] [--rounds N]
//
// Default paths are those of a build tree: <build>/src/zqflasher and <build>/emulator/zqflasher-emu.
// The exchanges are timed from the emulator's transcript (first command block to last status),
// so start-up of either client does not count. The best of the rounds is taken for each.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "emulated_bench.h"

namespace {

// The bare client, run under the emulator: the same exchanges the tool makes, nothing else.
int bare_loop(unsigned pieces)
{
    zqbench::BareBoard board;
    if (const int rc = board.open())
        return rc;
    std::vector<unsigned char> data(zqbench::kPieceBytes, 0x5A);
    int status = 0;
    for (unsigned i = 0; i < pieces && status == 0; ++i) {
        if (!board.exchange(zqbench::kWriteLba, 0x1000 + i, i * 128, data.data()))
            status = 4;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--bare-loop") == 0)
        return bare_loop(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0)));

    zqbench::Setup setup = zqbench::parse_setup(argc, argv);
    if (!zqbench::make_work_dir(setup, "/tmp/zqwlXXXXXX"))
        return 1;
    const std::string& dir = setup.dir;
    const std::string file = dir + "/content.bin";
    const unsigned mib = setup.mib, rounds = setup.rounds, pieces = setup.pieces();
    zqbench::write_scenario(setup, dir + "/board.img");
    zqbench::write_pattern(setup, file);

    double bestTool = 1e300, bestBare = 1e300;
    int failures = 0;
    for (unsigned r = 0; r < rounds; ++r) {
        const auto tool = zqbench::timed_run(setup, dir + "/tool.jsonl", {setup.tool, "WL", "0", file});
        if (tool && tool->exchangesMs > 0)
            bestTool = std::min(bestTool, tool->exchangesMs);
        else
            ++failures;
        const auto bare =
            zqbench::timed_run(setup, dir + "/bare.jsonl", {setup.exe.string(), "--bare-loop", std::to_string(pieces)});
        if (bare && bare->exchangesMs > 0)
            bestBare = std::min(bestBare, bare->exchangesMs);
        else
            ++failures;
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

// WI of a mapped .zst image through the emulated board, next to WL of the equivalent Android
// sparse image, in turns. The raw image holds data in every other MiB and holes between; bmaptool
// maps the data, and the sparse image has a raw chunk for each data MiB and a don't-care chunk for
// each hole, so both write the same sectors (WL erases the image's area first, as it always does).
// Prints, for each, the best wall-clock time of the whole run (emulator start to exit) and of
// the first command block to the tool's exit, and the ratio WL time / WI time (1 = as fast).
//
//   bench_emulated_wi [--tool PATH] [--emu PATH] [--mib N] [--rounds N]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulated_bench.h"

namespace {

struct Best {
    double wallMs = 1e300;
    double toExitMs = 1e300;
};

bool timed(const zqbench::Setup& s, const std::string& transcript, const std::vector<std::string>& client, Best& best)
{
    std::vector<std::string> args = {s.emu,      "--scenario", s.scenario, "--transcript",
                                     transcript, "--watchdog", "600",      "--"};
    args.insert(args.end(), client.begin(), client.end());
    const auto start = std::chrono::steady_clock::now();
    if (zqbench::run(args, s.dir) != 0)
        return false;
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const zqbench::TranscriptTimes times = zqbench::transcript_times(transcript);
    if (times.toExitMs < 0)
        return false;
    best.wallMs = std::min(best.wallMs, wall);
    best.toExitMs = std::min(best.toExitMs, times.toExitMs);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    zqbench::Setup setup = zqbench::parse_setup(argc, argv);
    if (!zqbench::make_work_dir(setup, "/tmp/zqwiXXXXXX"))
        return 1;
    const std::string& dir = setup.dir;
    const unsigned mib = setup.mib;
    zqbench::write_scenario(setup, dir + "/board.img");
    {
        std::ofstream f(dir + "/image.img", std::ios::binary);
        std::ofstream simg(dir + "/image.simg", std::ios::binary);
        const auto le = [&simg](std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                simg.put(static_cast<char>(v >> (8 * i)));
        };
        const unsigned blocksPerMiB = 256;  // of 4096 bytes
        le(0xED26FF3A, 4), le(1, 2), le(0, 2), le(28, 2), le(12, 2), le(4096, 4), le(mib * blocksPerMiB, 4);
        le(mib, 4), le(0, 4);
        std::vector<char> block(1 << 20);
        for (unsigned m = 0; m < mib; ++m) {
            if (m % 2 != 0) {
                le(0xCAC3, 2), le(0, 2), le(blocksPerMiB, 4), le(12, 4);
                continue;
            }
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((i * 2654435761u >> 13) + m);
            f.seekp(static_cast<std::streamoff>(m) << 20);
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
            le(0xCAC1, 2), le(0, 2), le(blocksPerMiB, 4), le(12 + (1u << 20), 4);
            simg.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::filesystem::resize_file(dir + "/image.img", static_cast<std::uintmax_t>(mib) << 20);
    const std::string prep = "cd " + dir +
                             " && bmaptool -q create image.img -o image.img.bmap && zstd -q image.img -o image.img.zst";
    if (std::system(prep.c_str()) != 0) {
        std::fprintf(stderr, "bench_emulated_wi: preparing the images failed\n");
        return 1;
    }
    Best wl, wi;
    int failures = 0;
    for (unsigned r = 0; r < setup.rounds; ++r) {
        failures += !timed(setup, dir + "/wl.jsonl", {setup.tool, "WL", "0", dir + "/image.simg"}, wl);
        failures += !timed(setup, dir + "/wi.jsonl", {setup.tool, "WI", "0", dir + "/image.img.zst"}, wi);
    }
    std::filesystem::remove_all(dir);
    if (failures) {
        std::fprintf(stderr, "bench_emulated_wi: %d failed runs\n", failures);
        return 1;
    }
    std::printf("%u MiB image, every other MiB mapped, best of %u rounds\n", mib, setup.rounds);
    std::printf("WL of the sparse image:   wall %8.1f ms, first block to exit %8.1f ms\n", wl.wallMs, wl.toExitMs);
    std::printf("WI of the mapped .zst:    wall %8.1f ms, first block to exit %8.1f ms\n", wi.wallMs, wi.toExitMs);
    std::printf("ratio (WL time / WI time): wall %.3f, first block to exit %.3f\n", wl.wallMs / wi.wallMs,
                wl.toExitMs / wi.toExitMs);
    return 0;
}

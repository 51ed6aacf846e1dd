// VL against RL on the same range: both read 64 MiB through the emulated board, RL into a file,
// VL comparing with a raw file that holds the board's bytes. Prints both rates and the ratio of
// VL's speed to RL's (RL time / VL time; 1 is as fast). Then VL's peak memory in-process, over
// 16 MiB and 1 GiB of a raw file and of a sparse image, against a board that answers at once.
//
//   bench_emulated_vl [--tool PATH] [--emu PATH] [--mib N] [--rounds N]
//
// Default paths are those of a build tree: <build>/src/zqflasher and <build>/tests/emulator/zqemu.
// Times come from the emulator's transcript: from the first command block to the tool's exit, and
// from the first command block to the last status. RL and VL take turns; the best of the rounds is
// taken for each.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands/CommSource.h"
#include "commands/PartitionCommands.h"
#include "emulated_bench.h"
#include "failing_comm.h"

namespace {

// A board whose storage reads as zeros, answered at once.
class ZeroBoard : public FailingComm {
public:
    int ZQU_ReadLBA(DWORD, DWORD dwCount, BYTE* lpBuffer, BYTE) override
    {
        std::memset(lpBuffer, 0, static_cast<std::size_t>(dwCount) * 512);
        return ERR_SUCCESS;
    }
};

// The measured side of a memory run: VL of path in this fresh process; exits 0 when it passed and
// prints its own peak resident memory (VmHWM, KiB) on stderr.
int memory_child(const char* path)
{
    SetCommandCommFactory([](STRUCT_ZQDEVICE_DESC&, bool& ok) {
        ok = true;
        return std::unique_ptr<CZQComm>(new ZeroBoard);
    });
    if (!std::freopen("/dev/null", "w", stdout))
        return 3;
    STRUCT_ZQDEVICE_DESC dev{};
    dev.emUsbType = ZQUSB_LOADER;
    std::string file = path;
    const bool ok = verify_lba(dev, 0, file.data());
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            std::fprintf(stderr, "%s\n", line.c_str() + 6);
    return ok ? 0 : 1;
}

// Peak memory of one in-process VL over path, in KiB; -1 when it failed.
long memory_run(const std::string& exe, const std::string& path)
{
    const std::string out = path + ".hwm";
    const std::string cmd = "'" + exe + "' --memory-child '" + path + "' 2>'" + out + "'";
    if (std::system(cmd.c_str()) != 0)
        return -1;
    std::ifstream in(out);
    long kib = -1;
    in >> kib;
    return kib;
}

void put_le(std::ofstream& f, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        f.put(static_cast<char>(v >> (8 * i)));
}

// A sparse image of one zero fill chunk that expands to mib MiB.
void write_fill_image(const std::string& path, unsigned mib)
{
    std::ofstream f(path, std::ios::binary);
    const std::uint32_t blocks = mib * 256;  // 4096-byte blocks
    put_le(f, 0xED26FF3A, 4);
    put_le(f, 1, 2);
    put_le(f, 0, 2);
    put_le(f, 28, 2);
    put_le(f, 12, 2);
    put_le(f, 4096, 4);
    put_le(f, blocks, 4);
    put_le(f, 1, 4);
    put_le(f, 0, 4);
    put_le(f, 0xCAC2, 2);
    put_le(f, 0, 2);
    put_le(f, blocks, 4);
    put_le(f, 16, 4);
    put_le(f, 0, 4);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--memory-child") == 0)
        return memory_child(argv[2]);

    zqbench::Setup setup = zqbench::parse_setup(argc, argv);
    if (!zqbench::make_work_dir(setup, "/tmp/zqvlXXXXXX"))
        return 1;
    const std::string& dir = setup.dir;
    const std::string board = dir + "/board.img", file = dir + "/file.img", out = dir + "/rl.bin";
    const unsigned mib = setup.mib, rounds = setup.rounds, pieces = setup.pieces();
    zqbench::write_scenario(setup, board);
    zqbench::write_pattern(setup, board);
    std::filesystem::copy_file(board, file);

    double bestRl = 1e300, bestVl = 1e300, bestRlEx = 1e300, bestVlEx = 1e300;
    int failures = 0;
    for (unsigned r = 0; r < rounds; ++r) {
        std::filesystem::remove(out);
        const auto rl = zqbench::timed_run(setup, dir + "/rl.jsonl", {setup.tool, "RL", "0", std::to_string(pieces * 128), out});
        if (rl && rl->toExitMs > 0) {
            bestRl = std::min(bestRl, rl->toExitMs);
            bestRlEx = std::min(bestRlEx, rl->exchangesMs);
        } else {
            ++failures;
        }
        const auto vl = zqbench::timed_run(setup, dir + "/vl.jsonl", {setup.tool, "VL", "0", file});
        if (vl && vl->toExitMs > 0) {
            bestVl = std::min(bestVl, vl->toExitMs);
            bestVlEx = std::min(bestVlEx, vl->exchangesMs);
        } else {
            ++failures;
        }
    }

    // Memory: the same process work for 16 MiB and 1 GiB (a raw file with holes reads as zeros).
    struct Mem {
        const char* kind;
        unsigned mib;
        long kib;
    };
    std::vector<Mem> memory = {{"raw", 16, -1}, {"raw", 1024, -1}, {"sparse", 16, -1}, {"sparse", 1024, -1}};
    for (Mem& m : memory) {
        const std::string path = dir + "/" + m.kind + std::to_string(m.mib) + ".img";
        if (std::string(m.kind) == "raw") {
            { std::ofstream create(path); }
            std::filesystem::resize_file(path, static_cast<std::uintmax_t>(m.mib) << 20);
        } else {
            write_fill_image(path, m.mib);
        }
        m.kib = memory_run(setup.exe.string(), path);
        failures += m.kib < 0;
    }
    std::filesystem::remove_all(dir);
    if (failures || bestRl > 1e299 || bestVl > 1e299) {
        std::fprintf(stderr, "bench_emulated_vl: %d failed runs\n", failures);
        return 1;
    }
    const double mb = static_cast<double>(mib) * 1048576 / 1e6;
    std::printf("%u MiB in %u exchanges of 64 KiB, best of %u rounds\n", mib, pieces, rounds);
    std::printf("                               to exit                       exchanges only\n");
    std::printf("RL into a file:                %8.1f ms  %6.1f MB/s   %8.1f ms  %6.1f MB/s\n", bestRl,
                mb / (bestRl / 1000), bestRlEx, mb / (bestRlEx / 1000));
    std::printf("VL against a raw file:         %8.1f ms  %6.1f MB/s   %8.1f ms  %6.1f MB/s\n", bestVl,
                mb / (bestVl / 1000), bestVlEx, mb / (bestVlEx / 1000));
    std::printf("VL speed / RL speed:           %8.3f                     %8.3f\n", bestRl / bestVl,
                bestRlEx / bestVlEx);
    std::printf("VL peak memory in-process (VmHWM):");
    for (const Mem& m : memory)
        std::printf("  %s %u MiB: %.1f MiB", m.kind, m.mib, m.kib / 1024.0);
    std::printf("\n");
    return 0;
}

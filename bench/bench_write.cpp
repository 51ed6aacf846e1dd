// Host-side speed and peak memory of WL: write_lba over a raw file and write_sparse_lba over a
// sparse image of the same content, each against an in-process board that accepts every
// command at once, next to simg2img expanding the same sparse image to a file.
//
// Every measured run is a fresh process (this program re-executed with --child, or simg2img), so
// its peak resident memory is its own (see RunResult for how it is taken). Sizes: 64 MiB and 1 GiB of expanded content, so that a
// peak that grows with the image shows. The inputs are made in a temporary directory (about
// 2 GiB for the 1 GiB case) and removed at exit.
//
//   bench_write [--benchmark_filter=...]      needs img2simg and simg2img (android-sdk-libsparse-utils)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm/ZQComm.h"
#include "commands/CommSource.h"
#include "commands/Commands.h"

extern char** environ;

namespace {

// A board that takes every command at once and only counts what reached it.
class AcceptingBoard : public CZQComm {
public:
    AcceptingBoard() : CZQComm(nullptr) {}
    ULONGLONG sectorsWritten = 0;
    ULONGLONG sectorsErased = 0;
    ULONGLONG checksum = 0;

    int ZQU_WriteLBA(DWORD, DWORD dwCount, BYTE* lpBuffer, BYTE) override
    {
        sectorsWritten += dwCount;
        checksum += lpBuffer[0] + lpBuffer[dwCount * 512 - 1];
        return 0;
    }
    int ZQU_EraseLBA(DWORD, DWORD dwCount) override
    {
        sectorsErased += dwCount;
        return 0;
    }
    int ZQU_TestDeviceReady(DWORD*, DWORD*, BYTE) override { return 0; }
    int ZQU_ResetDevice(BYTE) override { return 0; }
    int ZQU_WriteSDRam(DWORD, BYTE*) override { return 0; }
    int ZQU_RunSDRam() override { return 0; }
    int ZQU_EraseBlock(BYTE, DWORD, DWORD, BYTE) override { return -10; }
    int ZQU_ReadChipInfo(BYTE*) override { return -10; }
    int ZQU_ReadFlashID(BYTE*) override { return -10; }
    int ZQU_ReadFlashInfo(BYTE*, UINT*) override { return -10; }
    int ZQU_ReadCapability(BYTE*) override { return -10; }
    int ZQU_ReadLBA(DWORD, DWORD, BYTE*, BYTE) override { return -10; }
    int ZQU_ReadSector(DWORD, DWORD, BYTE*) override { return -10; }
    int ZQU_ResetPipe(BYTE) override { return -10; }
    int ZQU_SetResetFlag() override { return -10; }
    int ZQU_EraseSystemDisk() override { return -10; }
    int ZQU_TestBadBlock(BYTE, DWORD, DWORD, BYTE*) override { return -10; }
    int ZQU_WriteSector(DWORD, DWORD, BYTE*) override { return -10; }
    int ZQU_ReadEfuse(BYTE*) override { return -10; }
    int ZQU_WriteEfuse(BYTE*) override { return -10; }
    int ZQU_ReadSpiFlash(DWORD, DWORD, BYTE*) override { return -10; }
    int ZQU_WriteSpiFlash(DWORD, DWORD, BYTE*) override { return -10; }
    int ZQU_ReadNewEfuse(USHORT, USHORT, BYTE*, BYTE) override { return -10; }
    int ZQU_WriteNewEfuse(USHORT, USHORT, BYTE*, BYTE) override { return -10; }
    int ZQU_DeviceRequest(DWORD, BYTE*, DWORD) override { return -10; }
    int ZQU_MscToZqusb() override { return -10; }
    bool Reset_Usb_Config(STRUCT_ZQDEVICE_DESC) override { return false; }
    bool Reset_Usb_Device() override { return false; }

private:
    bool ZQU_Write(BYTE*, DWORD) override { return false; }
    bool ZQU_Read(BYTE*, DWORD) override { return false; }
};

// Peak resident memory of this process image since its exec (VmHWM), in KiB.
long own_peak_kib()
{
    std::unique_ptr<FILE, int (*)(FILE*)> status(std::fopen("/proc/self/status", "r"), std::fclose);
    char line[256];
    long kib = -1;
    while (status && std::fgets(line, sizeof(line), status.get()))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    return kib;
}

// The measured side: runs one writer in this (fresh) process and reports on fd 3.
int child_main(const std::string& kind, const std::string& path)
{
    AcceptingBoard board;
    SetCommandCommFactory([&board](STRUCT_ZQDEVICE_DESC&, bool& ok) {
        // The command owns what it gets: hand it a forwarder to the one board.
        struct Forwarder : AcceptingBoard {
            explicit Forwarder(AcceptingBoard& b) : target(b) {}
            int ZQU_WriteLBA(DWORD p, DWORD n, BYTE* buf, BYTE s) override { return target.ZQU_WriteLBA(p, n, buf, s); }
            int ZQU_EraseLBA(DWORD p, DWORD n) override { return target.ZQU_EraseLBA(p, n); }
            AcceptingBoard& target;
        };
        ok = true;
        return std::unique_ptr<CZQComm>(new Forwarder(board));
    });
    STRUCT_ZQDEVICE_DESC dev{};
    dev.emUsbType = ZQUSB_LOADER;
    std::string file = path;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = kind == "raw" ? write_lba(dev, 0, file.data()) : write_sparse_lba(dev, 0, file.data());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    FILE* report = fdopen(3, "w");
    if (!report)
        return 2;
    std::fprintf(report, "%d %.9f %llu %llu %ld\n", ok ? 1 : 0, seconds,
                 static_cast<unsigned long long>(board.sectorsWritten),
                 static_cast<unsigned long long>(board.sectorsErased), own_peak_kib());
    std::fclose(report);
    return ok ? 0 : 1;
}

struct RunResult {
    bool ok = false;
    double seconds = 0;   // the writer's own time (child) or the whole run (simg2img)
    // Peak resident memory: the writer's own VmHWM; for simg2img the kernel's maximum, which
    // also counts the pages of this program at the moment it started the process (a few MiB).
    double peakMiB = 0;
    unsigned long long sectorsWritten = 0, sectorsErased = 0;
};

std::string self_path()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Runs argv with stdout to /dev/null and fd 3 on a pipe; returns what the process reported.
RunResult spawn_measured(std::vector<std::string> args, bool reports)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);  // before the dup2: it may be fd 3 itself
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    RunResult result;
    if (rc != 0) {
        close(fds[0]);
        return result;
    }
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.peakMiB = usage.ru_maxrss / 1024.0;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (reports) {
        int ok = 0;
        long peakKiB = 0;
        if (std::sscanf(text.c_str(), "%d %lf %llu %llu %ld", &ok, &result.seconds, &result.sectorsWritten,
                        &result.sectorsErased, &peakKiB) != 5 || !ok)
            result.ok = false;
        result.peakMiB = peakKiB / 1024.0;
    }
    return result;
}

// Inputs of one size: the raw content and its sparse image made by img2simg.
struct Inputs {
    std::string raw, sparse, expanded;
    ULONGLONG bytes = 0;
};

class Workspace {
public:
    Workspace()
    {
        char tmpl[] = "/tmp/zqbenchXXXXXX";
        if (mkdtemp(tmpl))
            m_dir = tmpl;
    }
    ~Workspace()
    {
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
    }

    // Content per MiB: random data, zeros, a repeated word, random data with zero 4 KiB holes,
    // so that the sparse image holds raw chunks, zero fills and pattern fills.
    const Inputs* inputs(unsigned mib)
    {
        auto it = m_inputs.find(mib);
        if (it != m_inputs.end())
            return &it->second;
        Inputs in;
        in.raw = m_dir + "/content" + std::to_string(mib) + ".raw";
        in.sparse = m_dir + "/content" + std::to_string(mib) + ".simg";
        in.expanded = m_dir + "/expanded.raw";
        in.bytes = static_cast<ULONGLONG>(mib) << 20;
        {
            std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(in.raw.c_str(), "wb"), std::fclose);
            if (!out)
                return nullptr;
            std::vector<std::uint32_t> block((1u << 20) / 4);
            std::uint32_t x = 2463534242u;
            for (unsigned m = 0; m < mib; ++m) {
                for (std::size_t i = 0; i < block.size(); ++i) {
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    switch (m % 4) {
                    case 0: block[i] = x; break;
                    case 1: block[i] = 0; break;
                    case 2: block[i] = 0x5A5AA5A5u; break;
                    default: block[i] = (i / 1024) % 3 == 0 ? 0 : x; break;
                    }
                }
                if (std::fwrite(block.data(), 4, block.size(), out.get()) != block.size())
                    return nullptr;
            }
        }
        const std::string cmd = "img2simg '" + in.raw + "' '" + in.sparse + "' 4096";
        if (std::system(cmd.c_str()) != 0)
            return nullptr;
        return &m_inputs.emplace(mib, in).first->second;
    }

private:
    std::string m_dir;
    std::map<unsigned, Inputs> m_inputs;
};

Workspace& workspace()
{
    static Workspace w;
    return w;
}

void report(benchmark::State& state, const RunResult& r, ULONGLONG bytes)
{
    state.SetIterationTime(r.seconds);
    state.counters["MB/s"] = static_cast<double>(bytes) / 1e6 / r.seconds;
    state.counters["peak_MiB"] = r.peakMiB;
}

void BM_WriteRaw(benchmark::State& state)
{
    const Inputs* in = workspace().inputs(static_cast<unsigned>(state.range(0)));
    if (!in) {
        state.SkipWithError("cannot make the input files");
        return;
    }
    for (auto _ : state) {
        const RunResult r = spawn_measured({self_path(), "--child", "raw", in->raw}, true);
        if (!r.ok || r.sectorsWritten != in->bytes / 512) {
            state.SkipWithError("write_lba failed or wrote the wrong amount");
            return;
        }
        report(state, r, in->bytes);
    }
}

void BM_WriteSparse(benchmark::State& state)
{
    const Inputs* in = workspace().inputs(static_cast<unsigned>(state.range(0)));
    if (!in) {
        state.SkipWithError("cannot make the input files");
        return;
    }
    for (auto _ : state) {
        const RunResult r = spawn_measured({self_path(), "--child", "sparse", in->sparse}, true);
        if (!r.ok || r.sectorsErased != in->bytes / 512 || r.sectorsWritten > in->bytes / 512) {
            state.SkipWithError("write_sparse_lba failed or covered the wrong area");
            return;
        }
        report(state, r, in->bytes);
    }
}

void BM_Simg2img(benchmark::State& state)
{
    const Inputs* in = workspace().inputs(static_cast<unsigned>(state.range(0)));
    if (!in) {
        state.SkipWithError("cannot make the input files");
        return;
    }
    for (auto _ : state) {
        std::filesystem::remove(in->expanded);
        const RunResult r = spawn_measured({"/usr/bin/simg2img", in->sparse, in->expanded}, false);
        if (!r.ok) {
            state.SkipWithError("simg2img failed");
            return;
        }
        report(state, r, in->bytes);
    }
    std::filesystem::remove(in->expanded);
}

BENCHMARK(BM_WriteRaw)->Arg(64)->Arg(1024)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSparse)->Arg(64)->Arg(1024)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Simg2img)->Arg(64)->Arg(1024)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return child_main(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

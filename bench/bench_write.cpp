// Host-side speed and peak memory of WL next to the tools everyone knows:
//
//   sparse: write_sparse_lba over a sparse image  vs  simg2img IMAGE /dev/null
//   raw:    write_lba over the raw content         vs  cat FILE > /dev/null
//
// The writers run against an in-process board that accepts every command at once, so what is
// measured is the host side: reading, expanding and handing out 64 KiB pieces. Every side is
// timed the same way: a fresh process (this program re-executed with --child, simg2img or cat)
// with stdout on /dev/null, wall time from its start to its exit, one warm-up run (which also
// warms the page cache) and then the best of three. Peak memory is the kernel's maximum resident
// size of that process (wait4), which includes the few MiB of this launcher at the moment it
// started the process (printed as the floor); the writers also report their own VmHWM, which has
// no such floor ("own peak").
//
// The content (1 GiB by default) repeats four kinds of MiB: random data, zeros, a repeated word,
// and random data with zero 4 KiB holes; img2simg turns it into a sparse image of raw and fill
// chunks, whose mix is printed. The inputs live in a temporary directory (about 1.5 GiB for
// 1 GiB of content) and are removed at exit.
//
//   bench_write [--mib N]      needs img2simg and simg2img (android-sdk-libsparse-utils)
//
// Exit status 0 when every run succeeded, even when the sparse writer misses its goal (at least
// as fast as simg2img): the miss is printed, not hidden.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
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

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File open_file(const std::string& path, const char* mode)
{
    return File(std::fopen(path.c_str(), mode), std::fclose);
}

// Peak resident memory of this process so far (VmHWM), in KiB; -1 when unknown.
long own_peak_kib()
{
    File status = open_file("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (status && std::fgets(line, sizeof(line), status.get()))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    return kib;
}

// The measured side of a writer run: one writer in this fresh process, its counts on fd 3.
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
    const bool ok = kind == "raw" ? write_lba(dev, 0, file.data()) : write_sparse_lba(dev, 0, file.data());
    std::fflush(stdout);
    File report(fdopen(3, "w"), std::fclose);
    if (!report)
        return 2;
    std::fprintf(report.get(), "%d %llu %llu %ld\n", ok ? 1 : 0, static_cast<unsigned long long>(board.sectorsWritten),
                 static_cast<unsigned long long>(board.sectorsErased), own_peak_kib());
    return ok ? 0 : 1;
}

struct Run {
    bool ok = false;
    double seconds = 0;  // wall time from the spawn to the exit
    double peakMiB = 0;  // the process's maximum resident size (wait4)
    // What a writer child reported on fd 3: its verdict, the sectors that reached the board and
    // its own VmHWM, which has no launcher floor.
    std::string report;
    bool writerOk = false;
    unsigned long long sectorsWritten = 0, sectorsErased = 0;
    double ownPeakMiB = -1;
};

// Runs argv with stdin from and stdout to /dev/null, and fd 3 on a pipe.
Run spawn_timed(std::vector<std::string> args)
{
    Run run;
    int fds[2];
    if (pipe(fds) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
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
    if (rc != 0) {
        close(fds[0]);
        return run;
    }
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        run.report.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    const pid_t waited = wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakMiB = usage.ru_maxrss / 1024.0;
    run.ok = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    int ok = 0;
    long ownKiB = 0;
    if (std::sscanf(run.report.c_str(), "%d %llu %llu %ld", &ok, &run.sectorsWritten, &run.sectorsErased, &ownKiB) == 4) {
        run.writerOk = ok == 1;
        run.ownPeakMiB = ownKiB > 0 ? ownKiB / 1024.0 : -1;
    }
    return run;
}

// One side: a warm-up run, then the best of three. `check` vets each run's result.
struct Side {
    const char* name;
    std::vector<std::string> argv;
    bool (*check)(const Run&, std::uint64_t bytes) = nullptr;
};

struct Best {
    bool ok = false;
    double seconds = 0;
    double peakMiB = 0;
    double ownPeakMiB = -1;
};

Best measure(const Side& side, std::uint64_t bytes)
{
    Best best;
    for (int i = 0; i < 4; ++i) {
        const Run run = spawn_timed(side.argv);
        if (!run.ok || (side.check && !side.check(run, bytes))) {
            std::fprintf(stderr, "bench_write: run %d of %s failed (report: %s)\n", i, side.name, run.report.c_str());
            return {};
        }
        if (i == 0)
            continue;  // warm-up
        if (!best.ok || run.seconds < best.seconds)
            best.seconds = run.seconds;
        best.peakMiB = std::max(best.peakMiB, run.peakMiB);
        best.ownPeakMiB = std::max(best.ownPeakMiB, run.ownPeakMiB);
        best.ok = true;
    }
    return best;
}

// The raw writer sends every sector; the sparse writer erases the whole image first and sends at
// most every sector.
bool raw_writer_ok(const Run& run, std::uint64_t bytes)
{
    return run.writerOk && run.sectorsWritten == bytes / 512 && run.sectorsErased == 0;
}

bool sparse_writer_ok(const Run& run, std::uint64_t bytes)
{
    return run.writerOk && run.sectorsErased == bytes / 512 && run.sectorsWritten <= bytes / 512;
}

// The chunks of a sparse image by type, with the expanded bytes of each type.
struct ChunkMix {
    std::array<std::uint64_t, 4> count{};     // raw, fill, don't care, CRC32
    std::array<std::uint64_t, 4> bytes{};     // expanded bytes (0 for CRC32)
    std::uint64_t zeroFills = 0, zeroFillBytes = 0;
    std::uint64_t other = 0;
};

std::uint32_t le(const unsigned char* p, int n)
{
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

std::optional<ChunkMix> chunk_mix(const std::string& path)
{
    File f = open_file(path, "rb");
    unsigned char header[28];
    if (!f || std::fread(header, 1, sizeof(header), f.get()) != sizeof(header) || le(header, 4) != 0xED26FF3A)
        return std::nullopt;
    const std::uint32_t blockSize = le(header + 12, 4), chunks = le(header + 20, 4);
    if (std::fseek(f.get(), static_cast<long>(le(header + 8, 2)), SEEK_SET) != 0)
        return std::nullopt;
    ChunkMix mix;
    for (std::uint32_t i = 0; i < chunks; ++i) {
        unsigned char ch[12];
        if (std::fread(ch, 1, sizeof(ch), f.get()) != sizeof(ch))
            return std::nullopt;
        const std::uint32_t type = le(ch, 2);
        const std::uint64_t expanded = static_cast<std::uint64_t>(le(ch + 4, 4)) * blockSize;
        const std::uint32_t total = le(ch + 8, 4);
        const std::uint32_t chunkHeader = le(header + 10, 2);
        if (total < chunkHeader)
            return std::nullopt;
        if (type >= 0xCAC1 && type <= 0xCAC4) {
            const std::size_t k = type - 0xCAC1;
            ++mix.count[k];
            mix.bytes[k] += type == 0xCAC4 ? 0 : expanded;
        } else {
            ++mix.other;
        }
        if (type == 0xCAC2) {
            unsigned char fill[4];
            if (std::fread(fill, 1, 4, f.get()) != 4)
                return std::nullopt;
            if (le(fill, 4) == 0) {
                ++mix.zeroFills;
                mix.zeroFillBytes += expanded;
            }
            if (std::fseek(f.get(), static_cast<long>(total - chunkHeader - 4), SEEK_CUR) != 0)
                return std::nullopt;
        } else if (std::fseek(f.get(), static_cast<long>(total - chunkHeader), SEEK_CUR) != 0) {
            return std::nullopt;
        }
    }
    return mix;
}

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/zqbenchXXXXXX";
        if (mkdtemp(tmpl))
            m_path = tmpl;
    }
    ~TempDir()
    {
        if (!m_path.empty())
            std::filesystem::remove_all(m_path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The content, MiB by MiB: random data, zeros, a repeated word, random data with zero 4 KiB holes.
bool make_content(const std::string& path, unsigned mib)
{
    File out = open_file(path, "wb");
    if (!out)
        return false;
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
            return false;
    }
    return std::fflush(out.get()) == 0;
}

double mib_of(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return child_main(argv[2], argv[3]);
    unsigned mib = 1024;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 0));
    if (mib == 0) {
        std::fprintf(stderr, "usage: bench_write [--mib N]   (N > 0)\n");
        return 2;
    }

    TempDir dir;
    if (dir.path().empty()) {
        std::perror("bench_write: mkdtemp");
        return 1;
    }
    const std::string raw = dir.path() + "/content.raw", sparse = dir.path() + "/content.simg";
    const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;
    const std::string img2simg = "img2simg '" + raw + "' '" + sparse + "' 4096";
    if (!make_content(raw, mib) || std::system(img2simg.c_str()) != 0) {
        std::fprintf(stderr, "bench_write: cannot make the input files (is img2simg installed?)\n");
        return 1;
    }
    const auto mix = chunk_mix(sparse);
    if (!mix) {
        std::fprintf(stderr, "bench_write: cannot read back the sparse image\n");
        return 1;
    }
    std::printf("content: %u MiB; sparse image: %.1f MiB, block 4096\n", mib,
                mib_of(std::filesystem::file_size(sparse)));
    std::printf("chunks: raw %llu (%.1f MiB), fill %llu (%.1f MiB, of which zero-valued %llu, %.1f MiB), "
                "don't care %llu (%.1f MiB), CRC32 %llu, other %llu\n",
                static_cast<unsigned long long>(mix->count[0]), mib_of(mix->bytes[0]),
                static_cast<unsigned long long>(mix->count[1]), mib_of(mix->bytes[1]),
                static_cast<unsigned long long>(mix->zeroFills), mib_of(mix->zeroFillBytes),
                static_cast<unsigned long long>(mix->count[2]), mib_of(mix->bytes[2]),
                static_cast<unsigned long long>(mix->count[3]), static_cast<unsigned long long>(mix->other));

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const Side sides[] = {
        {"WL sparse (write_sparse_lba)", {self, "--child", "sparse", sparse}, sparse_writer_ok},
        {"simg2img IMAGE /dev/null", {"/usr/bin/simg2img", sparse, "/dev/null"}},
        {"WL raw (write_lba)", {self, "--child", "raw", raw}, raw_writer_ok},
        {"cat FILE > /dev/null", {"/bin/cat", raw}},
    };
    std::printf("every side: a fresh process, wall time start to exit, best of 3 after 1 warm-up; "
                "MB/s of %u MiB expanded content\n", mib);
    std::printf("launcher peak resident memory (floor of every peak below): %.1f MiB\n", own_peak_kib() / 1024.0);
    std::printf("%-30s %10s %10s %10s %10s\n", "side", "best s", "MB/s", "peak MiB", "own peak");
    Best best[4];
    bool allOk = true;
    for (std::size_t i = 0; i < 4; ++i) {
        best[i] = measure(sides[i], bytes);
        allOk = allOk && best[i].ok;
        if (best[i].ok)
        {
            std::printf("%-30s %10.3f %10.1f %10.1f ", sides[i].name, best[i].seconds,
                        static_cast<double>(bytes) / 1e6 / best[i].seconds, best[i].peakMiB);
            if (best[i].ownPeakMiB > 0)
                std::printf("%10.1f\n", best[i].ownPeakMiB);
            else
                std::printf("%10s\n", "-");
        }
        else
            std::printf("%-30s %10s\n", sides[i].name, "failed");
        std::fflush(stdout);
    }
    if (!allOk)
        return 1;
    const double sparseRatio = best[1].seconds / best[0].seconds;
    std::printf("sparse WL / simg2img speed: %.2f (goal: at least 1) %s\n", sparseRatio,
                sparseRatio >= 1.0 ? "met" : "MISSED");
    std::printf("raw WL / cat speed: %.2f\n", best[3].seconds / best[2].seconds);
    return 0;
}

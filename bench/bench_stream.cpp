// Host-side speed and peak memory of the image stream (decompress, walk the block map, check every
// range's SHA-256, hand the mapped bytes to a sink that takes them at once) next to the parallel
// decompressors writing into /dev/null, on one image compressed in each form:
//
//   zstd:  stream of IMAGE.zst (zstd -T2) with its map   vs  pzstd -d -p 2
//   xz:    stream of IMAGE.xz (xz -T2) with its map      vs  xz -dc -T2
//   gzip:  stream of IMAGE.gz (gzip) with its map        vs  pigz -dc
//   bzip2: stream of IMAGE.bz2 (bzip2) with its map      vs  lbzip2 -dc -n 2
//
// and, for information, the stream on one thread (as it was before xz and bzip2 decoded on several)
// and the single-threaded decompressor (zstd -dc, xz -dc -T1, gzip -dc, bzip2 -dc). Then the stream
// into a file (what the station's cache does at its start), for .xz on one thread and on every
// core, and for .zst against `bmaptool copy`.
//
// Every side is a fresh process (this program re-executed with --child, or the tool) with stdout on
// /dev/null, timed from its start to its exit: one warm-up run (which also warms the page cache),
// then the best of --rounds (3), the sides of a form in turns. Peak memory is the process's maximum
// resident size (wait4). A last part streams images of 64 MiB and 8 GiB (sparse files, mostly
// holes, compressed with zstd) with their maps and reports the stream's own peak (VmHWM).
//
// The image (--mib N, 1024 by default) is a GPT disk image of two ext4 partitions made with sfdisk
// and mke2fs -d from this machine's /usr/share/man/man1 and /usr/bin; with --synthetic it repeats
// four kinds of MiB instead: random data, a hole, text, and random data with holes of 64 KiB.
// bmaptool maps the data. Inputs live in a temporary directory under /var/tmp (up to 3.5 x N MiB),
// removed at exit.
//
//   bench_stream [--mib N] [--rounds N] [--synthetic] [--skip-big]
//       needs zstd, xz, gzip, pigz, bzip2, lbzip2 and bmaptool
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stream/BlockMap.h"

extern char** environ;

namespace {

using namespace zqstream;

long own_peak_kib() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

// The stream into a sink that takes every piece at once (a sum over the bytes keeps it honest),
// or into a file (--out) at the runs' offsets. Prints "bytes peak_kib" on fd 3 when it is open.
int child_main(int argc, char** argv) {
    std::string image = argv[2];
    std::string map_path = argc > 3 ? argv[3] : "-";
    std::string out = argc > 4 ? argv[4] : "";
    unsigned threads = argc > 5 ? unsigned(std::atoi(argv[5])) : 0;
    OpenOptions options;
    options.threads = threads;
    Result<ImageSource> src = open_image(image, options);
    if (!src) {
        std::fprintf(stderr, "%s\n", src.error().c_str());
        return 1;
    }
    std::optional<BlockMap> map;
    if (map_path != "-") {
        Result<BlockMap> m = load_block_map(map_path, src->stated_size());
        if (!m) {
            std::fprintf(stderr, "%s\n", m.error().c_str());
            return 1;
        }
        map = *m;
    }
    int fd = -1;
    if (!out.empty()) {
        fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || (map && ftruncate(fd, static_cast<off_t>(map->image_size)) != 0)) {
            std::perror(out.c_str());
            return 1;
        }
    }
    MappedReader reader(*src, map ? &*map : nullptr, 64 * 1024);
    uint64_t data = 0, sum = 0;
    for (;;) {
        RunResult r = reader.next();
        if (!r.error.empty()) {
            std::fprintf(stderr, "%s\n", r.error.c_str());
            return 1;
        }
        if (r.run.kind == Run::Kind::End)
            break;
        if (r.run.kind != Run::Kind::Data)
            continue;
        data += r.run.length;
        if (fd >= 0) {
            if (pwrite(fd, r.run.data.data(), r.run.length, static_cast<off_t>(r.run.offset)) !=
                static_cast<ssize_t>(r.run.length)) {
                std::perror("pwrite");
                return 1;
            }
        } else {
            for (size_t i = 0; i < r.run.length; i += 4096)
                sum += r.run.data[i];
        }
    }
    if (fd >= 0)
        ::close(fd);
    char line[96];
    int n = std::snprintf(line, sizeof line, "%llu %ld %llu\n", static_cast<unsigned long long>(data), own_peak_kib(),
                          static_cast<unsigned long long>(src->xz_peak_memory() >> 10));
    if (write(3, line, static_cast<size_t>(n)) < 0) {
    }
    return sum == 1 ? 2 : 0;  // never 1 in practice; uses the sum
}

struct Spawned {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;       // user and system time
    double peak_mib = 0;  // wait4's maximum resident size
    std::string report;   // the child's line on fd 3
};

Spawned spawn_timed(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
    Spawned run;
    int fds[2];
    if (pipe(fds) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return run;
    }
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        run.report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_mib = usage.ru_maxrss / 1024.0;
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

bool sh(const std::string& cmd) {
    std::fprintf(stderr, "+ %s\n", cmd.c_str());
    return std::system(cmd.c_str()) == 0;
}

struct Side {
    std::string name;
    std::vector<std::string> args;
    std::string out = "/dev/null";
};

struct Best {
    bool ok = true;
    double seconds = 1e30;
    double cpu = 0;  // of the fastest run
    double peak_mib = 0;
    std::string report;
};

int g_rounds = 3;

// Warm-up, then the best of g_rounds for each side, the sides in turns.
std::vector<Best> measure(const std::vector<Side>& sides) {
    std::vector<Best> best(sides.size());
    for (int round = 0; round <= g_rounds; ++round)
        for (size_t i = 0; i < sides.size(); ++i) {
            Spawned r = spawn_timed(sides[i].args, sides[i].out);
            if (!r.ok) {
                std::fprintf(stderr, "%s failed\n", sides[i].name.c_str());
                best[i].ok = false;
            }
            if (round == 0)
                continue;
            if (r.seconds < best[i].seconds) {
                best[i].seconds = r.seconds;
                best[i].cpu = r.cpu;
                best[i].report = r.report;
            }
            best[i].peak_mib = std::max(best[i].peak_mib, r.peak_mib);
        }
    return best;
}

bool make_content(const std::string& path, unsigned mib) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    std::mt19937_64 rng(42);
    std::vector<uint64_t> words(1 << 17);
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i)
        text += "line " + std::to_string(i) + " of a text that compresses well\n";
    text.resize(1 << 20);
    for (unsigned m = 0; m < mib; ++m) {
        off_t at = off_t(m) << 20;
        switch (m % 4) {
        case 0:
            for (auto& w : words)
                w = rng();
            pwrite(fileno(f), words.data(), 1 << 20, at);
            break;
        case 1: break;  // a hole
        case 2: pwrite(fileno(f), text.data(), text.size(), at); break;
        case 3:
            for (auto& w : words)
                w = rng();
            for (int k = 0; k < 16; k += 2)
                pwrite(fileno(f), reinterpret_cast<char*>(words.data()) + k * 65536, 65536, at + k * 65536);
            break;
        }
    }
    bool ok = ftruncate(fileno(f), off_t(mib) << 20) == 0;
    return std::fclose(f) == 0 && ok;
}

// A GPT disk image of two ext4 partitions made from folders of this machine: boot (128 MiB, the
// manual pages of section 1) and rootfs (the rest, /usr/bin), as a board's image is made.
bool make_disk(const std::string& path, unsigned mib) {
    const unsigned boot_mib = 128, rootfs_mib = mib - boot_mib - 2;
    const std::string gpt = "label: gpt\nstart=2048, size=" + std::to_string(boot_mib * 2048) +
                            ", type=linux, name=\"boot\"\nstart=" + std::to_string(2048 + boot_mib * 2048) +
                            ", size=" + std::to_string(rootfs_mib * 2048) + ", type=linux, name=\"rootfs\"\n";
    return sh("rm -f " + path + " && truncate -s " + std::to_string(mib) + "M " + path + " && printf '" + gpt +
              "' | /usr/sbin/sfdisk -q " + path + " && /usr/sbin/mke2fs -q -F -t ext4 -d /usr/share/man/man1 -E offset=" +
              std::to_string(2048 * 512) + " " + path + " " + std::to_string(boot_mib) + "M" +
              " && /usr/sbin/mke2fs -q -F -t ext4 -d /usr/bin -E offset=" +
              std::to_string((2048 + boot_mib * 2048) * 512ull) + " " + path + " " + std::to_string(rootfs_mib) + "M");
}

double mbps(uint64_t bytes, double s) { return bytes / s / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0)
        return child_main(argc, argv);
    unsigned mib = 1024;
    bool big = true;
    bool synthetic = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc)
            mib = unsigned(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            g_rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--skip-big") == 0)
            big = false;
        else if (std::strcmp(argv[i], "--synthetic") == 0)
            synthetic = true;
    }
    if (!synthetic && mib < 640) {
        std::fprintf(stderr, "the disk image needs --mib 640 or more (/usr/bin in its rootfs); or give --synthetic\n");
        return 1;
    }
    std::string self = std::filesystem::canonical("/proc/self/exe");
    std::string dir = std::filesystem::path("/var/tmp") / ("bench_stream." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Cleanup {
        std::string d;
        ~Cleanup() { std::filesystem::remove_all(d); }
    } cleanup{dir};

    std::string img = dir + "/image.img", map = img + ".bmap";
    if (!(synthetic ? make_content(img, mib) : make_disk(img, mib)) || !sh("bmaptool -q create " + img + " -o " + map) ||
        !sh("zstd -q -T2 -c " + img + " > " + img + ".zst") || !sh("xz -q -T2 -c " + img + " > " + img + ".xz") ||
        !sh("gzip -c " + img + " > " + img + ".gz") || !sh("bzip2 -c " + img + " > " + img + ".bz2"))
        return 1;
    const uint64_t bytes = uint64_t(mib) << 20;
    Result<BlockMap> m = load_block_map(map);
    if (!m) {
        std::fprintf(stderr, "%s\n", m.error().c_str());
        return 1;
    }
    std::printf("image %u MiB (%s), mapped %.1f MiB in %zu ranges; %u cores; best of %d\n", mib,
                synthetic ? "synthetic" : "GPT, ext4 of /usr/share/man/man1 and of /usr/bin",
                m->mapped_count * m->block_size / 1048576.0, m->ranges.size(), std::thread::hardware_concurrency(),
                g_rounds);

    struct Form {
        const char* form;
        std::vector<std::string> parallel;  // the parallel decompressor: the goal
        std::vector<std::string> single;    // the single-threaded one, for information
    } forms[] = {
        {"zst", {"pzstd", "-q", "-d", "-p", "2", "-c"}, {"zstd", "-dc"}},
        {"xz", {"xz", "-dc", "-T2"}, {"xz", "-dc", "-T1"}},
        {"gz", {"pigz", "-dc"}, {"gzip", "-dc"}},
        {"bz2", {"lbzip2", "-dc", "-n", "2"}, {"bzip2", "-dc"}},
    };
    auto words = [](const std::vector<std::string>& w) {
        std::string text;
        for (const auto& a : w)
            text += (text.empty() ? "" : " ") + a;
        return text;
    };
    auto with = [](std::vector<std::string> w, const std::string& file) {
        w.push_back(file);
        return w;
    };
    bool all_ok = true;
    std::printf("\nTimes: wall (CPU) seconds. Ratio: the parallel tool's wall time over the stream's (goal 0.9 or more).\n");
    std::printf("\n| Form | Stream with map | MB/s | Peak (own; liblzma) | Parallel tool | Time | Peak | Ratio | "
                "Stream, one thread | Single-threaded tool |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Form& f : forms) {
        std::string file = img + "." + f.form;
        std::vector<Side> sides = {
            {"stream", {self, "--child", file, map}},
            {words(f.parallel), with(f.parallel, file)},
            {"stream, one thread", {self, "--child", file, map, "", "1"}},
            {words(f.single), with(f.single, file)},
        };
        std::vector<Best> b = measure(sides);
        for (const Best& x : b)
            all_ok = all_ok && x.ok;
        unsigned long long data = 0;
        long own_peak = 0, xz_peak = 0;
        std::sscanf(b[0].report.c_str(), "%llu %ld %ld", &data, &own_peak, &xz_peak);
        std::printf("| %s | %.2f (%.2f) | %.0f | %.1f MiB (%.1f; %.1f) | `%s` | %.2f (%.2f) | %.1f MiB | %.2f | "
                    "%.2f (%.2f), %.1f MiB | `%s` %.2f (%.2f) |\n",
                    f.form, b[0].seconds, b[0].cpu, mbps(bytes, b[0].seconds), b[0].peak_mib, own_peak / 1024.0,
                    xz_peak / 1024.0, words(f.parallel).c_str(), b[1].seconds, b[1].cpu, b[1].peak_mib,
                    b[1].seconds / b[0].seconds, b[2].seconds, b[2].cpu, b[2].peak_mib, words(f.single).c_str(),
                    b[3].seconds, b[3].cpu);
        std::fflush(stdout);
    }

    // Into a file: what the station's cache does at its start with a compressed image.
    {
        std::string xz = img + ".xz", zst = img + ".zst";
        std::vector<Side> sides = {
            {"xz into a file", {self, "--child", xz, map, dir + "/out1.img"}},
            {"xz into a file, one thread", {self, "--child", xz, map, dir + "/out2.img", "1"}},
            {"zst into a file", {self, "--child", zst, map, dir + "/out3.img"}},
            {"bmaptool copy", {"bmaptool", "-q", "copy", "--bmap", map, zst, dir + "/out4.img"}},
        };
        std::vector<Best> b = measure(sides);
        for (const Best& x : b)
            all_ok = all_ok && x.ok;
        bool same = sh("cmp -s " + dir + "/out1.img " + dir + "/out4.img") &&
                    sh("cmp -s " + dir + "/out2.img " + dir + "/out4.img") &&
                    sh("cmp -s " + dir + "/out3.img " + dir + "/out4.img");
        std::printf("\nInto a file (with map): .xz %.3f s (%.1f MiB), on one thread as before %.3f s (%.1f MiB); "
                    ".zst %.3f s (%.1f MiB), bmaptool copy %.3f s (%.1f MiB); outputs %s\n",
                    b[0].seconds, b[0].peak_mib, b[1].seconds, b[1].peak_mib, b[2].seconds, b[2].peak_mib,
                    b[3].seconds, b[3].peak_mib, same ? "equal" : "DIFFER");
        all_ok = all_ok && same;
    }

    if (big) {
        // Peak memory against image size: sparse images of 64 MiB and 8 GiB with 32 MiB of data.
        std::printf("\n| Image | Form | Map | Time | Own peak | Max RSS |\n|---|---|---|---|---|---|\n");
        for (uint64_t size_mib : {64ull, 8192ull}) {
            std::string big_img = dir + "/big.img";
            std::filesystem::remove(big_img);
            if (!make_content(big_img, 32) || truncate(big_img.c_str(), off_t(size_mib) << 20) != 0 ||
                !sh("bmaptool -q create " + big_img + " -o " + big_img + ".bmap") ||
                !sh("zstd -q -T2 -f -c " + big_img + " > " + big_img + ".zst"))
                return 1;
            for (bool with_map : {true, false}) {
                Spawned r = spawn_timed({self, "--child", big_img + ".zst", with_map ? big_img + ".bmap" : "-"});
                all_ok = all_ok && r.ok;
                long own = 0;
                std::sscanf(r.report.c_str(), "%*s %ld", &own);
                std::printf("| %llu MiB | zst | %s | %.2f s | %.1f MiB | %.1f MiB |\n",
                            static_cast<unsigned long long>(size_mib), with_map ? "yes" : "no", r.seconds, own / 1024.0,
                            r.peak_mib);
                std::fflush(stdout);
            }
        }
    }
    return all_ok ? 0 : 1;
}

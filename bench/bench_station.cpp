// zqstation against a plain shell script: K emulated boards (K = 1, 2, 4) each get the same image
// written with `zqflasher -s LOCATION WL 0 IMAGE`, once through the station (recipe "WL 0 IMAGE",
// --count K) and once by a shell script that starts the same children together and waits for
// them. Both run under the board emulator; the time of a side is the emulator's time from its
// start to the command's exit (its transcript's exit event). Best of N rounds, the two sides in
// alternating order; every run must exit 0 and leave every board's storage equal to the image.
//
//   bench_station [--mib 64] [--rounds 3] [--tool PATH] [--emu PATH] [--station PATH]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulated_bench.h"

namespace {

double exit_ms(const std::string& transcript)
{
    std::ifstream in(transcript);
    std::string line;
    double exit = -1;
    while (std::getline(in, line))
        if (line.find("\"ev\":\"exit\"") != std::string::npos)
            exit = zqbench::field_t(line);
    return exit;
}

bool same_file_prefix(const std::string& a, const std::string& b, std::size_t bytes)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    for (std::size_t done = 0; done < bytes; done += x.size()) {
        fa.read(x.data(), static_cast<std::streamsize>(x.size()));
        fb.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (!fa || !fb || x != y)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    zqbench::Setup s = zqbench::parse_setup(argc, argv);
    std::string station = (s.exe.parent_path().parent_path() / "src/zqstation").string();
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--station")
            station = argv[i + 1];
    if (!zqbench::make_work_dir(s, "/tmp/zqbsXXXXXX"))
        return 1;
    const std::string image = s.dir + "/image.bin";
    zqbench::write_pattern(s, image);
    {
        std::ofstream recipe(s.dir + "/recipe.txt");
        recipe << "WL 0 " << image << "\n";
    }
    std::printf("%u MiB to each board, best of %u rounds (ms from the emulator's start to the command's exit)\n",
                s.mib, s.rounds);
    std::printf("%6s %12s %12s %16s %12s %12s\n", "boards", "station", "script", "station/script", "station K/1",
                "script K/1");

    double one[2] = {0, 0};
    int failures = 0;
    for (unsigned boards : {1u, 2u, 4u}) {
        {
            std::ofstream out(s.scenario);
            for (unsigned k = 1; k <= boards; ++k)
                out << "[usb b" << k << "]\nvid=0x5a52\npid=0x0140\nbcdusb=0x0201\nports=" << k << "\nstorage=" << s.dir
                    << "/b" << k << ".img\nstorage_size=" << (static_cast<unsigned long long>(s.mib) << 20) << "\n\n";
        }
        const std::vector<std::string> stationCmd = {station,  "--tool",  s.tool, "--count", std::to_string(boards),
                                                     "--log-dir", s.dir + "/logs", s.dir + "/recipe.txt"};
        // The script side fails as a whole when any child fails: each status is checked.
        std::string checked = "fail=0; ";
        for (unsigned k = 1; k <= boards; ++k)
            checked += "'" + s.tool + "' -s 10" + std::to_string(k) + " WL 0 '" + image + "' >/dev/null & p" +
                       std::to_string(k) + "=$!; ";
        for (unsigned k = 1; k <= boards; ++k)
            checked += "wait $p" + std::to_string(k) + " || fail=1; ";
        checked += "exit $fail";
        const std::vector<std::string> scriptCmd = {"/bin/sh", "-c", checked};

        double best[2] = {0, 0};
        for (unsigned round = 0; round < s.rounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const int side = (round % 2 == 0) ? turn : 1 - turn;  // 0 station, 1 script
                for (unsigned k = 1; k <= boards; ++k)
                    std::remove((s.dir + "/b" + std::to_string(k) + ".img").c_str());
                const std::string transcript = s.dir + "/t.jsonl";
                std::vector<std::string> args = {s.emu,      "--scenario", s.scenario, "--transcript",
                                                 transcript, "--watchdog", "600",      "--"};
                const auto& cmd = side == 0 ? stationCmd : scriptCmd;
                args.insert(args.end(), cmd.begin(), cmd.end());
                const int rc = zqbench::run(args, s.dir);
                const double ms = exit_ms(transcript);
                bool ok = rc == 0 && ms > 0;
                for (unsigned k = 1; ok && k <= boards; ++k)
                    ok = same_file_prefix(s.dir + "/b" + std::to_string(k) + ".img", image,
                                          static_cast<std::size_t>(s.mib) << 20);
                if (!ok) {
                    std::fprintf(stderr, "%s with %u boards failed (exit %d)\n", side == 0 ? "station" : "script",
                                 boards, rc);
                    ++failures;
                    continue;
                }
                if (best[side] == 0 || ms < best[side])
                    best[side] = ms;
            }
        }
        if (boards == 1) {
            one[0] = best[0];
            one[1] = best[1];
        }
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("%6u %12.0f %12.0f %16.3f %12.3f %12.3f\n", boards, best[0], best[1], ratio(best[0], best[1]),
                    ratio(best[0], one[0]), ratio(best[1], one[1]));
        std::fflush(stdout);
    }
    std::filesystem::remove_all(s.dir);
    return failures == 0 ? 0 : 1;
}

// The cost of the station's records: a run's row (written, then completed at its end), a
// step's row (start and end), an input file's row with its hash already known, each committed and
// synced as the station does it. The database is a file in the directory given by
// ZQ_BENCH_DIR (default /tmp): the sync cost is the file system's.
//
//   bench_records [--benchmark_...]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "station/records/Hash.h"
#include "station/records/Store.h"

namespace {

struct Dir {
    Dir()
    {
        const char* base = std::getenv("ZQ_BENCH_DIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/zqrecbenchXXXXXX";
        path = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~Dir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

const records::Identity kWho{"0123456789abcdef0123456789abcdef", "line-1", "host", "op", "/r/recipe.txt",
                             std::string(64, 'a'), "1.0.0"};

records::RunStart start()
{
    records::RunStart s;
    s.slot = "A1";
    s.portPath = "1-1.4";
    s.location = "104";
    s.serial = "SN0001";
    s.logPath = "logs/x.log";
    s.startedAt = records::utc_now();
    return s;
}

void BM_RunRow(benchmark::State& state)
{
    Dir dir;
    records::Store store(dir.path + "/station.db");
    for (auto _ : state) {
        const auto id = store.beginRun(kWho, start());
        store.endRun(id, {"ok", std::nullopt, std::nullopt, "", 1, ""});
    }
}
BENCHMARK(BM_RunRow)->Unit(benchmark::kMillisecond);

void BM_StepRow(benchmark::State& state)
{
    Dir dir;
    records::Store store(dir.path + "/station.db");
    const auto run = store.beginRun(kWho, start());
    for (auto _ : state)
        store.endStep(store.beginStep(kWho.stationId, run, 2, "WL 0x800 system.simg", 1), 0);
}
BENCHMARK(BM_StepRow)->Unit(benchmark::kMillisecond);

void BM_InputRowHashKnown(benchmark::State& state)
{
    Dir dir;
    records::Store store(dir.path + "/station.db");
    const std::string image = dir.path + "/image.bin";
    std::ofstream(image) << std::string(1 << 20, 'x');
    records::FileHasher hasher;
    hasher.hash(image);
    const auto run = store.beginRun(kWho, start());
    for (auto _ : state) {
        const auto h = hasher.hash(image);
        store.addInput(kWho.stationId, run, h.path, h.size, h.sha256);
    }
}
BENCHMARK(BM_InputRowHashKnown)->Unit(benchmark::kMillisecond);

// The first hash of a file (what a changed or new image costs once).
void BM_Sha256PerMiB(benchmark::State& state)
{
    Dir dir;
    const std::string image = dir.path + "/image.bin";
    std::ofstream(image) << std::string(64 << 20, 'x');
    for (auto _ : state) {
        records::FileHasher hasher;
        benchmark::DoNotOptimize(hasher.hash(image));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_Sha256PerMiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

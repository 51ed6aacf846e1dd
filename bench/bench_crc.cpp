// Throughput of CRC_32, CRC_CCITT and P_RC4 over 64 MiB, next to zlib's crc32 on the same buffer.
// Before timing anything, each function's result over the buffer is checked against a plain
// table-driven form written out here; a mismatch ends the program with status 1.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/CRC.h"

namespace {

// That is 67108864 bytes, a multiple of both 8 and 512. buffer() writes eight bytes a step and
// run_rc4 passes whole blocks, neither with a check for a shorter tail, so a new size has to keep
// both divisions exact.
constexpr std::size_t kBufferSize = 64u << 20;
constexpr std::size_t kRc4Block = 512;  // the scrambler is applied per 512-byte block

// Built on the first call and shared by the checks and the benchmarks. The fixed seed gives the
// same bytes on every run, so printed checksums can be compared between runs. It is const, so code
// that scrambles in place has to take a copy.
const std::vector<BYTE>& buffer()
{
    static const std::vector<BYTE> data = [] {
        std::vector<BYTE> d(kBufferSize);
        std::mt19937_64 gen(20240309);
        for (std::size_t i = 0; i < d.size(); i += 8) {
            const auto v = gen();
            // Shifting takes the low byte first whatever the byte order of the machine, so the
            // content does not depend on the host.
            for (std::size_t k = 0; k < 8; ++k)
                d[i + k] = static_cast<BYTE>(v >> (8 * k));
        }
        return d;
    }();
    return data;
}

// Reference forms: one table built from the polynomial, one lookup per byte.
UINT ref_crc32(const std::vector<BYTE>& d)
{
    std::array<UINT, 256> table{};
    for (UINT i = 0; i < 256; ++i) {
        // This form works from the top bit down, so the index byte starts in bits 24 to 31 and
        // eight shifts push it out.
        UINT r = i << 24;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C10DB7u : r << 1;
        table[i] = r;
    }
    // Starts from 0, the same start value run_crc32 passes, and has no final inversion.
    UINT crc = 0;
    for (BYTE b : d)
        crc = (crc << 8) ^ table[(crc >> 24) ^ b];
    return crc;
}

USHORT ref_ccitt(const std::vector<BYTE>& d)
{
    std::array<USHORT, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i << 8;
        // r is wider than 16 bits and shifted-out bits stay above bit 15, where the test ignores
        // them and the cast below drops them. For i = 1, r goes from 0x0100 to 0x8000 in seven
        // shifts, and the eighth gives 0x10000 ^ 0x1021 = 0x11021, stored as 0x1021.
        for (int k = 0; k < 8; ++k)
            r = (r & 0x8000) ? ((r << 1) ^ 0x1021) : (r << 1);
        table[i] = static_cast<USHORT>(r);
    }
    unsigned crc = 0xFFFF;
    for (BYTE b : d)
        crc = ((crc << 8) ^ table[((crc >> 8) ^ b) & 0xFF]) & 0xFFFF;
    return static_cast<USHORT>(crc);
}

unsigned long ref_zlib_crc32(const std::vector<BYTE>& d)
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        // The mirrored form: bits leave at the low end, so the index byte needs no shift up. For i
        // = 0x80, seven shifts leave 1 and the eighth gives 0xEDB88320.
        uint32_t r = i;
        for (int k = 0; k < 8; ++k)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        table[i] = r;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (BYTE b : d)
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

// RC4 under the scrambling key, restarted for every 512-byte block.
std::vector<BYTE> ref_rc4_blocks(std::vector<BYTE> d)
{
    // d is a by-value copy, so the caller's data stays as it was and can still be compared.
    const Rc4Key& key = DefaultRc4Key();
    for (std::size_t off = 0; off < d.size(); off += kRc4Block) {
        // The state is rebuilt inside the loop because each block starts the keystream afresh;
        // carrying S, a or j over would make every block after the first differ.
        std::array<BYTE, 256> S{};
        for (int i = 0; i < 256; ++i)
            S[i] = static_cast<BYTE>(i);
        unsigned j = 0;
        for (int i = 0; i < 256; ++i) {
            // The key is repeated to cover all 256 steps, whatever its length.
            j = (j + S[i] + key[i % key.size()]) & 0xFF;
            std::swap(S[i], S[j]);
        }
        unsigned a = 0;
        j = 0;
        for (std::size_t n = off; n < off + kRc4Block && n < d.size(); ++n) {
            a = (a + 1) & 0xFF;
            j = (j + S[a]) & 0xFF;
            std::swap(S[a], S[j]);
            d[n] ^= S[(S[a] + S[j]) & 0xFF];
        }
    }
    return d;
}

UINT run_crc32(const std::vector<BYTE>& d) { return CRC_32(d.data(), static_cast<UINT>(d.size()), 0); }
USHORT run_ccitt(const std::vector<BYTE>& d) { return CRC_CCITT(d.data(), static_cast<UINT>(d.size())); }
unsigned long run_zlib(const std::vector<BYTE>& d)
{
    // crc32 with a null buffer returns zlib's start value, and crc32_z takes the length as a
    // size_t.
    return crc32_z(crc32(0L, Z_NULL, 0), d.data(), d.size());
}
void run_rc4(std::vector<BYTE>& d)
{
    // The length parameter is a USHORT, so the buffer has to go in pieces: 64 MiB cast to 16 bits
    // would be 0.
    for (std::size_t off = 0; off < d.size(); off += kRc4Block)
        P_RC4(d.data() + off, static_cast<USHORT>(kRc4Block));
}

bool check_results()
{
    const auto& d = buffer();
    bool ok = true;
    auto report = [&](const char* name, unsigned long got, unsigned long want) {
        std::printf("%-10s 0x%08lx (reference 0x%08lx) %s\n", name, got, want, got == want ? "ok" : "MISMATCH");
        // ok stays false after one mismatch, yet the later functions are still run and printed.
        ok = ok && got == want;
    };
    report("CRC_32", run_crc32(d), ref_crc32(d));
    report("CRC_CCITT", run_ccitt(d), ref_ccitt(d));
    report("zlib crc32", run_zlib(d), ref_zlib_crc32(d));
    // run_rc4 works in place, so it gets a copy and d stays the input for the reference.
    std::vector<BYTE> scrambled = d;
    run_rc4(scrambled);
    const bool rc4ok = scrambled == ref_rc4_blocks(d);
    std::printf("%-10s %s\n", "P_RC4", rc4ok ? "ok" : "MISMATCH");
    return ok && rc4ok;
}

void BM_CRC_32(benchmark::State& state)
{
    const auto& d = buffer();
    // DoNotOptimize keeps the result in use; without it the compiler could drop a call whose value
    // nobody reads.
    for (auto _ : state)
        benchmark::DoNotOptimize(run_crc32(d));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_CRC_CCITT(benchmark::State& state)
{
    const auto& d = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(run_ccitt(d));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_P_RC4(benchmark::State& state)
{
    // A private copy, made outside the timed loop. Each iteration scrambles what the last one
    // left, and since the keystream is the same each time, every second pass restores the original
    // bytes.
    std::vector<BYTE> d = buffer();
    for (auto _ : state) {
        run_rc4(d);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_zlib_crc32(benchmark::State& state)
{
    const auto& d = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(run_zlib(d));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

BENCHMARK(BM_CRC_32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CRC_CCITT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P_RC4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_crc32)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // Comes before the library sees the arguments, so the check also runs when a filter selects
    // just one benchmark. It builds the shared buffer too, which keeps that cost out of the
    // timings.
    if (!check_results())
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Helpers of the SPI end-to-end tests: checksums as the board computes them, test bytes, loader
// files made with the packer, the emulated /dev listing and the expected console lines.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace spie2e {

constexpr long long kMailbox = 0xFEC0F000;
constexpr long long kIramData = 0xFEC02000;
constexpr long long kIramCode = 0xFEC03000;
constexpr long long kWindow = 0xFEC04000;

// The loader CRC-32: MSB first over 0x04C10DB7, no reflection, no inversion.
inline uint32_t crc32Loader(const std::string& bytes, uint32_t crc = 0)
{
    for (unsigned char b : bytes) {
        crc ^= static_cast<uint32_t>(b) << 24;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C10DB7u : crc << 1;
    }
    return crc;
}

// CRC-16/CCITT-FALSE.
inline uint16_t crcCcitt(const std::string& bytes)
{
    uint16_t crc = 0xFFFF;
    for (unsigned char b : bytes) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// Deterministic test bytes.
inline std::string testBytes(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

inline std::string quoted(const std::string& word)
{
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A loader file whose FlashData and FlashBoot hold these plain bytes (stored scrambled);
// withData false leaves FlashData out.
inline std::string packLoader(zq::Bench& b, const std::string& name, const std::string& data, const std::string& code,
                              bool withData = true)
{
    const std::string dataPath = b.writeFile(name + ".data", data);
    const std::string codePath = b.writeFile(name + ".code", code);
    std::string desc = "loader\n"
                       "entry 471 DDR size=300 seed=1\n"
                       "entry 472 USB size=500 seed=2\n";
    if (withData)
        desc += "entry loader FlashData file=" + dataPath + "\n";
    desc += "entry loader FlashBoot file=" + codePath + "\n";
    const std::string descPath = b.writeFile(name + ".desc", desc);
    const std::string out = b.workDir() + "/" + name;
    const std::string cmd = quoted(zq::Bench::packerPath()) + " " + quoted(descPath) + " " + quoted(out);
    EXPECT_FALSE(zq::Bench::packerPath().empty()) << "the packer is not built";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
}

// One tool run together with the emulated /dev as the tool's process sees it, in directory order.
struct ListedRun {
    std::vector<std::string> listing;
    zq::RunResult run;  // out holds only the tool's output
    double seconds = 0;  // wall time of the tool's run (with the listing before it)
};

inline ListedRun runListed(zq::Bench& b, const std::vector<std::string>& args, unsigned watchdog = 60)
{
    std::string script = "ls -f /dev; echo ===; exec \"$ZQ\"";
    for (const auto& a : args)
        script += " " + quoted(a);
    ListedRun lr;
    const auto start = std::chrono::steady_clock::now();
    lr.run = b.runScript(script, watchdog);
    lr.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto sep = lr.run.out.find("===\n");
    if (sep == std::string::npos) {
        ADD_FAILURE() << "no listing in: " << lr.run.out << lr.run.err;
        return lr;
    }
    size_t pos = 0;
    while (pos < sep) {
        const size_t end = lr.run.out.find('\n', pos);
        lr.listing.push_back(lr.run.out.substr(pos, end - pos));
        pos = end + 1;
    }
    lr.run.out = lr.run.out.substr(sep + 4);
    return lr;
}

// Natural order of node names: digit runs compare as numbers (spidev2.0 < spidev10.0).
inline bool naturalLess(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie])))
                ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je])))
                ++je;
            const unsigned long long x = std::stoull(a.substr(i, ie - i));
            const unsigned long long y = std::stoull(b.substr(j, je - j));
            if (x != y)
                return x < y;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

// The console lines of the node search: every entry up to the first "spidev" one whose path fits
// the tool's 100-byte buffer, then the chosen path: the entry named `wanted`, or without one the
// first fitting "spidev" entry in natural order. Without such an entry only the listing.
inline std::string searchLines(const std::vector<std::string>& listing, bool* found = nullptr,
                               const std::string& wanted = {})
{
    std::string out = "start to find spidev.\r\n";
    bool listed = false;
    std::string chosen;
    for (const auto& name : listing) {
        if (!listed)
            out += name + "\r\n";
        if (name.compare(0, 6, "spidev") != 0 || ("/dev/" + name).size() >= 100)
            continue;
        listed = true;
        if (wanted.empty() ? (chosen.empty() || naturalLess(name, chosen)) : name == wanted)
            chosen = name;
    }
    if (found)
        *found = !chosen.empty();
    return chosen.empty() ? out : out + "spidev=/dev/" + chosen + "\r\n";
}

// Start-up lines and the node search of one run.
inline std::string opening(const zq::Bench& b, const ListedRun& lr) { return b.startupPrefix() + searchLines(lr.listing); }

inline const char* const kLinkLines =
    "start to check 0x0FF0AA55.\r\n"
    "start to write 0x12345678.\r\n"
    "start to read 0x12345678.\r\n"
    "start to set txd_dp in ctrl0.\r\n";

// Events that show a tool fault on the wire.
inline void expectCleanWire(const zq::RunResult& r)
{
    EXPECT_TRUE(r.events("spi_protocol_error").empty()) << r.events("spi_protocol_error").at(0).raw;
    EXPECT_TRUE(r.events("spi_unknown_ioctl").empty());
}

// The payload writes of a block of bytes at addr: frames of at most 3072 bytes, in order, each
// with its address and checksum. Checks them against the run's spi_write events starting at
// index `from` and returns the index after them.
inline size_t expectBlockWritten(const std::vector<zq::Event>& writes, size_t from, long long addr,
                                 const std::string& bytes)
{
    size_t i = from;
    for (size_t off = 0; off < bytes.size(); off += 3072, ++i) {
        const std::string frame = bytes.substr(off, 3072);
        if (i >= writes.size()) {
            ADD_FAILURE() << "missing frame at offset " << off;
            return i;
        }
        EXPECT_EQ(writes[i].num("addr"), addr + static_cast<long long>(off)) << writes[i].raw;
        EXPECT_EQ(writes[i].num("len"), static_cast<long long>(frame.size())) << writes[i].raw;
        EXPECT_EQ(writes[i].num("crc32"), crc32Loader(frame)) << writes[i].raw;
    }
    return i;
}

}  // namespace spie2e

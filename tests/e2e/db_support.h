// Loader fixtures for the DB end-to-end tests: plain entry bytes written to the bench's work
// directory and loader files packed from them with zqpack.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"

namespace dbtest {

// pid 0x0140 is a ZQ40 board; bcdUSB bit 0 clear: mask-ROM mode. Location 1-3.
inline const std::string kMaskRomBoard = "vid=0x5a52\npid=0x0140\nbcdusb=0x0200\nbus=1\nports=3\n";
inline const std::string kLoaderBoard = "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nbus=1\nports=3\n";

// Deterministic bytes for one seed.
inline std::string Pattern(std::size_t size, unsigned seed)
{
    std::string out(size, '\0');
    unsigned x = seed * 2654435761u + 12345u;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return out;
}

// Packs a description with zqpack into the work directory; returns the output path.
inline std::string Pack(zq::Bench& b, const std::string& name, const std::string& description)
{
    const std::string desc = b.writeFile(name + ".desc", description);
    const std::string out = b.workDir() + "/" + name;
    const std::string cmd = "'" + zq::Bench::packerPath() + "' '" + desc + "' '" + out + "'";
    EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
    return out;
}

inline std::string Sha256(zq::Bench& b, const std::string& bytes)
{
    const std::string path = b.writeFile("sha.tmp", bytes);
    std::string result;
    if (FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r")) {
        char buf[65] = {};
        if (std::fread(buf, 1, 64, p) == 64)
            result = buf;
        pclose(p);
    }
    EXPECT_EQ(64u, result.size());
    return result;
}

// Index of the first transcript event of a type (and, when given, a numeric field value); -1 when none.
inline long FindEvent(const zq::RunResult& r, const std::string& ev, const std::string& key = {}, long long value = 0)
{
    for (std::size_t i = 0; i < r.transcript.size(); ++i) {
        const zq::Event& e = r.transcript[i];
        if (e.ev() == ev && (key.empty() || (e.has(key) && e.num(key) == value)))
            return static_cast<long>(i);
    }
    return -1;
}

// Milliseconds from the first event of type `from` to the first of type `to`; when either is
// missing the test fails and the result is -1.
inline double MsBetween(const zq::RunResult& r, const std::string& from, const std::string& to)
{
    const long first = FindEvent(r, from);
    const long second = FindEvent(r, to);
    EXPECT_GE(first, 0) << "no " << from << " event";
    EXPECT_GE(second, 0) << "no " << to << " event";
    if (first < 0 || second < 0)
        return -1;
    return r.transcript[static_cast<std::size_t>(second)].real("t") -
           r.transcript[static_cast<std::size_t>(first)].real("t");
}

inline bool HasLogLine(const zq::Bench& b, const std::string& line)
{
    for (const std::string& l : b.logLines())
        if (l == line)
            return true;
    return false;
}

}  // namespace dbtest

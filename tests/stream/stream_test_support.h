// Fixtures of the image-stream tests: made once per build tree by make_fixtures.sh.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/Hex.h"

inline const std::string& fixture_dir() {
    static const std::string dir = [] {
        std::string cmd = std::string("bash '") + ZQ_STREAM_FIXTURE_SCRIPT + "' '" + ZQ_STREAM_FIXTURE_DIR + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "fixture script failed: " << cmd;
        return std::string(ZQ_STREAM_FIXTURE_DIR);
    }();
    return dir;
}

inline std::string fixture(const std::string& name) { return fixture_dir() + "/" + name; }

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

inline void spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A scratch file beside the fixtures, named after the running test.
inline std::string scratch(const std::string& suffix) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name() + suffix;
    for (char& c : name)
        if (c == '/')
            c = '_';
    return fixture_dir() + "/" + name;
}

inline std::string sha256_hex(const std::string& data) { return digest_hex(EVP_sha256(), data); }

// Gives an edited 2.0 map a correct own checksum again, so that it is refused for the edit itself.
inline std::string reseal(std::string map) {
    const std::string open = "<BmapFileChecksum>";
    size_t at = map.find(open);
    if (at == std::string::npos)
        return map;
    at += open.size();
    while (map[at] == ' ')
        ++at;
    map.replace(at, 64, std::string(64, '0'));
    map.replace(at, 64, sha256_hex(map));
    return map;
}

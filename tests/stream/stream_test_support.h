// Fixtures of the image-stream tests: made once per build tree by make_fixtures.sh.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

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
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

inline std::string sha256_hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return hex;
}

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

// zqpack: writes a loader file or a firmware container described by a small text file.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "packer_lib.h"

namespace {

// Turns a text description into one binary output file, or writes seeded filler bytes in --pattern
// mode. main settles the mode and optional key, reads the whole description into memory, lets
// BuildFromDescription fill a buffer and opens the output last, so a failed build leaves an
// existing output file untouched. Exit status is 2 for a bad command line, 1 for a failed read,
// build or write.
int usage()
{
    std::fprintf(stderr,
                 "usage: zqpack [--key HEX32] DESCRIPTION OUTPUT\n"
                 "       zqpack --pattern SIZE SEED OUTPUT\n"
                 "DESCRIPTION may be - for standard input. See tools/packer/README.md.\n");
    return 2;
}

bool write_file(const char* path, const zqpack::Bytes& bytes)
{
    // Binary mode keeps newline translation from altering the bytes on platforms that do it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv)
{
    int arg = 1;
    if (argc == 5 && std::strcmp(argv[1], "--pattern") == 0) {
        // Base 0 accepts decimal, 0x hex and octal with a leading 0, so 010 means 8.
        const unsigned long size = std::strtoul(argv[2], nullptr, 0);
        const unsigned long seed = std::strtoul(argv[3], nullptr, 0);
        if (!write_file(argv[4], zqpack::PatternBytes(size, static_cast<std::uint32_t>(seed)))) {
            std::fprintf(stderr, "zqpack: cannot write %s\n", argv[4]);
            return 1;
        }
        return 0;
    }
    std::optional<Rc4Key> key;
    if (argc >= 2 && std::strcmp(argv[1], "--key") == 0) {
        Rc4Key k{};
        if (argc < 3 || !ParseRc4Key(argv[2], k)) {
            std::fprintf(stderr, "zqpack: --key needs 32 hexadecimal digits\n");
            return 2;
        }
        key = k;
        arg = 3;
    }
    // Exactly two arguments must remain: with --key, argc is 5 and arg is 3, leaving 2.
    if (argc - arg != 2)
        return usage();

    const std::string descPath = argv[arg];
    std::string text;
    std::string baseDir;
    if (descPath == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(descPath);
        if (!in) {
            std::fprintf(stderr, "zqpack: cannot read %s\n", descPath.c_str());
            return 1;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto slash = descPath.rfind('/');
        // specs/a.txt gives specs, and a bare a.txt gives the current directory; for standard
        // input baseDir stays empty.
        baseDir = slash == std::string::npos ? "." : descPath.substr(0, slash);
    }

    zqpack::Bytes bytes;
    std::string error;
    if (!zqpack::BuildFromDescription(text, baseDir, key, bytes, error)) {
        std::fprintf(stderr, "zqpack: %s: %s\n", descPath.c_str(), error.c_str());
        return 1;
    }
    if (!write_file(argv[arg + 1], bytes)) {
        std::fprintf(stderr, "zqpack: cannot write %s\n", argv[arg + 1]);
        return 1;
    }
    return 0;
}

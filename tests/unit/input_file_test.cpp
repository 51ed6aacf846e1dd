// The opener shared by every file the tool reads: which kinds of file it accepts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/InputFile.h"

namespace fs = std::filesystem;

TEST(InputFile, AcceptsRegularFilesAndRefusesOtherKinds)
{
    char tmpl[] = "/tmp/zqinXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    std::ofstream(dir / "data.bin", std::ios::binary) << "0123456789";
    std::ofstream(dir / "empty.bin", std::ios::binary);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "subdir");
    fs::create_symlink(dir / "data.bin", dir / "link.bin");

    struct Case {
        const char* name;
        std::string path;
        int error;  // 0: opened
        std::string content;
    };
    const Case cases[] = {
        {"regular file", dir / "data.bin", 0, "0123456789"},
        {"empty regular file", dir / "empty.bin", 0, ""},
        {"symbolic link to a regular file", dir / "link.bin", 0, "0123456789"},
        {"FIFO without a writer", dir / "fifo", EINVAL, ""},
        {"directory", dir / "subdir", EISDIR, ""},
        {"character device", "/dev/null", EINVAL, ""},
        {"missing file", dir / "missing", ENOENT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const InputFile file(c.path.c_str());
        EXPECT_EQ(file.error(), c.error);
        EXPECT_EQ(static_cast<bool>(file), c.error == 0);
        if (!file) {
            EXPECT_EQ(file.get(), nullptr);
            continue;
        }
        EXPECT_TRUE(file.isRegular());
        EXPECT_EQ(file.size(), static_cast<long long>(c.content.size()));
        std::string read(c.content.size() + 1, '\0');
        read.resize(std::fread(read.data(), 1, read.size(), file.get()));
        EXPECT_EQ(read, c.content);
        EXPECT_NE(std::feof(file.get()), 0);
    }
    fs::remove_all(dir);
}

// The opener shared by every file the tool reads: which kinds of file it accepts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/InputFile.h"

namespace fs = std::filesystem;

namespace {

// A loop device over a file, detached again at the end; path() is empty (and reason says why)
// when none can be set up, as in a container without loop devices or without root.
class LoopDevice {
public:
    LoopDevice(const std::string& file, std::string& reason)
    {
        // The path stands between single quotes and so must not contain one. Error output is
        // joined to the normal output so that it can be given in the reason.
        const std::string cmd = "losetup --find --show '" + file + "' 2>&1";
        std::string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof(buf), p))
                out += buf;
            const int status = pclose(p);
            // The device name comes with a newline, which has to go before it can be used as a
            // path.
            while (!out.empty() && out.back() == '\n')
                out.pop_back();
            // Both conditions are needed: because error output is mixed in, text alone proves no
            // success, and the exit status alone gives no path.
            if (status == 0 && out.rfind("/dev/loop", 0) == 0) {
                m_path = out;
                return;
            }
        }
        reason = "no loop device could be set up (" + (out.empty() ? std::string("losetup did not run") : out) + ")";
    }
    // Detaches only what the constructor set up, since an empty path means there is no device. A
    // failure is ignored, as a destructor has no caller to report it to.
    ~LoopDevice()
    {
        if (!m_path.empty()) {
            const int rc = std::system(("losetup -d '" + m_path + "' 2>/dev/null").c_str());
            static_cast<void>(rc);
        }
    }
    // A copy would detach the same device a second time.
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace

TEST(InputFile, AcceptsRegularFilesAndRefusesOtherKinds)
{
    char tmpl[] = "/tmp/zqinXXXXXX";
    // mkdtemp() writes the final name into the array, which is why tmpl is not a pointer to a
    // literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    std::ofstream(dir / "data.bin", std::ios::binary) << "0123456789";
    std::ofstream(dir / "empty.bin", std::ios::binary);
    // A plain open for reading would wait here for a writer, so this row also shows that the
    // opener does not hang.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "subdir");
    fs::create_symlink(dir / "data.bin", dir / "link.bin");

    // A block device of known bytes: a loop device over 8 KiB (sized by the device, not by stat).
    std::string blockBytes(8192, '\0');
    // The pattern moves on by one every 256 bytes: byte 0 is 0 and byte 256 is 1 (1792 + 1, cut to
    // 8 bits). Data from the wrong block would therefore differ.
    for (std::size_t i = 0; i < blockBytes.size(); ++i)
        blockBytes[i] = static_cast<char>(i * 7 + i / 256);
    std::ofstream(dir / "block.img", std::ios::binary) << blockBytes;
    std::string skipReason;
    // Destroyed after the directory is removed at the end, which works because the device keeps
    // its backing file open.
    const LoopDevice loop((dir / "block.img").string(), skipReason);

    struct Case {
        const char* name;
        std::string path;
        int error;  // 0: opened
        std::string content;
        bool regular = true;
    };
    std::vector<Case> cases = {
        {"regular file", dir / "data.bin", 0, "0123456789"},
        {"empty regular file", dir / "empty.bin", 0, ""},
        {"symbolic link to a regular file", dir / "link.bin", 0, "0123456789"},
        {"FIFO without a writer", dir / "fifo", EINVAL, ""},
        {"directory", dir / "subdir", EISDIR, ""},
        {"character device", "/dev/null", EINVAL, ""},
        {"missing file", dir / "missing", ENOENT, ""},
    };
    // Without a loop device just this row is left out, and the others still run.
    if (!loop.path().empty())
        cases.push_back({"block device", loop.path(), 0, blockBytes, false});
    else
        std::printf("[  SKIPPED ] block device row: %s\n", skipReason.c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const InputFile file(c.path.c_str());
        EXPECT_EQ(file.error(), c.error);
        EXPECT_EQ(static_cast<bool>(file), c.error == 0);
        if (!file) {
            EXPECT_EQ(file.get(), nullptr);
            continue;
        }
        EXPECT_EQ(file.isRegular(), c.regular);
        EXPECT_EQ(file.size(), static_cast<long long>(c.content.size()));
        // One byte more than expected is asked for, so that a surplus byte would show and the read
        // runs into the end of the file, which feof() below needs.
        std::string read(c.content.size() + 1, '\0');
        read.resize(std::fread(read.data(), 1, read.size(), file.get()));
        EXPECT_EQ(read, c.content);
        EXPECT_NE(std::feof(file.get()), 0);
    }
    fs::remove_all(dir);
}

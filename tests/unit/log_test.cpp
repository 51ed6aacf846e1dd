// The day's log file: its name, line format, cut at 1022 characters, and the cases that write nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/ZQLog.h"

namespace fs = std::filesystem;

namespace {

// Uses local time. tm_year counts from 1900 and tm_mon from 0, hence the two additions.
std::string day_file_suffix()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d.txt", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return buf;
}

// Binary mode keeps the \r\n line ends as they were written. A file that cannot be opened gives an
// empty string.
std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> files_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// Gives each test a new empty directory, so whatever is found in it was put there by that test.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zqlogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The one file the log wrote; fails the test unless there is exactly one.
    std::string only_file()
    {
        const auto names = files_in(m_dir);
        // EXPECT and not ASSERT, because an ASSERT can be used only in a function returning void.
        // With no file the result is an empty string.
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? std::string() : read_file(m_dir / names[0]);
    }

    fs::path m_dir;
};

}  // namespace

TEST_F(LogTest, FileNameAndLineFormat)
{
    // Taken before the first write, so that the name can be compared with the day before and the
    // day after a midnight in between.
    const std::string suffix = day_file_suffix();
    {
        CZQLog log(m_dir.string(), "log", true);
        log.Record("first %d", 1);
        // Record() adds its own line end even if the text already has one, so the expected text
        // below has an empty line after this one.
        log.Record("Zqflasher %s", "v1.1\r\n");
        log.Record("%s", "third");
    }
    const auto names = files_in(m_dir);
    ASSERT_EQ(names.size(), 1u);
    // The name is read from the clock at each write; a run across midnight sees the next day.
    EXPECT_TRUE(names[0] == "log" + suffix || names[0] == "log" + day_file_suffix()) << names[0];

    const std::string text = read_file(m_dir / names[0]);
    const std::regex expected("\\d\\d:\\d\\d:\\d\\d \tfirst 1\r\n"
                              "\\d\\d:\\d\\d:\\d\\d \tZqflasher v1\\.1\r\n\r\n"
                              "\\d\\d:\\d\\d:\\d\\d \tthird\r\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogTest, TrailingSlashMakesNoDifference)
{
    // Both logs are open on the same directory and day. Finding both lines in one file shows that
    // the second adds to it and does not replace it.
    CZQLog plain(m_dir.string(), "log", true);
    CZQLog slashed(m_dir.string() + "/", "log", true);
    EXPECT_EQ(static_cast<std::string>(plain.LogSavePath), m_dir.string() + "/");
    EXPECT_EQ(static_cast<std::string>(slashed.LogSavePath), m_dir.string() + "/");
    plain.Record("a");
    slashed.Record("b");
    const std::string text = only_file();
    EXPECT_NE(text.find("\ta\r\n"), std::string::npos);
    EXPECT_NE(text.find("\tb\r\n"), std::string::npos);
}

TEST_F(LogTest, EmptyPrefixBecomesLog)
{
    CZQLog log(m_dir.string(), "", true);
    log.Record("x");
    const auto names = files_in(m_dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].substr(0, 3), "Log");
    // Compares lengths, as the date varies: 3 letters, 10 characters of date and 4 of extension
    // make 17.
    EXPECT_EQ(names[0].size(), std::string("Log2024-01-01.txt").size());
}

TEST_F(LogTest, NothingWrittenWhenDisabledOrDirectoryMissing)
{
    CZQLog disabled(m_dir.string(), "log", false);
    disabled.Record("not written");
    EXPECT_FALSE(static_cast<bool>(disabled.EnableLog));

    const fs::path later = m_dir / "later";
    CZQLog missing(later.string(), "log", true);
    // The directory is looked for in the constructor. When it is missing the path is emptied, and
    // a later Record() does not look again.
    EXPECT_EQ(static_cast<std::string>(missing.LogSavePath), "");
    fs::create_directory(later);  // created after construction: still no output
    missing.Record("not written either");
    EXPECT_TRUE(fs::is_empty(later));
    // Removed so that the directory is empty for the check below, and so that only_file() later
    // counts the log file alone.
    fs::remove(later);
    EXPECT_TRUE(fs::is_empty(m_dir));

    // The path was kept although the log was created disabled, so setting the flag is enough to
    // start writing.
    disabled.EnableLog = true;
    disabled.Record("written");
    EXPECT_NE(only_file().find("\twritten\r\n"), std::string::npos);
}

TEST_F(LogTest, LongTextIsCutAt1022Characters)
{
    CZQLog log(m_dir.string(), "log", true);
    // The limit counts the message alone, not the time, the tab or the line end. This text is
    // exactly at the limit and must come through whole.
    const std::string exact(1022, 'a');
    const std::string longer = std::string(1022, 'b') + "cut";
    log.Record("%s", exact.c_str());
    log.Record("%s", longer.c_str());
    const std::string text = only_file();
    EXPECT_NE(text.find("\t" + exact + "\r\n"), std::string::npos);
    EXPECT_NE(text.find("\t" + std::string(1022, 'b') + "\r\n"), std::string::npos);
    EXPECT_EQ(text.find("cut"), std::string::npos);
}

TEST_F(LogTest, SaveBufferReplacesFileWithoutLogDirectory)
{
    // The log is disabled and its directory is absent, which shows that SaveBuffer() depends on
    // neither.
    CZQLog log((m_dir / "absent").string(), "log", false);
    const fs::path target = m_dir / "dump.bin";
    BYTE first[5] = {1, 2, 3, 4, 5};
    BYTE second[2] = {9, 0};
    ASSERT_TRUE(log.SaveBuffer(target.string(), first, sizeof(first)));
    // The second buffer is shorter, so bytes 3 to 5 of the first would still be there if the file
    // were overwritten without being cut.
    ASSERT_TRUE(log.SaveBuffer(target.string(), second, sizeof(second)));
    // The length is given because the data holds a zero byte, at which a plain literal would end.
    EXPECT_EQ(read_file(target), std::string("\x09\x00", 2));
    EXPECT_FALSE(log.SaveBuffer((m_dir / "no" / "such" / "dir").string(), first, sizeof(first)));
}

TEST_F(LogTest, MacroWritesOnlyThroughTheGlobalLog)
{
    ASSERT_EQ(g_pLogObject, nullptr);
    CZQLog log(m_dir.string(), "log", true);
    ZQ_LOG("before %d", 1);
    // A log object exists, but the macro does not find it until the global pointer is set.
    EXPECT_TRUE(fs::is_empty(m_dir));
    g_pLogObject = &log;
    ZQ_LOG("during %d", 2);
    // Must be reset before log is destroyed, or later tests would write through a dangling
    // pointer.
    g_pLogObject = nullptr;
    ZQ_LOG("after %d", 3);
    const std::string text = only_file();
    EXPECT_NE(text.find("\tduring 2\r\n"), std::string::npos);
    EXPECT_EQ(text.find("after"), std::string::npos);
}

TEST_F(LogTest, LineThatDoesNotFitIsCutBackWhole)
{
    // A file size limit (as a full disk) stops a write short; the part written is removed again,
    // so the next line that fits starts a line of its own instead of being glued to a fragment.
    CZQLog log(m_dir.string(), "log", true);
    log.Record("first");
    const auto names = files_in(m_dir);
    ASSERT_EQ(names.size(), 1u);
    const fs::path file = m_dir / names[0];
    const auto before = fs::file_size(file);
    // The limit is set in a child process, as it would otherwise apply to the rest of the test
    // run.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process. When it is ignored, the write comes back short
        // or fails, which is the case to be tested.
        std::signal(SIGXFSZ, SIG_IGN);
        // Time, space and tab take 10 characters, so the line of 100 x needs 112 bytes and does
        // not fit in 40, while "short" needs 17 and does.
        const rlimit limit{static_cast<rlim_t>(before + 40), static_cast<rlim_t>(before + 40)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        log.Record("%s", std::string(100, 'x').c_str());
        log.Record("short");
        // Leaves without running destructors or the test framework's own exit work, which belong
        // to the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = read_file(file);
    EXPECT_TRUE(std::regex_match(text, std::regex("\\d\\d:\\d\\d:\\d\\d \tfirst\r\n"
                                                  "\\d\\d:\\d\\d:\\d\\d \tshort\r\n")))
        << text;
}

TEST_F(LogTest, DescriptorTakesTheLinesInsteadOfTheDayFile)
{
    const fs::path target = m_dir / "fd.txt";
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        CZQLog log(m_dir.string(), "log", true);
        // From here on the lines go to the descriptor although the log directory is there and
        // usable, and no day file may appear.
        log.SetLogDescriptor(fd);
        log.Record("one %d", 1);
        log.Record("two");
    }
    // A log directory that does not exist stops nothing when a descriptor is given.
    CZQLog noDir((m_dir / "absent").string(), "log", true);
    // The same descriptor still works after the first log is gone, so a log does not close the one
    // it was given.
    noDir.SetLogDescriptor(fd);
    noDir.Record("three");
    ::close(fd);
    EXPECT_EQ(files_in(m_dir), std::vector<std::string>{"fd.txt"});
    EXPECT_TRUE(std::regex_match(read_file(target), std::regex("\\d\\d:\\d\\d:\\d\\d \tone 1\r\n"
                                                               "\\d\\d:\\d\\d:\\d\\d \ttwo\r\n"
                                                               "\\d\\d:\\d\\d:\\d\\d \tthree\r\n")))
        << read_file(target);
}

TEST(LogDescriptor, EnvironmentNamesAnOpenDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Kept in a variable because the table below stores its c_str() pointer.
    const std::string open = std::to_string(fds[1]);
    struct Case {
        const char* value;  // null: unset
        int fd;
    };
    // The text must be a whole number that names an open descriptor. "1x" fails on the trailing
    // letter, 99999 is a number with no descriptor behind it, and the twenty nines do not fit in
    // 64 bits.
    const Case cases[] = {{nullptr, -1}, {"", -1}, {"x", -1}, {"-1", -1}, {"1x", -1}, {"99999", -1},
                          {"99999999999999999999", -1}, {open.c_str(), fds[1]}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("ZQFLASHER_LOG_FD", c.value, 1);
        else
            unsetenv("ZQFLASHER_LOG_FD");
        EXPECT_EQ(LogDescriptorFromEnvironment(), c.fd);
    }
    // Unset again so that tests running later in this process do not pick up a descriptor that is
    // about to be closed.
    unsetenv("ZQFLASHER_LOG_FD");
    ::close(fds[0]);
    ::close(fds[1]);
}

// Start-up of the real binary, run from its own folder with its own HOME and no boards:
// where the data directory and config.ini are taken from, where the log goes, and the log's format.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

const std::string kVersionOut = "Zqflasher v1.1\r\n";

std::string day_log_name()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "log%04d-%02d-%02d.txt", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return buf;
}

// Lines of the log files in one directory, time stamp removed; the stamp's format is checked on the way.
std::vector<std::string> log_lines_in(const std::string& dir)
{
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string text = zq::readFile(e.path().string());
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t end = text.find("\r\n", pos);
            EXPECT_NE(end, std::string::npos) << "log line without \\r\\n in " << e.path();
            if (end == std::string::npos)
                break;
            std::string line = text.substr(pos, end - pos);
            pos = end + 2;
            if (line.empty()) {
                lines.push_back(line);
                continue;
            }
            EXPECT_TRUE(std::regex_search(line, std::regex("^\\d\\d:\\d\\d:\\d\\d \t"))) << line;
            lines.push_back(line.substr(10));
        }
    }
    return lines;
}

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    return names;
}

std::vector<std::string> startup_log(const std::string& exeDir, const std::string& configLine)
{
    return {"Zqflasher v1.1", "", "Current process in " + exeDir, configLine};
}

}  // namespace

TEST(Startup, NoConfigDirectoryUsesExecutableDirectory)
{
    zq::Bench b({.createConfigDir = false});
    const auto r = b.runNoBoards({"-v"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Not found config.ini\r\nProgram Data in " + b.exeDir() + "\r\n" + kVersionOut);
    EXPECT_FALSE(fs::exists(b.home() + "/.config"));
    EXPECT_EQ(files_in(b.exeDir() + "/log"), std::vector<std::string>{day_log_name()});
    EXPECT_EQ(log_lines_in(b.exeDir() + "/log"),
              startup_log(b.exeDir(), "Not found config.ini,in the " + b.exeDir() + "/config.ini"));
}

TEST(Startup, ConfigDirectoryWithoutConfigFile)
{
    zq::Bench b;
    const auto r = b.runNoBoards({"-v"});
    EXPECT_EQ(r.exitCode, 0);
    // The data directory is created, but without a config.ini the executable directory is used.
    EXPECT_TRUE(fs::is_directory(b.home() + "/.config/zqflasher"));
    EXPECT_EQ(r.out, "Not found config.ini\r\nProgram Data in " + b.exeDir() + "\r\n" + kVersionOut);
    EXPECT_EQ(log_lines_in(b.exeDir() + "/log"),
              startup_log(b.exeDir(),
                          "Not found config.ini,in the " + b.home() + "/.config/zqflasher/config.ini"));
    EXPECT_FALSE(fs::exists(b.home() + "/.config/zqflasher/log"));
}

TEST(Startup, ConfigBesideExecutableIsCopiedIntoDataDirectory)
{
    // The file beside the executable serves every user of the installation: it is copied, never
    // moved, and a user's own copy is not replaced afterwards.
    zq::Bench b;
    b.writeConfigBesideTool("rb_check_off=true\n");
    const std::string data = b.home() + "/.config/zqflasher";
    for (int run = 0; run < 2; ++run) {  // the second run finds the copy
        const auto r = b.runNoBoards({"-v"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "Program Data in " + data + "\r\n" + kVersionOut) << "run " << run;
        EXPECT_EQ(zq::readFile(b.exeDir() + "/config.ini"), run == 0 ? "rb_check_off=true\n" : "log_dir=/nowhere\n");
        EXPECT_EQ(zq::readFile(data + "/config.ini"), "rb_check_off=true\n");
        auto names = files_in(data);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"config.ini", "log"})) << "no copy left half-way";
        if (run == 0)
            b.writeConfigBesideTool("log_dir=/nowhere\n");
    }
    std::vector<std::string> twice = startup_log(b.exeDir(), "Using " + data + "/config.ini");
    const auto once = twice;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(log_lines_in(data + "/log"), twice);
    EXPECT_FALSE(fs::exists(b.exeDir() + "/log"));
}

TEST(Startup, ConfigInDataDirectoryWinsOverOneBesideExecutable)
{
    zq::Bench b;
    b.writeConfig("log_dir=" + b.workDir() + "/from-data\n");
    b.writeConfigBesideTool("log_dir=" + b.workDir() + "/from-exe\n");
    const auto r = b.runNoBoards({"-v"});
    EXPECT_EQ(r.out, "Program Data in " + b.home() + "/.config/zqflasher\r\n" + kVersionOut);
    EXPECT_TRUE(fs::exists(b.exeDir() + "/config.ini"));
    EXPECT_EQ(files_in(b.workDir() + "/from-data"), std::vector<std::string>{day_log_name()});
    EXPECT_FALSE(fs::exists(b.workDir() + "/from-exe"));
}

TEST(Startup, ConfigBesideExecutableWithoutConfigDirectory)
{
    zq::Bench b({.createConfigDir = false});
    b.writeConfigBesideTool("a=b\n");
    const auto r = b.runNoBoards({"-v"});
    EXPECT_EQ(r.out, "Program Data in " + b.exeDir() + "\r\n" + kVersionOut);
    EXPECT_TRUE(fs::exists(b.exeDir() + "/config.ini"));
    EXPECT_EQ(log_lines_in(b.exeDir() + "/log"),
              startup_log(b.exeDir(), "Using " + b.exeDir() + "/config.ini"));
}

TEST(Startup, DataDirectoryThatCannotBeCreated)
{
    zq::Bench b;
    b.writeFile("home/.config/zqflasher", "a file in the way");
    b.writeConfigBesideTool("a=b\n");
    const auto r = b.runNoBoards({"-v"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Program Data in " + b.exeDir() + "\r\n" + kVersionOut);
    EXPECT_TRUE(fs::exists(b.exeDir() + "/config.ini"));
}

TEST(Startup, RunsStartedTogetherOnAFreshHomeAllUseTheCopiedConfig)
{
    // Runs started together race to create the data directory and to copy config.ini into it;
    // each must end up with the whole copy. The race bites only now and then, so it is run many
    // times, with three runs (a bench of three boards) and with ten (where it bit often).
    for (const auto& [runs, rounds] : {std::pair{3, 10}, std::pair{10, 20}}) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::to_string(runs) + " runs, round " + std::to_string(round));
            zq::Bench b;
            b.writeConfigBesideTool("rb_check_off=true\n");
            const std::string data = b.home() + "/.config/zqflasher";
            ASSERT_FALSE(fs::exists(data));
            // Only where each run took its configuration from is checked: under the emulator a
            // libusb_init made by many processes at once now and then fails (-99), after this.
            const auto r = b.runScript("i=0; while [ $i -lt " + std::to_string(runs) +
                                           " ]; do i=$((i+1)); \"$ZQ\" -v > \"$WORK/out$i\" & done; wait",
                                       30);
            EXPECT_EQ(r.exitCode, 0);
            for (int i = 1; i <= runs; ++i)
                EXPECT_EQ(zq::readFile(b.workDir() + "/out" + std::to_string(i)).rfind("Program Data in " + data + "\r\n", 0),
                          0u);
            const auto log = log_lines_in(data + "/log");
            EXPECT_EQ(std::count(log.begin(), log.end(), "Using " + data + "/config.ini"), runs);
            EXPECT_FALSE(fs::exists(b.exeDir() + "/log"));
            EXPECT_EQ(zq::readFile(data + "/config.ini"), "rb_check_off=true\n");
            EXPECT_EQ(files_in(data).size(), 2u) << "config.ini and log only";
        }
    }
}

TEST(Startup, ConfigThatCannotBeReadIsAnEmptyConfiguration)
{
    // Found, but not a regular file, or too large to hold: every command still runs, with the
    // defaults. The 1 TiB file's buffer cannot be allocated (the sanitizer build is told to say so
    // instead of aborting).
    const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
        {"directory", [](const std::string& path) { fs::create_directory(path); }},
        {"FIFO without a writer", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"sparse file of 1 TiB",
         [](const std::string& path) {
             std::ofstream{path};
             ASSERT_EQ(truncate(path.c_str(), 1LL << 40), 0);
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        zq::Bench b;
        b.writeConfig("");
        const std::string data = b.home() + "/.config/zqflasher";
        fs::remove(data + "/config.ini");
        make(data + "/config.ini");
        const auto r =
            b.runScript("ASAN_OPTIONS=\"$ASAN_OPTIONS:allocator_may_return_null=1\" exec \"$ZQ\" -v", 30);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "Program Data in " + data + "\r\n" + kVersionOut);
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;  // a sanitizer's warning is no error
        EXPECT_EQ(log_lines_in(data + "/log"), startup_log(b.exeDir(), "Using " + data + "/config.ini"));
    }
}

TEST(Startup, LongConfigIsReadInLinearTime)
{
    // A station script that appends a zqusb_id line on every run: 100 000 lines must not make
    // start-up crawl (removing the applied items one at a time took about half a minute).
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += "zqusb_id=1234#5678#5a52#0180\n";
    zq::Bench b;
    b.writeConfig(text);
    const auto start = std::chrono::steady_clock::now();
    const auto r = b.runNoBoards({"-v"});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Program Data in " + b.home() + "/.config/zqflasher\r\n" + kVersionOut);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(Startup, LogDirectoryItem)
{
    struct Case {
        const char* name;
        std::string config;  // "@" stands for the work directory
        std::string logDir;  // where the log must appear
    };
    const Case cases[] = {
        {"blanks around name and value", "  log_dir   =   @/logs   \n", "@/logs"},
        {"case-insensitive name", "LOG_DIR=@/logs\n", "@/logs"},
        {"first item wins", "log_dir=@/first\nlog_dir=@/second\n", "@/first"},
        {"CRLF line ends", "x=1\r\nlog_dir=@/logs\r\ny=2\r\n", "@/logs"},
        {"UTF-8 byte-order mark before the first name", "\xEF\xBB\xBFlog_dir=@/logs\n", "@/logs"},
        {"empty value falls back", "log_dir=\n", "<data>/log"},
    };
    for (const auto& c : cases) {
        zq::Bench b;
        auto expand = [&](std::string s) {
            for (std::size_t at; (at = s.find('@')) != std::string::npos;)
                s.replace(at, 1, b.workDir());
            if (s.rfind("<data>", 0) == 0)
                s.replace(0, 6, b.home() + "/.config/zqflasher");
            return s;
        };
        b.writeConfig(expand(c.config));
        const auto r = b.runNoBoards({"-v"});
        EXPECT_EQ(r.exitCode, 0) << c.name;
        const std::string dir = expand(c.logDir);
        EXPECT_EQ(files_in(dir), std::vector<std::string>{day_log_name()}) << c.name;
        EXPECT_EQ(log_lines_in(dir),
                  startup_log(b.exeDir(), "Using " + b.home() + "/.config/zqflasher/config.ini"))
            << c.name;
    }
}

TEST(Startup, UncreatableLogDirectoryLogsNothing)
{
    zq::Bench b;
    b.writeConfig("log_dir=" + b.workDir() + "/no/such/parent\n");
    const auto r = b.runNoBoards({"-v"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Program Data in " + b.home() + "/.config/zqflasher\r\n" + kVersionOut);
    EXPECT_FALSE(fs::exists(b.workDir() + "/no"));
    EXPECT_FALSE(fs::exists(b.home() + "/.config/zqflasher/log"));
}

TEST(Startup, NoArgumentsPrintsUsage)
{
    zq::Bench b;
    const auto r = b.runNoBoards({});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find("\r\n\r\n")), "Not found config.ini\r\nProgram Data in " + b.exeDir());
    EXPECT_NE(r.out.find("---------------------Tool Usage ---------------------"), std::string::npos);
    EXPECT_EQ(log_lines_in(b.exeDir() + "/log").size(), 4u);
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(Startup, ConsoleThatCannotBeWrittenFailsTheRun)
{
    // Whatever the command's own result, a report that never reached the console is no success.
    zq::Bench b;
    const auto r = b.runScript("for a in -v -h ''; do \"$ZQ\" $a >/dev/full; echo \"status=$?\"; done; "
                               "\"$ZQ\" -v >/dev/null; echo \"status=$?\"");
    EXPECT_EQ(r.out, "status=255\nstatus=255\nstatus=255\nstatus=0\n") << r.err;
}

TEST(Startup, LogDescriptorFromTheEnvironmentTakesTheLines)
{
    // ZQFLASHER_LOG_FD names a descriptor the caller opened: the lines go there, one write each,
    // and the day's file gets none; everything else at start-up stays as it is.
    zq::Bench b;
    b.writeConfig("rb_check_off=true\n");
    const std::string data = b.home() + "/.config/zqflasher";
    fs::create_directories(b.workDir() + "/fd");
    const auto again = b.runScript("ZQFLASHER_LOG_FD=3 \"$ZQ\" -v 3>\"$WORK/fd/log.txt\"", 30);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "Program Data in " + data + "\r\n" + kVersionOut);
    EXPECT_EQ(log_lines_in(b.workDir() + "/fd"), startup_log(b.exeDir(), "Using " + data + "/config.ini"));
    EXPECT_TRUE(fs::is_directory(data + "/log"));
    EXPECT_TRUE(files_in(data + "/log").empty());

    // A number that names no open descriptor leaves the day's file in use.
    const auto closed = b.runScript("ZQFLASHER_LOG_FD=7 exec \"$ZQ\" -v", 30);
    EXPECT_EQ(closed.exitCode, 0);
    EXPECT_EQ(log_lines_in(data + "/log"), startup_log(b.exeDir(), "Using " + data + "/config.ini"));
}

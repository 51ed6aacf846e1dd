// The station's configuration file: keys and values, what the command line overrides, what the
// service manager's folders give, every refusal naming the file, line and key, and
// --print-config's text read back as a file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "station/ConfigFile.h"

using namespace station;

namespace {

// Runs read_settings, settings_text and restart_only_changes on small configuration files written
// into a new temporary folder for each test. The read() helper saves the text as line1.conf, puts
// --config and that path ahead of the test's own arguments and passes the whole list to
// read_settings, so a test checks the combined result of file, command line and environment, or
// the exact error text. Expected paths are built on dir, since relative paths in a file resolve
// beside it. The three service manager variables belong to the whole process, so they are cleared
// both before and after each test.
class ConfigFileTest : public ::testing::Test {
protected:
    ConfigFileTest()
    {
        // mkdtemp writes the generated name over the six X's in place, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/zqconfXXXXXX";
        dir = mkdtemp(tmpl);
        // Values inherited from the shell or service that runs the tests would act as folder
        // defaults and change the results.
        for (const char* name : {"LOGS_DIRECTORY", "CACHE_DIRECTORY", "STATE_DIRECTORY"})
            unsetenv(name);
    }
    ~ConfigFileTest() override
    {
        // With an error_code, remove_all reports a filesystem error instead of throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        for (const char* name : {"LOGS_DIRECTORY", "CACHE_DIRECTORY", "STATE_DIRECTORY"})
            unsetenv(name);
    }
    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = dir + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before its path is returned. An existing file of that name
        // is replaced.
        std::ofstream(path) << text;
        return path;
    }
    // read_settings over a file of this text and the arguments after --config FILE.
    bool read(const std::string& text, std::vector<std::string> args, Settings& s, std::string& error)
    {
        // Each call reuses the name line1.conf, so a second read() in one test overwrites the
        // first file. That does no harm to Settings already filled.
        args.insert(args.begin(), {"--config", write("line1.conf", text)});
        return read_settings(args, s, error);
    }

    std::string dir;
};

TEST_F(ConfigFileTest, TheFileSetsEveryKeyAndTheCommandLineOverridesIt)
{
    // The spacing varies on purpose: a comment, an empty line, no blanks around the equals sign,
    // and leading and trailing blanks with a CR before the newline. The switches use yes, true and
    // on, so each spelling is read once.
    const std::string text =
        "# line 1 of the floor\n"
        "\n"
        "recipe = line1.recipe\n"
        "  slots=slots.txt  \r\n"
        "only-slots = yes\n"
        "jobs = 4\n"
        "retries = 2\n"
        "settle = 1.5\n"
        "count = 100\n"
        "stop-after = 3\n"
        "drain-timeout = 300\n"
        "cache = /var/cache/zq\n"
        "log-dir = logs\n"
        "tool = /opt/zq/zqflasher\n"
        "db = postgresql://zq@floor/records\n"
        "station = line 1\n"
        "operator = night shift\n"
        "on-result = logger -t zq \"$ZQ_RESULT\"\n"
        "on-result-timeout = 5\n"
        "json = true\n"
        "http = 0.0.0.0:8080\n"
        "http-host = a.floor.example b.floor.example\n"
        "rerun-done = on\n";
    Settings s;
    std::string error;
    ASSERT_TRUE(read(text, {}, s, error)) << error;
    EXPECT_EQ(dir + "/line1.recipe", s.recipe) << "a relative path is taken beside the file";
    EXPECT_EQ(dir + "/slots.txt", s.slotsFile);
    EXPECT_TRUE(s.opt.onlySlots);
    EXPECT_EQ(4u, s.opt.jobs);
    EXPECT_EQ(2u, s.opt.retries);
    EXPECT_EQ(1.5, s.opt.settle);
    EXPECT_EQ(100u, s.opt.count);
    EXPECT_EQ(3u, s.opt.stopAfter);
    EXPECT_EQ(300, s.opt.drainTimeout);
    EXPECT_EQ("/var/cache/zq", s.cacheDir);
    EXPECT_EQ(dir + "/logs", s.opt.logDir);
    // The single log-dir key fills two fields, the station's own and the one in the records
    // settings; both must hold the same resolved path.
    EXPECT_EQ(dir + "/logs", s.records.logDir);
    EXPECT_EQ("/opt/zq/zqflasher", s.opt.tool);
    EXPECT_EQ("postgresql://zq@floor/records", s.records.db) << "a URI is no path";
    EXPECT_EQ("line 1", s.records.station);
    EXPECT_EQ("night shift", s.records.operatorName);
    // The command is kept exactly as written: quotes stay and $ZQ_RESULT is not expanded when the
    // file is read.
    EXPECT_EQ("logger -t zq \"$ZQ_RESULT\"", s.records.onResult);
    EXPECT_EQ(5, s.records.onResultTimeout);
    EXPECT_TRUE(s.opt.json);
    EXPECT_TRUE(s.http);
    EXPECT_EQ("0.0.0.0", s.httpAddress);
    EXPECT_EQ(8080u, s.httpPort);
    EXPECT_EQ((std::vector<std::string> {"a.floor.example", "b.floor.example"}), s.httpHosts);
    EXPECT_TRUE(s.opt.rerunDone);

    // The command line wins, whichever side of --config it stands; its paths stay as typed.
    Settings over;
    ASSERT_TRUE(read(text, {"--jobs", "1", "--log-dir=here", "--http", "9090", "--http-host", "c", "--http-host=d",
                            "other.recipe"},
                     over, error))
        << error;
    EXPECT_EQ((std::vector<std::string> {"c", "d"}), over.httpHosts) << "the command line's names replace the file's";
    EXPECT_EQ(1u, over.opt.jobs);
    EXPECT_EQ("here", over.opt.logDir);
    EXPECT_EQ(9090u, over.httpPort);
    EXPECT_EQ("127.0.0.1", over.httpAddress);
    EXPECT_EQ("other.recipe", over.recipe);
    EXPECT_EQ(2u, over.opt.retries) << "what the command line leaves is the file's";
    Settings before;
    // Calls read_settings directly because read() can only put --config first. The 7 given before
    // it must still beat the file's 1.5.
    ASSERT_TRUE(read_settings({"--settle", "7", "--config", write("line1.conf", text)}, before, error)) << error;
    EXPECT_EQ(7, before.opt.settle);
}

TEST_F(ConfigFileTest, EachRefusalNamesTheFileTheLineAndTheKey)
{
    struct Row {
        std::string text;
        std::string message;  // after "FILE:"
    };
    const std::vector<Row> rows = {
        {"recipe = r.txt\njobs = 0\n", "2: jobs takes a whole number from 1, not \"0\""},
        {"jobs = four\n", "1: jobs takes a whole number from 1, not \"four\""},
        {"retries = -1\n", "1: retries takes a whole number, not \"-1\""},
        {"count = 1000001\n", "1: count takes a whole number from 1, not \"1000001\""},
        {"stop-after = 2 # two\n", "1: stop-after takes a whole number from 1, not \"2 # two\""},
        {"settle = 86401\n", "1: settle takes seconds from 0 to 86400, not \"86401\""},
        {"drain-timeout = soon\n", "1: drain-timeout takes seconds from 0 to 86400, not \"soon\""},
        {"on-result-timeout = 0\n", "1: on-result-timeout takes seconds above 0 up to 86400, not \"0\""},
        {"http = 70000\n", "1: http takes a port from 0 to 65535, not \"70000\""},
        {"http = host:80\n", "1: http: \"host\" is no IPv4 address (or bracketed IPv6 address)"},
        {"json = maybe\n", "1: json takes yes or no, not \"maybe\""},
        {"rerun-done = 2\n", "1: rerun-done takes yes or no, not \"2\""},
        {"http-host = a.example b/c\n", "1: http-host takes a host name, not \"b/c\""},
        {"http-host =\n", "1: http-host takes a host name"},
        {"only-slots =\n", "1: only-slots takes yes or no, not \"\""},
        {"# slots\nslots =\n", "2: slots takes a file"},
        {"recipe =   \n", "1: recipe takes a file"},
        {"log-dir =\n", "1: log-dir takes a path"},
        {"station =\n", "1: station takes a value"},
        {"\n\nfoo = 1\n", "3: unknown key \"foo\""},
        {"--jobs = 2\n", "1: unknown key \"--jobs\""},
        {"report = yes\n", "1: unknown key \"report\""},
        {"config = other.conf\n", "1: unknown key \"config\""},
        {"jobs 2\n", "1: not a key = value line"},
        {"jobs = 2\nsettle = 1\njobs = 3\n", "3: jobs is set again (first on line 1)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Settings s;
        std::string error;
        // The arguments supply a recipe, so a missing one can't cause the refusal. They also set
        // jobs, showing that a bad jobs line in the file is refused even when the command line
        // overrides it.
        EXPECT_FALSE(read(row.text, {"--jobs", "5", "r.txt"}, s, error));
        EXPECT_EQ(dir + "/line1.conf:" + row.message, error);
    }
    Settings s;
    std::string error;
    EXPECT_FALSE(read_settings({"--config", dir + "/missing.conf", "r.txt"}, s, error));
    EXPECT_EQ("zqstation: can't read the configuration file " + dir + "/missing.conf: No such file or directory", error);
    EXPECT_FALSE(read_settings({"r.txt", "--config"}, s, error));
    EXPECT_EQ("zqstation: --config takes a file", error);
    // The settings of a file that go together no better than on a command line.
    EXPECT_FALSE(read("only-slots = yes\n", {"r.txt"}, s, error));
    EXPECT_EQ("zqstation: --only-slots needs --slots", error);
    // A separate Settings, so nothing that earlier refused reads may have left in s can affect
    // this outcome.
    Settings hosts;
    EXPECT_FALSE(read("http-host = a.example\n", {"r.txt"}, hosts, error));
    EXPECT_EQ("zqstation: --http-host goes with --http", error);
    Settings fresh;
    EXPECT_FALSE(read("jobs = 2\n", {}, fresh, error));
    EXPECT_EQ("zqstation: no recipe given (see --help)", error);
}

TEST_F(ConfigFileTest, TheServiceManagersFoldersAreTheDefaultsBelowTheFile)
{
    setenv("LOGS_DIRECTORY", "/var/log/zqstation/line1", 1);
    setenv("CACHE_DIRECTORY", "/var/cache/zqstation/line1", 1);
    setenv("STATE_DIRECTORY", "/var/lib/zqstation/line1", 1);
    Settings s;
    std::string error;
    ASSERT_TRUE(read("recipe = r.txt\n", {}, s, error)) << error;
    EXPECT_EQ("/var/log/zqstation/line1", s.opt.logDir);
    EXPECT_EQ("/var/cache/zqstation/line1", s.cacheDir);
    EXPECT_EQ("/var/lib/zqstation/line1/station.db", records::local_path(s.records));

    // A shared server: the records wait for it in the state folder, not among the logs.
    Settings shared;
    // Here log-dir in the file beats LOGS_DIRECTORY, while the state folder still decides where
    // the local records go.
    ASSERT_TRUE(read("recipe = r.txt\ndb = postgresql://floor/zq\nlog-dir = /srv/logs\n", {}, shared, error)) << error;
    EXPECT_EQ("/srv/logs", shared.opt.logDir);
    EXPECT_EQ("/var/lib/zqstation/line1/station.db", records::local_path(shared.records));
    Settings file;
    ASSERT_TRUE(read("recipe = r.txt\ndb = records.db\n", {"--cache", "/tmp/c"}, file, error)) << error;
    // When db names a file, that file is itself the local one, resolved beside the configuration,
    // and STATE_DIRECTORY plays no part.
    EXPECT_EQ(dir + "/records.db", records::local_path(file.records));
    EXPECT_EQ("/tmp/c", file.cacheDir);
}

TEST_F(ConfigFileTest, PrintedSettingsReadBackAsTheSameSettings)
{
    Settings s;
    std::string error;
    ASSERT_TRUE(read("recipe = r.txt\nslots = s.txt\njobs = 3\nsettle = 0.25\ndb = postgresql://floor/zq\n"
                     "on-result = echo \"$ZQ_SERIAL\"\nhttp = [::1]:8080\nonly-slots = on\nhttp-host = a.example b.example\n",
                     {"--json", "--tool", "/opt/zqflasher"}, s, error))
        << error;
    const std::string text = settings_text(s);
    EXPECT_NE(std::string::npos, text.find("\njobs = 3\n")) << text;
    // An unset count is printed as a comment line, so reading the text back leaves it unset.
    EXPECT_NE(std::string::npos, text.find("\n# count =  (until stopped)\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\nhttp = [::1]:8080\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\nhttp-host = a.example b.example\n")) << text;
    // The path must be printed in full: a bare r.txt would resolve to sub/r.txt when printed.conf
    // is read below.
    EXPECT_NE(std::string::npos, text.find("\nrecipe = " + dir + "/r.txt\n")) << text;
    // Read from another folder, the printed file means the same settings.
    const std::string elsewhere = dir + "/sub";
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere + "/printed.conf") << text;
    Settings again;
    ASSERT_TRUE(read_settings({"--config", elsewhere + "/printed.conf"}, again, error)) << error << "\n" << text;
    // The two were read from different files, so this field differs by design; making it equal
    // leaves the comparison to the settings themselves.
    again.configFile = s.configFile;
    EXPECT_EQ(text, settings_text(again));
}

TEST_F(ConfigFileTest, AReloadNamesTheSettingsOnlyARestartChanges)
{
    Settings running, loaded;
    std::string error;
    ASSERT_TRUE(read("recipe = a.txt\njobs = 1\nhttp = 8080\ndb = a.db\n", {}, running, error)) << error;
    ASSERT_TRUE(read("recipe = b.txt\njobs = 2\nhttp = 8081\ndb = b.db\nslots = s.txt\n", {}, loaded, error)) << error;
    // The recipe, jobs and slots differ too but must not be listed. The comparison is exact, order
    // included: db comes before http although the file sets http first.
    EXPECT_EQ((std::vector<std::string> {"db", "http"}), restart_only_changes(running, loaded));
    EXPECT_TRUE(restart_only_changes(running, running).empty());
}

}  // namespace

// config.ini: line syntax, the getters, the ID items and the loader lookup.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/Config.h"
#include "common/CRC.h"
#include "stream/ImageStream.h"

namespace fs = std::filesystem;

namespace {

// Checks how config text becomes name/value items and how the getters turn those items into
// settings. The parse helper fills a local list for the syntax tests, while the fixture's load
// fills the process-wide g_ConfigItemVec, which the getters read without taking it as an argument,
// so a test has to load before it calls a getter. Results come back as return values, as the g_us
// globals, as the active RC4 key or as the image stream's default options, all shared by the whole
// process and therefore reset around each test. The last test works on a directory tree of its own
// and checks which config.ini is chosen.
struct Item {
    std::string name;
    std::string value;
    bool operator==(const Item&) const = default;
};

// GoogleTest picks this up to print an Item when a comparison fails. The braces and the bar make
// stray blanks or tabs at the ends of a name or value visible.
std::ostream& operator<<(std::ostream& os, const Item& item)
{
    return os << '{' << item.name << '|' << item.value << '}';
}

// Takes the text by value so that parse_config gets a writable buffer of its own. The check is an
// EXPECT because the ASSERT macros cannot be used in a function that returns a value.
std::vector<Item> parse(std::string text)
{
    CONFIG_ITEM_VECTOR vec;
    EXPECT_TRUE(parse_config(text.data(), vec));
    std::vector<Item> out;
    for (const auto& it : vec)
        out.push_back({it.szItemName, it.szItemValue});
    return out;
}

// Resets the process-wide settings around each test.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    // The RC4 key is restored here and not in reset(), so a reset() in the middle of a test leaves
    // the key alone.
    void TearDown() override
    {
        reset();
        SetRc4Key(DefaultRc4Key());
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }
    // Also called between the cases of a loop. Assigning {} puts the stream options back to their
    // initial member values, which XzMemlimitItem then reads as its built-in limit.
    static void reset()
    {
        g_ConfigItemVec.clear();
        g_usDevNewVid = g_usDevNewPid = g_usDevOldVid = g_usDevOldPid = 0;
        g_usMscVid = g_usMscPid = 0;
        g_bReadCheckOff = false;
        zqstream::default_open_options() = {};
    }
    // A failed ASSERT leaves only this function, not the calling test.
    void load(std::string text) { ASSERT_TRUE(parse_config(text.data(), g_ConfigItemVec)); }
    // Creates the directory on the first call and returns the same path afterwards. The template
    // has to be a writable array because mkdtemp replaces the X characters in place.
    fs::path dir()
    {
        if (m_dir.empty()) {
            char tmpl[] = "/tmp/zqcfgXXXXXX";
            EXPECT_NE(mkdtemp(tmpl), nullptr);
            m_dir = tmpl;
        }
        return m_dir;
    }
    // Empty until dir() is called, which is how TearDown knows whether there is anything to
    // delete.
    fs::path m_dir;
};

}  // namespace

TEST_F(ConfigTest, LineSyntax)
{
    struct Case {
        const char* text;
        std::vector<Item> items;
    };
    // The first row shows blanks trimmed around both name and value. The sixth yields nothing
    // because an item needs an "=" plus a name and a value that are not empty after trimming. In
    // the byte-order-mark rows the letter after \xBF must not be a hex digit, or the compiler
    // would read it as part of the escape.
    const Case cases[] = {
        {"log_dir = /var/log/zq \n", {{"log_dir", "/var/log/zq"}}},
        {"  name=value", {{"name", "value"}}},                          // last line needs no line end
        {"name\t=value\n", {{"name\t", "value"}}},                      // tabs are not blanks
        {"loader=/a/b=c.bin\n", {{"loader", "/a/b=c.bin"}}},            // only the first "=" splits
        {"#loader=/x.bin\n", {{"#loader", "/x.bin"}}},                  // no comment syntax
        {"[section]\n; comment\n\n=value\nname=\nname=  \n   =  \n", {}},
        {"a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},                   // CRLF same as LF
        {"a=1\r\r\n", {{"a", "1\r"}}},                                  // only one "\r" is dropped
        {"a=1\nA=2\na=3\n", {{"a", "1"}, {"A", "2"}, {"a", "3"}}},      // duplicates kept in order
        {"\xEF\xBB\xBFlog_dir=/x\n", {{"log_dir", "/x"}}},               // UTF-8 byte-order mark skipped
        {"x=1\n\xEF\xBB\xBFy=2\n", {{"x", "1"}, {"\xEF\xBB\xBFy", "2"}}},   // only at the start of the text
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.text), c.items) << '"' << c.text << '"';
}

TEST_F(ConfigTest, OverlongNamesAndValuesAreSkipped)
{
    // Both limits are tested from each side: 19 characters pass and 20 do not for a name, 255 pass
    // and 256 do not for a value. An overlong item is dropped whole, not cut short, and the line
    // after it is still parsed.
    const std::string name19(19, 'n');
    const std::string value255(255, 'v');
    const std::string text = name19 + "=ok\n" + std::string(20, 'n') + "=long name\n" + "a=" + value255 + "\n" +
                             "b=" + std::string(256, 'v') + "\nc=after\n";
    EXPECT_EQ(parse(text), (std::vector<Item>{{name19, "ok"}, {"a", value255}, {"c", "after"}}));
}

TEST_F(ConfigTest, ParseReplacesPreviousItems)
{
    load("a=1\n");
    load("b=2\n");
    // An ASSERT, since the next line indexes the list. Appending instead of replacing would give
    // two items here, with "a" first.
    ASSERT_EQ(g_ConfigItemVec.size(), 1u);
    EXPECT_STREQ(g_ConfigItemVec[0].szItemName, "b");
}

TEST_F(ConfigTest, FileReading)
{
    const fs::path file = dir() / "config.ini";
    {
        std::ofstream out(file, std::ios::binary);
        out << "log_dir=/tmp/x\r\nloader=/l.bin\r\n";
        // write() with an explicit length is needed because << would stop at the zero byte and put
        // nothing in the file.
        out.write("\0", 1);
        out << "hidden=1\n";
    }
    // Leaves an old item in the list, so the count of 2 below also proves that reading a file
    // replaces what was there.
    load("stale=1\n");
    ASSERT_TRUE(parse_config_file(file.c_str(), g_ConfigItemVec));
    ASSERT_EQ(g_ConfigItemVec.size(), 2u) << "text after a zero byte is not seen";
    EXPECT_STREQ(g_ConfigItemVec[1].szItemValue, "/l.bin");

    EXPECT_FALSE(parse_config_file((dir() / "missing.ini").c_str(), g_ConfigItemVec));
    EXPECT_EQ(g_ConfigItemVec.size(), 2u) << "a failed read leaves the list as it was";
}

TEST_F(ConfigTest, DeviceIdsApplyValidItemsAndRemoveThem)
{
    load("zqusb_id=1234#5678#5A52#0180\n"
         "ZQUSB_ID=0x1111#0x2222#0x5a51#0x0110\n"  // a later valid item wins
         "zqusb_id=1#2#3\n"                         // three numbers: ignored, kept
         "msc_id=abcd#ef\n"
         "other=1\n");
    // The four numbers are new VID, new PID, old VID and old PID, in hex with or without 0x. Of
    // the five items loaded, both valid zqusb_id items and the msc_id item are removed, even
    // though the first zqusb_id was overridden, which leaves two in their original order.
    GetDeviceIDFromConfig();
    EXPECT_EQ(g_usDevNewVid, 0x1111);
    EXPECT_EQ(g_usDevNewPid, 0x2222);
    EXPECT_EQ(g_usDevOldVid, 0x5A51);
    EXPECT_EQ(g_usDevOldPid, 0x0110);
    EXPECT_EQ(g_usMscVid, 0xABCD);
    EXPECT_EQ(g_usMscPid, 0x00EF);
    ASSERT_EQ(g_ConfigItemVec.size(), 2u);
    EXPECT_STREQ(g_ConfigItemVec[0].szItemValue, "1#2#3");
    EXPECT_STREQ(g_ConfigItemVec[1].szItemName, "other");
}

TEST_F(ConfigTest, MalformedDeviceIdsChangeNothing)
{
    // The texts cover a wrong count of numbers, a blank before "#", a leading "#" and a value that
    // is not hex. A blank after "#" is a different matter and is accepted, as DeviceIdNumberForms
    // shows.
    for (const char* text : {"zqusb_id=1#2#3\n", "zqusb_id=1 #2#3#4\n", "zqusb_id=#1#2#3#4\n", "msc_id=12\n",
                             "msc_id=12 #34\n", "msc_id=zz#12\n"}) {
        reset();
        load(text);
        GetDeviceIDFromConfig();
        // The OR is zero only if all six IDs are still zero, so a value half applied before the
        // error was noticed would show up.
        EXPECT_EQ(g_usDevNewVid | g_usDevNewPid | g_usDevOldVid | g_usDevOldPid | g_usMscVid | g_usMscPid, 0)
            << text;
        EXPECT_EQ(g_ConfigItemVec.size(), 1u) << text;
    }
}

TEST_F(ConfigTest, DeviceIdNumberForms)
{
    // Blanks before a number and text after the last number are accepted; values are kept as 16 bits.
    load("zqusb_id= 1#0X2# 3#4 trailing\nmsc_id=12345#1\n");
    GetDeviceIDFromConfig();
    EXPECT_EQ(g_usDevNewVid, 1);
    EXPECT_EQ(g_usDevNewPid, 2);
    EXPECT_EQ(g_usDevOldVid, 3);
    EXPECT_EQ(g_usDevOldPid, 4);
    // The text 12345 is read as 0x12345, and its low 16 bits are 0x2345.
    EXPECT_EQ(g_usMscVid, 0x2345);
    EXPECT_TRUE(g_ConfigItemVec.empty());
}

TEST_F(ConfigTest, ReadCheckFlagFirstItemDecides)
{
    struct Case {
        const char* text;
        bool flag;
    };
    // Only the word "true", in any letter case, sets the flag. The first item settles the answer
    // even if its value is something else: "1" followed by "true" gives false.
    const Case cases[] = {
        {"", false},
        {"rb_check_off=true\n", true},
        {"RB_Check_Off=TrUe\n", true},
        {"rb_check_off=yes\n", false},
        {"rb_check_off=1\nrb_check_off=true\n", false},
        {"rb_check_off=true\nrb_check_off=false\n", true},
    };
    for (const auto& c : cases) {
        load(c.text);
        EXPECT_EQ(GetReadCheckFlag(), c.flag) << c.text;
    }
}

TEST_F(ConfigTest, LogDirFirstItemWins)
{
    load("other=1\n");
    EXPECT_EQ(GetLogDirFromConfig(), "");
    // The name matches regardless of case once its trailing blank is trimmed, and the blank inside
    // the path is kept.
    load("LOG_DIR =  /first dir  \nlog_dir=/second\n");
    EXPECT_EQ(GetLogDirFromConfig(), "/first dir");
}

TEST_F(ConfigTest, FindItemNeedsARegularFile)
{
    const fs::path loader = dir() / "loader.bin";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the lookup.
    std::ofstream(loader) << "x";
    const std::string L = loader.string();
    const std::string D = dir().string();

    load("x=1\nLoader=" + L + "\n");
    // The result is an index into g_ConfigItemVec: x is item 0 and Loader item 1. No usable item
    // gives -1.
    EXPECT_EQ(find_config_item("loader"), 1);
    load("loader=" + D + "\n");
    EXPECT_EQ(find_config_item("loader"), -1) << "a directory is not a loader";
    load("loader=" + D + "/missing.bin\nloader=" + L + "\n");
    EXPECT_EQ(find_config_item("loader"), -1) << "only the first item of the name is looked at";
    load("#loader=" + L + "\n");
    EXPECT_EQ(find_config_item("loader"), -1);
}

TEST_F(ConfigTest, Rc4KeyItem)
{
    // RC4 XORs a key stream into the data, so scrambling 16 zero bytes exposes the stream itself
    // and shows which key is active.
    auto stream = [] {
        std::vector<BYTE> buf(16, 0);
        P_RC4(buf.data(), static_cast<USHORT>(buf.size()));
        return buf;
    };
    const auto builtIn = stream();

    // The first value is not hex and the second has 16 digits where a key needs 32.
    load("rc4_key=not-a-key\nRC4_KEY=0123456789abcdef\n");
    GetRc4KeyFromConfig();
    EXPECT_EQ(stream(), builtIn) << "malformed values are ignored";

    // The malformed item after the valid one must not undo it.
    load("rc4_key=00112233445566778899AABBCCDDEEFF\nrc4_key=bad\n");
    GetRc4KeyFromConfig();
    std::vector<BYTE> want(16, 0);
    const BYTE key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    RC4_WithKey(want.data(), want.size(), key, sizeof(key));
    EXPECT_EQ(stream(), want);
}

TEST_F(ConfigTest, XzMemlimitItem)
{
    struct Case {
        const char* value;
        uint64_t bytes;  // 0: refused
    };
    // Suffixes count in powers of 1024 and may be followed by "iB" but not by "B" alone. The last
    // two rows overflow 64 bits: 17179869184G is 2^34 * 2^30 = 2^64, one more than UINT64_MAX.
    const Case cases[] = {
        {"1073741824", 1ull << 30}, {"512M", 512ull << 20}, {"512MiB", 512ull << 20}, {"2g", 2ull << 30},
        {"3GIB", 3ull << 30},       {"64k", 64ull << 10},   {"1", 1},                 {"0", 0},
        {"0M", 0},                  {"12MB", 0},            {"M", 0},                 {"-5", 0},
        {"1.5G", 0},                {"512 M", 0},           {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0}, {"17179869184G", 0},
    };
    for (const auto& c : cases) {
        uint64_t bytes = 0;
        EXPECT_EQ(ParseXzMemlimit(c.value, bytes), c.bytes != 0) << c.value;
        if (c.bytes != 0) {
            EXPECT_EQ(bytes, c.bytes) << c.value;
        }
    }
    // A valid item sets the image stream's default; an unreadable one leaves it.
    const uint64_t builtIn = zqstream::default_open_options().xz_memlimit;
    load("xz_memlimit=lots\n");
    GetXzMemlimitFromConfig();
    EXPECT_EQ(zqstream::default_open_options().xz_memlimit, builtIn);
    load("XZ_MEMLIMIT = 256M\nxz_memlimit=bad\n");
    GetXzMemlimitFromConfig();
    EXPECT_EQ(zqstream::default_open_options().xz_memlimit, 256ull << 20);
}

// The third argument separates looking (false) from settling (true), which may create the data
// directory and copy the file into it. The steps build on each other, so their order matters.
TEST(ConfigLocation, OneRuleForTheToolAndForThoseThatOnlyLook)
{
    char tmpl[] = "/tmp/zqcfgXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    const fs::path exe = root / "bin";
    const fs::path home = root / "home";
    const fs::path data = home / ".config" / "zqflasher";
    fs::create_directories(exe);
    // Only .config is created, not the zqflasher directory below it, so the existence of that
    // directory shows whether a call made it.
    fs::create_directories(home / ".config");
    auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };

    // Nothing anywhere: the executable's directory, and the file looked for in the data directory.
    ConfigLocation look = locate_config(exe.string(), home.c_str(), false);
    EXPECT_FALSE(look.found);
    EXPECT_EQ(look.dataDir, exe.string());
    EXPECT_FALSE(fs::exists(data)) << "looking creates nothing";

    // Beside the executable only: looking finds that file; the tool's start-up copies it.
    write(exe / "config.ini", "loader=a\n");
    look = locate_config(exe.string(), home.c_str(), false);
    EXPECT_TRUE(look.found);
    EXPECT_EQ(look.configFile, (exe / "config.ini").string());
    EXPECT_FALSE(fs::exists(data));
    const ConfigLocation settled = locate_config(exe.string(), home.c_str(), true);
    EXPECT_TRUE(settled.found);
    EXPECT_EQ(settled.dataDir, data.string());
    EXPECT_EQ(settled.configFile, (data / "config.ini").string());
    std::ifstream copy(data / "config.ini");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "loader=a\n");
    EXPECT_TRUE(fs::exists(exe / "config.ini")) << "the original stays";

    // From then on both find the data directory's file.
    look = locate_config(exe.string(), home.c_str(), false);
    EXPECT_EQ(look.configFile, (data / "config.ini").string());

    // Without $HOME, or without $HOME/.config: beside the executable.
    look = locate_config(exe.string(), nullptr, false);
    EXPECT_EQ(look.configFile, (exe / "config.ini").string());
    // Even with true, a missing .config means no copy: the executable's directory serves as the
    // data directory too.
    look = locate_config(exe.string(), (root / "nohome").c_str(), true);
    EXPECT_EQ(look.configFile, (exe / "config.ini").string());
    EXPECT_EQ(look.dataDir, exe.string());
    fs::remove_all(root);
}

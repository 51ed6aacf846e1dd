// The station's recipe reader and checker, placeholders, and what it prints.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "station/Bus.h"
#include "station/Console.h"
#include "station/Recipe.h"
#include "station/Report.h"
#include "station/Slots.h"
#include "station/Utf8.h"

using namespace station;

namespace {

// Fixture of the check_step tests: each test gets its own directory holding a regular file and a
// FIFO, so the expected reasons can quote real paths. The tests go through check(), which returns
// the reason as text.
class RecipeCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique name over the X's in place, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zqstXXXXXX";
        dir_ = mkdtemp(tmpl);
        file_ = dir_ + "/image.bin";
        // The unnamed stream closes at the end of the statement, so the bytes are in the file
        // before a check opens it. The tests pass this one file as loader, image and block map:
        // the checks accept it whatever its content.
        std::ofstream(file_) << "data";
        fifo_ = dir_ + "/fifo";
        // Opening a FIFO for reading normally blocks until a writer comes, and none ever does
        // here. A check that opened it that way would hang the test instead of giving a reason.
        mkfifo(fifo_.c_str(), 0600);
    }
    // gtest runs this after a failed assertion too. Removing dir_ takes the file and the FIFO with
    // it.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // The reason check_step gives for one recipe line ("" when accepted).
    std::string check(const std::string& line, const CheckContext& context = {})
    {
        Step step;
        std::string reason;
        // EXPECT, because an ASSERT returns without a value and does not compile in a function
        // that returns a string. A line that fails to split still goes on to the next statements.
        EXPECT_TRUE(split_words(line, step.words, reason)) << line;
        step.line = 1;
        // at() throws when the line held no word, which gtest reports as a failure; operator[]
        // would be undefined behaviour.
        step.command = step.words.at(0);
        // Only the command is put in upper case; words[0] stays as typed, the same shape
        // parse_recipe gives ("WL" beside "wl"). The cast is needed because toupper is undefined
        // for negative char values.
        for (char& c : step.command)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return check_step(step, context);
    }

    std::string dir_, file_, fifo_;
};

}  // namespace

// A line counts as accepted when the reason is empty.
TEST_F(RecipeCheck, AcceptsEveryUsbCommandInItsForms)
{
    // The loader path that config.ini would give. Only the bare DB after the loop needs it; the
    // loop runs with an empty context.
    CheckContext withLoader{file_};
    // Several entries sit on a limit. "RL 0xFFFFFFFF 1" reads just the last sector, and 0x7FFFFF
    // is the highest address RS takes. The img-{serial} files don't exist: a name with a
    // placeholder can't be opened before the serial is known, so it passes here. RD with an empty
    // word passes like RD with none.
    const std::vector<std::string> ok = {
        "DB " + file_, "db " + file_, "TD", "RD", "RD 0", "RD 5", "RD 0x3", "RD \"\"",
        "WL 0x800 " + file_, "WL 2048 " + file_, "WL 010 " + file_, "WL -1 " + file_, "WL +4 " + file_,
        "WL system " + file_, "RL 0x800 0x10 out.img", "RL 0 1 out.img", "RL 0xFFFFFFFF 1 out.img",
        "RL system copy-{serial}.img", "RS 0x4000 0x6000 0x7FFFFF " + file_ + " " + file_ + " " + file_, "PT",
        "VL 0x800 " + file_, "VL system " + file_, "WL 0x800 img-{serial}.bin", "DB \"" + file_ + "\"",
        "WI 0x800 " + file_, "WI system " + file_ + " -", "VI 0 " + file_ + " " + file_, "vi rootfs " + file_,
        "WI 0 img-{serial}.zst map-{serial}.bmap",
    };
    for (const std::string& line : ok) {
        EXPECT_EQ("", check(line)) << line;
    }
    EXPECT_EQ("", check("DB", withLoader)) << "the loader of config.ini";
}

// Reasons are compared whole, so a changed message in the checker has to be changed here as well.
TEST_F(RecipeCheck, RefusesWhatTheToolWouldRefuse)
{
    struct Case {
        std::string line;
        std::string reason;
    };
    // The values past 32 bits are chosen so that cutting them to 32 bits would give a valid
    // number: 0x100000005 would become subcode 5, 0x100000010 sector 0x10. They must be refused
    // before any narrowing. "RL -1 2" starts at 0xFFFFFFFF, so its second sector would be
    // 0x100000000, past the end.
    const std::vector<Case> cases = {
        {"XY", "\"XY\" is not a USB command of zqflasher"},
        {"LD", "LD lists boards; it is no step of a recipe"},
        {"SDB " + file_, "SDB is an SPI command; a recipe holds USB commands only"},
        {"sat 1 2", "SAT is an SPI command; a recipe holds USB commands only"},
        {"-h", "-h is no step of a recipe"},
        {"--version", "--version is no step of a recipe"},
        {"-s 102 TD", "a step names no board (-s): the station gives each step its board"},
        {"TD 1", "TD takes no words, found 1 word"},
        {"PT x", "PT takes no words, found 1 word"},
        {"RD 6", "RD: Subcode \"6\" is not a number from 0 to 5"},
        {"RD x", "RD: Subcode \"x\" is not a number from 0 to 5"},
        {"RD 1 2", "RD takes at most 1 word (Subcode), found 2 words"},
        {"DB a b", "DB takes at most 1 word (Loader), found 2 words"},
        {"DB", "DB without a loader file needs the loader item of config.ini, which is not set"},
        {"WL 0x800", "WL takes 2 words (BeginSec File), found 1 word"},
        {"WL 0x1g " + file_, "WL: BeginSec \"0x1g\" is not a number"},
        {"WL 12abc " + file_, "WL: BeginSec \"12abc\" is not a number"},
        {"WL \"\" " + file_, "WL: BeginSec is empty"},
        {"VL \"\" " + file_, "VL: BeginSec is empty"},
        {"RL 0x800 out.img", "RL with 2 words takes a partition name and a file; \"0x800\" is a number "
                             "(RL BeginSec SectorLen File)"},
        {"RL \"\" 1 out.img", "RL: BeginSec is empty"},
        {"RL 0 \"\" out.img", "RL: SectorLen is empty"},
        {"RL system 1 out.img", "RL: BeginSec \"system\" is not a number"},
        {"RL 0 0 out.img", "RL: SectorLen is 0"},
        // Values past 32 bits are refused, as the tool refuses them; -N stands for 2^32 - N.
        {"RL 0 0x100000000 out.img", "RL: SectorLen \"0x100000000\" does not fit 32 bits"},
        {"WL 0x100000010 " + file_, "WL: BeginSec \"0x100000010\" does not fit 32 bits"},
        {"RL -4294967296 1 out.img", "RL: BeginSec \"-4294967296\" does not fit 32 bits"},
        {"RL -1 2 out.img", "RL: the range ends past sector 0xFFFFFFFF"},
        {"RD 0x100000005", "RD: Subcode \"0x100000005\" is not a number from 0 to 5"},
        {"RS 0x100000800 0 0 " + file_ + " " + file_ + " " + file_,
         "RS: uboot_addr \"0x100000800\" does not fit 32 bits"},
        {"RL 0xFFFFFFFF 2 out.img", "RL: the range ends past sector 0xFFFFFFFF"},
        {"RL 0x800 0x10 \"\"", "RL: File is empty"},
        {"RL 1 2 3 4", "RL takes 3 words (BeginSec SectorLen File) or 2 (NAME File), found 4 words"},
        {"RS 0x800000 0 0 " + file_ + " " + file_ + " " + file_, "RS: uboot_addr \"0x800000\" is not below 0x800000"},
        {"RS 0 \"\" 0 " + file_ + " " + file_ + " " + file_, "RS: trust_addr is empty"},
        {"RS 0 0 x " + file_ + " " + file_ + " " + file_, "RS: boot_addr \"x\" is not a number"},
        {"RS 0 0 0 " + file_ + " " + file_, "RS takes 6 words (uboot_addr trust_addr boot_addr uboot trust boot), "
                                           "found 5 words"},
        {"WL 0x800 " + dir_ + "/missing", "can't open image \"" + dir_ + "/missing\": No such file or directory"},
        {"WL 0x800 " + dir_, "can't open image \"" + dir_ + "\": Is a directory"},
        {"WL 0x800 " + fifo_, "can't open image \"" + fifo_ + "\": not a regular file or block device"},
        {"VL 0x800 /dev/null", "can't open image \"/dev/null\": not a regular file or block device"},
        {"DB " + dir_, "can't open loader \"" + dir_ + "\": Is a directory"},
        // WI and VI: a place as in WL, an image, and a block map unless the word is "-".
        {"WI 0x800", "WI takes 2 or 3 words (BeginSec|NAME Image [Bmap]), found 1 word"},
        {"VI 0 " + file_ + " " + file_ + " x", "VI takes 2 or 3 words (BeginSec|NAME Image [Bmap]), found 4 words"},
        {"WI \"\" " + file_, "WI: BeginSec is empty"},
        {"VI 0x1g " + file_, "VI: BeginSec \"0x1g\" is not a number"},
        {"WI 0 \"\"", "image file name is empty"},
        {"WI 0 " + dir_ + "/missing.zst", "can't open image \"" + dir_ + "/missing.zst\": No such file or directory"},
        {"VI 0 " + file_ + " " + dir_, "can't open block map \"" + dir_ + "\": Is a directory"},
        {"WI 0 " + file_ + " \"\"", "block map file name is empty"},
        {"RS 0 0 0 " + file_ + " " + file_ + " " + dir_ + "/none", "can't open boot \"" + dir_ +
                                                                     "/none\": No such file or directory"},
    };
    // EXPECT keeps the loop going, so one run shows every line whose reason differs.
    for (const Case& c : cases)
        EXPECT_EQ(c.reason, check(c.line)) << c.line;
    // Placeholders the station does not know, and a file RL writes into a directory that takes none.
    const std::vector<Case> more = {
        {"RL 0 1 out-{serail}.img", "unknown placeholder {serail} in \"out-{serail}.img\" (known: {location}, {serial})"},
        {"WL 0x800 {Serial}.bin", "unknown placeholder {Serial} in \"{Serial}.bin\" (known: {location}, {serial})"},
        {"RL 0 1 " + dir_ + "/none/out.img",
         "can't write \"" + dir_ + "/none/out.img\": the directory \"" + dir_ + "/none\": No such file or directory"},
        {"RL system " + file_ + "/out.img",
         "can't write \"" + file_ + "/out.img\": the directory \"" + file_ + "\": not a directory"},
    };
    // Placeholder names are case-sensitive: {Serial} is refused though {serial} is known. For RL
    // the output file need not exist, but its directory must.
    for (const Case& c : more)
        EXPECT_EQ(c.reason, check(c.line)) << c.line;
    // The double quotes hold the space inside one word. Without them RL would get four words and
    // be refused for their number, not for the braces.
    EXPECT_EQ("", check("RL 0 1 \"" + dir_ + "/{x y}{}.img\"")) << "braces around no name are no placeholder";
    // The placeholders are in the file name only, so the directory can be checked now, and it
    // exists. In the next case the directory's own name depends on the serial.
    EXPECT_EQ("", check("RL 0 1 " + dir_ + "/out-{serial}-{location}.img"));
    EXPECT_EQ("", check("RL 0 1 " + dir_ + "/{serial}/out.img")) << "checked per board once the serial is known";

    // The configured loader goes through the same opening check as one named in the recipe, with
    // the same message.
    CheckContext missingLoader{dir_ + "/none.bin"};
    EXPECT_EQ("can't open loader \"" + dir_ + "/none.bin\": No such file or directory", check("DB", missingLoader));
}

TEST(Recipe, ReadsLinesWordsQuotesAndComments)
{
    std::vector<Step> steps;
    RecipeError error;
    // Eight lines give four steps: comments and blank lines make none. ASSERT, since the checks
    // below index into steps.
    ASSERT_TRUE(parse_recipe("# first\n\n  \t\nDB loader.bin\r\n  wl 0x800 \"my image.img\"\n"
                             "  # indented comment\nRL 0 1 a\"b c\"d\nRD \"\"\n",
                             steps, error));
    ASSERT_EQ(4u, steps.size());
    // Skipped lines are still counted, so the number is the one an editor shows: two lines and a
    // comment stand before DB.
    EXPECT_EQ(4, steps[0].line);
    // The "\r" of a CRLF line end is dropped; kept, it would become part of the file name.
    EXPECT_EQ((std::vector<std::string>{"DB", "loader.bin"}), steps[0].words);
    EXPECT_EQ("WL", steps[1].command);
    EXPECT_EQ((std::vector<std::string>{"wl", "0x800", "my image.img"}), steps[1].words);
    // Quotes may open and close inside a word: a, then "b c", then d join into one word.
    EXPECT_EQ((std::vector<std::string>{"RL", "0", "1", "ab cd"}), steps[2].words);
    // A pair of quotes with nothing between them is a word of its own, not nothing. That is how
    // check_step can tell an empty value from a missing one.
    EXPECT_EQ((std::vector<std::string>{"RD", ""}), steps[3].words);
    EXPECT_EQ(8, steps[3].line);

    EXPECT_FALSE(parse_recipe("TD\nWL 0 \"open\n", steps, error));
    EXPECT_EQ(2, error.line);
    EXPECT_EQ("a double quote is not closed", error.reason);
    // Text without a step is an error, not an empty list.
    EXPECT_FALSE(parse_recipe("# only\n\n", steps, error));
    EXPECT_EQ("the recipe has no step", error.reason);
    EXPECT_FALSE(parse_recipe("", steps, error));
}

TEST(Recipe, PlaceholdersAndLoaderArrival)
{
    EXPECT_EQ("copy-101-SN_1_.img", expand_word("copy-{location}-{serial}.img", "101", "SN_1_"));
    // A name that is not known and a brace that is never closed stay as written. expand_word does
    // not report them; for a name, that is the work of check_step.
    EXPECT_EQ("{loc}{serial", expand_word("{loc}{serial", "101", "S"));
    // The six characters after the "-" (space, slash, backslash, quote, brace, control) each
    // become one "_". A slash left in would split a file name into a directory and a file.
    EXPECT_EQ("aA0._-______", sanitize_serial("aA0._- /\\\"{\x01"));
    // UTF-8 letters name files of their own; a C1 control does not.
    EXPECT_EQ("Ünïcødé–SN_", sanitize_serial("Ünïcødé–SN\xc2\x9b"));
    // If letters beyond ASCII were replaced as well, both serials would give the same text, and
    // files named after them would collide.
    EXPECT_NE(sanitize_serial("é-1"), sanitize_serial("è-1"));
    Step step{1, "RL", {"RL", "0", "1", "x-{serial}"}};
    bool serial = false;
    EXPECT_TRUE(has_placeholder(step, &serial));
    EXPECT_TRUE(serial);
    step.words[3] = "x-{location}";
    EXPECT_TRUE(has_placeholder(step, &serial));
    // The call before left the flag true, so this holds only if has_placeholder also writes false,
    // not just true.
    EXPECT_FALSE(serial);

    auto steps = [](std::vector<std::string> commands) {
        std::vector<Step> out;
        for (auto& c : commands)
            out.push_back(Step{0, c, {c}});
        return out;
    };
    // The result is a zero-based index past the leading DB steps: two are skipped here, while the
    // DB after WL is not. For a recipe of just DB the index equals the number of steps, so a
    // caller must not use it unchecked.
    EXPECT_EQ(2u, first_step_for_loader(steps({"DB", "DB", "WL", "DB"})));
    EXPECT_EQ(0u, first_step_for_loader(steps({"TD", "DB"})));
    EXPECT_EQ(1u, first_step_for_loader(steps({"DB"})));
}

TEST(Report, ResultAndJsonLines)
{
    using std::chrono::milliseconds;
    const std::chrono::system_clock::time_point started(milliseconds(1767607502123));  // 2026-01-05T10:05:02.123Z
    // 12.350 s after the start.
    const std::chrono::system_clock::time_point ended(milliseconds(1767607514473));

    // Outcome and attempts are not set, so the expected "ok" and 1 below also pin their defaults.
    RunReport ok;
    ok.slot = "A1";
    ok.location = "102";
    ok.serial = "SN0001";
    ok.seconds = 12.345;
    ok.log = "station-logs/x.log";
    ok.startedAt = started;
    ok.endedAt = ended;
    ok.id = 17;
    ok.uid = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ("A1 SN0001 ok, 12.35 s, log station-logs/x.log", result_line(ok));
    // The whole line is compared, so the order of the keys is fixed too. Keys without a value stay
    // in the line as null.
    EXPECT_EQ("{\"slot\":\"A1\",\"location\":\"102\",\"serial\":\"SN0001\",\"result\":\"ok\",\"failed_step\":null,"
              "\"status\":null,\"reason\":null,\"seconds\":12.35,\"log\":\"station-logs/x.log\","
              "\"started_at\":\"2026-01-05T10:05:02.123Z\",\"ended_at\":\"2026-01-05T10:05:14.473Z\",\"attempts\":1,"
              "\"id\":17,\"uid\":\"0123456789abcdef0123456789abcdef\"}",
              json_line(ok));

    RunReport failed = ok;
    failed.slot = "1-1.2.3";
    // An empty serial reads "noserial" in the text line and null in the JSON.
    failed.serial = "";
    failed.outcome = Outcome::Failed;
    failed.failedLine = 3;
    failed.failedStep = "WL 0x800 image.simg";
    failed.status = 255;
    // The times copied from ok are still 12.35 s apart, yet the line says 1.50 s: the duration
    // printed comes from this field.
    failed.seconds = 1.5;
    failed.attempts = 2;
    // An id of 0 and an empty uid mean that there is none, and go out as null.
    failed.id = 0;
    failed.uid.clear();
    EXPECT_EQ("1-1.2.3 noserial failed at line 3 (WL 0x800 image.simg) status 255, 1.50 s, log station-logs/x.log",
              result_line(failed));
    const std::string json = json_line(failed);
    EXPECT_NE(std::string::npos, json.find("\"serial\":null,\"result\":\"failed\",\"failed_step\":3,\"status\":255,"));
    EXPECT_NE(std::string::npos, json.find("\"attempts\":2,\"id\":null,\"uid\":null}"));

    RunReport waiting = ok;
    // One of each hard case: a quote, a backslash, a control character, and a UTF-8 lead byte with
    // nothing after it.
    waiting.serial = "A\"B\\\x01\xC3";
    waiting.outcome = Outcome::NotStarted;
    waiting.reason = "the station stopped before its run";
    waiting.seconds = 0;
    waiting.log = "";
    // A default time point is the clock's epoch. It is written as null, not as a date in 1970.
    waiting.startedAt = {};
    waiting.id = 0;
    waiting.uid.clear();
    // result_line leaves the serial's bytes as they are; making them fit for a terminal is the
    // work of console_text.
    EXPECT_EQ("A1 A\"B\\\x01\xC3 not started: the station stopped before its run", result_line(waiting));
    // A byte that is no UTF-8 goes out as \xHH: every line is JSON a strict reader takes.
    EXPECT_EQ("{\"slot\":\"A1\",\"location\":\"102\",\"serial\":\"A\\\"B\\\\\\u0001\\\\xc3\",\"result\":\"not_started\","
              "\"failed_step\":null,\"status\":null,\"reason\":\"the station stopped before its run\",\"seconds\":0.0,"
              "\"log\":\"\",\"started_at\":null,\"ended_at\":\"2026-01-05T10:05:14.473Z\",\"attempts\":1,\"id\":null,"
              "\"uid\":null}",
              json_line(waiting));
}

// A serial as the board gives it (UTF-16LE): UTF-8 where it is text, \xHH for what is not.
TEST(Serial, KeptAsTheBoardGivesIt)
{
    // Writes the low byte first whatever the byte order of the host, as the board sends it.
    const auto utf16 = [](std::u16string_view units) {
        std::string bytes;
        for (char16_t u : units) {
            bytes += static_cast<char>(u & 0xFF);
            bytes += static_cast<char>(u >> 8);
        }
        return bytes;
    };
    const auto text = [](const std::string& bytes, std::size_t max = 59) {
        return utf16le_text(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), max);
    };
    EXPECT_EQ("Ünïcødé–SN", text(utf16(u"Ünïcødé–SN")));
    EXPECT_EQ("SN-\U0001F600", text(utf16(u"SN-\U0001F600")));       // a surrogate pair
    // A lone surrogate is encoded as if it were a character (D800 gives ED A0 80) and each byte is
    // then written as \xHH. The literal is split so that the "b" is not read as part of the hex
    // escape.
    EXPECT_EQ("a\\xed\\xa0\\x80b", text(utf16(u"a\xD800" u"b")));   // a lone surrogate
    EXPECT_EQ("\\xed\\xb0\\x80", text(utf16(u"\xDC00")));
    // The length is given because a view made from the bare literal would end at the NUL.
    EXPECT_EQ("A\\x00B", text(utf16(std::u16string(u"A\0B", 3))));
    EXPECT_EQ("AB\\x43", text(utf16(u"AB") + "C"));                    // an odd last byte
    EXPECT_EQ("\x1b[2J", text(utf16(u"\x1b[2J"))) << "kept; the console escapes it";
    // The limit counts characters, not bytes: the two kept here are four bytes on either side.
    EXPECT_EQ("ÜÜ", text(utf16(u"ÜÜÜ"), 2));
    EXPECT_EQ("\U0001F600", text(utf16(u"\U0001F600x"), 1)) << "a pair is one character";

    // The last value is U+10FFFF, the highest code point; the table below holds the one just above
    // it.
    for (const std::string& valid : {std::string("plain"), std::string("Zoë €"), std::string("\xf4\x8f\xbf\xbf")})
        EXPECT_EQ(valid, utf8_or_hex(valid));
    const std::vector<std::pair<std::string, std::string>> invalid = {
        {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},         // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // past U+10FFFF
        {"a\xe2\x82", "a\\xe2\\x82"},                 // cut short
        {"\xff€", "\\xff€"},
    };
    for (const auto& [bytes, kept] : invalid)
        EXPECT_EQ(kept, utf8_or_hex(bytes));
    // The first pass leaves plain ASCII, and a backslash is not itself escaped. If it were, the
    // second pass would double it.
    EXPECT_EQ("\\xff", utf8_or_hex(utf8_or_hex("\xff"))) << "the rule twice changes nothing";
}

// A console line: text kept, every control character (C0, DEL, C1) and every byte that is no
// UTF-8 as \xHH, so nothing in it drives the terminal.
TEST(Serial, ConsoleTextHasNoControlCharacter)
{
    // The NUL case needs its length given, or the string would end before the NUL. U+0085 and
    // U+009B are escaped byte by byte, while U+00A0, the first code point after C1, is kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A1 S\x1b[2JN ok", "A1 S\\x1b[2JN ok"},
        {"tab\tcr\rlf\nbell\a", "tab\\x09cr\\x0dlf\\x0abell\\x07"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b" "2J nel\xc2\x85", "csi\\xc2\\x9b2J nel\\xc2\\x85"},  // C1 as UTF-8
        {"\xc2\xa0Ünïcødé–SN\U0001F600", "\xc2\xa0Ünïcødé–SN\U0001F600"},    // text from U+00A0 on
        {"\x9b\xff", "\\x9b\\xff"},                                           // no UTF-8
        {"\\x1b", "\\x1b"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(shown, console_text(text)) << text;
        EXPECT_EQ(shown, console_text(shown)) << "the rule twice changes nothing";
    }
}

TEST(Report, ProgressAndStatusLine)
{
    // The percent has to end the line, apart from "\r" and "\n"; "(42%) more" below gives -1.
    EXPECT_EQ(42, progress_percent("Write LBA from file (42%)\r\n"));
    EXPECT_EQ(100, progress_percent("Read LBA to file (100%)\r"));
    EXPECT_EQ(0, progress_percent("Write LBA from file (0%)"));
    for (const char* line : {"Download boot ok.", "(%)", "x (101%)", "x (4a%)", "x 42%)", "", "(42%) more"})
        EXPECT_EQ(-1, progress_percent(line)) << line;

    EXPECT_EQ("102 SN1 step 2/4 WL 0x800 image.simg 37%",
              status_line("102", "SN1", 2, 4, "WL 0x800 image.simg", 37, 80));
    // -1, the value progress_percent gives for a line without progress, leaves the percent out.
    EXPECT_EQ("102 noserial step 1/1 TD", status_line("102", "", 1, 1, "TD", -1, 80));
    const std::string cut = status_line("102", std::string(100, 'S'), 1, 1, "TD", 5, 40);
    EXPECT_EQ(39u, cut.size()) << "one column left free, so the terminal does not wrap";
    // One "?" stands for one control character, where console_text would write four characters.
    // The literal is split because "B" is a hex digit.
    EXPECT_EQ("102 A?B step 1/1 TD", status_line("102", "A\x1b" "B", 1, 1, "TD", -1, 80));
}

TEST(Bus, ClassifiesAsTheToolsTables)
{
    // All zeros means that config.ini sets no ids, so only the built-in table counts.
    const IdTables plain = IdTables::fromConfig(0, 0, 0, 0, 0, 0);
    // Read below only after classify returned true.
    BoardMode mode{};
    EXPECT_TRUE(plain.classify(0x5a52, 0x0140, 0x0200, mode));
    EXPECT_EQ(BoardMode::MaskRom, mode);
    // Same vendor and product as above: only the USB version, 0x0201 against 0x0200, makes it a
    // loader.
    EXPECT_TRUE(plain.classify(0x5a52, 0x0140, 0x0201, mode));
    EXPECT_EQ(BoardMode::Loader, mode);
    EXPECT_TRUE(plain.classify(0x5a52, 0x0999, 0x0201, mode)) << "an unknown family of the main vendor";
    EXPECT_TRUE(plain.classify(0x5a52, 0x0020, 0x0201, mode));
    EXPECT_EQ(BoardMode::MassStorage, mode);
    // The main vendor alone is not enough: this product is refused where 0x0999 is taken.
    EXPECT_FALSE(plain.classify(0x5a52, 0x00ff, 0x0201, mode));
    EXPECT_FALSE(plain.classify(0x1d6b, 0x0002, 0x0200, mode));
    EXPECT_FALSE(plain.classify(0x1234, 0x0140, 0x0200, mode));

    // The arguments are three vendor and product pairs: the configured id, the known id it stands
    // for, and the id of the mass storage mode.
    const IdTables configured = IdTables::fromConfig(0x1234, 0x0140, 0x5a52, 0x0140, 0x1234, 0x0030);
    EXPECT_TRUE(configured.classify(0x1234, 0x0140, 0x0200, mode));
    EXPECT_EQ(BoardMode::MaskRom, mode);
    EXPECT_TRUE(configured.classify(0x1234, 0x0030, 0x0200, mode));
    EXPECT_EQ(BoardMode::MassStorage, mode);
    // 0x0999 passes above under the main vendor, but an alias needs a family that is in the table.
    const IdTables unknownOld = IdTables::fromConfig(0x1234, 0x0140, 0x5a52, 0x0999, 0, 0);
    EXPECT_FALSE(unknownOld.classify(0x1234, 0x0140, 0x0200, mode)) << "an alias of a family the table lacks";

    // Bus and ports are written in hexadecimal without leading zeros.
    EXPECT_EQ("102", location_text(0x102));
    EXPECT_EQ("1020304", location_text(0x01020304));
}

TEST(Slots, ReadsNamesAndPortPathsAndRefusesWhatWouldMislead)
{
    std::vector<Slot> slots;
    SlotError error;
    // One text covers a comment, a blank line, a leading space, a tab and a CRLF end. The slot 1-9
    // may be named like a port path because it holds that very path; "1-2 1-1" below is refused.
    ASSERT_TRUE(parse_slots("# bench 1\nA1 1-1.4.2 2-1.4.2\n\n  A2\t1-1.4.3\r\n1-9 1-9\n", slots, error)) << error.reason;
    ASSERT_EQ(3u, slots.size());
    EXPECT_EQ("A1", slots[0].name);
    EXPECT_EQ((std::vector<std::string>{"1-1.4.2", "2-1.4.2"}), slots[0].paths);
    EXPECT_EQ(4, slots[1].line);
    EXPECT_EQ((std::vector<std::string>{"1-1.4.3"}), slots[1].paths);

    struct Case {
        std::string text;
        int line;
        std::string reason;
    };
    // A name or path given twice is reported at its second line. The path refused for its length
    // has eight ports, one more than the longest accepted below.
    const std::vector<Case> cases = {
        {"A1\n", 1, "slot A1 has no port path"},
        {"A1 1-1\nA1 1-2\n", 2, "the slot name A1 is given twice"},
        {"A1 1-1 2-1\nA2 2-1\n", 2, "the port path 2-1 is in two slots"},
        {"A/1 1-1\n", 1, "the slot name \"A/1\" is not 1 to 32 characters of A-Z a-z 0-9 . _ -"},
        {"A1 102\n", 1, "\"102\" is not a port path (BUS-PORT[.PORT...], as in 1-1.4.2)"},
        {"A1 1-1.04\n", 1, "\"1-1.04\" is not a port path (BUS-PORT[.PORT...], as in 1-1.4.2)"},
        {"A1 1-1.2.3.4.5.6.7.8\n", 1, "\"1-1.2.3.4.5.6.7.8\" is not a port path (BUS-PORT[.PORT...], as in 1-1.4.2)"},
        {"A1 256-1\n", 1, "\"256-1\" is not a port path (BUS-PORT[.PORT...], as in 1-1.4.2)"},
        {"1-2 1-1\n", 1, "the slot name 1-2 is a port path it does not hold"},
        {"A1 \"1-1\n", 1, "a double quote is not closed"},
        {"# none\n", 1, "the slots file names no slot"},
    };
    // slots and error are shared by all cases, so parse_slots has to set both line and reason anew
    // on each failure.
    for (const Case& c : cases) {
        EXPECT_FALSE(parse_slots(c.text, slots, error)) << c.text;
        EXPECT_EQ(c.line, error.line) << c.text;
        EXPECT_EQ(c.reason, error.reason) << c.text;
    }
    EXPECT_TRUE(is_port_path("1-1.2.3.4.5.6.7"));
    EXPECT_TRUE(is_port_path("255-255"));
    for (const char* word : {"", "1", "1-", "-1", "0-1", "1-0", "1-1.", "1-1..2", "1-a", "1-1-1", "01-1"})
        EXPECT_FALSE(is_port_path(word)) << word;
    // ports_of drops the bus, and port_path puts one in front again.
    EXPECT_EQ("1.4.2", ports_of("3-1.4.2"));
    EXPECT_EQ("2-1.4", port_path(2, "1.4"));
}

TEST(Console, SlotRowsKeepTheStepAndPercentOnNarrowTerminals)
{
    SlotRow running;
    running.name = "A1";
    running.state = RowState::Running;
    running.serial = "SN0001";
    running.step = 2;
    running.steps = 4;
    running.percent = 37;
    running.command = "WL 0x800 system.simg";
    // The name is padded to the given width of 4, with two spaces after it, so that the rows line
    // up.
    EXPECT_EQ("A1    step 2/4  37% SN0001 WL 0x800 system.simg", slot_row(running, 4, 80, false));
    // The row is cut to 39 of 40 columns, and the cut falls at the end, on the command.
    EXPECT_EQ("A1    step 2/4  37% SN0001 WL 0x800 sys", slot_row(running, 4, 40, false));
    running.serial = std::string(59, 'S');
    EXPECT_EQ("A1    step 2/4  37% " + std::string(19, 'S'), slot_row(running, 4, 40, false))
        << "a long serial is cut, the percent is not";
    // The same 39 visible columns as without colour: counting the escape sequences would cut the
    // serial short.
    EXPECT_EQ("A1    \x1b[36mstep 2/4  37%\x1b[0m " + std::string(19, 'S'), slot_row(running, 4, 40, true))
        << "colour sequences take no columns";

    // The state is left at its default, which shows as "empty".
    SlotRow row;
    row.name = "B12";
    EXPECT_EQ("B12  empty", slot_row(row, 3, 80, false));
    row.last = "SN2 ok, 12.30 s";
    row.lastOk = true;
    EXPECT_EQ("B12  empty  last: SN2 ok, 12.30 s", slot_row(row, 3, 80, false));
    // A finished row shows the last result in place of a state, in green as lastOk is set. The
    // serial is not written again, as the result already begins with it.
    row.state = RowState::Done;
    row.serial = "SN2";
    EXPECT_EQ("B12  \x1b[32mSN2 ok, 12.30 s\x1b[0m", slot_row(row, 3, 80, true));
    row.state = RowState::Settling;
    EXPECT_EQ("B12  settling  last: SN2 ok, 12.30 s", slot_row(row, 3, 80, false));
    row.state = RowState::Waiting;
    row.serial = "S\x1b[2J";
    EXPECT_EQ("B12  waiting for a job S?[2J", slot_row(row, 3, 80, false)) << "no control character reaches the terminal";
    row.state = RowState::SetAside;
    row.serial = "SN3";
    row.last = "SN3 failed at line 2, 1.00 s";
    EXPECT_EQ("B12  set aside SN3  last: SN3 failed at line 2, 1.00 s", slot_row(row, 3, 80, false));

    // With no board finished there is nothing to divide by, so the yield is "-".
    EXPECT_EQ("ok 0  failed 0  yield -  - boards/h", totals_row(0, 0, 0, 80, false));
    EXPECT_EQ("ok 1  failed 0  yield 100.0%  - boards/h", totals_row(1, 0, 0.01, 80, false)) << "under a minute";
    // The yield is 11 of 12, 91.7%. The rate counts failed boards too: 12 in half an hour make
    // 24.0.
    EXPECT_EQ("ok 11  failed 1  yield 91.7%  24.0 boards/h", totals_row(11, 1, 0.5, 80, false));
    // Cut to 24 characters, again one less than the terminal has.
    EXPECT_EQ("ok 11  failed 1  yield 9", totals_row(11, 1, 0.5, 25, false));
}

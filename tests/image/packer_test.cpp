// The packer refuses descriptions whose values do not fit their fields in the file, instead of
// writing them cut to the field's width.
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "image_test_support.h"

namespace {

// Builds count description lines such as "entry 471 E0 size=1 fill=7". The index keeps the names
// distinct, and one byte of data each keeps the loader small.
std::string entries(const char* table, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "entry " + std::string(table) + " E" + std::to_string(i) + " size=1 fill=7\n";
    return text;
}

}  // namespace

TEST(Packer, RefusesValuesThatDoNotFitTheirFields)
{
    struct Case {
        std::string what;
        std::string text;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"255 entries in one table", "loader\n" + entries("471", 255), ""},
        {"256 entries in the 471 table", "loader\n" + entries("471", 256),
         "table 471 has 256 entries, its count byte holds at most 255"},
        {"256 entries in the 472 table", "loader\n" + entries("472", 256),
         "table 472 has 256 entries, its count byte holds at most 255"},
        {"256 entries in the loader table", "loader\n" + entries("loader", 256),
         "table loader has 256 entries, its count byte holds at most 255"},
        {"backup size of 17 bits", "container\nbackup_size 0x10000\n", "line 2: backup_size holds 16 bits"},
        {"backup size of 16 bits", "container\nbackup_size 0xFFFF\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        imgtest::Bytes out;
        std::string error;
        const bool ok = zqpack::BuildFromDescription(c.text, "", std::nullopt, out, error);
        // Result, message and output must agree: success means no message and some bytes, refusal
        // means the exact message and no bytes.
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out.empty(), !ok);
    }
    // Through the library the same spec gives no bytes rather than a count byte of 0.
    zqpack::LoaderSpec spec;
    // Filling the spec directly bypasses the description parser, so the library has to check the
    // count itself.
    spec.loaderEntries.assign(256, imgtest::Entry("E", 1, 1));
    EXPECT_FALSE(zqpack::LoaderFieldError(spec).empty());
    EXPECT_TRUE(zqpack::BuildLoader(spec).empty());
}

TEST(Packer, ProgramExitsWithStatusOneOnAFieldThatDoesNotFit)
{
    imgtest::TempDir dir;
    const std::string text = "loader\n" + entries("472", 256);
    const std::string desc = dir.write("full.desc", imgtest::Bytes(text.begin(), text.end()));
    const std::string out = dir.path() + "/full.bin";
    const std::string cmd = std::string("'") + ZQ_PACK_PATH + "' '" + desc + "' '" + out + "' 2>'" + dir.path() + "/err'";
    const int status = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code, so WEXITSTATUS is meaningful only after
    // a normal exit has been confirmed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_FALSE(std::filesystem::exists(out));
    std::ifstream err(dir.path() + "/err");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string message((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_EQ(message, "zqpack: " + desc + ": table 472 has 256 entries, its count byte holds at most 255\n");
}

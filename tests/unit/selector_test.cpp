// The -s word: which boards it names (location id read whole, port path, serial ignoring case) and
// the ambiguity rule shared by the tool and zqstation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan/Selector.h"

// Pins down how a selector word is read and which boards it picks, with plain tables of cases. The
// first test gives single words to selector_location and selector_is_port_path, which judge the
// word's form without any boards. The second gives each word and board list to both select_matches
// and select_ambiguity, so the chosen indexes and the message are checked together. The message is
// empty for no match or one match, and is compared in full once two boards match.
TEST(Selector, WordForms)
{
    struct Case {
        const char* word;
        bool location;
        UINT value;
        bool portPath;
    };
    // No word here is both a location id and a port path. Leading zeros are accepted in a location
    // id but refused in a port number: "0000000102" reads as 0x102, while "1-02" is neither form.
    const Case cases[] = {
        {"102", true, 0x102, false},
        {"0x101", true, 0x101, false},
        {"0X10a", true, 0x10a, false},
        {"ffffffff", true, 0xFFFFFFFF, false},
        {"0000000102", true, 0x102, false},  // leading zeros do not count against 32 bits
        {"100000000", false, 0, false},      // beyond 32 bits: no location id
        {"102-Y", false, 0, false},          // a hexadecimal prefix is no location id
        {"0x", false, 0, false},
        {"", false, 0, false},
        {" 102", false, 0, false},
        {"1-2", false, 0, true},
        {"2-1.2.3.4", false, 0, true},
        {"1-1.2.3.4.5.6.7", false, 0, true},
        {"1-1.2.3.4.5.6.7.8", false, 0, false},  // at most 7 ports
        {"1-02", false, 0, false},
        {"1-", false, 0, false},
        {"1-2.", false, 0, false},
        {"-2", false, 0, false},
        {"1-256", false, 0, false},
    };
    for (const auto& c : cases) {
        // A preset that none of the cases expects, so an accepted word must really store its
        // value. After a refusal the value is not checked.
        UINT value = 0xAAAA;
        EXPECT_EQ(selector_location(c.word, value), c.location) << c.word;
        if (c.location) {
            EXPECT_EQ(value, c.value) << c.word;
        }
        // Checked for every word, so location ids are also shown not to pass as port paths.
        EXPECT_EQ(selector_is_port_path(c.word), c.portPath) << c.word;
    }
}

TEST(Selector, MatchesAndAmbiguity)
{
    struct Case {
        const char* what;
        std::vector<SelectCandidate> boards;
        std::string word;
        // Indexes into boards, in ascending order; a board that matches by both location and
        // serial appears once.
        std::vector<size_t> matches;
        std::string ambiguity;
    };
    // Take word "104": board 0 has it as its serial and board 1 has location 0x104, so the matches
    // are {0, 1} and the message lists both. Locations are printed in hexadecimal without a
    // prefix, and SerialNo is left out when the serial is empty.
    const std::vector<Case> cases = {
        {"serial read whole, not as its hexadecimal prefix",
         {{0x102, "1-2", "A1"}, {0x104, "1-4", "102-Y"}}, "102-Y", {1}, ""},
        {"location id", {{0x102, "1-2", "A1"}, {0x104, "1-4", "102-Y"}}, "0x102", {0}, ""},
        {"serial ignoring case", {{0x102, "1-2", "sn-a"}, {0x104, "1-4", ""}}, "SN-A", {0}, ""},
        {"one board by location and serial", {{0x102, "1-2", "102"}}, "102", {0}, ""},
        {"nothing", {{0x102, "1-2", "A1"}}, "103", {}, ""},
        {"one board's location, another's serial",
         {{0x102, "1-2", "104"}, {0x104, "1-4", "SN-Y"}}, "104", {0, 1},
         "Selector 104 matches 2 zqusb devices: 1-2 (LocationID=102,SerialNo=104), 1-4 (LocationID=104,SerialNo=SN-Y); "
         "select one by its port path!"},
        {"hex letters of a location against a serial in other case",
         {{0x10a, "1-10", ""}, {0x104, "1-4", "10A"}}, "10a", {0, 1},
         "Selector 10a matches 2 zqusb devices: 1-10 (LocationID=10a), 1-4 (LocationID=104,SerialNo=10A); "
         "select one by its port path!"},
        {"two boards with one serial", {{0x102, "1-2", "SAME"}, {0x104, "1-4", "SAME"}}, "SAME", {0, 1},
         "Selector SAME matches 2 zqusb devices: 1-2 (LocationID=102,SerialNo=SAME), "
         "1-4 (LocationID=104,SerialNo=SAME); select one by its port path!"},
        {"two serials that differ in case only", {{0x102, "1-2", "Dup"}, {0x104, "1-4", "dUP"}}, "dup", {0, 1},
         "Selector dup matches 2 zqusb devices: 1-2 (LocationID=102,SerialNo=Dup), 1-4 (LocationID=104,SerialNo=dUP); "
         "select one by its port path!"},
        {"deep paths on two buses share a location id",
         {{0x1020304, "1-1.2.3.4", ""}, {0x1020304, "2-1.2.3.4", ""}}, "1020304", {0, 1},
         "Selector 1020304 matches 2 zqusb devices: 1-1.2.3.4 (LocationID=1020304), 2-1.2.3.4 (LocationID=1020304); "
         "select one by its port path!"},
        {"a port path names one of them", {{0x1020304, "1-1.2.3.4", ""}, {0x1020304, "2-1.2.3.4", ""}},
         "2-1.2.3.4", {1}, ""},
        {"a port path that is another board's serial", {{0x102, "1-2", "1-4"}, {0x104, "1-4", ""}}, "1-4", {0, 1},
         "Selector 1-4 matches 2 zqusb devices: 1-2 (LocationID=102,SerialNo=1-4), 1-4 (LocationID=104); "
         "select one by its port path!"},
        {"the empty word names nothing", {{0x102, "1-2", ""}}, "", {}, ""},
    };
    for (const auto& c : cases) {
        // Both calls get the same input, so a change to the matching rule that reaches only one of
        // them shows up here.
        EXPECT_EQ(select_matches(c.word, c.boards), c.matches) << c.what;
        EXPECT_EQ(select_ambiguity(c.word, c.boards), c.ambiguity) << c.what;
    }
}

// The generated udev rules against the tool's ID table: every board the tool accepts gets seat
// access, the commented group alternative covers the same boards, the station service's group gets
// the same boards and the spidev nodes, and every rule is well formed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scan/ZQUsbIds.h"

namespace {

// One rule line taken apart: key (with attribute) -> operator and value.
struct Rule {
    std::vector<std::pair<std::string, std::string>> fields;  // key, "op value"
    std::string vendor;
    std::optional<std::string> product;

    bool has(const std::string& key, const std::string& opValue) const
    {
        for (const auto& [k, v] : fields)
            if (k == key && v == opValue)
                return true;
        return false;
    }
};

std::string hex4(USHORT id)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04x", static_cast<unsigned>(id));
    return text;
}

// Parses one line of udev rules; every field must read KEY[{attr}]OP"value".
Rule parse_rule(const std::string& line)
{
    static const std::regex field(R"re(^([A-Z_]+(?:\{[A-Za-z_]+\})?)(==|!=|\+=|-=|:=|=)"([^"]*)"$)re");
    Rule rule;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t end = line.find(", ", pos);
        if (end == std::string::npos)
            end = line.size();
        const std::string text = line.substr(pos, end - pos);
        std::smatch m;
        EXPECT_TRUE(std::regex_match(text, m, field)) << "malformed field '" << text << "' in: " << line;
        if (!m.empty()) {
            rule.fields.emplace_back(m[1], m[2].str() + m[3].str());
            if (m[1] == "ATTRS{idVendor}" && m[2] == "==")
                rule.vendor = m[3];
            if (m[1] == "ATTRS{idProduct}" && m[2] == "==")
                rule.product = m[3];
        }
        pos = end + 2;
    }
    return rule;
}

struct RulesFile {
    std::vector<Rule> active;     // uncommented rules
    std::vector<Rule> alternate;  // rules commented out with "# "
};

RulesFile read_rules(const char* path = ZQ_UDEV_RULES_PATH)
{
    RulesFile file;
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] != '#')
            file.active.push_back(parse_rule(line));
        else if (line.rfind("# SUBSYSTEM", 0) == 0)
            file.alternate.push_back(parse_rule(line.substr(2)));
    }
    return file;
}

// The pairs (vendor, product or "*") that the rules must cover: both default tables and every
// product of the main vendor id.
std::set<std::pair<std::string, std::string>> expected_matches()
{
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& row : kDefaultZqusbTable)
        pairs.emplace(hex4(row.usVid), hex4(row.usPid));
    for (const auto& row : kDefaultMscTable)
        pairs.emplace(hex4(row.usVid), hex4(row.usPid));
    pairs.emplace(hex4(kMainVendorId), "*");
    return pairs;
}

std::set<std::pair<std::string, std::string>> matches_of(const std::vector<Rule>& rules)
{
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& rule : rules)
        pairs.emplace(rule.vendor, rule.product.value_or("*"));
    return pairs;
}

TEST(UdevRules, SeatAccessForExactlyTheBoardsOfTheIdTable)
{
    const RulesFile file = read_rules();
    const auto expected = expected_matches();
    EXPECT_EQ(file.active.size(), expected.size()) << "one rule per table row plus the vendor rule";
    EXPECT_EQ(matches_of(file.active), expected);
    for (const Rule& rule : file.active) {
        EXPECT_TRUE(rule.has("SUBSYSTEM", "==usb"));
        EXPECT_TRUE(rule.has("ENV{DEVTYPE}", "==usb_device"));
        EXPECT_TRUE(rule.has("TAG", "+=uaccess")) << rule.vendor;
        EXPECT_FALSE(rule.vendor.empty());
        // sysfs shows ids in lower case; an upper-case id would never match.
        EXPECT_TRUE(std::regex_match(rule.vendor, std::regex("[0-9a-f]{4}"))) << rule.vendor;
        if (rule.product) {
            EXPECT_TRUE(std::regex_match(*rule.product, std::regex("[0-9a-f]{4}"))) << *rule.product;
        }
    }
}

TEST(UdevRules, CommentedGroupAlternativeCoversTheSameBoards)
{
    const RulesFile file = read_rules();
    EXPECT_EQ(matches_of(file.alternate), expected_matches());
    for (const Rule& rule : file.alternate) {
        EXPECT_TRUE(rule.has("GROUP", "=plugdev"));
        EXPECT_TRUE(rule.has("MODE", "=0660"));
        EXPECT_FALSE(rule.has("TAG", "+=uaccess"));
    }
}

TEST(UdevRules, TheServicesGroupGetsTheSameBoardsAndTheSpidevNodes)
{
    const RulesFile file = read_rules(ZQ_UDEV_SERVICE_RULES_PATH);
    ASSERT_FALSE(file.active.empty());
    std::vector<Rule> usb(file.active.begin(), file.active.end() - 1);
    EXPECT_EQ(matches_of(usb), expected_matches());
    for (const Rule& rule : usb)
        EXPECT_TRUE(rule.has("SUBSYSTEM", "==usb") && rule.has("ENV{DEVTYPE}", "==usb_device")) << rule.vendor;
    const Rule& spidev = file.active.back();
    EXPECT_TRUE(spidev.has("SUBSYSTEM", "==spidev"));
    EXPECT_EQ(3u, spidev.fields.size());
    for (const Rule& rule : file.active) {
        EXPECT_TRUE(rule.has("GROUP", "=zqflasher"));
        EXPECT_TRUE(rule.has("MODE", "=0660"));
    }
    EXPECT_TRUE(file.alternate.empty());
}

}  // namespace

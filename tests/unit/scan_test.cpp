// Scanner pieces that need no board: the built-in ID tables (and their copy in docs/access.md), the
// scanner's properties, GetDevice bounds, log ownership, and Wait's time limit on an empty bus.
#include <gtest/gtest.h>

#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scan/ZQScan.h"
#include "scan/ZQUsbIds.h"

namespace {

// Checks the built-in USB id tables against shape rules and against the rows written in
// docs/access.md, then drives a CZQScan through its properties, lookup, log and wait calls. Row is
// the form both sides of the docs comparison are brought to: one list is parsed from text, the
// other built from the tables. The scanner tests run inside a fixture that opens libusb before
// each test body and closes it afterwards. Two of them rely on finding no devices, so they skip
// when /dev/bus/usb exists.
struct Row {
    std::string kind;  // "ZQ40" or "mass storage"
    unsigned vid;
    unsigned pid;
    bool operator==(const Row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison of Rows fails;
// without it the report would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& r)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s 0x%04X:0x%04X", r.kind.c_str(), r.vid, r.pid);
    return os << buf;
}

// Builds the name from the enumerator's number in hexadecimal, so a type whose value is 0x40
// becomes "ZQ40", the spelling the docs pattern accepts.
std::string family_name(ENUM_ZQDEVICE_TYPE type)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "ZQ%02X", static_cast<unsigned>(type));
    return buf;
}

}  // namespace

TEST(UsbIdTable, DefaultsHaveTheRequiredShape)
{
    // Position matters: i indexes this array and the table together, so a row added to the table
    // needs its entry here as well.
    const ENUM_ZQDEVICE_TYPE order[14] = {ZQ10_DEVICE, ZQ20_DEVICE, ZQ30_DEVICE, ZQ40_DEVICE, ZQ21_DEVICE,
                                          ZQ11_DEVICE, ZQ50_DEVICE, ZQ22_DEVICE, ZQ31_DEVICE, ZQ51_DEVICE,
                                          ZQ60_DEVICE, ZQ61_DEVICE, ZQ70_DEVICE, ZQ80_DEVICE};
    std::set<USHORT> pids;
    std::set<std::pair<USHORT, USHORT>> zqusbPairs;
    for (std::size_t i = 0; i < kDefaultZqusbTable.size(); ++i) {
        const auto& row = kDefaultZqusbTable[i];
        EXPECT_EQ(row.emDeviceType, order[i]) << "row " << i;
        EXPECT_EQ(row.usVid, i < 3 ? kOlderVendorId : kMainVendorId) << "row " << i;
        if (row.usVid == kMainVendorId) {
            // The main vendor's product ids are split at this constant: board rows lie at or above
            // it, mass storage rows below it.
            EXPECT_GE(row.usPid, kMainVendorFirstBoardPid) << "row " << i;
        }
        // Keyed by product id alone, so one id used under two vendors would leave fewer than 14
        // entries.
        pids.insert(row.usPid);
        zqusbPairs.insert({row.usVid, row.usPid});
    }
    EXPECT_EQ(pids.size(), 14u) << "product ids are all different";

    const USHORT mscVids[5] = {kOlderVendorId, kOlderVendorId, kThirdVendorId, kMainVendorId, kMainVendorId};
    for (std::size_t i = 0; i < kDefaultMscTable.size(); ++i) {
        const auto& row = kDefaultMscTable[i];
        EXPECT_EQ(row.usVid, mscVids[i]) << "row " << i;
        EXPECT_EQ(row.emDeviceType, ZQNONE_DEVICE);
        if (row.usVid == kMainVendorId) {
            EXPECT_LT(row.usPid, kMainVendorFirstBoardPid) << "row " << i;
        }
        // A vendor and product pair found in both tables would make a device's kind ambiguous.
        EXPECT_EQ(zqusbPairs.count({row.usVid, row.usPid}), 0u) << "row " << i << " is in both tables";
    }
    EXPECT_NE(kOlderVendorId, kMainVendorId);
    EXPECT_NE(kThirdVendorId, kMainVendorId);
    EXPECT_NE(kThirdVendorId, kOlderVendorId);
}

TEST(UsbIdTable, DocsListTheSameRows)
{
    // The path starts from the source directory macro, so the test does not depend on the working
    // directory.
    std::ifstream doc(ZQ_SOURCE_DIR "/docs/access.md");
    ASSERT_TRUE(doc) << "docs/access.md not found";
    // Table rows of the form "| ZQ40 | 0x5A52 | 0x0140 |" or "| mass storage | 0x5A52 | 0x0020 |".
    const std::regex rowPattern(R"(^\|\s*(ZQ[0-9A-F]{2}|mass storage)\s*\|\s*0x([0-9A-Fa-f]{4})\s*\|\s*0x([0-9A-Fa-f]{4})\s*\|)");
    std::vector<Row> listed;
    std::string line;
    while (std::getline(doc, line)) {
        std::smatch m;
        // The pattern is anchored only at the start of the line, so headings and separators are
        // passed over while further columns after the product id are allowed.
        if (std::regex_search(line, m, rowPattern))
            listed.push_back({m[1], static_cast<unsigned>(std::stoul(m[2], nullptr, 16)),
                              static_cast<unsigned>(std::stoul(m[3], nullptr, 16))});
    }
    std::vector<Row> table;
    for (const auto& row : kDefaultZqusbTable)
        table.push_back({family_name(row.emDeviceType), row.usVid, row.usPid});
    for (const auto& row : kDefaultMscTable)
        table.push_back({"mass storage", row.usVid, row.usPid});
    // Whole vectors are compared, so a missing, extra or reordered row fails; the docs must list
    // the zqusb rows first and the mass storage rows after them.
    EXPECT_EQ(listed, table);
}

class ScanTest : public ::testing::Test {
protected:
    // A null context selects libusb's default one. The ASSERT keeps the test body from running if
    // it cannot be opened, and a scanner local to the body is destroyed before TearDown closes it.
    void SetUp() override { ASSERT_EQ(libusb_init(nullptr), 0); }
    void TearDown() override { libusb_exit(nullptr); }
};

TEST_F(ScanTest, PropertiesReachTheScanner)
{
    CZQScan scan(30, 20);
    EXPECT_EQ(static_cast<UINT>(scan.MSC_TIMEOUT), 30u);
    EXPECT_EQ(static_cast<UINT>(scan.ZQUSB_TIMEOUT), 20u);
    // Written through the property and read back through the getter, which shows that both reach
    // the same value.
    scan.MSC_TIMEOUT = 7;
    scan.ZQUSB_TIMEOUT = 3;
    EXPECT_EQ(scan.GetMSC_TIMEOUT(), 7u);
    EXPECT_EQ(scan.GetZQUSB_TIMEOUT(), 3u);
    EXPECT_EQ(static_cast<int>(scan.DEVICE_COUNTS), 0);
}

TEST_F(ScanTest, EmptyBusFindsNothingAndGetDeviceLeavesDescriptorAlone)
{
    if (access("/dev/bus/usb", F_OK) == 0)
        GTEST_SKIP() << "this machine has a USB bus";
    CZQScan scan(30, 20);
    scan.SetVidPid(0, 0);
    EXPECT_EQ(scan.Search(ZQUSB_MASKROM | ZQUSB_LOADER | ZQUSB_MSC), 0);
    EXPECT_EQ(static_cast<int>(scan.DEVICE_COUNTS), 0);
    STRUCT_ZQDEVICE_DESC dev{};
    // Marker values: a lookup that fails must not clear or overwrite them.
    dev.usVid = 0x1234;
    std::strcpy(dev.szSerial, "keep");
    // With nothing found every position is out of range: below the first, the first itself, and
    // one beyond.
    for (int pos : {-1, 0, 1}) {
        EXPECT_FALSE(scan.GetDevice(dev, pos)) << pos;
        const USHORT vid = dev.usVid;  // a copy: the record is byte-packed
        EXPECT_EQ(vid, 0x1234);
        EXPECT_STREQ(dev.szSerial, "keep");
    }
}

TEST_F(ScanTest, LogObjectOwnership)
{
    CZQScan scan(30, 20);
    EXPECT_FALSE(scan.SetLogObject(nullptr));
    auto* first = new CZQLog("/nonexistent-dir", "log", true);
    EXPECT_TRUE(scan.SetLogObject(first));
    EXPECT_TRUE(scan.SetLogObject(first));  // handing the same object again must not destroy it
    // Reading through the pointer also needs the object to have survived being handed over twice.
    EXPECT_EQ(static_cast<std::string>(first->LogSavePath), "");
    auto* second = new CZQLog("/nonexistent-dir", "log", false);
    EXPECT_TRUE(scan.SetLogObject(second));  // the first is destroyed; the scanner destroys the second
    EXPECT_FALSE(static_cast<bool>(second->EnableLog));
}

TEST_F(ScanTest, WaitGivesUpAfterWholeSeconds)
{
    if (access("/dev/bus/usb", F_OK) == 0)
        GTEST_SKIP() << "this machine has a USB bus";
    // The second argument is the zqusb limit, the one that Wait is shown to follow below.
    CZQScan scan(30, 0);
    scan.SetVidPid(0, 0);
    STRUCT_ZQDEVICE_DESC dev{};
    dev.uiLocationID = 0x102;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(scan.Wait(dev, ZQUSB_LOADER, 0, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << "limit 0";

    // The new limit must take effect on the next Wait of the same scanner. One second gives a
    // window of 1 s to under 3 s, the upper part being slack for a slow machine.
    scan.ZQUSB_TIMEOUT = 1;
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(scan.Wait(dev, ZQUSB_LOADER, 0, 0));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    const UINT location = dev.uiLocationID;  // a copy: the record is byte-packed
    EXPECT_EQ(location, 0x102u) << "no match leaves the descriptor alone";
}

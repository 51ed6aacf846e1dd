// Dispatcher pieces below the command line: the SAT words (which size, count and speed reach the
// self-test, and the messages for bad words) and the USB-mode check of the USB device commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/main.h"
#include "scan/DeviceIds.h"

namespace {

struct SatCase {
    std::vector<std::string> words;
    bool ok;
    UINT size, count, speed;
    std::string out;
};

const SatCase kCases[] = {
    {{}, true, 1, 10, 0xFFFFFFFF, ""},
    {{"4"}, true, 4, 10, 0xFFFFFFFF, ""},
    {{"2", "-1"}, true, 2, 0xFFFFFFFF, 0xFFFFFFFF, ""},  // the short forms pass "left out" through
    {{"-1", "-1", "5"}, true, 1, 10, 5, ""},           // the full form turns it into the defaults
    // The block must fit the 64 KiB data window and the clock (speed x 1000000 Hz) 32 bits; the
    // size is checked after the full form's defaults, and a left-out speed is no speed.
    {{"-1"}, false, 0, 0, 0, "transfer_size is invalid,please check!\r\n"},
    {{"64"}, true, 64, 10, 0xFFFFFFFF, ""},
    {{"0x40", "3", "4294"}, true, 64, 3, 4294, ""},
    {{"65"}, false, 0, 0, 0, "transfer_size is invalid,please check!\r\n"},
    {{"65", "1", "4294"}, false, 0, 0, 0, "transfer_size is invalid,please check!\r\n"},
    {{"4194303"}, false, 0, 0, 0, "transfer_size is invalid,please check!\r\n"},
    {{"4194304", "1"}, false, 0, 0, 0, "transfer_size is invalid,please check!\r\n"},
    {{"4194304", "1", "4295"}, false, 0, 0, 0, "transfer_size is invalid,please check!\r\n"},
    {{"1", "1", "4294"}, true, 1, 1, 4294, ""},
    {{"1", "1", "4295"}, false, 0, 0, 0, "speed is invalid,please check!\r\n"},
    {{"-1", "-1", "-1"}, true, 1, 10, 0xFFFFFFFF, ""},
    // A block of 0 KiB or no pass at all tests nothing: refused, also through an empty word.
    {{"0", "0", "0"}, false, 0, 0, 0, "transfer_size is invalid,please check!\r\n"},
    {{"0"}, false, 0, 0, 0, "transfer_size is invalid,please check!\r\n"},
    {{"1", "0"}, false, 0, 0, 0, "transfer_count is invalid,please check!\r\n"},
    {{"1", "0", "5"}, false, 0, 0, 0, "transfer_count is invalid,please check!\r\n"},
    {{"1", "", ""}, false, 0, 0, 0, "transfer_count is invalid,please check!\r\n"},
    // Number forms: hexadecimal, octal, decimal, the empty word.
    {{"0x10", "020", "16"}, true, 16, 16, 16, ""},
    {{"", "", ""}, false, 0, 0, 0, "transfer_size is invalid,please check!\r\n"},
    {{"1", "1", ""}, true, 1, 1, 0, ""},
    {{"0X1f"}, true, 31, 10, 0xFFFFFFFF, ""},
    // A value past 32 bits is refused, not cut to its low bits; -N stands for 2^32 - N.
    {{"4294967296"}, false, 0, 0, 0, "transfer_size is invalid,please check!\r\n"},
    {{"1", "0x100000000"}, false, 0, 0, 0, "transfer_count is invalid,please check!\r\n"},
    {{"1", "1", "4294967297"}, false, 0, 0, 0, "speed is invalid,please check!\r\n"},
    {{"1", "99999999999999999999999"}, false, 0, 0, 0, "transfer_count is invalid,please check!\r\n"},
    {{"1", "-4294967295"}, true, 1, 1, 0xFFFFFFFF, ""},
    {{"1", "-4294967296"}, false, 0, 0, 0, "transfer_count is invalid,please check!\r\n"},
    {{"1", "-18446744073709551615"}, false, 0, 0, 0, "transfer_count is invalid,please check!\r\n"},
    {{"16x"}, false, 0, 0, 0, "transfer_size is invalid,please check!\r\n"},
    {{"08"}, false, 0, 0, 0, "transfer_size is invalid,please check!\r\n"},
    {{"1", "x"}, false, 0, 0, 0, "transfer_count is invalid,please check!\r\n"},
    {{"1", "1 "}, false, 0, 0, 0, "transfer_count is invalid,please check!\r\n"},
    {{"1", "1", "0x"}, false, 0, 0, 0, "speed is invalid,please check!\r\n"},
    {{"x", "y", "z"}, false, 0, 0, 0, "transfer_size is invalid,please check!\r\n"},  // left to right
    {{"1", "2", "3", "4"}, false, 0, 0, 0, "Parameter of [SAT] command is invalid,please check help!\r\n"},
    {{"x", "y", "z", "w"}, false, 0, 0, 0, "Parameter of [SAT] command is invalid,please check help!\r\n"},
};

}  // namespace

TEST(SatArguments, RuleTable)
{
    for (const auto& c : kCases) {
        std::vector<std::string> copies = c.words;
        std::vector<char*> argv;
        for (auto& w : copies)
            argv.push_back(w.data());
        UINT size = 0xAAAA, count = 0xAAAA, speed = 0xAAAA;
        std::string label = "SAT";
        for (const auto& w : c.words)
            label += " '" + w + "'";

        testing::internal::CaptureStdout();
        const bool ok = parse_sat_arguments(static_cast<int>(argv.size()), argv.data(), size, count, speed);
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(ok, c.ok) << label;
        EXPECT_EQ(out, c.out) << label;
        if (c.ok) {
            EXPECT_EQ(size, c.size) << label;
            EXPECT_EQ(count, c.count) << label;
            EXPECT_EQ(speed, c.speed) << label;
        }
    }
}

TEST(CheckDeviceType, ModeMustLieInsideTheMask)
{
    struct Case {
        ENUM_ZQUSB_TYPE mode;
        UINT mask;
        bool ok;
    };
    const Case cases[] = {
        {ZQUSB_MASKROM, 1, true},  {ZQUSB_LOADER, 1, false}, {ZQUSB_MSC, 1, false},
        {ZQUSB_MASKROM, 3, true},  {ZQUSB_LOADER, 3, true},  {ZQUSB_MSC, 3, false},
        {ZQUSB_NONE, 3, true},     {ZQUSB_MSC, 7, true},
    };
    for (const auto& c : cases) {
        STRUCT_ZQDEVICE_DESC dev{};
        dev.emUsbType = c.mode;
        testing::internal::CaptureStdout();
        const bool ok = check_device_type(dev, c.mask);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.ok) << "mode " << c.mode << " mask " << c.mask;
        EXPECT_EQ(out, c.ok ? "" : "The  Device did not support this operation!\r\n") << "mode " << c.mode;
    }
}

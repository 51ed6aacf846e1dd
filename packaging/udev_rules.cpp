// Prints the udev rules that give the logged-in user access to every board the tool accepts,
// from the tool's own ID table, so that the two never disagree; with --group GROUP, the rules that
// give those boards and the spidev nodes to a group (a service's, without a login session). Run at
// build time.
#include <cstdio>
#include <cstring>
#include <string>

#include "scan/ZQUsbIds.h"

namespace {

// sysfs shows the ids as four lower-case hexadecimal digits, and udev compares the text.
void print_rule(const char* prefix, USHORT vid, const USHORT* pid, const char* access)
{
    std::printf("%sSUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTRS{idVendor}==\"%04x\", ", prefix,
                static_cast<unsigned>(vid));
    if (pid != nullptr)
        std::printf("ATTRS{idProduct}==\"%04x\", ", static_cast<unsigned>(*pid));
    std::printf("%s\n", access);
}

template <typename Table>
void print_table(const char* prefix, const Table& table, const char* access)
{
    for (const STRUCT_DEVICE_CONFIG& row : table)
        print_rule(prefix, row.usVid, &row.usPid, access);
}

void print_rules(const char* prefix, const char* access)
{
    print_table(prefix, kDefaultZqusbTable, access);
    print_table(prefix, kDefaultMscTable, access);
    print_rule(prefix, kMainVendorId, nullptr, access);
}

}  // namespace

int print_group_rules(const char* group)
{
    const std::string access = std::string("GROUP=\"") + group + "\", MODE=\"0660\"";
    std::printf("# zqflasher: ZQ boards and spidev nodes for the members of the group %s, such as the\n"
                "# zqstation service's user. Generated from the tool's USB ID table; do not edit.\n"
                "# (The logged-in user's access comes from 60-zqflasher.rules.)\n\n",
                group);
    print_rules("", access.c_str());
    std::printf("SUBSYSTEM==\"spidev\", %s\n", access.c_str());
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--group") == 0)
        return print_group_rules(argv[2]);
    constexpr const char* kSeat = "TAG+=\"uaccess\"";
    constexpr const char* kGroup = "GROUP=\"plugdev\", MODE=\"0660\"";

    std::printf("# zqflasher: access to ZQ boards in mask-ROM, loader and mass-storage mode.\n"
                "# Generated from the tool's USB ID table; do not edit.\n"
                "#\n"
                "# The logged-in user of the local seat gets access (uaccess, applied by the seat rules\n"
                "# numbered 73, so this file must sort before them). Boards of the families:\n");
    for (const STRUCT_DEVICE_CONFIG& row : kDefaultZqusbTable)
        std::printf("#   ZQ%02X  %04x:%04x\n", static_cast<unsigned>(row.emDeviceType), static_cast<unsigned>(row.usVid),
                    static_cast<unsigned>(row.usPid));
    std::printf("# then the mass-storage ids, then every product of vendor %04x: the tool takes products\n"
                "# from %04x up as boards of a family it does not know.\n"
                "# Ids added with zqusb_id or msc_id in config.ini need a rule of their own.\n\n",
                static_cast<unsigned>(kMainVendorId), static_cast<unsigned>(kMainVendorFirstBoardPid));
    print_rules("", kSeat);

    std::printf("\n# Headless services (no logged-in user): comment out the rules above and use these\n"
                "# instead, with the service's user in the group plugdev. (The zqstation service's\n"
                "# user gets the boards from 61-zqflasher-service.rules.)\n");
    print_rules("# ", kGroup);
    return 0;
}

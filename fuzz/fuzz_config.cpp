// Fuzz target: the config.ini reader and the getters over arbitrary file contents.
//
// Checks, besides what ASan and UBSan see: every item has a terminated, non-empty name and value
// without blanks at either end and no line break; the name holds no "="; reading the same bytes
// from a file gives the same items as parsing the text; applying the device ids removes only
// zqusb_id and msc_id items and keeps the order of the rest; the lookups return an item of theirs.
#include <strings.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input_file.h"
#include "app/Config.h"
#include "common/CRC.h"

namespace {

[[noreturn]] void fail(const char* what, std::size_t index)
{
    std::fprintf(stderr, "fuzz_config: %s (item %zu)\n", what, index);
    std::abort();
}

std::string g_file;

void check_field(const char* field, std::size_t capacity, std::size_t index)
{
    const void* end = std::memchr(field, '\0', capacity);
    if (end == nullptr)
        fail("field not terminated", index);
    const std::size_t length = static_cast<const char*>(end) - field;
    if (length == 0)
        fail("empty field", index);
    if (field[0] == ' ' || field[length - 1] == ' ')
        fail("blank at an end of a field", index);
    if (std::memchr(field, '\n', length) != nullptr)
        fail("line break in a field", index);
}

bool same_items(const CONFIG_ITEM_VECTOR& a, const CONFIG_ITEM_VECTOR& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::strcmp(a[i].szItemName, b[i].szItemName) != 0 || std::strcmp(a[i].szItemValue, b[i].szItemValue) != 0)
            return false;
    return true;
}

bool is_id_item(const STRUCT_CONFIG_ITEM& item)
{
    return strcasecmp(item.szItemName, "zqusb_id") == 0 || strcasecmp(item.szItemName, "msc_id") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (g_file.empty()) {
        char tmpl[] = "/tmp/zqfuzzconfigXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return 0;
        static std::string dir = tmpl;
        g_file = dir + "/config.ini";
        std::atexit([] {
            unlink(g_file.c_str());
            rmdir(dir.c_str());
        });
    }

    // The text as the file reader hands it over: the bytes followed by a terminator, in a buffer
    // of exactly that size so that ASan sees any read past it.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    CONFIG_ITEM_VECTOR items;
    items.push_back(STRUCT_CONFIG_ITEM{"stale", "item"});  // parse_config starts a fresh list
    if (!parse_config(text.data(), items))
        fail("parse_config returned false", 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        check_field(items[i].szItemName, sizeof(items[i].szItemName), i);
        check_field(items[i].szItemValue, sizeof(items[i].szItemValue), i);
        if (std::strchr(items[i].szItemName, '=') != nullptr)
            fail("\"=\" in a name", i);
    }

    if (write_input_file(g_file, data, size)) {
        CONFIG_ITEM_VECTOR fromFile;
        if (!parse_config_file(g_file.c_str(), fromFile))
            fail("parse_config_file returned false", 0);
        if (!same_items(items, fromFile))
            fail("file and text give different items", 0);
    }

    // The getters work on the process-wide list and settings; start each input from the defaults.
    g_ConfigItemVec = items;
    g_usDevNewVid = g_usDevNewPid = g_usDevOldVid = g_usDevOldPid = g_usMscVid = g_usMscPid = 0;
    GetDeviceIDFromConfig();
    std::size_t kept = 0;
    for (const STRUCT_CONFIG_ITEM& item : items) {
        if (kept < g_ConfigItemVec.size() && std::strcmp(item.szItemName, g_ConfigItemVec[kept].szItemName) == 0 &&
            std::strcmp(item.szItemValue, g_ConfigItemVec[kept].szItemValue) == 0) {
            ++kept;
        } else if (!is_id_item(item)) {
            fail("GetDeviceIDFromConfig dropped another item", kept);
        }
    }
    if (kept != g_ConfigItemVec.size())
        fail("GetDeviceIDFromConfig changed the list", kept);

    GetReadCheckFlag();
    if (GetLogDirFromConfig().size() >= sizeof(STRUCT_CONFIG_ITEM::szItemValue))
        fail("log_dir longer than a value", 0);
    const int loader = find_config_item("loader");
    if (loader != -1 && (loader < 0 || static_cast<std::size_t>(loader) >= g_ConfigItemVec.size() ||
                         strcasecmp(g_ConfigItemVec[static_cast<std::size_t>(loader)].szItemName, "loader") != 0))
        fail("find_config_item returned another item", static_cast<std::size_t>(loader));
    GetRc4KeyFromConfig();
    SetRc4Key(DefaultRc4Key());
    g_ConfigItemVec.clear();
    return 0;
}

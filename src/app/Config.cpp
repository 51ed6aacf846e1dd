#include "app/Config.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/CRC.h"

CONFIG_ITEM_VECTOR g_ConfigItemVec;
USHORT g_usDevNewVid = 0;
USHORT g_usDevNewPid = 0;
USHORT g_usDevOldVid = 0;
USHORT g_usDevOldPid = 0;
USHORT g_usMscVid = 0;
USHORT g_usMscPid = 0;
bool g_bReadCheckOff = false;

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Drops leading and trailing blanks (the space character only; tabs stay).
std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// Parses one line into an item; false for lines that carry none.
bool parse_line(std::string_view line, STRUCT_CONFIG_ITEM& item)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    const std::string_view name = trim_blanks(line.substr(0, eq));
    const std::string_view value = trim_blanks(line.substr(eq + 1));
    if (name.empty() || value.empty())
        return false;
    // A name or value too long for its field would be cut into another name or path: skip the line.
    if (name.size() >= sizeof(item.szItemName) || value.size() >= sizeof(item.szItemValue))
        return false;
    std::memset(&item, 0, sizeof(item));
    std::memcpy(item.szItemName, name.data(), name.size());
    std::memcpy(item.szItemValue, value.data(), value.size());
    return true;
}

}  // namespace

bool parse_config_file(const char* pConfigFile, CONFIG_ITEM_VECTOR& vecItem)
{
    std::unique_ptr<FILE, FileCloser> file(std::fopen(pConfigFile, "rb"));
    if (!file)
        return false;
    if (std::fseek(file.get(), 0, SEEK_END) != 0)
        return false;
    const long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return false;
    std::vector<char> text(static_cast<size_t>(size) + 1, '\0');
    if (std::fread(text.data(), 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size))
        return false;
    return parse_config(text.data(), vecItem);
}

bool parse_config(char* pConfig, CONFIG_ITEM_VECTOR& vecItem)
{
    vecItem.clear();
    std::string_view text(pConfig ? pConfig : "");
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty())
            continue;
        STRUCT_CONFIG_ITEM item;
        if (parse_line(line, item))
            vecItem.push_back(item);
    }
    return true;
}

void GetDeviceIDFromConfig()
{
    for (auto it = g_ConfigItemVec.begin(); it != g_ConfigItemVec.end();) {
        if (strcasecmp(it->szItemName, "zqusb_id") == 0) {
            USHORT ids[4];
            if (std::sscanf(it->szItemValue, "%hx#%hx#%hx#%hx", &ids[0], &ids[1], &ids[2], &ids[3]) == 4) {
                g_usDevNewVid = ids[0];
                g_usDevNewPid = ids[1];
                g_usDevOldVid = ids[2];
                g_usDevOldPid = ids[3];
                it = g_ConfigItemVec.erase(it);
                continue;
            }
        } else if (strcasecmp(it->szItemName, "msc_id") == 0) {
            USHORT ids[2];
            if (std::sscanf(it->szItemValue, "%hx#%hx", &ids[0], &ids[1]) == 2) {
                g_usMscVid = ids[0];
                g_usMscPid = ids[1];
                it = g_ConfigItemVec.erase(it);
                continue;
            }
        }
        ++it;
    }
}

bool GetReadCheckFlag()
{
    for (const auto& item : g_ConfigItemVec) {
        if (strcasecmp(item.szItemName, "rb_check_off") == 0)
            return strcasecmp(item.szItemValue, "true") == 0;
    }
    return false;
}

std::string GetLogDirFromConfig()
{
    for (const auto& item : g_ConfigItemVec) {
        if (strcasecmp(item.szItemName, "log_dir") == 0)
            return item.szItemValue;
    }
    return std::string();
}

int find_config_item(const char* pszName)
{
    for (size_t i = 0; i < g_ConfigItemVec.size(); ++i) {
        if (strcasecmp(g_ConfigItemVec[i].szItemName, pszName) != 0)
            continue;
        struct stat st {};
        if (stat(g_ConfigItemVec[i].szItemValue, &st) == 0 && S_ISREG(st.st_mode))
            return static_cast<int>(i);
        return -1;
    }
    return -1;
}

void GetRc4KeyFromConfig()
{
    for (const auto& item : g_ConfigItemVec) {
        if (strcasecmp(item.szItemName, "rc4_key") != 0)
            continue;
        Rc4Key key;
        if (ParseRc4Key(item.szItemValue, key))
            SetRc4Key(key);
    }
}

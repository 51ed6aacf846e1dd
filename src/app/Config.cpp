#include "app/Config.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>

#include "common/CRC.h"
#include "common/InputFile.h"
#include "stream/ImageStream.h"

CONFIG_ITEM_VECTOR g_ConfigItemVec;
bool g_bReadCheckOff = false;

namespace {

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

bool directory_opens(const std::string& path)
{
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return false;
    closedir(dir);
    return true;
}

bool path_exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes every byte to fd; false on any failure.
bool write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Copies from into to, which appears whole or not at all: the copy is made under a name of this
// process and linked into place, so runs started together never read a half-written file, and the
// first run's copy stays (all copies are the same bytes).
bool copy_config(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in)
        return false;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return false;
    struct stat st {};
    const mode_t mode = stat(from.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
    const std::string temp = to + ".new" + std::to_string(static_cast<long>(getpid()));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, bytes);
    const bool closed = ::close(fd) == 0;
    if (written && closed && ::link(temp.c_str(), to.c_str()) != 0 && errno != EEXIST)
        std::rename(temp.c_str(), to.c_str());  // a file system without hard links
    ::unlink(temp.c_str());
    return path_exists(to);
}

}  // namespace

ConfigLocation locate_config(const std::string& exeDir, const char* home, bool settle)
{
    ConfigLocation loc;
    loc.dataDir = exeDir;
    bool homeMode = false;
    // An existing ~/.config/zqflasher is used even when it cannot be listed, also when another run
    // started at the same time created it first.
    if (home) {
        const std::string configRoot = std::string(home) + "/.config";
        if (directory_opens(configRoot)) {
            const std::string dataDir = configRoot + "/zqflasher";
            const bool usable = settle ? (is_directory(dataDir) || mkdir(dataDir.c_str(), 0774) == 0 ||
                                          is_directory(dataDir))
                                       : (is_directory(dataDir) || !path_exists(dataDir));
            if (usable) {
                loc.dataDir = dataDir;
                homeMode = true;
            }
        }
    }
    loc.configFile = loc.dataDir + "/config.ini";
    loc.found = path_exists(loc.configFile);
    if (!loc.found && homeMode) {
        const std::string besideExe = exeDir + "/config.ini";
        if (path_exists(besideExe)) {
            if (!settle) {
                loc.configFile = besideExe;  // the same bytes the tool's copy will hold
            } else if (!copy_config(besideExe, loc.configFile)) {
                loc.dataDir = exeDir;
                loc.configFile = besideExe;
            }
            loc.found = true;
        }
    }
    if (!loc.found)
        loc.dataDir = exeDir;
    return loc;
}

bool parse_config_file(const char* pConfigFile, CONFIG_ITEM_VECTOR& vecItem)
{
    // Anything but a regular file (a directory, a FIFO, a device) is a file that cannot be read.
    InputFile file(pConfigFile);
    if (!file || !file.isRegular())
        return false;
    const long long size = file.size();
    if (size < 0 || static_cast<unsigned long long>(size) >= SIZE_MAX)
        return false;
    // The size comes from the file: an allocation that cannot be had is a file that cannot be read.
    std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
    if (!text)
        return false;
    text[static_cast<size_t>(size)] = '\0';
    if (std::fread(text.get(), 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size))
        return false;
    return parse_config(text.get(), vecItem);
}

bool parse_config(char* pConfig, CONFIG_ITEM_VECTOR& vecItem)
{
    vecItem.clear();
    std::string_view text(pConfig ? pConfig : "");
    // Editors on other systems start the file with a UTF-8 byte-order mark; it is not part of the first name.
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom)
        text.remove_prefix(kUtf8Bom.size());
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
    // Applied items are dropped in one pass over the list, the others kept in order, so a long
    // file costs time in proportion to its length.
    auto kept = g_ConfigItemVec.begin();
    for (auto& item : g_ConfigItemVec) {
        bool applied = false;
        if (strcasecmp(item.szItemName, "zqusb_id") == 0) {
            USHORT ids[4];
            if (std::sscanf(item.szItemValue, "%hx#%hx#%hx#%hx", &ids[0], &ids[1], &ids[2], &ids[3]) == 4) {
                g_usDevNewVid = ids[0];
                g_usDevNewPid = ids[1];
                g_usDevOldVid = ids[2];
                g_usDevOldPid = ids[3];
                applied = true;
            }
        } else if (strcasecmp(item.szItemName, "msc_id") == 0) {
            USHORT ids[2];
            if (std::sscanf(item.szItemValue, "%hx#%hx", &ids[0], &ids[1]) == 2) {
                g_usMscVid = ids[0];
                g_usMscPid = ids[1];
                applied = true;
            }
        }
        if (!applied)
            *kept++ = item;
    }
    g_ConfigItemVec.erase(kept, g_ConfigItemVec.end());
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

bool ParseXzMemlimit(const char* text, uint64_t& bytes)
{
    std::string_view t(text ? text : "");
    uint64_t value = 0;
    std::size_t i = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        const auto digit = static_cast<uint64_t>(t[i] - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    if (i == 0 || value == 0)
        return false;
    std::string_view unit = t.substr(i);
    unsigned shift = 0;
    if (!unit.empty()) {
        const char c = static_cast<char>(unit[0] | 0x20);
        shift = c == 'k' ? 10 : c == 'm' ? 20 : c == 'g' ? 30 : 0;
        if (shift == 0 || !(unit.size() == 1 || (unit.size() == 3 && strncasecmp(unit.data() + 1, "iB", 2) == 0)))
            return false;
    }
    if (value > (UINT64_MAX >> shift))
        return false;
    bytes = value << shift;
    return true;
}

void GetXzMemlimitFromConfig()
{
    for (const auto& item : g_ConfigItemVec) {
        if (strcasecmp(item.szItemName, "xz_memlimit") != 0)
            continue;
        uint64_t bytes = 0;
        if (ParseXzMemlimit(item.szItemValue, bytes))
            zqstream::default_open_options().xz_memlimit = bytes;
    }
}

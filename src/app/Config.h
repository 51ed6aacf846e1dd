// config.ini: name=value items and the settings read from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Types.h"
#include "scan/DeviceIds.h"

struct STRUCT_CONFIG_ITEM {
    char szItemName[20];
    char szItemValue[256];
};
using CONFIG_ITEM_VECTOR = std::vector<STRUCT_CONFIG_ITEM>;

extern CONFIG_ITEM_VECTOR g_ConfigItemVec;
extern bool g_bReadCheckOff;

// Where config.ini lives, the one rule of both programs. The data directory is $HOME/.config/zqflasher
// when $HOME/.config exists (created when missing), else the executable's directory; the file is
// read from the data directory, and a config.ini beside the executable is copied there (the
// original stays for the installation's other users) when the data directory holds none.
struct ConfigLocation {
    std::string dataDir;     // "Program Data": the executable's directory when no file was found
    std::string configFile;  // the file in use, or the one looked for first when none was found
    bool found = false;
};
// exeDir: the tool's executable directory; home: $HOME or null. With settle the data directory is
// created and the file copied into it (the tool's start-up); without, nothing is created and the
// file found is the one the tool will read (what another program needs to know).
ConfigLocation locate_config(const std::string& exeDir, const char* home, bool settle);

bool parse_config_file(const char* pConfigFile, CONFIG_ITEM_VECTOR& vecItem);
bool parse_config(char* pConfig, CONFIG_ITEM_VECTOR& vecItem);
void GetDeviceIDFromConfig();
bool GetReadCheckFlag();
std::string GetLogDirFromConfig();
int find_config_item(const char* pszName);
// Applies a valid xz_memlimit item to the image stream's defaults: the memory the multi-threaded xz
// decoder may take, a whole number of bytes, or of KiB, MiB or GiB with the suffix K, M, G (or KiB,
// MiB, GiB; any case), above zero. Anything else leaves the default.
void GetXzMemlimitFromConfig();
bool ParseXzMemlimit(const char* text, uint64_t& bytes);
// Applies a valid rc4_key item (32 hexadecimal digits) as the scrambling key.
void GetRc4KeyFromConfig();

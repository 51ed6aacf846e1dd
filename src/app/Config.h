// config.ini: name=value items and the settings read from them.
#pragma once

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

bool parse_config_file(const char* pConfigFile, CONFIG_ITEM_VECTOR& vecItem);
bool parse_config(char* pConfig, CONFIG_ITEM_VECTOR& vecItem);
void GetDeviceIDFromConfig();
bool GetReadCheckFlag();
std::string GetLogDirFromConfig();
int find_config_item(const char* pszName);
// Applies a valid rc4_key item (32 hexadecimal digits) as the scrambling key.
void GetRc4KeyFromConfig();

// The USB device commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/Types.h"

// otherBoards: ports ("BUS-PORT[.PORT...]") where the start-up scan saw other boards of the tool;
// the wait for the loader never takes a device there.
// pickedBySelector: -s picked the board, so the wait takes only a board back at its port path.
// onBack: called with the board once it is back, before anything more is sent to it (the caller
// moves the board's lock to its new place); false ends the command as failed.
using BoardBack = std::function<bool(STRUCT_ZQDEVICE_DESC&)>;
bool download_boot(STRUCT_ZQDEVICE_DESC& dev, char* szLoader, const std::vector<std::string>& otherBoards = {},
                   bool pickedBySelector = false, const BoardBack& onBack = {});
bool test_device(STRUCT_ZQDEVICE_DESC& dev);
bool reset_device(STRUCT_ZQDEVICE_DESC& dev, BYTE subCode = 0);
bool write_lba(STRUCT_ZQDEVICE_DESC& dev, UINT uiBegin, char* szFile);
bool is_sparse_image(char* szImage);
bool write_sparse_lba(STRUCT_ZQDEVICE_DESC& dev, UINT uiBegin, char* szFile);
// Reads uiLen sectors from sector uiBegin into szFile, replacing it only when all arrived.
bool read_lba(STRUCT_ZQDEVICE_DESC& dev, UINT uiBegin, UINT uiLen, char* szFile);
bool run_system(STRUCT_ZQDEVICE_DESC& dev, UINT uiUbootAddr, UINT uiTrustAddr, UINT uiBootAddr, char* szUboot,
                char* szTrust, char* szBoot);

// Loader checksum, boot-transfer CRC and the loader scrambler.
#pragma once

#include <array>
#include <cstddef>

#include "common/Types.h"

// 32-bit CRC, MSB first over polynomial 0x04C10DB7, no reflection and no inversion,
// so a CRC can be carried across pieces through uiInit.
UINT CRC_32(const BYTE* pData, UINT ulSize, UINT uiInit);
// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF.
USHORT CRC_CCITT(const BYTE* p, UINT CalculateNumber);
// RC4 under the scrambling key, started afresh on every call.
void P_RC4(BYTE* buf, USHORT len);

extern const UINT gTable_Crc32[256];

using Rc4Key = std::array<BYTE, 16>;
// The built-in scrambling key (kept in CRC.cpp only).
const Rc4Key& DefaultRc4Key();
// Replaces the scrambling key used by P_RC4 (config.ini item rc4_key).
void SetRc4Key(const Rc4Key& key);
// Parses 32 hexadecimal digits into a key; false for any other text.
bool ParseRc4Key(const char* text, Rc4Key& key);
// RC4 with an explicit key of 1 to 256 bytes (the same algorithm P_RC4 runs).
void RC4_WithKey(BYTE* buf, std::size_t len, const BYTE* key, std::size_t keyLen);

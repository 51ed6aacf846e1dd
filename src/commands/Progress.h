// The piece every board transfer of WL, RL, VL, WI and VI moves at most, and their progress lines.
#pragma once

#include "common/Types.h"

// Sectors of one transfer and its buffer size.
inline constexpr DWORD kWriteSectorsPerPiece = 128;
inline constexpr DWORD kWritePieceBytes = kWriteSectorsPerPiece * 512;

// Percentage shown by a progress line. The first line, while at most 1023 bytes are done, and
// every line of a total under 1 KiB count bytes; the others count whole KiB. A total of 0 is 100.
long long write_progress_percent(ULONGLONG written, ULONGLONG total, bool firstLine);

// Prints one "Write LBA from file" progress line.
void print_write_progress(ULONGLONG written, ULONGLONG total, bool& firstLine);

// One read of the RL frame, shared by the commands that read the board's storage (RL, PT, VL).
#pragma once

#include "comm/ZQComm.h"
#include "common/Types.h"

// Reads sectors (at most 128) from sector pos into buffer with ZQU_ReadLBA. On failure logs
// "ERROR:<who>-->ZQU_ReadLBA failed,Read(<done>),RetCode(<code>)", done being the bytes the
// command had read before, prints "Read LBA failed!" and returns false.
bool read_lba_piece(CZQComm& comm, DWORD pos, DWORD sectors, BYTE* buffer, const char* who, ULONGLONG done);

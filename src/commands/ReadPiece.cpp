/*
 * Reads one piece of the board's storage and reports a failure to both log and console, so callers
 * need only stop.
 */
#include "commands/ReadPiece.h"

#include <cstdio>

#include "common/ZQLog.h"

bool read_lba_piece(CZQComm& comm, DWORD pos, DWORD sectors, BYTE* buffer, const char* who, ULONGLONG done)
{
    const int ret = comm.ZQU_ReadLBA(pos, sectors, buffer, 0);
    if (ret == ERR_SUCCESS)
        return true;
    ZQ_LOG("ERROR:%s-->ZQU_ReadLBA failed,Read(%lld),RetCode(%d)", who, static_cast<long long>(done), ret);
    std::puts("Read LBA failed!\r");
    return false;
}

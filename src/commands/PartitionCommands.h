// The commands that work with the board's partition table (PT, WL/RL/VL by partition name) and
// the check of what landed (VL).
#pragma once

#include "comm/ZQComm.h"
#include "common/Types.h"
#include "partition/Gpt.h"

// A place word that names a partition: not empty and not starting with a digit, '+' or '-' (those
// are sector numbers).
bool is_partition_name(const char* word);

// PT: prints one line per used entry of the board's GPT.
bool print_partition_table(STRUCT_ZQDEVICE_DESC& dev);
// WL NAME File: writes File from the partition's first sector, as WL FIRST_SECTOR File does, once
// it is known to fit.
bool write_lba_by_name(STRUCT_ZQDEVICE_DESC& dev, char* szName, char* szFile);
// RL NAME File: reads the whole partition into File (as RL FIRST_SECTOR SECTORS File).
bool read_lba_by_name(STRUCT_ZQDEVICE_DESC& dev, char* szName, char* szFile);
// VL BeginSec File: compares the board's sectors with a raw file or a sparse image's expansion.
bool verify_lba(STRUCT_ZQDEVICE_DESC& dev, UINT uiBegin, char* szFile);
// VL NAME File: the same from the partition's first sector, once File is known to fit.
bool verify_lba_by_name(STRUCT_ZQDEVICE_DESC& dev, char* szName, char* szFile);

// Pieces shared by the commands above.

// Reads the table through comm in RL's pieces. Failures are printed and logged; a missing
// protective MBR and the use of the backup table are logged.
bool load_partition_table(CZQComm& comm, GptTable& table);
// Reads the table and picks the partition szName names; refused (printed and logged) when none
// or several match, or when it ends past the 32-bit sector numbers.
bool resolve_partition(CZQComm& comm, const char* szName, GptPartition& partition);
// Whether what File puts on the board (its size, or a sparse image's blk_sz x total_blks) fits
// the partition; a refusal names both sizes. A file that cannot be opened passes here: the
// command that opens it next reports it.
bool file_fits_partition(const char* szFile, const char* szName, const GptPartition& partition);

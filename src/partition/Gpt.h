// GUID partition table (GPT) reader: the table on a board's storage, checked as a careful reader
// checks it before any of its numbers is trusted.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "common/Types.h"

inline constexpr DWORD kGptSectorSize = 512;
// More entries than this are refused: a standard table has 128, and the bound keeps the entry
// array a hostile header can ask for at 1024 x 4096 bytes (4 MiB).
inline constexpr DWORD kGptMaxEntries = 1024;
inline constexpr DWORD kGptMaxEntrySize = 4096;
inline constexpr DWORD kGptNameUnits = 36;
// The reader asks for at most this many sectors at once.
inline constexpr DWORD kGptReadSectors = 128;

using GptGuid = std::array<BYTE, 16>;

// One used entry of the table.
struct GptPartition {
    DWORD index = 0;  // position in the entry array, from 1
    ULONGLONG first = 0;
    ULONGLONG last = 0;
    GptGuid type {};
    GptGuid unique {};
    ULONGLONG attributes = 0;
    std::string name;  // UTF-8; a lone surrogate of the UTF-16LE name becomes U+FFFD

    ULONGLONG sectors() const { return last - first + 1; }
};

struct GptTable {
    std::vector<GptPartition> partitions;  // in entry-array order
    GptGuid diskGuid {};
    ULONGLONG firstUsable = 0;
    ULONGLONG lastUsable = 0;
    DWORD entryCount = 0;
    DWORD entrySize = 0;
    bool protectiveMbr = false;  // sector 0 holds an MBR with a 0xEE partition
    bool usedBackup = false;     // the primary's entries failed their CRC; the backup's were taken
    std::string primaryFault;    // why the primary's entries were not taken (when usedBackup)
};

enum class GptStatus {
    Ok,
    ReadFailed,  // a read of sector 0 or 1 or of the primary's entry array failed (a failed
                 // read of the backup makes the table Invalid, with a reason that says so)
    Invalid,     // no GPT, or one that fails a check: see the reason
};

// Reads count (1 to kGptReadSectors) sectors from sector lba into buffer; false when the read
// failed.
using GptSectorReader = std::function<bool(DWORD lba, DWORD count, BYTE* buffer)>;

// Reads and checks the table through read. On Invalid, reason says what is wrong in one line.
GptStatus ReadGpt(const GptSectorReader& read, GptTable& table, std::string& reason);

// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B": the standard text form, upper case as partitioning
// tools print it.
std::string FormatGuid(const GptGuid& guid);

// The name decoded from its 36 UTF-16LE code units (up to the first 0), as UTF-8.
std::string DecodeGptName(const BYTE* units, std::size_t unitCount);

// The name as shown on a console line: control characters (U+0000 to U+001F, U+007F to U+009F)
// as \xHH and the backslash as \\, so that a tab or line break in a name cannot split a line.
std::string EscapeGptName(const std::string& utf8);

// The one partition a name picks: an exact match, else the single entry that matches ignoring
// ASCII case. Null when none does; matches tells how many entries matched at the step that
// decided (2 or more: ambiguous).
const GptPartition* FindGptPartition(const GptTable& table, const std::string& name, int& matches);

// The size of this many sectors: "512 B", "1 MiB", "1.5 GiB" (binary units, one decimal, rounded
// down, where the size is not whole).
std::string FormatGptSize(ULONGLONG sectors);

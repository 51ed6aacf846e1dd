/*
 * Checks a loader held in memory and answers queries about its three entry tables. The constructor
 * takes over the buffer, verifies checksum, length and tag, copies the header fields out, and then
 * walks the tables once to see that they lie inside the buffer. Later queries pick a table by
 * type, copy one packed record out through a bounds-checked read, and take the size, delay, name
 * or data from that copy. The buffer is not changed by any of this, so entry data is handed out
 * exactly as stored.
 */
#include "image/ZQBoot.h"

#include <cstddef>
#include <cstring>

#include "common/CRC.h"

namespace {

// Folds A to Z only and passes other bytes through, so the result does not depend on the locale
// and negative char values need no special care.
char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignore_ascii_case(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b))
            return false;
    }
    // The loop stops at the end of the shorter string, so this tells a prefix from a match: for
    // "Flash" and "FlashBoot" it compares the terminator with 'B' and gives false.
    return *a == *b;
}

// The name field of a packed record is not aligned for char16_t: copy it out first.
void copy_name_units(const STRUCT_ZQBOOT_ENTRY& entry, char16_t (&units)[kZqBootNameUnits])
{
    // The name starts at offset 5 of the record, after a 1-byte and a 4-byte field, and
    // sizeof(units) is 40 bytes.
    std::memcpy(units, reinterpret_cast<const BYTE*>(&entry) + offsetof(STRUCT_ZQBOOT_ENTRY, szName), sizeof(units));
}

}  // namespace

// A constructor cannot return a result, so bCheck carries it. After a failure the object still
// exists with all three entry counts at zero, which makes each index and name query fail.
CZQBoot::CZQBoot(BYTE* lpBootData, DWORD dwBootSize, bool& bCheck)
{
    Rc4DisableFlag.setContainer(this);
    Rc4DisableFlag.getter(&CZQBoot::GetRc4DisableFlag);
    SignFlag.setContainer(this);
    SignFlag.getter(&CZQBoot::GetSignFlag);
    Version.setContainer(this);
    Version.getter(&CZQBoot::GetVersion);
    MergeVersion.setContainer(this);
    MergeVersion.getter(&CZQBoot::GetMergeVersion);
    ReleaseTime.setContainer(this);
    ReleaseTime.getter(&CZQBoot::GetReleaseTime);
    SupportDevice.setContainer(this);
    SupportDevice.getter(&CZQBoot::GetSupportDevice);
    Entry471Count.setContainer(this);
    Entry471Count.getter(&CZQBoot::GetEntry471Count);
    Entry472Count.setContainer(this);
    Entry472Count.getter(&CZQBoot::GetEntry472Count);
    EntryLoaderCount.setContainer(this);
    EntryLoaderCount.getter(&CZQBoot::GetEntryLoaderCount);

    bCheck = true;
    if (lpBootData == nullptr) {
        bCheck = false;
        return;
    }
    // Ownership is taken before the checks, so the early returns below need no cleanup of their
    // own.
    m_BootData.reset(lpBootData);
    m_BootSize = dwBootSize;

    // The checksum comes first: nothing else of the bytes is trusted before it matches.
    bCheck = CrcCheck();
    if (!bCheck)
        return;
    // CrcCheck needs just 4 bytes, but the copy below reads a 102-byte header. Anything under 106
    // bytes is refused here, even with a matching checksum.
    if (m_BootSize < sizeof(STRUCT_ZQBOOT_HEAD) + sizeof(m_crc)) {
        bCheck = false;
        return;
    }
    STRUCT_ZQBOOT_HEAD head;
    std::memcpy(&head, m_BootData.get(), sizeof(head));
    if (head.uiTag != kZqBootTag) {
        bCheck = false;
        return;
    }

    m_bRc4Disable = head.ucRc4Flag != 0;
    m_bSignFlag = head.ucSignFlag == kZqBootSignedFlag;
    m_version = head.dwVersion;
    m_mergeVersion = head.dwMergeVersion;
    m_BootHeadSize = head.usSize;
    m_releaseTime = head.stReleaseTime;
    m_supportDevice = head.emSupportChip;
    // The header stores count, offset, size, whereas Table is filled in the order offset, size,
    // count.
    m_471 = {head.dw471EntryOffset, head.uc471EntrySize, head.uc471EntryCount};
    m_472 = {head.dw472EntryOffset, head.uc472EntrySize, head.uc472EntryCount};
    m_loader = {head.dwLoaderEntryOffset, head.ucLoaderEntrySize, head.ucLoaderEntryCount};
    std::memcpy(m_crc, m_BootData.get() + m_BootSize - sizeof(m_crc), sizeof(m_crc));

    // Every later query reads records and data straight from the bytes: refuse a file whose
    // tables or entries reach outside them.
    if (!TablesInside()) {
        // Zero counts make ReadEntry reject any index; the other header values stay readable.
        m_471 = m_472 = m_loader = Table{};
        bCheck = false;
    }
}

CZQBoot::~CZQBoot() = default;

bool CZQBoot::GetRc4DisableFlag() { return m_bRc4Disable; }
bool CZQBoot::GetSignFlag() { return m_bSignFlag; }
DWORD CZQBoot::GetVersion() { return m_version; }
DWORD CZQBoot::GetMergeVersion() { return m_mergeVersion; }
STRUCT_ZQTIME CZQBoot::GetReleaseTime() { return m_releaseTime; }
ENUM_ZQDEVICE_TYPE CZQBoot::GetSupportDevice() { return m_supportDevice; }
unsigned char CZQBoot::GetEntry471Count() { return m_471.count; }
unsigned char CZQBoot::GetEntry472Count() { return m_472.count; }
unsigned char CZQBoot::GetEntryLoaderCount() { return m_loader.count; }

bool CZQBoot::CrcCheck()
{
    // Without the length test the unsigned subtraction below would wrap: a 3-byte buffer would
    // give a data size of 4294967295.
    if (!m_BootData || m_BootSize < sizeof(m_crc))
        return false;
    const DWORD dataSize = m_BootSize - sizeof(m_crc);
    const BYTE* trailer = m_BootData.get() + dataSize;
    // Built byte by byte, lowest first, so 78 56 34 12 gives 0x12345678 on any host. The casts
    // keep the top byte from being shifted into the sign bit of an int.
    const UINT stored = static_cast<UINT>(trailer[0]) | (static_cast<UINT>(trailer[1]) << 8) |
                        (static_cast<UINT>(trailer[2]) << 16) | (static_cast<UINT>(trailer[3]) << 24);
    return CRC_32(m_BootData.get(), dataSize, 0) == stored;
}

const CZQBoot::Table* CZQBoot::SelectTable(ENUM_ZQBOOTENTRY type) const
{
    switch (type) {
    case ENTRY471:
        return &m_471;
    case ENTRY472:
        return &m_472;
    case ENTRYLOADER:
        return &m_loader;
    }
    // Reached for a value outside the three selectors, such as 3; callers treat null as failure.
    return nullptr;
}

bool CZQBoot::ReadEntry(const Table& table, BYTE ucIndex, STRUCT_ZQBOOT_ENTRY& entry) const
{
    if (ucIndex >= table.count || !m_BootData)
        return false;
    // The step between records comes from the file, while the length read is fixed at 57. The sum
    // is 64-bit because in 32 bits an offset of 0xFFFFFFF0 plus one step of 57 would wrap to 41
    // and pass the check below.
    const std::uint64_t pos = static_cast<std::uint64_t>(table.offset) +
                              static_cast<std::uint64_t>(ucIndex) * table.size;
    if (pos + sizeof(STRUCT_ZQBOOT_ENTRY) > m_BootSize)
        return false;
    std::memcpy(&entry, m_BootData.get() + pos, sizeof(entry));
    return true;
}

// An empty entry has no bytes to lie outside: only its record is checked, not its data offset.
bool CZQBoot::EntryDataInside(const STRUCT_ZQBOOT_ENTRY& entry) const
{
    if (entry.dwDataSize == 0)
        return true;
    return static_cast<std::uint64_t>(entry.dwDataOffset) + entry.dwDataSize <= m_BootSize;
}

// A table with a count of zero passes whatever its offset says, since no record of it is read.
bool CZQBoot::TablesInside() const
{
    for (const Table* table : {&m_471, &m_472, &m_loader}) {
        for (unsigned i = 0; i < table->count; ++i) {
            STRUCT_ZQBOOT_ENTRY entry;
            if (!ReadEntry(*table, static_cast<BYTE>(i), entry) || !EntryDataInside(entry))
                return false;
        }
    }
    return true;
}

// Writes the outputs only on success. dwSize is what a caller needs to allocate the buffer for
// GetEntryData.
bool CZQBoot::GetEntryProperty(ENUM_ZQBOOTENTRY type, BYTE ucIndex, DWORD& dwSize, DWORD& dwDelay, char* pName)
{
    const Table* table = SelectTable(type);
    STRUCT_ZQBOOT_ENTRY entry;
    if (table == nullptr || !ReadEntry(*table, ucIndex, entry))
        return false;
    dwDelay = entry.dwDataDelay;
    dwSize = entry.dwDataSize;
    if (pName != nullptr) {
        char16_t units[kZqBootNameUnits];
        copy_name_units(entry, units);
        WCHAR_To_char(units, pName, kZqBootNameUnits);
    }
    return true;
}

bool CZQBoot::GetEntryData(ENUM_ZQBOOTENTRY type, BYTE ucIndex, BYTE* lpData)
{
    const Table* table = SelectTable(type);
    STRUCT_ZQBOOT_ENTRY entry;
    if (table == nullptr || lpData == nullptr || !ReadEntry(*table, ucIndex, entry) || !EntryDataInside(entry))
        return false;
    // The offset of an empty entry was not checked, so the pointer must not even be formed for it.
    if (entry.dwDataSize != 0)
        std::memcpy(lpData, m_BootData.get() + entry.dwDataOffset, entry.dwDataSize);
    return true;
}

signed char CZQBoot::GetIndexByName(ENUM_ZQBOOTENTRY type, const char* pName)
{
    const Table* table = SelectTable(type);
    if (table == nullptr || pName == nullptr)
        return -1;
    for (unsigned i = 0; i < table->count; ++i) {
        STRUCT_ZQBOOT_ENTRY entry;
        if (!ReadEntry(*table, static_cast<BYTE>(i), entry))
            return -1;
        char16_t units[kZqBootNameUnits];
        copy_name_units(entry, units);
        char name[kZqBootNameUnits + 1] = {};  // one spare zero for a name using all 20 units
        WCHAR_To_char(units, name, kZqBootNameUnits);
        if (equal_ignore_ascii_case(name, pName))
            return static_cast<signed char>(i);
    }
    return -1;
}

// Keeps the low byte of each unit, so plain ASCII survives but U+0142 becomes 'B'. It writes
// exactly len bytes and adds no terminator.
void CZQBoot::WCHAR_To_char(const char16_t* src, char* dst, int len)
{
    std::memset(dst, 0, static_cast<std::size_t>(len));
    for (int k = 0; k < len; ++k)
        dst[k] = static_cast<char>(src[k] & 0xFF);
}

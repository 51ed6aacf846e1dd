// Reader of a loader file: header, the 471/472/loader entry tables and the CRC trailer.
#pragma once

#include <cstddef>
#include <memory>

#include "common/Property.h"
#include "common/Types.h"

#pragma pack(push, 1)
// Release time as stored in loader and firmware headers.
struct STRUCT_ZQTIME {
    USHORT usYear;
    BYTE ucMonth;
    BYTE ucDay;
    BYTE ucHour;
    BYTE ucMinute;
    BYTE ucSecond;
};

// Loader file header (offset 0, little-endian).
struct STRUCT_ZQBOOT_HEAD {
    UINT uiTag;
    USHORT usSize;
    DWORD dwVersion;
    DWORD dwMergeVersion;
    STRUCT_ZQTIME stReleaseTime;
    ENUM_ZQDEVICE_TYPE emSupportChip;
    BYTE uc471EntryCount;
    DWORD dw471EntryOffset;
    BYTE uc471EntrySize;
    BYTE uc472EntryCount;
    DWORD dw472EntryOffset;
    BYTE uc472EntrySize;
    BYTE ucLoaderEntryCount;
    DWORD dwLoaderEntryOffset;
    BYTE ucLoaderEntrySize;
    BYTE ucSignFlag;
    BYTE ucRc4Flag;
    BYTE reserved[57];
};

// Table selector; also the value a maker writes into an entry's emType.
enum ENUM_ZQBOOTENTRY : std::uint32_t {
    ENTRY471 = 1,
    ENTRY472 = 2,
    ENTRYLOADER = 4,
};

// One record of an entry table.
struct STRUCT_ZQBOOT_ENTRY {
    BYTE ucSize;
    ENUM_ZQBOOTENTRY emType;
    char16_t szName[20];  // UTF-16LE, zero-padded, not terminated when all 20 units are used
    DWORD dwDataOffset;
    DWORD dwDataSize;
    DWORD dwDataDelay;
};
#pragma pack(pop)
static_assert(sizeof(STRUCT_ZQTIME) == 7);
static_assert(sizeof(STRUCT_ZQBOOT_HEAD) == 102);
static_assert(sizeof(STRUCT_ZQBOOT_ENTRY) == 57);

inline constexpr UINT kZqBootTag = 0x544F4F42;     // "BOOT"
inline constexpr BYTE kZqBootSignedFlag = 0x53;    // 'S'
inline constexpr UINT kZqBootNameUnits = 20;

class CZQBoot {
public:
    property<CZQBoot, bool, 1> Rc4DisableFlag;
    property<CZQBoot, bool, 1> SignFlag;
    property<CZQBoot, DWORD, 1> Version;
    property<CZQBoot, DWORD, 1> MergeVersion;
    property<CZQBoot, STRUCT_ZQTIME, 1> ReleaseTime;
    property<CZQBoot, ENUM_ZQDEVICE_TYPE, 1> SupportDevice;
    property<CZQBoot, unsigned char, 1> Entry471Count;
    property<CZQBoot, unsigned char, 1> Entry472Count;
    property<CZQBoot, unsigned char, 1> EntryLoaderCount;

    bool GetRc4DisableFlag();
    bool GetSignFlag();
    DWORD GetVersion();
    DWORD GetMergeVersion();
    STRUCT_ZQTIME GetReleaseTime();
    ENUM_ZQDEVICE_TYPE GetSupportDevice();
    unsigned char GetEntry471Count();
    unsigned char GetEntry472Count();
    unsigned char GetEntryLoaderCount();

    // Takes ownership of lpBootData (allocated with new[]) whatever the outcome. bCheck is true
    // when the bytes carry a matching CRC trailer, the "BOOT" tag, and every table record and
    // every entry's data lie inside them.
    CZQBoot(BYTE* lpBootData, DWORD dwBootSize, bool& bCheck);
    ~CZQBoot();
    CZQBoot(const CZQBoot&) = delete;
    CZQBoot& operator=(const CZQBoot&) = delete;

    bool CrcCheck();
    // pName, when not null, receives the name in 20 characters (terminated only when shorter).
    bool GetEntryProperty(ENUM_ZQBOOTENTRY type, BYTE ucIndex, DWORD& dwSize, DWORD& dwDelay, char* pName = nullptr);
    // Copies the entry's bytes as stored; lpData must hold at least the entry's size.
    bool GetEntryData(ENUM_ZQBOOTENTRY type, BYTE ucIndex, BYTE* lpData);
    // Index of the first entry whose name equals pName ignoring ASCII case, -1 when none. Indexes
    // from 128 on are returned as their two's-complement byte (-128 for 128); the index byte is
    // static_cast<BYTE>(result), and only -1 means none.
    signed char GetIndexByName(ENUM_ZQBOOTENTRY type, const char* pName);

private:
    struct Table {
        DWORD offset = 0;
        BYTE size = 0;
        BYTE count = 0;
    };
    const Table* SelectTable(ENUM_ZQBOOTENTRY type) const;
    // Reads record ucIndex of a table; false when it is not inside the bytes.
    bool ReadEntry(const Table& table, BYTE ucIndex, STRUCT_ZQBOOT_ENTRY& entry) const;
    bool EntryDataInside(const STRUCT_ZQBOOT_ENTRY& entry) const;
    bool TablesInside() const;
    void WCHAR_To_char(const char16_t* src, char* dst, int len);

    bool m_bRc4Disable = false;
    bool m_bSignFlag = false;
    DWORD m_version = 0;
    DWORD m_mergeVersion = 0;
    STRUCT_ZQTIME m_releaseTime{};
    ENUM_ZQDEVICE_TYPE m_supportDevice = ZQNONE_DEVICE;
    Table m_471;
    Table m_472;
    Table m_loader;
    BYTE m_crc[4]{};
    std::unique_ptr<BYTE[]> m_BootData;
    DWORD m_BootSize = 0;
    USHORT m_BootHeadSize = 0;
};

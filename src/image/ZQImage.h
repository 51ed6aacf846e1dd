// A bare loader file or a firmware container ("ZQFW") with its boot part parsed.
#pragma once

#include <pthread.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/InputFile.h"
#include "common/Property.h"
#include "common/Types.h"
#include "image/ZQBoot.h"

enum ENUM_OS_TYPE : std::uint32_t {
    ZQ_OS = 0,
    ANDROID_OS = 1,
};

enum ENUM_FS_TYPE : std::uint32_t {
    FS_NONE = 0,
    FS_CRAMFS = 1,
    FS_CRAMFS_ENCRYPT = 2,
};

#pragma pack(push, 1)
// Firmware container header (offset 0, little-endian).
struct STRUCT_ZQIMAGE_HEAD {
    UINT uiTag;
    USHORT usSize;
    DWORD dwVersion;
    DWORD dwMergeVersion;
    STRUCT_ZQTIME stReleaseTime;
    ENUM_ZQDEVICE_TYPE emSupportChip;
    DWORD dwBootOffset;
    DWORD dwBootSize;
    DWORD dwFWOffset;
    DWORD dwFWSize;
    BYTE reserved[61];
};
#pragma pack(pop)
static_assert(sizeof(STRUCT_ZQIMAGE_HEAD) == 102);

inline constexpr UINT kZqImageTag = 0x5746515A;  // "ZQFW"
// Offsets inside STRUCT_ZQIMAGE_HEAD::reserved.
inline constexpr std::size_t kReservedOsType = 4;
inline constexpr std::size_t kReservedFsType = 8;
inline constexpr std::size_t kReservedBackupSize = 12;
inline constexpr std::size_t kReservedHighMarker = 14;  // 'H', 'I' when the high size follows
inline constexpr std::size_t kReservedFwSizeHigh = 16;
inline constexpr std::size_t kZqMd5Size = 32;
inline constexpr std::size_t kZqSignFieldSize = 256;
// A trailer (MD5 field plus signature) of at least this many bytes marks a signed container.
inline constexpr int kZqSignedTrailerMin = 160;
// Paths of this length or longer are refused.
inline constexpr std::size_t kZqMaxPath = 256;

class CZQImage {
public:
    property<CZQImage, DWORD, 1> Version;
    property<CZQImage, DWORD, 1> MergeVersion;
    property<CZQImage, STRUCT_ZQTIME, 1> ReleaseTime;
    property<CZQImage, ENUM_ZQDEVICE_TYPE, 1> SupportDevice;
    property<CZQImage, ENUM_OS_TYPE, 1> OsType;
    property<CZQImage, ENUM_FS_TYPE, 1> FsType;
    property<CZQImage, USHORT, 1> BackupSize;
    property<CZQImage, DWORD, 1> BootOffset;
    property<CZQImage, DWORD, 1> BootSize;
    property<CZQImage, DWORD, 1> FWOffset;
    property<CZQImage, long long, 1> FWSize;
    property<CZQImage, bool, 1> SignFlag;

    DWORD GetVersion();
    DWORD GetMergeVersion();
    STRUCT_ZQTIME GetReleaseTime();
    ENUM_ZQDEVICE_TYPE GetSupportDevice();
    ENUM_OS_TYPE GetOsType();
    ENUM_FS_TYPE GetFsType();
    USHORT GetBackupSize();
    DWORD GetBootOffset();
    DWORD GetBootSize();
    DWORD GetFWOffset();
    long long GetFWSize();
    bool GetSignFlag();

    // The boot part, parsed; owned. Set after a successful read of the boot part, also when
    // its loader checks fail.
    CZQBoot* m_bootObject;

    // A file whose name (the last path component) contains ".bin" (any case) is a bare loader
    // file, any other a container.
    // bCheck is true when the file opened and its boot part is a valid loader.
    CZQImage(std::string filename, bool& bCheck);
    ~CZQImage();
    CZQImage(const CZQImage&) = delete;
    CZQImage& operator=(const CZQImage&) = delete;

    // The MD5 field and the signature as read (the signature cut to its 256-byte field).
    const BYTE* Md5() const { return m_md5; }
    const BYTE* Signature() const { return m_signMd5; }
    int SignatureSize() const { return m_signMd5Size; }

private:
    bool Open(const std::string& filename);
    bool ReadContainerHead();
    bool ReadAt(long long pos, BYTE* dst, std::size_t size);
    UINT ReservedU32(std::size_t offset) const;

    DWORD m_version = 0;
    DWORD m_mergeVersion = 0;
    STRUCT_ZQTIME m_releaseTime{};
    ENUM_ZQDEVICE_TYPE m_supportDevice = ZQNONE_DEVICE;
    DWORD m_bootOffset = 0;
    DWORD m_bootSize = 0;
    DWORD m_fwOffset = 0;
    long long m_fwSize = 0;
    pthread_mutex_t m_mutex;
    BYTE m_md5[kZqMd5Size]{};
    BYTE m_signMd5[kZqSignFieldSize]{};
    BYTE m_reserved[61]{};
    bool m_bSignFlag = false;
    int m_signMd5Size = 0;
    InputFile m_pFile;
    long long m_fileSize = 0;
    bool m_bLockInitOk = false;
};

// Takes FlashBoot (into pLoaderCode) and FlashData (into pLoaderData) out of the loader table,
// each descrambled in whole 512-byte blocks. 0 success, -1 no FlashBoot, -2 no FlashData.
// On success the caller owns both buffers (delete[]).
int GetLoaderFromImage(CZQImage* pImage, PBYTE& pLoaderData, PBYTE& pLoaderCode, DWORD& dwLoaderDataSize,
                       DWORD& dwLoaderCodeSize);

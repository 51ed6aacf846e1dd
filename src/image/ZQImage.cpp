/*
 * Opens a firmware file, either a bare loader or a container with a boot part and a firmware part,
 * and keeps its header values for the getters. Open decides the kind from the file name, finds the
 * boot part, reads it whole into memory and passes it to a CZQBoot, whose verdict becomes part of
 * bCheck. For a container, ReadContainerHead must run first, because it supplies the offset and
 * size of that part. GetLoaderFromImage later takes the two named loader entries from the CZQBoot
 * and descrambles them for its caller.
 */
#include "image/ZQImage.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/CRC.h"
#include "common/ZQLog.h"

namespace {

// Decided by the file's own name: a directory such as "fw.bin.d" does not make a container a loader.
bool path_names_bare_loader(const std::string& path)
{
    const auto slash = path.rfind('/');
    std::string lower = slash == std::string::npos ? path : path.substr(slash + 1);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    // Matches anywhere in the name, not just at its end, so "LOADER.BIN.bak" also counts as a bare
    // loader.
    return lower.find(".bin") != std::string::npos;
}

// Copies a loader-table entry out and descrambles it block by block; null when absent.
std::unique_ptr<BYTE[]> extract_scrambled_entry(CZQBoot& boot, const char* name, DWORD& size)
{
    // Indexes from 128 on come back negative in the signed byte; only -1 means "none" (a count
    // of at most 255 leaves index 255 unused).
    const signed char index = boot.GetIndexByName(ENTRYLOADER, name);
    if (index == -1)
        return nullptr;
    DWORD delay = 0;
    DWORD entrySize = 0;
    const BYTE ucIndex = static_cast<BYTE>(index);
    if (!boot.GetEntryProperty(ENTRYLOADER, ucIndex, entrySize, delay))
        return nullptr;
    // An entry of size 0 still gets one zeroed byte, and null stays reserved for failure. With
    // nothrow, a failed allocation also ends as null instead of an exception.
    std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[entrySize == 0 ? 1 : entrySize]());
    if (!data || !boot.GetEntryData(ENTRYLOADER, ucIndex, data.get()))
        return nullptr;
    constexpr DWORD kBlock = 512;
    // Only full blocks are processed: 1300 bytes give blocks at 0 and 512, and the last 276 bytes
    // stay as stored. Since pos never passes entrySize, the subtraction cannot wrap, whereas pos +
    // kBlock could for sizes near 2^32.
    for (DWORD pos = 0; entrySize - pos >= kBlock; pos += kBlock)
        P_RC4(data.get() + pos, kBlock);
    size = entrySize;
    return data;
}

}  // namespace

// m_bootObject starts as null because Open can fail before it is set and the destructor deletes it
// in any case.
CZQImage::CZQImage(std::string filename, bool& bCheck) : m_bootObject(nullptr)
{
    Version.setContainer(this);
    Version.getter(&CZQImage::GetVersion);
    MergeVersion.setContainer(this);
    MergeVersion.getter(&CZQImage::GetMergeVersion);
    ReleaseTime.setContainer(this);
    ReleaseTime.getter(&CZQImage::GetReleaseTime);
    SupportDevice.setContainer(this);
    SupportDevice.getter(&CZQImage::GetSupportDevice);
    OsType.setContainer(this);
    OsType.getter(&CZQImage::GetOsType);
    FsType.setContainer(this);
    FsType.getter(&CZQImage::GetFsType);
    BackupSize.setContainer(this);
    BackupSize.getter(&CZQImage::GetBackupSize);
    BootOffset.setContainer(this);
    BootOffset.getter(&CZQImage::GetBootOffset);
    BootSize.setContainer(this);
    BootSize.getter(&CZQImage::GetBootSize);
    FWOffset.setContainer(this);
    FWOffset.getter(&CZQImage::GetFWOffset);
    FWSize.setContainer(this);
    FWSize.getter(&CZQImage::GetFWSize);
    SignFlag.setContainer(this);
    SignFlag.getter(&CZQImage::GetSignFlag);

    bCheck = Open(filename);
}

bool CZQImage::Open(const std::string& filename)
{
    // The path must fit the tool's 256-character path buffers; longer paths are refused, not cut.
    if (filename.size() >= kZqMaxPath || filename.find('\0') != std::string::npos)
        return false;
    // Only a regular file or a block device is read; a directory, FIFO or device is refused here.
    m_pFile = InputFile(filename.c_str());
    if (!m_pFile)
        return false;
    m_fileSize = m_pFile.size();

    if (pthread_mutex_init(&m_mutex, nullptr) != 0)
        return false;
    // Tells the destructor that there is a mutex to destroy; destroying one that was not
    // initialised is undefined.
    m_bLockInitOk = true;

    const bool bOnlyBootFile = path_names_bare_loader(filename);

    if (bOnlyBootFile) {
        m_bootOffset = 0;
        m_bootSize = static_cast<DWORD>(m_fileSize);
    } else if (!ReadContainerHead()) {
        return false;
    }

    // A boot part that does not lie inside the file is refused before anything is allocated.
    if (static_cast<long long>(m_bootOffset) + static_cast<long long>(m_bootSize) > m_fileSize)
        return false;
    std::unique_ptr<BYTE[]> boot(new (std::nothrow) BYTE[m_bootSize == 0 ? 1 : m_bootSize]);
    // A boot part of size 0 passes this read, and CZQBoot then refuses it as too short for a
    // checksum.
    if (!boot || !ReadAt(m_bootOffset, boot.get(), m_bootSize))
        return false;
    bool bootOk = false;
    // CZQBoot owns the buffer from here, even when it rejects the bytes. The rejected object stays
    // in m_bootObject until the destructor frees it.
    m_bootObject = new CZQBoot(boot.release(), m_bootSize, bootOk);
    if (!bootOk)
        return false;

    // A bare loader has no container header, so the device type and sign flag come from the loader
    // itself. The OS type is written into the reserved bytes because GetOsType reads it from there
    // for both kinds of file.
    if (bOnlyBootFile) {
        m_supportDevice = m_bootObject->SupportDevice;
        m_bSignFlag = m_bootObject->SignFlag;
        const UINT os = ZQ_OS;
        std::memcpy(m_reserved + kReservedOsType, &os, sizeof(os));
        m_pFile.close();
    }
    return true;
}

bool CZQImage::ReadContainerHead()
{
    STRUCT_ZQIMAGE_HEAD head;
    if (m_fileSize < static_cast<long long>(sizeof(head)) || !ReadAt(0, reinterpret_cast<BYTE*>(&head), sizeof(head)))
        return false;
    if (head.uiTag != kZqImageTag)
        return false;
    // Must come before the marker test and ReservedU32, which both read m_reserved.
    std::memcpy(m_reserved, head.reserved, sizeof(m_reserved));

    // End of the firmware part: 64-bit with the high-size marker, else modulo 2^32.
    long long fwEnd = 0;
    if (m_reserved[kReservedHighMarker] == 'H' && m_reserved[kReservedHighMarker + 1] == 'I') {
        // With a high part of 1, an offset of 0x1000 and a size of 0x2000, the end is 0x100003000.
        const ULONGLONG high = ReservedU32(kReservedFwSizeHigh);
        fwEnd = static_cast<long long>((high << 32) + head.dwFWOffset + head.dwFWSize);
    } else {
        fwEnd = static_cast<DWORD>(head.dwFWOffset + head.dwFWSize);
    }
    // Counts the bytes after the firmware. Both values are cut to 32 bits, which cancels out in
    // the difference: a file size of 0x100003020 and an end of 0x100003000 give 32.
    const int trailer = static_cast<int>(static_cast<DWORD>(m_fileSize) - static_cast<DWORD>(fwEnd));

    // Nothing uses the MD5 field or the signature: a field that cannot be read whole stays zero
    // and the container still opens.
    if (trailer < kZqSignedTrailerMin) {
        // With a short trailer the MD5 field is taken from the end of the file, not from the end
        // of the firmware.
        if (!ReadAt(m_fileSize - static_cast<long long>(kZqMd5Size), m_md5, kZqMd5Size))
            std::memset(m_md5, 0, sizeof(m_md5));
    } else {
        // Decided by the length of the trailer alone. Here the MD5 field starts at the end of the
        // firmware and the signature follows it.
        m_bSignFlag = true;
        // The signature field holds 256 bytes; a longer signature is cut to it.
        m_signMd5Size = std::min(trailer - static_cast<int>(kZqMd5Size), static_cast<int>(kZqSignFieldSize));
        if (!ReadAt(fwEnd, m_md5, kZqMd5Size))
            std::memset(m_md5, 0, sizeof(m_md5));
        if (!ReadAt(fwEnd + static_cast<long long>(kZqMd5Size), m_signMd5, static_cast<std::size_t>(m_signMd5Size)))
            std::memset(m_signMd5, 0, sizeof(m_signMd5));
    }

    m_version = head.dwVersion;
    m_mergeVersion = head.dwMergeVersion;
    m_releaseTime = head.stReleaseTime;
    m_supportDevice = head.emSupportChip;
    m_bootOffset = head.dwBootOffset;
    m_bootSize = head.dwBootSize;
    m_fwOffset = head.dwFWOffset;
    // Taken from the end position so that the high part is included: an end of 0x100003000 and an
    // offset of 0x1000 give 0x100002000.
    m_fwSize = fwEnd - static_cast<long long>(head.dwFWOffset);
    return true;
}

// Moves the one shared file position and does not take m_mutex. A short read counts as failure but
// may have filled part of dst, which is why ReadContainerHead clears its fields afterwards.
bool CZQImage::ReadAt(long long pos, BYTE* dst, std::size_t size)
{
    if (pos < 0 || !m_pFile || fseeko(m_pFile.get(), static_cast<off_t>(pos), SEEK_SET) != 0)
        return false;
    return std::fread(dst, 1, size, m_pFile.get()) == size;
}

// Copies the bytes because the offset need not be aligned; the caller must leave four bytes before
// the end of m_reserved.
UINT CZQImage::ReservedU32(std::size_t offset) const
{
    UINT value = 0;
    std::memcpy(&value, m_reserved + offset, sizeof(value));
    return value;
}

CZQImage::~CZQImage()
{
    m_pFile.close();
    delete m_bootObject;
    if (m_bLockInitOk)
        pthread_mutex_destroy(&m_mutex);
}

DWORD CZQImage::GetVersion() { return m_version; }
DWORD CZQImage::GetMergeVersion() { return m_mergeVersion; }
STRUCT_ZQTIME CZQImage::GetReleaseTime() { return m_releaseTime; }
ENUM_ZQDEVICE_TYPE CZQImage::GetSupportDevice() { return m_supportDevice; }
// The stored number is cast without a range check, so the result may match no enumerator.
ENUM_OS_TYPE CZQImage::GetOsType() { return static_cast<ENUM_OS_TYPE>(ReservedU32(kReservedOsType)); }
ENUM_FS_TYPE CZQImage::GetFsType() { return static_cast<ENUM_FS_TYPE>(ReservedU32(kReservedFsType)); }
USHORT CZQImage::GetBackupSize()
{
    USHORT value = 0;
    std::memcpy(&value, m_reserved + kReservedBackupSize, sizeof(value));
    return value;
}
DWORD CZQImage::GetBootOffset() { return m_bootOffset; }
DWORD CZQImage::GetBootSize() { return m_bootSize; }
DWORD CZQImage::GetFWOffset() { return m_fwOffset; }
long long CZQImage::GetFWSize() { return m_fwSize; }
bool CZQImage::GetSignFlag() { return m_bSignFlag; }

// Returns 0, -1 without FlashBoot or -2 without FlashData. On success the caller owns both arrays
// and must free them with delete[].
int GetLoaderFromImage(CZQImage* pImage, PBYTE& pLoaderData, PBYTE& pLoaderCode, DWORD& dwLoaderDataSize,
                       DWORD& dwLoaderCodeSize)
{
    CZQBoot* boot = pImage != nullptr ? pImage->m_bootObject : nullptr;
    DWORD codeSize = 0;
    std::unique_ptr<BYTE[]> code = boot ? extract_scrambled_entry(*boot, "FlashBoot", codeSize) : nullptr;
    if (!code) {
        ZQ_LOG("ERROR:%s-->FlashBoot not found", "GetLoaderFromImage");
        return -1;
    }
    // Set before the second lookup, so after -2 the caller sees the code size with a null code
    // pointer, while the two data outputs are untouched. After -1 no output has been written.
    dwLoaderCodeSize = codeSize;
    pLoaderCode = nullptr;

    DWORD dataSize = 0;
    std::unique_ptr<BYTE[]> data = extract_scrambled_entry(*boot, "FlashData", dataSize);
    if (!data) {
        ZQ_LOG("ERROR:%s-->FlashData not found", "GetLoaderFromImage");
        return -2;
    }
    // Ownership is given up only once both entries exist; on the -2 path the smart pointer still
    // frees the code.
    pLoaderCode = code.release();
    pLoaderData = data.release();
    dwLoaderDataSize = dataSize;
    return 0;
}

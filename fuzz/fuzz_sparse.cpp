// Fuzz target: the sparse-image detection and writer over arbitrary file contents, against an
// in-process board that checks every erase and write stays on the sectors of the expanded image.
//
// The writer ignores some header fields; the harness uses them to steer the run:
//   major_version:minor_version  the start sector (high and low 16 bits), so that images near the
//                                end of the 32-bit sector range are reached;
//   image_checksum               when its top byte is 0xFA, the board fails the erase (bit 8 set)
//                                or the write (bit 8 clear) whose number is the low byte.
// The board also fails every write after the first kWriteBudget, which bounds the work of an
// input whose chunks expand to gigabytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_input_file.h"
#include "comm/ZQComm.h"
#include "commands/CommSource.h"
#include "commands/Commands.h"
#include "commands/WriteSparse.h"

namespace {

constexpr int kWriteBudget = 16;

[[noreturn]] void fail(const char* what, unsigned long long a, unsigned long long b)
{
    std::fprintf(stderr, "fuzz_sparse: %s (0x%llx, 0x%llx)\n", what, a, b);
    std::abort();
}

// A board whose storage is the range [first, first + sectors); anything outside it aborts.
class RangeBoard : public CZQComm {
public:
    RangeBoard(ULONGLONG first, ULONGLONG sectors, int failErase, int failWrite)
        : CZQComm(nullptr), m_first(first), m_end(first + sectors), m_failErase(failErase), m_failWrite(failWrite)
    {
    }

    int ZQU_EraseLBA(DWORD dwPos, DWORD dwCount) override
    {
        check(dwPos, dwCount, "erase");
        return m_erases++ == m_failErase ? ERR_FAILED : ERR_SUCCESS;
    }
    int ZQU_WriteLBA(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer, BYTE) override
    {
        check(dwPos, dwCount, "write");
        if (dwCount == 0 || dwCount > 128)
            fail("write size", dwCount, 0);
        // Touch every byte handed over, so that ASan sees a buffer shorter than the sectors.
        BYTE sum = 0;
        for (DWORD i = 0; i < dwCount * 512; ++i)
            sum = static_cast<BYTE>(sum + lpBuffer[i]);
        m_sink = static_cast<BYTE>(m_sink ^ sum);
        const int n = m_writes++;
        return n == m_failWrite || n >= kWriteBudget ? ERR_FAILED : ERR_SUCCESS;
    }

    // Nothing else belongs to a sparse write.
    int ZQU_EraseBlock(BYTE, DWORD, DWORD, BYTE) override { return unexpected("EraseBlock"); }
    int ZQU_ReadChipInfo(BYTE*) override { return unexpected("ReadChipInfo"); }
    int ZQU_ReadFlashID(BYTE*) override { return unexpected("ReadFlashID"); }
    int ZQU_ReadFlashInfo(BYTE*, UINT*) override { return unexpected("ReadFlashInfo"); }
    int ZQU_ReadCapability(BYTE*) override { return unexpected("ReadCapability"); }
    int ZQU_ReadLBA(DWORD, DWORD, BYTE*, BYTE) override { return unexpected("ReadLBA"); }
    int ZQU_ReadSector(DWORD, DWORD, BYTE*) override { return unexpected("ReadSector"); }
    int ZQU_ResetDevice(BYTE) override { return unexpected("ResetDevice"); }
    int ZQU_ResetPipe(BYTE) override { return unexpected("ResetPipe"); }
    int ZQU_SetResetFlag() override { return unexpected("SetResetFlag"); }
    int ZQU_EraseSystemDisk() override { return unexpected("EraseSystemDisk"); }
    int ZQU_TestBadBlock(BYTE, DWORD, DWORD, BYTE*) override { return unexpected("TestBadBlock"); }
    int ZQU_TestDeviceReady(DWORD*, DWORD*, BYTE) override { return unexpected("TestDeviceReady"); }
    int ZQU_WriteSector(DWORD, DWORD, BYTE*) override { return unexpected("WriteSector"); }
    int ZQU_WriteSDRam(DWORD, BYTE*) override { return unexpected("WriteSDRam"); }
    int ZQU_RunSDRam() override { return unexpected("RunSDRam"); }
    int ZQU_ReadEfuse(BYTE*) override { return unexpected("ReadEfuse"); }
    int ZQU_WriteEfuse(BYTE*) override { return unexpected("WriteEfuse"); }
    int ZQU_ReadSpiFlash(DWORD, DWORD, BYTE*) override { return unexpected("ReadSpiFlash"); }
    int ZQU_WriteSpiFlash(DWORD, DWORD, BYTE*) override { return unexpected("WriteSpiFlash"); }
    int ZQU_ReadNewEfuse(USHORT, USHORT, BYTE*, BYTE) override { return unexpected("ReadNewEfuse"); }
    int ZQU_WriteNewEfuse(USHORT, USHORT, BYTE*, BYTE) override { return unexpected("WriteNewEfuse"); }
    int ZQU_DeviceRequest(DWORD, BYTE*, DWORD) override { return unexpected("DeviceRequest"); }
    int ZQU_MscToZqusb() override { return unexpected("MscToZqusb"); }
    bool Reset_Usb_Config(STRUCT_ZQDEVICE_DESC) override { return unexpected("Reset_Usb_Config") == 0; }
    bool Reset_Usb_Device() override { return unexpected("Reset_Usb_Device") == 0; }

private:
    bool ZQU_Write(BYTE*, DWORD) override { return unexpected("Write") == 0; }
    bool ZQU_Read(BYTE*, DWORD) override { return unexpected("Read") == 0; }

    void check(DWORD pos, DWORD count, const char* what) const
    {
        if (pos < m_first || static_cast<ULONGLONG>(pos) + count > m_end)
            fail(what, pos, count);
    }
    static int unexpected(const char* what) { fail(what, 0, 0); }

    ULONGLONG m_first;
    ULONGLONG m_end;
    int m_failErase;
    int m_failWrite;
    int m_erases = 0;
    int m_writes = 0;
    BYTE m_sink = 0;
};

std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::string g_file;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (g_file.empty()) {
        char tmpl[] = "/tmp/zqfuzzsparseXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return 0;
        g_file = std::string(tmpl) + "/image.simg";
        static std::string dir = tmpl;
        std::atexit([] {
            unlink(g_file.c_str());
            rmdir(dir.c_str());
        });
        // The progress lines would flood the fuzzer's output.
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            return 0;
    }
    if (!write_input_file(g_file, data, size))
        return 0;

    const bool sparse = is_sparse_image(g_file.data());
    if (sparse != (size >= 28 && le32(data) == SPARSE_HEADER_MAGIC))
        fail("is_sparse_image", sparse, size);

    // The writer reads the header again itself, so it also runs on inputs that are not sparse.
    UINT begin = 0;
    ULONGLONG imageSectors = 0;
    int failErase = -1;
    int failWrite = -1;
    if (size >= 28) {
        begin = (static_cast<UINT>(le16(data + 4)) << 16) | le16(data + 6);
        imageSectors = static_cast<ULONGLONG>(le32(data + 12)) * le32(data + 16) / 512;
        const std::uint32_t steer = le32(data + 24);
        if ((steer >> 24) == 0xFA)
            ((steer & 0x100) ? failErase : failWrite) = static_cast<int>(steer & 0xFF);
    }
    const ULONGLONG first = begin;
    const CommandCommFactory previous =
        SetCommandCommFactory([&](STRUCT_ZQDEVICE_DESC&, bool& ok) -> std::unique_ptr<CZQComm> {
            ok = true;
            return std::make_unique<RangeBoard>(first, imageSectors, failErase, failWrite);
        });
    STRUCT_ZQDEVICE_DESC dev{};
    dev.emUsbType = ZQUSB_LOADER;
    write_sparse_lba(dev, begin, g_file.data());
    SetCommandCommFactory(previous);
    return 0;
}

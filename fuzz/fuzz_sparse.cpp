// Fuzz target: the sparse-image detection and writer over arbitrary file contents, against an
// in-process board that checks every erase and write stays on the sectors of the expanded image.
//
// The writer ignores some header fields; the harness uses them to steer the run (major_version
// is left alone: the reference reader refuses any value but 1):
//   minor_version      the high 16 bits of the start sector, so that images near the end of
//                      the 32-bit sector range are reached;
//   image_checksum     when its top byte is 0xFA, the board fails the erase (bit 8 set) or the
//                      write (bit 8 clear) whose number is the low byte; otherwise its low 16
//                      bits are the low 16 bits of the start sector.
// The board also fails every write after the first kWriteBudget, which bounds the work of an
// input whose chunks expand to gigabytes.
//
// Two more checks:
//   - an image the writer refuses as invalid reached the board with no erase or write before
//     the refusal;
//   - an image the writer completed is expanded by Debian's libsparse (sparse_reference, run in
//     a child process with memory and time limits); when libsparse accepts it, the board holds the
//     same bytes at the same sectors, the runs libsparse skips left erased. A refusal, crash or
//     hang of the reference gives no verdict. Chunks of 0 blocks are left out of the reference's
//     copy, which libsparse misplaces (see reference_input).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input_file.h"
#include "comm/ZQComm.h"
#include "commands/CommSource.h"
#include "commands/Commands.h"
#include "stream/SparseImage.h"

namespace {

constexpr int kWriteBudget = 16;

[[noreturn]] void fail(const char* what, unsigned long long a, unsigned long long b)
{
    std::fprintf(stderr, "fuzz_sparse: %s (0x%llx, 0x%llx)\n", what, a, b);
    std::abort();
}

// What reached the board; kept by the harness, as the board goes with the command.
struct BoardRecord {
    int commands = 0;                                // erases and writes
    std::map<ULONGLONG, std::vector<BYTE>> written;  // sector -> its 512 bytes, erased ones dropped

    // The board as sparse_reference reads it.
    std::vector<BYTE> state(ULONGLONG first, ULONGLONG sectors) const
    {
        std::vector<BYTE> out;
        const auto put64 = [&out](ULONGLONG v) {
            for (int i = 0; i < 8; ++i)
                out.push_back(static_cast<BYTE>(v >> (8 * i)));
        };
        put64(first);
        put64(sectors);
        put64(written.size());
        for (const auto& [sector, bytes] : written) {
            put64(sector);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        return out;
    }
};

// A board whose storage is the range [first, first + sectors); anything outside it aborts.
class RangeBoard : public CZQComm {
public:
    RangeBoard(ULONGLONG first, ULONGLONG sectors, int failErase, int failWrite, BoardRecord& record)
        : CZQComm(nullptr),
          m_first(first),
          m_end(first + sectors),
          m_failErase(failErase),
          m_failWrite(failWrite),
          m_record(record)
    {
    }

    int ZQU_EraseLBA(DWORD dwPos, DWORD dwCount) override
    {
        check(dwPos, dwCount, "erase");
        ++m_record.commands;
        if (m_erases++ == m_failErase)
            return ERR_FAILED;
        auto& written = m_record.written;
        for (auto it = written.lower_bound(dwPos); it != written.end() && it->first < ULONGLONG{dwPos} + dwCount;)
            it = written.erase(it);
        return ERR_SUCCESS;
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
        ++m_record.commands;
        const int n = m_writes++;
        if (n == m_failWrite || n >= kWriteBudget)
            return ERR_FAILED;
        for (DWORD i = 0; i < dwCount; ++i)
            m_record.written[ULONGLONG{dwPos} + i].assign(lpBuffer + i * 512, lpBuffer + (i + 1) * 512);
        return ERR_SUCCESS;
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
    BoardRecord& m_record;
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

// The image as the reference reads it: raw and fill chunks of 0 blocks are dropped (they expand
// to nothing). libsparse keeps such a chunk as an empty block at the place of the next chunk; when
// that next chunk is a fill it sorts in front of the empty one, and the expansion then loses a
// block's place (simg2img writes the chunks after it one block late). Without them the image
// means the same and libsparse expands it right. Bytes whose chunk table does not walk are kept.
std::vector<std::uint8_t> reference_input(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> in(data, data + size);
    if (size < 28)
        return in;
    const std::size_t fileHdr = le16(data + 8), chunkHdr = le16(data + 10);
    const std::uint32_t chunks = le32(data + 20);
    if (fileHdr < 28 || chunkHdr < 12 || fileHdr > size)
        return in;
    std::vector<std::uint8_t> out(data, data + fileHdr);
    std::uint32_t kept = 0;
    std::size_t at = fileHdr;
    for (std::uint32_t i = 0; i < chunks; ++i) {
        if (size - at < chunkHdr)
            return in;
        const std::uint16_t type = le16(data + at);
        const std::uint32_t blocks = le32(data + at + 4), total = le32(data + at + 8);
        if (total < chunkHdr || total > size - at)
            return in;
        if (!((type == 0xCAC1 || type == 0xCAC2) && blocks == 0)) {
            out.insert(out.end(), data + at, data + at + total);
            ++kept;
        }
        at += total;
    }
    out.insert(out.end(), data + at, data + size);
    for (int b = 0; b < 4; ++b)
        out[20 + b] = static_cast<std::uint8_t>(kept >> (8 * b));
    return out;
}

// Writes all of bytes to a new memfd, positioned at its start; -1 on failure.
int memfd_with(const char* name, const void* bytes, std::size_t size)
{
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    const auto* p = static_cast<const char*>(bytes);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs sparse_reference in a child process and returns its exit status (-1 when it died or was
// killed). The child limits itself to 1 GiB of address space and 5 s of CPU before it reads
// anything, and it is killed after 10 s. It is spawned without copying the fuzzer's address
// space (posix_spawn), which a fork of this large process would cost on every completed input.
// Its standard output, where it reports a difference, goes to the fuzzer's stderr; libsparse's
// own complaints on stderr are dropped.
int run_reference(const std::uint8_t* data, std::size_t size, const std::vector<BYTE>& board)
{
    const int image = memfd_with("image", data, size);
    const int state = memfd_with("board", board.data(), board.size());
    if (image < 0 || state < 0)
        fail("memfd", static_cast<unsigned long long>(image), static_cast<unsigned long long>(state));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the new descriptors open across exec.
    posix_spawn_file_actions_adddup2(&actions, image, 0);
    posix_spawn_file_actions_adddup2(&actions, state, 3);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char path[] = ZQ_SPARSE_REFERENCE;
    char* argv[] = {path, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(image);
    ::close(state);
    if (spawned != 0)
        fail("posix_spawn", static_cast<unsigned long long>(spawned), 0);

    // glibc 2.36 declares pidfd_open without C linkage for C++, so the call goes through syscall().
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        fail("pidfd_open", static_cast<unsigned long long>(errno), 0);
    pollfd ended{pidfd, POLLIN, 0};
    int status = 0;
    if (poll(&ended, 1, 10000) != 1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ::close(pidfd);
        return -1;
    }
    ::close(pidfd);
    if (waitpid(pid, &status, 0) != pid)
        fail("waitpid", static_cast<unsigned long long>(errno), 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string g_file;
std::string g_out;  // where the writer's console output goes

// The console output of the last run.
std::string console_text()
{
    std::fflush(stdout);
    std::string text;
    if (std::FILE* f = std::fopen(g_out.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (g_file.empty()) {
        char tmpl[] = "/tmp/zqfuzzsparseXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return 0;
        g_file = std::string(tmpl) + "/image.simg";
        g_out = std::string(tmpl) + "/console.txt";
        static std::string dir = tmpl;
        std::atexit([] {
            unlink(g_file.c_str());
            unlink(g_out.c_str());
            rmdir(dir.c_str());
        });
        // The console output goes to a file, read back for the refusal line.
        if (std::freopen(g_out.c_str(), "w", stdout) == nullptr)
            return 0;
    }
    if (!write_input_file(g_file, data, size))
        return 0;
    std::fflush(stdout);
    if (ftruncate(fileno(stdout), 0) != 0 || fseeko(stdout, 0, SEEK_SET) != 0)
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
        const std::uint32_t steer = le32(data + 24);
        begin = static_cast<UINT>(le16(data + 6)) << 16;
        if ((steer >> 24) == 0xFA)
            ((steer & 0x100) ? failErase : failWrite) = static_cast<int>(steer & 0xFF);
        else
            begin |= steer & 0xFFFF;
        imageSectors = static_cast<ULONGLONG>(le32(data + 12)) * le32(data + 16) / 512;
    }
    BoardRecord record;
    const ULONGLONG first = begin;
    const CommandCommFactory previous =
        SetCommandCommFactory([&](STRUCT_ZQDEVICE_DESC&, bool& ok) -> std::unique_ptr<CZQComm> {
            ok = true;
            return std::make_unique<RangeBoard>(first, imageSectors, failErase, failWrite, record);
        });
    STRUCT_ZQDEVICE_DESC dev{};
    dev.emUsbType = ZQUSB_LOADER;
    const bool completed = write_sparse_lba(dev, begin, g_file.data());
    SetCommandCommFactory(previous);

    const std::string console = console_text();
    const std::string refusal = "write_sparse_lba failed, invalid sparse image\r\n";
    const bool refused = console.size() >= refusal.size() &&
                         console.compare(console.size() - refusal.size(), refusal.size(), refusal) == 0;
    if (refused && record.commands != 0)
        fail("erase or write before the refusal", static_cast<unsigned long long>(record.commands), 0);
    if (completed) {
        const std::vector<std::uint8_t> reference = reference_input(data, size);
        const int verdict = run_reference(reference.data(), reference.size(), record.state(first, imageSectors));
        if (verdict == 1)
            fail("the board differs from libsparse's expansion", begin, imageSectors);
        if (verdict != 0 && verdict != 2 && verdict != -1)
            fail("sparse_reference did not run", static_cast<unsigned long long>(verdict), 0);
    }
    return 0;
}

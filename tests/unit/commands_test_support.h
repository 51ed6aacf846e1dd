// Shared pieces of the command and transport unit tests: a temporary directory, a log that the
// test reads back, and an in-process board behind the transport seam.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "comm/ZQComm.h"
#include "commands/CommSource.h"
#include "common/ZQLog.h"

namespace zqtest {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/zqcmdXXXXXX";
        if (!mkdtemp(tmpl))
            ADD_FAILURE() << "mkdtemp failed";
        m_path = tmpl;
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::string write(const std::string& name, const std::vector<BYTE>& bytes) const
    {
        std::ofstream out(file(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file(name);
    }

private:
    std::string m_path;
};

// A log in a temporary directory, installed as the global log for the test's lifetime.
class CapturedLog {
public:
    CapturedLog() : m_log(m_dir.path() + "/", "log", true), m_previous(g_pLogObject) { g_pLogObject = &m_log; }
    ~CapturedLog() { g_pLogObject = m_previous; }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    CZQLog* log() { return &m_log; }

    // The texts recorded so far, without the time stamps, one per record.
    std::vector<std::string> lines() const
    {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.path())) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            all += s.str();
        }
        // Each record is "HH:MM:SS \t" + text + "\r\n", and a text may itself hold "\r\n".
        const auto is_stamp = [&all](std::size_t i) {
            if (i + 10 > all.size())
                return false;
            for (std::size_t k : {0, 1, 3, 4, 6, 7})
                if (all[i + k] < '0' || all[i + k] > '9')
                    return false;
            return all[i + 2] == ':' && all[i + 5] == ':' && all[i + 8] == ' ' && all[i + 9] == '\t';
        };
        std::vector<std::string> result;
        std::size_t pos = 0;
        while (pos + 10 <= all.size()) {
            std::size_t end = all.find("\r\n", pos + 10);
            while (end != std::string::npos && end + 2 < all.size() && !is_stamp(end + 2))
                end = all.find("\r\n", end + 2);
            if (end == std::string::npos)
                end = all.size();
            result.push_back(all.substr(pos + 10, end - pos - 10));
            pos = end + 2;
        }
        return result;
    }

private:
    TempDir m_dir;
    CZQLog m_log;
    CZQLog* m_previous;
};

// Captures what a command prints on stdout.
class CapturedStdout {
public:
    CapturedStdout()
    {
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
    }
    std::string text()
    {
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

// One operation as the board saw it.
struct BoardCall {
    std::string op;  // "test", "reset", "write", "erase", "sdram", "run", "read"
    DWORD pos = 0;
    DWORD count = 0;
    BYTE subCode = 0;
    std::vector<BYTE> data;  // kept for "sdram" only
};

// An in-process board: sector storage, a record of every call, and failures on request.
class FakeBoard : public CZQComm {
public:
    explicit FakeBoard(ULONGLONG storageSectors = 0) : CZQComm(nullptr), m_storage(storageSectors * 512, 0xEE) {}

    std::vector<BoardCall> calls;
    std::vector<BYTE> m_storage;  // starts as 0xEE so that erased (zero) and untouched sectors differ
    std::string failOp;           // the operation that fails ...
    int failAt = 0;               // ... at this occurrence (0 = first)
    int failCode = ERR_FAILED;
    std::function<void()> onWrite;  // runs before each sector write is stored
    std::vector<std::pair<ULONGLONG, ULONGLONG>> outOfRange;  // writes or erases outside the storage

    int count(const std::string& op) const
    {
        int n = 0;
        for (const auto& c : calls)
            n += c.op == op;
        return n;
    }

    int ZQU_TestDeviceReady(DWORD*, DWORD*, BYTE bySubCode) override
    {
        return record({"test", 0, 0, bySubCode, {}});
    }
    int ZQU_ResetDevice(BYTE bySubCode) override { return record({"reset", 0, 0, bySubCode, {}}); }
    int ZQU_WriteLBA(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer, BYTE bySubCode) override
    {
        if (onWrite)
            onWrite();
        const int ret = record({"write", dwPos, dwCount, bySubCode, {}});
        if (ret == 0)
            store(dwPos, dwCount, lpBuffer);
        return ret;
    }
    int ZQU_EraseLBA(DWORD dwPos, DWORD dwCount) override
    {
        const int ret = record({"erase", dwPos, dwCount, 0, {}});
        if (ret == 0)
            store(dwPos, dwCount, nullptr);
        return ret;
    }
    int ZQU_WriteSDRam(DWORD dwCount, BYTE* lpBuffer) override
    {
        return record({"sdram", 0, dwCount, 0, std::vector<BYTE>(lpBuffer, lpBuffer + dwCount)});
    }
    int ZQU_RunSDRam() override { return record({"run", 0, 0, 0, {}}); }
    int ZQU_ReadLBA(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer, BYTE bySubCode) override
    {
        const int ret = record({"read", dwPos, dwCount, bySubCode, {}});
        const ULONGLONG first = dwPos;
        if (ret == 0 && (first + dwCount) * 512 <= m_storage.size())
            std::copy_n(m_storage.begin() + static_cast<long>(first * 512), static_cast<std::size_t>(dwCount) * 512,
                        lpBuffer);
        return ret;
    }

    int ZQU_EraseBlock(BYTE, DWORD, DWORD, BYTE) override { return unused(); }
    int ZQU_ReadChipInfo(BYTE*) override { return unused(); }
    int ZQU_ReadFlashID(BYTE*) override { return unused(); }
    int ZQU_ReadFlashInfo(BYTE*, UINT*) override { return unused(); }
    int ZQU_ReadCapability(BYTE*) override { return unused(); }
    int ZQU_ReadSector(DWORD, DWORD, BYTE*) override { return unused(); }
    int ZQU_ResetPipe(BYTE) override { return unused(); }
    int ZQU_SetResetFlag() override { return unused(); }
    int ZQU_EraseSystemDisk() override { return unused(); }
    int ZQU_TestBadBlock(BYTE, DWORD, DWORD, BYTE*) override { return unused(); }
    int ZQU_WriteSector(DWORD, DWORD, BYTE*) override { return unused(); }
    int ZQU_ReadEfuse(BYTE*) override { return unused(); }
    int ZQU_WriteEfuse(BYTE*) override { return unused(); }
    int ZQU_ReadSpiFlash(DWORD, DWORD, BYTE*) override { return unused(); }
    int ZQU_WriteSpiFlash(DWORD, DWORD, BYTE*) override { return unused(); }
    int ZQU_ReadNewEfuse(USHORT, USHORT, BYTE*, BYTE) override { return unused(); }
    int ZQU_WriteNewEfuse(USHORT, USHORT, BYTE*, BYTE) override { return unused(); }
    int ZQU_DeviceRequest(DWORD, BYTE*, DWORD) override { return unused(); }
    int ZQU_MscToZqusb() override { return unused(); }
    bool Reset_Usb_Config(STRUCT_ZQDEVICE_DESC) override { return false; }
    bool Reset_Usb_Device() override { return false; }

private:
    bool ZQU_Write(BYTE*, DWORD) override { return false; }
    bool ZQU_Read(BYTE*, DWORD) override { return false; }

    int unused()
    {
        ADD_FAILURE() << "an operation no command uses was called";
        return ERR_DEVICE_NOT_SUPPORT;
    }
    int record(BoardCall call)
    {
        const bool fail = call.op == failOp && count(call.op) == failAt;
        calls.push_back(std::move(call));
        return fail ? failCode : ERR_SUCCESS;
    }
    void store(DWORD pos, DWORD count, const BYTE* data)
    {
        const ULONGLONG first = pos;
        const ULONGLONG end = first + count;
        if (end * 512 > m_storage.size()) {
            outOfRange.emplace_back(first, end);
            return;
        }
        for (ULONGLONG i = 0; i < static_cast<ULONGLONG>(count) * 512; ++i)
            m_storage[first * 512 + i] = data ? data[i] : 0;
    }
};

// Installs a board behind the transport seam for the test's lifetime. The board stays owned
// here; the command receives a forwarding transport. openOk = false models a failed open.
class BoardInstaller {
public:
    explicit BoardInstaller(FakeBoard& board, bool openOk = true) : m_board(board)
    {
        m_previous = SetCommandCommFactory([this, openOk](STRUCT_ZQDEVICE_DESC&, bool& ok) {
            ++opens;
            ok = openOk;
            return std::unique_ptr<CZQComm>(new Forwarder(m_board));
        });
    }
    ~BoardInstaller() { SetCommandCommFactory(m_previous); }
    BoardInstaller(const BoardInstaller&) = delete;
    BoardInstaller& operator=(const BoardInstaller&) = delete;

    int opens = 0;

private:
    // Passes the operations the commands use to the board, which outlives the command.
    class Forwarder : public FakeBoard {
    public:
        explicit Forwarder(FakeBoard& target) : m_target(target) {}
        int ZQU_TestDeviceReady(DWORD* t, DWORD* c, BYTE s) override { return m_target.ZQU_TestDeviceReady(t, c, s); }
        int ZQU_ResetDevice(BYTE s) override { return m_target.ZQU_ResetDevice(s); }
        int ZQU_WriteLBA(DWORD p, DWORD n, BYTE* b, BYTE s) override { return m_target.ZQU_WriteLBA(p, n, b, s); }
        int ZQU_EraseLBA(DWORD p, DWORD n) override { return m_target.ZQU_EraseLBA(p, n); }
        int ZQU_WriteSDRam(DWORD n, BYTE* b) override { return m_target.ZQU_WriteSDRam(n, b); }
        int ZQU_RunSDRam() override { return m_target.ZQU_RunSDRam(); }
        int ZQU_ReadLBA(DWORD p, DWORD n, BYTE* b, BYTE s) override { return m_target.ZQU_ReadLBA(p, n, b, s); }

    private:
        FakeBoard& m_target;
    };

    FakeBoard& m_board;
    CommandCommFactory m_previous;
};

inline STRUCT_ZQDEVICE_DESC loader_device()
{
    STRUCT_ZQDEVICE_DESC dev{};
    dev.usVid = 0x5A52;
    dev.usPid = 0x0140;
    dev.emUsbType = ZQUSB_LOADER;
    dev.emDeviceType = ZQ40_DEVICE;
    return dev;
}

// A command whose transport does not open: it returns false, prints console and the board sees
// no operation.
inline void expect_stops_when_transport_fails(const std::function<bool()>& command, const std::string& console)
{
    FakeBoard board;
    BoardInstaller installer(board, false);
    CapturedStdout out;
    EXPECT_FALSE(command());
    EXPECT_EQ(out.text(), console);
    EXPECT_TRUE(board.calls.empty());
}

// A command given a mass-storage device: it returns false with the mode refusal before opening
// a transport.
inline void expect_refuses_mass_storage(const std::function<bool(STRUCT_ZQDEVICE_DESC&)>& command)
{
    STRUCT_ZQDEVICE_DESC msc = loader_device();
    msc.emUsbType = ZQUSB_MSC;
    FakeBoard board;
    BoardInstaller installer(board);
    CapturedStdout out;
    EXPECT_FALSE(command(msc));
    EXPECT_EQ(out.text(), "The  Device did not support this operation!\r\n\r\n");
    EXPECT_EQ(installer.opens, 0);
}

}  // namespace zqtest

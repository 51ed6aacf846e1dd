// Shared pieces of the loader, device and DB tests: temporary files, loaders made by the packer,
// a captured log and stdout, and an in-process mask-ROM transport.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "comm/ZQComm.h"
#include "common/Property.h"
#include "common/ZQLog.h"
#include "failing_comm.h"
#include "packer_lib.h"

namespace imgtest {

using zqpack::Bytes;

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/zqimgXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        m_path = tmpl;
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string write(const std::string& name, const Bytes& bytes) const
    {
        const std::string file = m_path + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file;
    }

private:
    std::string m_path;
};

// The value of a property, for comparisons in test assertions.
template <class C, class V, int N>
V Val(property<C, V, N>& p)
{
    return p;
}

inline zqpack::LoaderEntry Entry(const std::string& name, std::size_t size, std::uint32_t seed, DWORD delay = 0)
{
    return {name, zqpack::PatternBytes(size, seed), delay};
}

// A signed loader with two 471 entries, one 472 entry, FlashBoot and FlashData.
inline zqpack::LoaderSpec SignedLoaderSpec()
{
    zqpack::LoaderSpec spec;
    spec.chip = ZQ40_DEVICE;
    spec.signFlag = 'S';
    spec.entries471 = {Entry("DDR", 300, 1, 0), Entry("DDR2", 5000, 2, 0)};
    spec.entries472 = {Entry("USBPLUG", 9000, 3, 0)};
    spec.loaderEntries = {Entry("FlashData", 4096, 4), Entry("FlashBoot", 1000, 5)};
    return spec;
}

inline void PutU32(Bytes& b, std::size_t pos, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(pos + static_cast<std::size_t>(i)) = static_cast<BYTE>(v >> (8 * i));
}

// A log in a temporary directory; its lines without the time stamps.
class TestLog {
public:
    TestLog() : m_log(m_dir.path() + "/", "log", true) {}
    CZQLog* get() { return &m_log; }
    std::string text() const
    {
        std::string all;
        for (const auto& f : std::filesystem::directory_iterator(m_dir.path())) {
            std::ifstream in(f.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            all += s.str();
        }
        return all;
    }
    bool empty() const { return std::filesystem::is_empty(m_dir.path()); }

private:
    TempDir m_dir;
    CZQLog m_log;
};

// Installs a log as g_pLogObject for the scope.
class GlobalLog {
public:
    explicit GlobalLog(CZQLog* log) : m_previous(g_pLogObject) { g_pLogObject = log; }
    ~GlobalLog() { g_pLogObject = m_previous; }
    GlobalLog(const GlobalLog&) = delete;
    GlobalLog& operator=(const GlobalLog&) = delete;

private:
    CZQLog* m_previous;
};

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

// One download request as the transport saw it.
struct Request {
    DWORD code;
    Bytes data;
    std::chrono::steady_clock::time_point at;
};

// A pause made through the transport: its length and how many requests were sent before it.
struct Pause {
    unsigned ms;
    std::size_t afterRequests;
    bool operator==(const Pause&) const = default;
};

// An in-process transport that records download requests and pauses (without sleeping) and fails
// the n-th request on request. Every other operation fails without doing anything.
class FakeMaskRom : public FailingComm {
public:
    explicit FakeMaskRom(bool* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~FakeMaskRom() override
    {
        if (m_destroyed != nullptr)
            *m_destroyed = true;
    }

    std::vector<Request>* requests = nullptr;  // survives the transport when set
    int failRequest = -1;                      // index of the request that fails (-12)
    std::vector<Pause>* pauses = nullptr;      // survives the transport when set

    void PauseMs(unsigned int ms) override
    {
        if (pauses != nullptr)
            pauses->push_back({ms, static_cast<std::size_t>(m_count)});
    }

    int ZQU_DeviceRequest(DWORD dwRequest, BYTE* lpBuffer, DWORD dwDataSize) override
    {
        const int index = m_count++;
        if (requests != nullptr)
            requests->push_back({dwRequest, Bytes(lpBuffer, lpBuffer + dwDataSize), std::chrono::steady_clock::now()});
        return index == failRequest ? ERR_REQUEST_FAIL : ERR_SUCCESS;
    }

private:
    bool* m_destroyed;
    int m_count = 0;
};

inline STRUCT_ZQDEVICE_DESC MaskRomDesc(UINT locationId = 0x0103)
{
    STRUCT_ZQDEVICE_DESC dev{};
    dev.usVid = 0x5A52;
    dev.usPid = 0x0140;
    dev.usbcdUsb = 0x0200;
    dev.uiLocationID = locationId;
    dev.emUsbType = ZQUSB_MASKROM;
    dev.emDeviceType = ZQ40_DEVICE;
    return dev;
}

}  // namespace imgtest

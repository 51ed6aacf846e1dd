// The DB command up to the end of the boot download, with an in-process transport behind the
// command transport seam (the wait for the loader and later steps run against the emulator).
#include <memory>

#include "commands/CommSource.h"
#include "commands/Commands.h"
#include "image_test_support.h"

using imgtest::Bytes;
using imgtest::Entry;
using imgtest::FakeMaskRom;
using imgtest::Request;

namespace {

// Installs a transport factory for one test and counts its calls.
class FakeTransport {
public:
    // By default the transport opens and, as -1 matches no request index, none of its requests is
    // made to fail. With ok false the factory still hands back a transport but reports failure
    // through bOk.
    explicit FakeTransport(bool ok = true, int failRequest = -1)
    {
        // The lambda keeps this object's address, which is why copying is deleted and why the
        // factory must not be called once the object is gone.
        m_previous = SetCommandCommFactory([this, ok, failRequest](STRUCT_ZQDEVICE_DESC& dev, bool& bOk) {
            ++opened;
            // Taken at the moment of opening, so a change made to the descriptor afterwards would
            // not show up here.
            openedFamily = dev.emDeviceType;
            auto comm = std::make_unique<FakeMaskRom>(&destroyed);
            // The recorded requests live in this object and not in the transport, so a test can
            // still read them after the command has freed the transport.
            comm->requests = &requests;
            comm->failRequest = failRequest;
            bOk = ok;
            return std::unique_ptr<CZQComm>(std::move(comm));
        });
    }
    // Puts back the factory that was installed before, so instances have to end in the reverse
    // order of their creation.
    ~FakeTransport() { SetCommandCommFactory(m_previous); }
    FakeTransport(const FakeTransport&) = delete;
    FakeTransport& operator=(const FakeTransport&) = delete;

    int opened = 0;
    ENUM_ZQDEVICE_TYPE openedFamily = ZQNONE_DEVICE;
    bool destroyed = false;
    std::vector<Request> requests;

private:
    CommandCommFactory m_previous;
};

struct DbRun {
    bool result;
    std::string out;
};

// The path is taken by value because download_boot gets a writable pointer to its characters.
// Capturing starts before the call, and the text is read while the capture is still active.
DbRun RunDb(STRUCT_ZQDEVICE_DESC& dev, std::string path)
{
    imgtest::CapturedStdout out;
    const bool result = download_boot(dev, path.data());
    return {result, out.text()};
}

}  // namespace

TEST(DbCommand, RefusesDevicesNotInMaskRomModeBeforeOpeningAnything)
{
    imgtest::TempDir dir;
    // The file is a good loader, so the refusal can only come from the USB mode.
    const std::string loader = dir.write("l.bin", zqpack::BuildLoader(imgtest::SignedLoaderSpec()));
    for (ENUM_ZQUSB_TYPE mode : {ZQUSB_LOADER, ZQUSB_MSC}) {
        FakeTransport transport;
        STRUCT_ZQDEVICE_DESC dev = imgtest::MaskRomDesc();
        dev.emUsbType = mode;
        const DbRun run = RunDb(dev, loader);
        EXPECT_FALSE(run.result);
        EXPECT_EQ("The  Device did not support this operation!\r\n", run.out);
        EXPECT_EQ(0, transport.opened);
    }
}

TEST(DbCommand, UnusableLoaderFilesAreReportedBeforeTheTransportOpens)
{
    imgtest::TempDir dir;
    Bytes damaged = zqpack::BuildLoader(imgtest::SignedLoaderSpec());
    // One flipped bit in an otherwise good loader.
    damaged[200] ^= 1;
    // Directory, slash, padding and the six characters of "/l.bin" add up to 256. The file itself
    // is a good loader, which leaves the path length as the only reason to refuse it.
    const std::string longPath = dir.write(std::string(256 - dir.path().size() - 7, 'x') + "/l.bin",
                                           zqpack::BuildLoader(imgtest::SignedLoaderSpec()));
    ASSERT_EQ(256u, longPath.size());
    for (const std::string& path : {dir.path() + "/missing.bin", dir.write("bad.bin", damaged), dir.path(), longPath,
                                    std::string()}) {
        FakeTransport transport;
        STRUCT_ZQDEVICE_DESC dev = imgtest::MaskRomDesc();
        const DbRun run = RunDb(dev, path);
        EXPECT_FALSE(run.result) << path;
        EXPECT_EQ("Open loader failed,exit download boot!\r\n", run.out) << path;
        EXPECT_EQ(0, transport.opened);
    }
}

TEST(DbCommand, TransportThatCannotOpenIsReportedAndReleased)
{
    imgtest::TempDir dir;
    FakeTransport transport(false);
    STRUCT_ZQDEVICE_DESC dev = imgtest::MaskRomDesc();
    const DbRun run = RunDb(dev, dir.write("l.bin", zqpack::BuildLoader(imgtest::SignedLoaderSpec())));
    EXPECT_FALSE(run.result);
    EXPECT_EQ("Creating Comm Object failed!\r\n", run.out);
    EXPECT_EQ(1, transport.opened);
    // Checked while the factory object is still alive, so it is the command that has let go of the
    // transport it was given.
    EXPECT_TRUE(transport.destroyed);
    EXPECT_TRUE(transport.requests.empty());
}

TEST(DbCommand, FailedBootDownloadStopsBeforeTheWait)
{
    imgtest::TempDir dir;
    imgtest::TestLog log;
    imgtest::GlobalLog global(log.get());
    zqpack::LoaderSpec spec = imgtest::SignedLoaderSpec();
    spec.chip = ZQ60_DEVICE;
    // Requests are counted from 0, so 1 makes the second one fail. The failed request is recorded
    // too, which gives two requests below.
    FakeTransport transport(true, 1);
    STRUCT_ZQDEVICE_DESC dev = imgtest::MaskRomDesc(0x0204);
    const DbRun run = RunDb(dev, dir.write("l.bin", zqpack::BuildLoader(spec)));
    EXPECT_FALSE(run.result);
    EXPECT_EQ("Download boot...\r\nDownload boot failed!\r\n", run.out);
    // The family written in the loader replaces the scanned one, before the transport opens.
    EXPECT_EQ(ZQ60_DEVICE, transport.openedFamily);
    // The command works on the caller's descriptor by reference, so the new family is still there
    // after it returns.
    const ENUM_ZQDEVICE_TYPE family = dev.emDeviceType;
    EXPECT_EQ(ZQ60_DEVICE, family);
    ASSERT_EQ(2u, transport.requests.size());
    EXPECT_EQ(0x471u, transport.requests[1].code);
    EXPECT_TRUE(transport.destroyed) << "the device object released the transport";
    // Location 0x0204 shows up as layer 2-4, and the index counts 471 entries from 0.
    EXPECT_NE(std::string::npos,
              log.text().find("<LAYER 2-4> ERROR:DownloadBoot-->Boot_VendorRequest471 failed,index(1)"));
}

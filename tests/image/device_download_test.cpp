// Device objects: the factory's choice of class, layer names, SetObject, and DownloadBoot's
// requests, pauses and failures against an in-process mask-ROM transport.
#include <chrono>
#include <memory>

#include "device/DeviceFactory.h"
#include "device/ZQ20Device.h"
#include "device/ZQ30Device.h"
#include "device/ZQAndroidDevice.h"
#include "image_test_support.h"

using imgtest::Bytes;
using imgtest::Entry;
using imgtest::FakeMaskRom;
using imgtest::Pause;
using imgtest::Request;

namespace {

// Frees through the factory, passing ZQ_OS whatever OS type the object was created with.
struct DeviceDeleter {
    void operator()(CZQDevice* device) const { CDeviceFactory::FreeDevice(device, ZQ_OS); }
};
using DevicePtr = std::unique_ptr<CZQDevice, DeviceDeleter>;

// The type argument picks the class, while the descriptor keeps the family that MaskRomDesc gave
// it. The two can therefore differ, and the factory test relies on that. The default location
// reads as layer 1-3.
DevicePtr Create(ENUM_ZQDEVICE_TYPE type, ENUM_OS_TYPE os, UINT location = 0x0103)
{
    STRUCT_ZQDEVICE_DESC dev = imgtest::MaskRomDesc(location);
    return DevicePtr(CDeviceFactory::CreateDevice(dev, type, os));
}

// An opened loader file with a device object over it and a recording transport.
struct Download {
    // Members are destroyed in reverse order, so the device goes before the image it was handed,
    // and the directory goes last.
    imgtest::TempDir dir;
    std::unique_ptr<CZQImage> image;
    DevicePtr device;
    std::vector<Request> requests;
    std::vector<Pause> pauses;
    // A borrowed pointer: the device owns the transport once SetObject has accepted it, so it must
    // not be deleted here.
    FakeMaskRom* comm = nullptr;

    // Builds and opens the loader, creates the device and joins both with the transport, so a test
    // only has to call DownloadBoot. failRequest counts from 0 across the 471 and 472 requests
    // together. The checks are EXPECT because the fatal ASSERT forms cannot be used in a
    // constructor.
    Download(const zqpack::LoaderSpec& spec, ENUM_ZQDEVICE_TYPE type, CZQLog* log, int failRequest = -1)
    {
        bool ok = false;
        image = std::make_unique<CZQImage>(dir.write("l.bin", zqpack::BuildLoader(spec)), ok);
        EXPECT_TRUE(ok);
        device = Create(type, ZQ_OS);
        comm = new FakeMaskRom();
        // The transport writes into this object's own vectors, so the object has to stay where it
        // is while the device is in use.
        comm->requests = &requests;
        comm->pauses = &pauses;
        comm->failRequest = failRequest;
        EXPECT_TRUE(device->SetObject(image.get(), comm, log));
    }
};

}  // namespace

TEST(DeviceFactory, ClassFollowsFamilyThenOsType)
{
    enum Kind { k20, kAndroid, k30 };
    // The ZQ30 and ZQ31 rows get their class whatever the OS type; for the other families
    // ANDROID_OS decides. The value 0x130 shows that a family is compared whole and not by its low
    // byte, and OS type 7 shows that an unknown OS falls back to the plain class.
    const struct {
        ENUM_ZQDEVICE_TYPE type;
        ENUM_OS_TYPE os;
        Kind kind;
    } cases[] = {
        {ZQ30_DEVICE, ANDROID_OS, k30},    {ZQ30_DEVICE, ZQ_OS, k30},
        {ZQ31_DEVICE, ZQ_OS, k30},         {ZQ60_DEVICE, ANDROID_OS, kAndroid},
        {ZQ60_DEVICE, ZQ_OS, k20},         {ZQ10_DEVICE, ANDROID_OS, kAndroid},
        {ZQ10_DEVICE, ZQ_OS, k20},         {ZQNONE_DEVICE, ANDROID_OS, kAndroid},
        {static_cast<ENUM_ZQDEVICE_TYPE>(0x30 | 0x100), ZQ_OS, k20},
        {ZQ80_DEVICE, static_cast<ENUM_OS_TYPE>(7), k20},
    };
    for (const auto& c : cases) {
        DevicePtr device = Create(c.type, c.os);
        ASSERT_NE(nullptr, device);
        // dynamic_cast also succeeds for a base class, so if one of these classes derived from
        // another, an object could match twice. The count makes sure exactly one fits.
        int matches = 0;
        Kind kind = k20;
        if (dynamic_cast<CZQ20Device*>(device.get()) != nullptr) {
            kind = k20;
            ++matches;
        }
        if (dynamic_cast<CZQAndroidDevice*>(device.get()) != nullptr) {
            kind = kAndroid;
            ++matches;
        }
        if (dynamic_cast<CZQ30Device*>(device.get()) != nullptr) {
            kind = k30;
            ++matches;
        }
        ASSERT_EQ(1, matches);
        EXPECT_EQ(c.kind, kind) << "family 0x" << std::hex << c.type << " os " << c.os;
        // The descriptor's own family goes into the object unchanged.
        EXPECT_EQ(ZQ40_DEVICE, imgtest::Val(device->DeviceType));
    }
    // The factory is not limited to this set: ZQ10_DEVICE and ZQNONE_DEVICE got objects above
    // although they are not in it.
    EXPECT_TRUE(IsValidDeviceType(g_setAllDeviceType, ZQ11_DEVICE));
    EXPECT_FALSE(IsValidDeviceType(g_setAllDeviceType, ZQ10_DEVICE));
    EXPECT_FALSE(IsValidDeviceType(g_setAllDeviceType, ZQNONE_DEVICE));
    EXPECT_EQ(13u, g_setAllDeviceType.size());
    // Freeing a null device has to be harmless.
    CDeviceFactory::FreeDevice(nullptr, ZQ_OS);
}

TEST(DeviceObject, TakesDescriptorValuesAndLayerName)
{
    // The name is the location without its low byte, a dash, then the low byte, both in decimal.
    // For 0x010203 that is 0x0102 = 258 and 3. The upper part keeps all 24 bits, as the last row
    // shows.
    const struct {
        UINT location;
        const char* name;
    } cases[] = {{0x010203, "258-3"}, {0, "0-0"}, {0x0103, "1-3"}, {0xFFFFFFFF, "16777215-255"}};
    for (const auto& c : cases) {
        DevicePtr device = Create(ZQ40_DEVICE, ZQ_OS, c.location);
        EXPECT_STREQ(c.name, imgtest::Val(device->LayerName)) << std::hex << c.location;
        EXPECT_EQ(c.name, CZQDevice::GetLayerString(c.location));
        EXPECT_EQ(c.location, imgtest::Val(device->LocationID));
    }
    DevicePtr device = Create(ZQ40_DEVICE, ZQ_OS);
    EXPECT_EQ(0x5A52, imgtest::Val(device->VendorID));
    EXPECT_EQ(0x0140, imgtest::Val(device->ProductID));
    EXPECT_EQ(0x0200, imgtest::Val(device->BcdUsb));
    EXPECT_EQ(ZQUSB_MASKROM, imgtest::Val(device->UsbType));
    // A longer name is cut. One of the 32 characters is the terminating null, so 31 remain.
    device->LayerName = "a-name-longer-than-the-thirty-two-character-field";
    EXPECT_EQ(31u, std::string(imgtest::Val(device->LayerName)).size());
}

TEST(DeviceObject, SetObjectNeedsATransportAndOwnsIt)
{
    DevicePtr device = Create(ZQ40_DEVICE, ANDROID_OS);
    // Set to something other than ZQ_OS first, so that the refused call and the accepted one below
    // can be told apart by this value.
    device->OsType = ANDROID_OS;
    imgtest::TestLog log;
    // Without a transport the call fails before it stores the log.
    EXPECT_FALSE(device->SetObject(nullptr, nullptr, log.get()));
    EXPECT_EQ(nullptr, imgtest::Val(device->LogObjectPointer));
    EXPECT_EQ(ANDROID_OS, imgtest::Val(device->OsType)) << "a refused SetObject changes nothing";

    bool destroyed = false;
    auto* comm = new FakeMaskRom(&destroyed);
    EXPECT_TRUE(device->SetObject(nullptr, comm, log.get()));
    EXPECT_EQ(ZQ_OS, imgtest::Val(device->OsType)) << "no image means ZQ_OS";
    EXPECT_EQ(comm, imgtest::Val(device->CommObjectPointer));
    EXPECT_EQ(log.get(), imgtest::Val(device->LogObjectPointer));
    // From here on comm points to freed memory, and only the flag outside it may be read.
    device.reset();
    EXPECT_TRUE(destroyed) << "freeing the device object frees its transport";
}

TEST(DownloadBoot, Sends471Then472EntriesWithTheirPauses)
{
    zqpack::LoaderSpec spec;
    // The last argument is the entry's delay. A goes out and is followed by 400 ms, B has no
    // delay, and C is followed by its own. The second number of a recorded pause is how many
    // requests had been sent by then, hence 1 and 3.
    spec.entries471 = {Entry("A", 100, 1, 400), Entry("B", 4095, 2, 0)};
    spec.entries472 = {Entry("C", 8190, 3, 0xFFFFFFFF)};
    Download d(spec, ZQ40_DEVICE, nullptr);
    EXPECT_EQ(0, d.device->DownloadBoot());
    ASSERT_EQ(3u, d.requests.size());
    const DWORD codes[] = {0x471, 0x471, 0x472};
    const zqpack::LoaderEntry* entries[] = {&spec.entries471[0], &spec.entries471[1], &spec.entries472[0]};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(codes[i], d.requests[i].code) << i;
        EXPECT_EQ(entries[i]->data, d.requests[i].data) << "entry data goes out as stored, " << i;
    }
    // Each entry's own pause, in milliseconds, after it; none for a delay of 0. The largest
    // delay a file can hold is passed on whole.
    EXPECT_EQ(d.pauses, (std::vector<Pause>{{400, 1}, {0xFFFFFFFF, 3}}));
}

TEST(DownloadBoot, EmptyEntriesAreSkippedWithoutTheirPause)
{
    zqpack::LoaderSpec spec;
    // The empty entry comes first and has a long delay, so either a request or a pause made for it
    // would show in the lists below.
    spec.entries471 = {Entry("EMPTY", 0, 1, 2000), Entry("A", 10, 2, 0)};
    spec.entries472 = {Entry("LAST", 20, 3, 80)};
    Download d(spec, ZQ40_DEVICE, nullptr);
    EXPECT_EQ(0, d.device->DownloadBoot());
    ASSERT_EQ(2u, d.requests.size());
    EXPECT_EQ(0x471u, d.requests[0].code);
    EXPECT_EQ(0x472u, d.requests[1].code);
    // The only pause falls after the second request, which belongs to LAST.
    EXPECT_EQ(d.pauses, (std::vector<Pause>{{80, 2}})) << "the empty entry's 2 s pause is not made";
}

TEST(DownloadBoot, Zq30FamiliesPauseOneSecondAfterTheLastEntry)
{
    const struct {
        ENUM_ZQDEVICE_TYPE type;
        bool pauses;
    } cases[] = {{ZQ30_DEVICE, true}, {ZQ31_DEVICE, true}, {ZQ40_DEVICE, false}};
    for (const auto& c : cases) {
        zqpack::LoaderSpec spec;
        // Both delays are 0, so any pause recorded here is the closing one, made once after both
        // requests.
        spec.entries471 = {Entry("A", 10, 1, 0)};
        spec.entries472 = {Entry("B", 10, 2, 0)};
        Download d(spec, c.type, nullptr);
        EXPECT_EQ(0, d.device->DownloadBoot());
        EXPECT_EQ(2u, d.requests.size());
        if (c.pauses)
            EXPECT_EQ(d.pauses, (std::vector<Pause>{{1000, 2}})) << std::hex << c.type;
        else
            EXPECT_TRUE(d.pauses.empty()) << std::hex << c.type;
    }
}

TEST(DownloadBoot, FailedRequestStopsTheDownloadAndNamesTheEntry)
{
    zqpack::LoaderSpec spec;
    spec.entries471 = {Entry("A", 10, 1), Entry("B", 10, 2), Entry("C", 10, 3)};
    spec.entries472 = {Entry("D", 10, 4), Entry("E", 10, 5)};
    // The entries go out as 0 to 2 for 471 and 3 to 4 for 472. Failing request 2 gives index 2 of
    // the 471 list. Failing request 4 gives index 1 of the 472 list, because the logged index
    // starts again at 0. The failed request counts as sent.
    const struct {
        int failRequest;
        std::size_t sent;
        const char* line;
    } cases[] = {
        {2, 3, "<LAYER 1-3> ERROR:DownloadBoot-->Boot_VendorRequest471 failed,index(2)"},
        {4, 5, "<LAYER 1-3> ERROR:DownloadBoot-->Boot_VendorRequest472 failed,index(1)"},
    };
    for (const auto& c : cases) {
        imgtest::TestLog log;
        // ZQ30_DEVICE is used because it makes a closing pause on success, which gives its absence
        // here a meaning.
        Download d(spec, ZQ30_DEVICE, log.get(), c.failRequest);
        // The return value is the same for a failed 471 and a failed 472 request; only the log
        // tells them apart.
        EXPECT_EQ(-4, d.device->DownloadBoot());
        EXPECT_TRUE(d.pauses.empty()) << "no closing pause after a failure";
        EXPECT_EQ(c.sent, d.requests.size());
        const std::string text = log.text();
        EXPECT_NE(std::string::npos, text.find(std::string(c.line) + "\r\n")) << text;
    }
}

TEST(DownloadBoot, WithoutALogFailuresAreSilent)
{
    zqpack::LoaderSpec spec;
    spec.entries471 = {Entry("A", 10, 1)};
    imgtest::TestLog unused;
    imgtest::GlobalLog global(unused.get());
    // The very first request fails, with a global log in place that could have taken the message.
    Download d(spec, ZQ40_DEVICE, nullptr, 0);
    EXPECT_EQ(-4, d.device->DownloadBoot());
    EXPECT_TRUE(unused.empty()) << "the global log is not used either";
}

// CZQImage over bare loader files and firmware containers, and GetLoaderFromImage.
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "common/CRC.h"
#include "common/ZQLog.h"
#include "image/ZQImage.h"
#include "image_test_support.h"

using imgtest::Bytes;
using imgtest::Entry;

namespace {

// The object is returned even when the file was refused, so callers have to look at ok before they
// use it.
std::unique_ptr<CZQImage> Open(const std::string& path, bool& ok)
{
    return std::make_unique<CZQImage>(path, ok);
}

// The image is destroyed at the end of the statement, and only the verdict is kept.
bool Opens(const std::string& path)
{
    bool ok = false;
    Open(path, ok);
    return ok;
}

// The family is ZQ80_DEVICE whatever the loader inside says. A signature size of 0 leaves a
// trailer of just the 32-byte MD5 field, which makes an unsigned container. The firmware length of
// 3000 is what the size checks below count on.
zqpack::ContainerSpec ContainerWith(const Bytes& boot, std::size_t signatureSize)
{
    zqpack::ContainerSpec spec;
    spec.chip = ZQ80_DEVICE;
    spec.boot = boot;
    spec.firmware = zqpack::PatternBytes(3000, 9);
    spec.signature = zqpack::PatternBytes(signatureSize, 10);
    return spec;
}

}  // namespace

TEST(ImageFile, BinInTheFileNameMeansABareLoader)
{
    imgtest::TempDir dir;
    const Bytes loader = zqpack::BuildLoader(imgtest::SignedLoaderSpec());
    // Upper and lower case are treated alike, and ".bin" need not be the end of the name.
    for (const char* name : {"loader.BIN", "loader.bin.img", "Loader.Bin", "x.bin.d/loader.bin"})
        EXPECT_TRUE(Opens(dir.write(name, loader))) << name;
    // Without ".bin" in its own name the same bytes are read as a container and lack the "ZQFW"
    // tag, also under a directory whose name holds ".bin".
    for (const char* name : {"loader.img", "loader.bi", "out.bin/loader.img", "a.BIN/b/loader.img"})
        EXPECT_FALSE(Opens(dir.write(name, loader))) << name;
    // A container named .bin is taken as a bare loader and fails the loader checks; under a
    // ".bin" directory it is a container.
    const Bytes container = zqpack::BuildContainer(ContainerWith(loader, 0));
    EXPECT_TRUE(Opens(dir.write("update.img", container)));
    EXPECT_TRUE(Opens(dir.write("fw.bin.d/update.img", container)));
    EXPECT_FALSE(Opens(dir.write("update.bin", container)));
}

TEST(ImageFile, BareLoaderTakesFamilyAndSignFromTheLoader)
{
    imgtest::TempDir dir;
    zqpack::LoaderSpec spec = imgtest::SignedLoaderSpec();
    spec.chip = ZQ30_DEVICE;
    const Bytes loader = zqpack::BuildLoader(spec);
    bool ok = false;
    auto image = Open(dir.write("a.bin", loader), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ZQ30_DEVICE, imgtest::Val(image->SupportDevice));
    EXPECT_TRUE(imgtest::Val(image->SignFlag));
    EXPECT_EQ(ZQ_OS, imgtest::Val(image->OsType));
    // The boot part is the whole file, so it starts at 0 and has the file's size. There is no
    // container header to supply a version or a firmware part, and those stay 0.
    EXPECT_EQ(0u, imgtest::Val(image->BootOffset));
    EXPECT_EQ(loader.size(), imgtest::Val(image->BootSize));
    EXPECT_EQ(0u, imgtest::Val(image->Version));
    EXPECT_EQ(0, imgtest::Val(image->FWSize));
    ASSERT_NE(nullptr, image->m_bootObject);
    EXPECT_EQ(2, imgtest::Val(image->m_bootObject->Entry471Count));

    // The sign mark is compared exactly, so a lower-case letter does not count as signed.
    spec.signFlag = 's';
    auto unsignedImage = Open(dir.write("b.bin", zqpack::BuildLoader(spec)), ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(imgtest::Val(unsignedImage->SignFlag));
}

TEST(ImageFile, ContainerHeaderValuesAndBootPart)
{
    imgtest::TempDir dir;
    zqpack::LoaderSpec loaderSpec = imgtest::SignedLoaderSpec();
    // Differs from the container's family, so the two SupportDevice values below cannot be
    // confused.
    loaderSpec.chip = ZQ30_DEVICE;
    const Bytes loader = zqpack::BuildLoader(loaderSpec);
    zqpack::ContainerSpec spec = ContainerWith(loader, 0);
    spec.version = 0x0A0B0C0D;
    spec.mergeVersion = 3;
    spec.osType = ANDROID_OS;
    spec.fsType = FS_CRAMFS_ENCRYPT;
    spec.backupSize = 0x1234;
    spec.year = 2021;
    bool ok = false;
    auto image = Open(dir.write("update.img", zqpack::BuildContainer(spec)), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ZQ80_DEVICE, imgtest::Val(image->SupportDevice)) << "a container names its own family";
    EXPECT_EQ(ZQ30_DEVICE, imgtest::Val(image->m_bootObject->SupportDevice));
    EXPECT_EQ(0x0A0B0C0Du, imgtest::Val(image->Version));
    EXPECT_EQ(3u, imgtest::Val(image->MergeVersion));
    EXPECT_EQ(2021, imgtest::Val(image->ReleaseTime).usYear);
    EXPECT_EQ(ANDROID_OS, imgtest::Val(image->OsType));
    EXPECT_EQ(FS_CRAMFS_ENCRYPT, imgtest::Val(image->FsType));
    EXPECT_EQ(0x1234, imgtest::Val(image->BackupSize));
    // The header takes 102 bytes. The boot part follows directly, and the firmware starts where
    // the boot part ends.
    EXPECT_EQ(102u, imgtest::Val(image->BootOffset));
    EXPECT_EQ(loader.size(), imgtest::Val(image->BootSize));
    EXPECT_EQ(102u + loader.size(), imgtest::Val(image->FWOffset));
    EXPECT_EQ(3000, imgtest::Val(image->FWSize));
    // The loader inside is a signed one, but this container's trailer has no room for a signature.
    EXPECT_FALSE(imgtest::Val(image->SignFlag)) << "the loader's sign flag does not sign a container";
}

TEST(ImageFile, TrailerLengthDecidesSignedContainers)
{
    imgtest::TempDir dir;
    const Bytes loader = zqpack::BuildLoader(imgtest::SignedLoaderSpec());
    // The limit is a trailer of 160 bytes: 32 + 127 = 159 is still unsigned, 32 + 128 = 160 is
    // signed. At most 256 signature bytes are held, so 300 comes back as 256.
    const struct {
        std::size_t signatureSize;  // trailer = 32 + this
        bool signedFile;
        int heldSignature;
    } cases[] = {{0, false, 0}, {127, false, 0}, {128, true, 128}, {256, true, 256}, {300, true, 256}};
    for (const auto& c : cases) {
        const zqpack::ContainerSpec spec = ContainerWith(loader, c.signatureSize);
        const Bytes file = zqpack::BuildContainer(spec);
        bool ok = false;
        auto image = Open(dir.write("c.img", file), ok);
        ASSERT_TRUE(ok) << c.signatureSize;
        EXPECT_EQ(c.signedFile, imgtest::Val(image->SignFlag)) << "trailer " << 32 + c.signatureSize;
        EXPECT_EQ(c.heldSignature, image->SignatureSize());
        // Where the trailer starts: after the header, the boot part and the firmware.
        const std::size_t fwEnd = 102 + loader.size() + spec.firmware.size();
        // Unsigned: the MD5 field is the file's last 32 bytes; signed: the first 32 trailer bytes.
        const std::size_t md5Pos = c.signedFile ? fwEnd : file.size() - 32;
        EXPECT_EQ(0, std::memcmp(file.data() + md5Pos, image->Md5(), 32)) << "trailer " << 32 + c.signatureSize;
        if (c.signedFile) {
            // Compares only the bytes that are held, since the end of a 300-byte signature is
            // dropped.
            EXPECT_EQ(0, std::memcmp(spec.signature.data(), image->Signature(), static_cast<std::size_t>(c.heldSignature)));
        }
    }
}

TEST(ImageFile, HighSizeMarkerExtendsTheFirmwarePart)
{
    imgtest::TempDir dir;
    zqpack::ContainerSpec spec = ContainerWith(zqpack::BuildLoader(imgtest::SignedLoaderSpec()), 0);
    // Adds 1 x 2^32 to the size, which makes 4294970296, although the file holds only 3000
    // firmware bytes. Opening therefore does not hold the firmware size against the file's length.
    spec.fwSizeHigh = 1;
    bool ok = false;
    auto image = Open(dir.write("big.img", zqpack::BuildContainer(spec)), ok);
    ASSERT_TRUE(ok);
    // The LL matters: shifting a 32-bit int by 32 is undefined.
    EXPECT_EQ((1LL << 32) + 3000, imgtest::Val(image->FWSize));
    EXPECT_FALSE(imgtest::Val(image->SignFlag));

    // Without the marker the high word is not read.
    Bytes file = zqpack::BuildContainer(spec);
    // Overwrites a byte of the marker and leaves the high word in place, so the size falls back to
    // its low 32 bits.
    file[55] = 'X';
    auto plain = Open(dir.write("plain.img", file), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(3000, imgtest::Val(plain->FWSize));
}

TEST(ImageFile, RejectsUnreadableOrInconsistentFiles)
{
    imgtest::TempDir dir;
    const Bytes loader = zqpack::BuildLoader(imgtest::SignedLoaderSpec());
    const Bytes container = zqpack::BuildContainer(ContainerWith(loader, 0));
    // The unchanged container has to open, otherwise the refusals below would prove nothing about
    // the changes made to it.
    ASSERT_TRUE(Opens(dir.write("ok.img", container)));

    EXPECT_FALSE(Opens(dir.path() + "/missing.bin"));
    EXPECT_FALSE(Opens(dir.path())) << "a directory";
    // The directory above has to fail without ".bin" deciding its kind; this one carries a
    // loader's name and must fail as well.
    ASSERT_EQ(0, mkdir((dir.path() + "/dir.bin").c_str(), 0700));
    EXPECT_FALSE(Opens(dir.path() + "/dir.bin"));
    // One byte less than the 102-byte header.
    EXPECT_FALSE(Opens(dir.write("short.img", Bytes(container.begin(), container.begin() + 101))));

    // The boot offset is at byte 25 and the boot size at byte 29. In the wrapping case a 32-bit
    // sum would come out small and look as if it were inside the file: 0xFFFFFF00 + 0x200 gives
    // 0x100. In the last case the range lies within the file, so it is the shortened loader that
    // fails its own checks.
    const struct {
        const char* what;
        std::size_t pos;
        std::uint32_t value;
    } cases[] = {
        {"boot part longer than the file", 29, static_cast<std::uint32_t>(container.size())},
        {"boot part starting past the end", 25, static_cast<std::uint32_t>(container.size() + 1)},
        {"boot offset plus size wrapping 32 bits", 25, 0xFFFFFF00u},
        {"boot part missing its last byte", 29, static_cast<std::uint32_t>(loader.size() - 1)},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so only one field is wrong at a time.
        Bytes bad = container;
        imgtest::PutU32(bad, c.pos, c.value);
        EXPECT_FALSE(Opens(dir.write("bad.img", bad))) << c.what;
    }
    Bytes tag = container;
    // Changes the last letter of the "ZQFW" tag.
    tag[3] = 'X';
    EXPECT_FALSE(Opens(dir.write("tag.img", tag)));
}

TEST(ImageFile, TrailerThatCannotBeReadWholeIsLeftZero)
{
    // The high size word places the end of the firmware part 4 GiB past the end of the file, while
    // the trailer length (taken on the low 32 bits) still reads as 232: a signed container whose
    // MD5 field and signature lie outside the file. It opens, with both fields zero.
    imgtest::TempDir dir;
    const Bytes loader = zqpack::BuildLoader(imgtest::SignedLoaderSpec());
    zqpack::ContainerSpec far = ContainerWith(loader, 200);
    far.fwSizeHigh = 1;
    bool ok = false;
    auto image = Open(dir.write("far.img", zqpack::BuildContainer(far)), ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(imgtest::Val(image->SignFlag));
    // The length is worked out from the sizes, 232 - 32 = 200, and stays set although no signature
    // could be read.
    EXPECT_EQ(200, image->SignatureSize());
    EXPECT_EQ(Bytes(32, 0), Bytes(image->Md5(), image->Md5() + 32));
    EXPECT_EQ(Bytes(256, 0), Bytes(image->Signature(), image->Signature() + 256));
    // The boot part lies inside the file and is still loaded as usual.
    ASSERT_NE(nullptr, image->m_bootObject);
    EXPECT_EQ(2, imgtest::Val(image->m_bootObject->Entry471Count));
}

TEST(ImageFile, PathsOf256CharactersAreRefused)
{
    imgtest::TempDir dir;
    const Bytes loader = zqpack::BuildLoader(imgtest::SignedLoaderSpec());
    // dir + "/" + padding + "/l.bin": pick the padding so the whole path is 255, then 256 long.
    for (std::size_t length : {std::size_t{255}, std::size_t{256}}) {
        // The literal stands for the seven characters around the padding: the slash that joins the
        // directory and "/l.bin".
        const std::size_t padding = length - dir.path().size() - std::string("//l.bin").size();
        const std::string name = std::string(padding, 'd') + "/l.bin";
        const std::string path = dir.write(name, loader);
        ASSERT_EQ(length, path.size());
        EXPECT_EQ(length < 256, Opens(path)) << length;
    }
}

TEST(LoaderParts, DescrambledInWhole512ByteBlocksOnly)
{
    imgtest::TempDir dir;
    zqpack::LoaderSpec spec = imgtest::SignedLoaderSpec();
    // The names are spelled in other cases than usual and must still be found. 1000 bytes make one
    // whole block and 488 left over, while 300 bytes do not fill a block.
    spec.loaderEntries = {Entry("flashboot", 1000, 11), Entry("FLASHDATA", 300, 12)};
    bool ok = false;
    auto image = Open(dir.write("l.bin", zqpack::BuildLoader(spec)), ok);
    ASSERT_TRUE(ok);

    // GetEntryData fills a buffer supplied by the caller, here with the entry as it is in the
    // file, before any descrambling of its contents.
    Bytes stored(1000);
    ASSERT_TRUE(image->m_bootObject->GetEntryData(ENTRYLOADER, 0, stored.data()));

    PBYTE data = nullptr;
    PBYTE code = nullptr;
    DWORD dataSize = 0, codeSize = 0;
    // FlashData comes back in data and FlashBoot in code.
    ASSERT_EQ(0, GetLoaderFromImage(image.get(), data, code, dataSize, codeSize));
    // Both buffers belong to the caller and are released with delete[].
    std::unique_ptr<BYTE[]> dataOwner(data), codeOwner(code);
    ASSERT_EQ(1000u, codeSize);
    ASSERT_EQ(300u, dataSize);
    const Bytes outCode(code, code + codeSize);
    EXPECT_EQ(spec.loaderEntries[0].data, outCode);
    // The first block came back descrambled, the 488 bytes after it exactly as stored.
    Bytes firstBlock(stored.begin(), stored.begin() + 512);
    P_RC4(firstBlock.data(), 512);
    EXPECT_TRUE(std::equal(firstBlock.begin(), firstBlock.end(), outCode.begin()));
    // Makes sure the block really was scrambled in the file; without this a function that only
    // copied would pass too.
    EXPECT_FALSE(std::equal(stored.begin(), stored.begin() + 512, outCode.begin()));
    EXPECT_TRUE(std::equal(stored.begin() + 512, stored.end(), outCode.begin() + 512));
    // Shorter than one block: exactly as stored.
    EXPECT_EQ(spec.loaderEntries[1].data, Bytes(data, data + dataSize));
}

TEST(LoaderParts, MissingPartsAreReportedAndLogged)
{
    imgtest::TempDir dir;
    imgtest::TestLog log;
    // GetLoaderFromImage takes no log argument, so its messages are looked for in the global one.
    imgtest::GlobalLog global(log.get());
    const struct {
        std::vector<zqpack::LoaderEntry> entries;
        int expected;
        const char* line;
    } cases[] = {
        {{Entry("FlashData", 2048, 1)}, -1, "ERROR:GetLoaderFromImage-->FlashBoot not found"},
        {{Entry("FlashBoot", 600, 1)}, -2, "ERROR:GetLoaderFromImage-->FlashData not found"},
    };
    for (const auto& c : cases) {
        zqpack::LoaderSpec spec = imgtest::SignedLoaderSpec();
        spec.loaderEntries = c.entries;
        bool ok = false;
        auto image = Open(dir.write("l.bin", zqpack::BuildLoader(spec)), ok);
        ASSERT_TRUE(ok);
        // The address serves as a mark: an output still pointing here has not been touched. It is
        // a local variable and must never be passed to delete.
        BYTE sentinel = 0;
        PBYTE data = &sentinel;
        PBYTE code = &sentinel;
        DWORD dataSize = 77, codeSize = 77;
        EXPECT_EQ(c.expected, GetLoaderFromImage(image.get(), data, code, dataSize, codeSize));
        EXPECT_EQ(&sentinel, data);
        EXPECT_EQ(77u, dataSize);
        // FlashBoot is missing on -1, and nothing has been written yet. On -2 it was already
        // fetched when FlashData turned out to be missing, so the code pointer has changed and
        // must be null, or the caller would be left with a freed buffer.
        if (c.expected == -1) {
            EXPECT_EQ(&sentinel, code);
            EXPECT_EQ(77u, codeSize);
        } else {
            EXPECT_EQ(nullptr, code) << "the code buffer is released on -2";
        }
        EXPECT_NE(std::string::npos, log.text().find(c.line)) << c.line;
    }
}

TEST(LoaderParts, ConfiguredKeyDescramblesLoadersPackedWithIt)
{
    imgtest::TempDir dir;
    Rc4Key other{};
    for (std::size_t i = 0; i < other.size(); ++i)
        other[i] = static_cast<BYTE>(0xA0 + i);
    zqpack::LoaderSpec spec = imgtest::SignedLoaderSpec();
    spec.key = other;
    bool ok = false;
    // The file opens while the built-in key is still set, so a loader's own key does not matter
    // until its parts are taken out.
    auto image = Open(dir.write("k.bin", zqpack::BuildLoader(spec)), ok);
    ASSERT_TRUE(ok);

    // Copies the data and frees both buffers, so it can be called again under another key.
    const auto flashData = [&image]() {
        PBYTE data = nullptr, code = nullptr;
        DWORD dataSize = 0, codeSize = 0;
        EXPECT_EQ(0, GetLoaderFromImage(image.get(), data, code, dataSize, codeSize));
        Bytes out(data, data + dataSize);
        delete[] data;
        delete[] code;
        return out;
    };
    EXPECT_NE(spec.loaderEntries[0].data, flashData()) << "the built-in key does not fit";
    // The same image gives the right data after the key changes, because descrambling is done on
    // each call and not when the file is opened.
    SetRc4Key(other);
    const Bytes withKey = flashData();
    // The key is shared by the whole process, so the default is put back before the result is
    // checked, and later tests do not inherit this one.
    SetRc4Key(DefaultRc4Key());
    EXPECT_EQ(spec.loaderEntries[0].data, withKey);
}

// Fuzz target: the loader reader over arbitrary bytes, and every query on a file it accepts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/CRC.h"
#include "image/ZQBoot.h"

namespace {

void parse(const std::uint8_t* data, std::size_t size, bool sealTrailer)
{
    // The reader owns exactly the bytes it is given: an exact-size copy lets ASan see any overread.
    BYTE* copy = new BYTE[size == 0 ? 1 : size];
    if (size != 0)
        std::memcpy(copy, data, size);
    // Mutated inputs almost never keep a matching checksum; sealing them lets the fuzzer reach
    // the header and table checks behind it.
    if (sealTrailer && size >= 4) {
        const UINT crc = CRC_32(copy, static_cast<UINT>(size - 4), 0);
        for (int i = 0; i < 4; ++i)
            copy[size - 4 + static_cast<std::size_t>(i)] = static_cast<BYTE>(crc >> (8 * i));
    }
    bool ok = false;
    CZQBoot boot(copy, static_cast<DWORD>(size), ok);
    if (!ok)
        return;
    for (ENUM_ZQBOOTENTRY type : {ENTRY471, ENTRY472, ENTRYLOADER}) {
        const unsigned count = type == ENTRY471 ? boot.Entry471Count
                               : type == ENTRY472 ? boot.Entry472Count
                                                  : boot.EntryLoaderCount;
        for (unsigned i = 0; i <= count; ++i) {  // one past the end as well
            DWORD entrySize = 0;
            DWORD delay = 0;
            char name[20];
            if (!boot.GetEntryProperty(type, static_cast<BYTE>(i), entrySize, delay, name))
                continue;
            std::vector<BYTE> buffer(entrySize);
            boot.GetEntryData(type, static_cast<BYTE>(i), buffer.data());
        }
        boot.GetIndexByName(type, "FlashData");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 0xFFFFFFFFu)
        return 0;
    parse(data, size, false);
    parse(data, size, true);
    return 0;
}

/*
 * Computes two table-driven checksums and runs RC4 over buffers in place. Both CRCs cost one table
 * lookup per data byte; the 32-bit table is written out, the 16-bit one is built at compile time.
 * P_RC4 hands the file's current key to RC4_WithKey; that key starts as the built-in one and
 * changes only through SetRc4Key. ParseRc4Key turns text into a key but does not install it, so
 * its result takes effect only once passed to SetRc4Key.
 */
#include "common/CRC.h"

#include <cctype>
#include <utility>

// Entry i is the MSB-first remainder of byte i under 0x04C10DB7.
const UINT gTable_Crc32[256] = {
    0x00000000, 0x04C10DB7, 0x09821B6E, 0x0D4316D9, 0x130436DC, 0x17C53B6B,
    0x1A862DB2, 0x1E472005, 0x26086DB8, 0x22C9600F, 0x2F8A76D6, 0x2B4B7B61,
    0x350C5B64, 0x31CD56D3, 0x3C8E400A, 0x384F4DBD, 0x4C10DB70, 0x48D1D6C7,
    0x4592C01E, 0x4153CDA9, 0x5F14EDAC, 0x5BD5E01B, 0x5696F6C2, 0x5257FB75,
    0x6A18B6C8, 0x6ED9BB7F, 0x639AADA6, 0x675BA011, 0x791C8014, 0x7DDD8DA3,
    0x709E9B7A, 0x745F96CD, 0x9821B6E0, 0x9CE0BB57, 0x91A3AD8E, 0x9562A039,
    0x8B25803C, 0x8FE48D8B, 0x82A79B52, 0x866696E5, 0xBE29DB58, 0xBAE8D6EF,
    0xB7ABC036, 0xB36ACD81, 0xAD2DED84, 0xA9ECE033, 0xA4AFF6EA, 0xA06EFB5D,
    0xD4316D90, 0xD0F06027, 0xDDB376FE, 0xD9727B49, 0xC7355B4C, 0xC3F456FB,
    0xCEB74022, 0xCA764D95, 0xF2390028, 0xF6F80D9F, 0xFBBB1B46, 0xFF7A16F1,
    0xE13D36F4, 0xE5FC3B43, 0xE8BF2D9A, 0xEC7E202D, 0x34826077, 0x30436DC0,
    0x3D007B19, 0x39C176AE, 0x278656AB, 0x23475B1C, 0x2E044DC5, 0x2AC54072,
    0x128A0DCF, 0x164B0078, 0x1B0816A1, 0x1FC91B16, 0x018E3B13, 0x054F36A4,
    0x080C207D, 0x0CCD2DCA, 0x7892BB07, 0x7C53B6B0, 0x7110A069, 0x75D1ADDE,
    0x6B968DDB, 0x6F57806C, 0x621496B5, 0x66D59B02, 0x5E9AD6BF, 0x5A5BDB08,
    0x5718CDD1, 0x53D9C066, 0x4D9EE063, 0x495FEDD4, 0x441CFB0D, 0x40DDF6BA,
    0xACA3D697, 0xA862DB20, 0xA521CDF9, 0xA1E0C04E, 0xBFA7E04B, 0xBB66EDFC,
    0xB625FB25, 0xB2E4F692, 0x8AABBB2F, 0x8E6AB698, 0x8329A041, 0x87E8ADF6,
    0x99AF8DF3, 0x9D6E8044, 0x902D969D, 0x94EC9B2A, 0xE0B30DE7, 0xE4720050,
    0xE9311689, 0xEDF01B3E, 0xF3B73B3B, 0xF776368C, 0xFA352055, 0xFEF42DE2,
    0xC6BB605F, 0xC27A6DE8, 0xCF397B31, 0xCBF87686, 0xD5BF5683, 0xD17E5B34,
    0xDC3D4DED, 0xD8FC405A, 0x6904C0EE, 0x6DC5CD59, 0x6086DB80, 0x6447D637,
    0x7A00F632, 0x7EC1FB85, 0x7382ED5C, 0x7743E0EB, 0x4F0CAD56, 0x4BCDA0E1,
    0x468EB638, 0x424FBB8F, 0x5C089B8A, 0x58C9963D, 0x558A80E4, 0x514B8D53,
    0x25141B9E, 0x21D51629, 0x2C9600F0, 0x28570D47, 0x36102D42, 0x32D120F5,
    0x3F92362C, 0x3B533B9B, 0x031C7626, 0x07DD7B91, 0x0A9E6D48, 0x0E5F60FF,
    0x101840FA, 0x14D94D4D, 0x199A5B94, 0x1D5B5623, 0xF125760E, 0xF5E47BB9,
    0xF8A76D60, 0xFC6660D7, 0xE22140D2, 0xE6E04D65, 0xEBA35BBC, 0xEF62560B,
    0xD72D1BB6, 0xD3EC1601, 0xDEAF00D8, 0xDA6E0D6F, 0xC4292D6A, 0xC0E820DD,
    0xCDAB3604, 0xC96A3BB3, 0xBD35AD7E, 0xB9F4A0C9, 0xB4B7B610, 0xB076BBA7,
    0xAE319BA2, 0xAAF09615, 0xA7B380CC, 0xA3728D7B, 0x9B3DC0C6, 0x9FFCCD71,
    0x92BFDBA8, 0x967ED61F, 0x8839F61A, 0x8CF8FBAD, 0x81BBED74, 0x857AE0C3,
    0x5D86A099, 0x5947AD2E, 0x5404BBF7, 0x50C5B640, 0x4E829645, 0x4A439BF2,
    0x47008D2B, 0x43C1809C, 0x7B8ECD21, 0x7F4FC096, 0x720CD64F, 0x76CDDBF8,
    0x688AFBFD, 0x6C4BF64A, 0x6108E093, 0x65C9ED24, 0x11967BE9, 0x1557765E,
    0x18146087, 0x1CD56D30, 0x02924D35, 0x06534082, 0x0B10565B, 0x0FD15BEC,
    0x379E1651, 0x335F1BE6, 0x3E1C0D3F, 0x3ADD0088, 0x249A208D, 0x205B2D3A,
    0x2D183BE3, 0x29D93654, 0xC5A71679, 0xC1661BCE, 0xCC250D17, 0xC8E400A0,
    0xD6A320A5, 0xD2622D12, 0xDF213BCB, 0xDBE0367C, 0xE3AF7BC1, 0xE76E7676,
    0xEA2D60AF, 0xEEEC6D18, 0xF0AB4D1D, 0xF46A40AA, 0xF9295673, 0xFDE85BC4,
    0x89B7CD09, 0x8D76C0BE, 0x8035D667, 0x84F4DBD0, 0x9AB3FBD5, 0x9E72F662,
    0x9331E0BB, 0x97F0ED0C, 0xAFBFA0B1, 0xAB7EAD06, 0xA63DBBDF, 0xA2FCB668,
    0xBCBB966D, 0xB87A9BDA, 0xB5398D03, 0xB1F880B4,
};

namespace {

// Built-in scrambling key; config.ini may replace it with its rc4_key item.
constexpr Rc4Key kDefaultRc4Key = {0x5A, 0x51, 0x46, 0x4C, 0x61, 0x73, 0x68, 0x65,
                                   0x72, 0x2D, 0x6B, 0x65, 0x79, 0x21, 0x3C, 0x7E};

// The key in force, a separate copy so that DefaultRc4Key still returns the built-in one after a
// replacement.
Rc4Key g_rc4Key = kDefaultRc4Key;

// CRC-16/CCITT-FALSE remainders of every byte value (polynomial 0x1021), one lookup per data byte.
constexpr std::array<USHORT, 256> make_ccitt_table()
{
    std::array<USHORT, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        // The byte enters at the top of a 16-bit register. Byte 1 starts as 0x0100, reaches 0x8000
        // after seven shifts, and the eighth gives 0x10000 ^ 0x1021, masked to 0x1021. Bits pushed
        // above bit 15 never come back down, so one mask after the loop is enough.
        unsigned r = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x8000) ? ((r << 1) ^ 0x1021) : (r << 1);
        table[i] = static_cast<USHORT>(r & 0xFFFF);
    }
    return table;
}
constexpr std::array<USHORT, 256> kTableCcitt = make_ccitt_table();

// Value of one hex digit in either case, or -1 for any other character, the terminating NUL
// included.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// The register's top byte XORed with the data byte picks the table entry. From uiInit 0 the single
// byte 0x01 gives 0x04C10DB7, while leading zero bytes leave a zero register at 0. With ulSize 0
// the result is uiInit.
UINT CRC_32(const BYTE* pData, UINT ulSize, UINT uiInit)
{
    UINT crc = uiInit;
    for (UINT i = 0; i < ulSize; ++i)
        crc = (crc << 8) ^ gTable_Crc32[((crc >> 24) ^ pData[i]) & 0xFF];
    return crc;
}

USHORT CRC_CCITT(const BYTE* p, UINT CalculateNumber)
{
    // An empty buffer returns this initial value. One zero byte selects entry 0xFF (0x1EF0), so
    // the result is 0xFF00 ^ 0x1EF0 = 0xE1F0.
    UINT crc = 0xFFFF;
    for (UINT i = 0; i < CalculateNumber; ++i)
        crc = ((crc << 8) ^ kTableCcitt[((crc >> 8) ^ p[i]) & 0xFF]) & 0xFFFF;
    return static_cast<USHORT>(crc);
}

void RC4_WithKey(BYTE* buf, std::size_t len, const BYTE* key, std::size_t keyLen)
{
    // An empty key leaves the buffer unchanged; the modulo below would otherwise divide by zero.
    if (keyLen == 0)
        return;
    BYTE S[256];
    BYTE K[256];
    for (int i = 0; i < 256; ++i) {
        S[i] = static_cast<BYTE>(i);
        // The key repeats to fill 256 bytes: with 16 key bytes, K[16] is key[0] again. Bytes past
        // the 256th would have no effect.
        K[i] = key[i % keyLen];
    }
    unsigned j = 0;
    for (int i = 0; i < 256; ++i) {
        j = (j + S[i] + K[i]) & 0xFF;
        std::swap(S[i], S[j]);
    }
    unsigned i = 0;
    j = 0;
    for (std::size_t n = 0; n < len; ++n) {
        i = (i + 1) & 0xFF;
        j = (j + S[i]) & 0xFF;
        // The swap comes before the keystream byte is picked, as RC4 requires. The data is only
        // XORed with that stream, so a second call with the same key and length restores the
        // buffer.
        std::swap(S[i], S[j]);
        buf[n] ^= S[(S[i] + S[j]) & 0xFF];
    }
}

void P_RC4(BYTE* buf, USHORT len)
{
    if (len == 0)
        return;
    // The key is read on each call, so data scrambled before a SetRc4Key needs the earlier key to
    // be restored.
    RC4_WithKey(buf, len, g_rc4Key.data(), g_rc4Key.size());
}

const Rc4Key& DefaultRc4Key() { return kDefaultRc4Key; }

void SetRc4Key(const Rc4Key& key) { g_rc4Key = key; }

bool ParseRc4Key(const char* text, Rc4Key& key)
{
    if (!text)
        return false;
    // Digits collect in a local array so that the caller's key stays untouched when the text is
    // refused.
    Rc4Key parsed{};
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const int hi = hex_value(text[2 * i]);
        // Checking the high digit before reading the low one keeps a short text in bounds: for
        // "5A" the second round meets the terminator at text[2] and stops there.
        if (hi < 0)
            return false;
        const int lo = hex_value(text[2 * i + 1]);
        if (lo < 0)
            return false;
        // The first digit is the high half: '5' and 'A' give 0x5A.
        parsed[i] = static_cast<BYTE>(hi << 4 | lo);
    }
    // All 32 digits were present, so this index is still within the string; anything but its end
    // here means the text is too long.
    if (text[32] != '\0')
        return false;
    key = parsed;
    return true;
}

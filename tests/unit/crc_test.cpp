// Checksums and the scrambler: published vectors, chaining, and the block rule of P_RC4.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/CRC.h"

namespace {

// Compares the checksums and the RC4 scrambler with fixed answers and with slower calculations
// done independently in the test. The CRC-32 table is rebuilt from its polynomial, CRC_CCITT is
// checked against a bit-by-bit version, and RC4_WithKey against the RFC 6229 key streams.
// RC4_WithKey, which takes its key as an argument, then serves as the reference for P_RC4, which
// uses the process-wide key. Tests that call P_RC4 share a fixture that puts the default key back.
const BYTE* bytes(const char* text) { return reinterpret_cast<const BYTE*>(text); }

// The same seed gives the same bytes on every run, so a failure can be reproduced.
std::vector<BYTE> random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<BYTE> out(n);
    for (auto& b : out)
        b = static_cast<BYTE>(gen());
    return out;
}

// The bitwise CRC-16/CCITT-FALSE: the data bit and the register's top bit each XOR in the polynomial.
USHORT ccitt_bitwise(const BYTE* p, std::size_t n)
{
    // Starting at 0xFFFF with no final XOR is why empty input gives 0xFFFF.
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            // Read before the shift, because the shift and mask throw this bit away.
            const bool top = crc & 0x8000;
            crc = (crc << 1) & 0xFFFF;
            if (top)
                crc ^= 0x1021;
            // If the top bit and the data bit are both set, the two XORs cancel, so the polynomial
            // takes effect only when the bits differ.
            if ((p[i] >> bit) & 1)
                crc ^= 0x1021;
        }
    }
    return static_cast<USHORT>(crc);
}

}  // namespace

TEST(Crc32, TableFollowsFromPolynomial)
{
    // Each entry is its index placed in the top byte and shifted out most significant bit first.
    // For index 1, seven shifts bring the bit to position 31 and the eighth replaces it with the
    // polynomial. The constant is 0x04C10DB7, not the 0x04C11DB7 of the common CRC-32, so a
    // library's table or function cannot stand in for this one.
    for (unsigned i = 0; i < 256; ++i) {
        UINT r = i << 24;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C10DB7u : (r << 1);
        ASSERT_EQ(gTable_Crc32[i], r) << "entry " << i;
    }
    // Fixed values catch a change made to the table and to the loop's constant alike. Entry 2 is
    // the polynomial shifted left once, and entry 3 is entries 1 and 2 XORed.
    EXPECT_EQ(gTable_Crc32[1], 0x04C10DB7u);
    EXPECT_EQ(gTable_Crc32[2], 0x09821B6Eu);
    EXPECT_EQ(gTable_Crc32[3], 0x0D4316D9u);
    EXPECT_EQ(gTable_Crc32[255], 0xB1F880B4u);
}

TEST(Crc32, KnownValues)
{
    // The third argument is the start value, 0 here.
    EXPECT_EQ(CRC_32(bytes("abc"), 3, 0), 0x3A06543Eu);
    EXPECT_EQ(CRC_32(bytes("123456789"), 9, 0), 0x889A9615u);
}

TEST(Crc32, EmptyInputReturnsStartValue)
{
    // Chaining relies on this: an empty piece must pass the running value through unchanged.
    EXPECT_EQ(CRC_32(bytes(""), 0, 0), 0u);
    EXPECT_EQ(CRC_32(bytes(""), 0, 0xDEADBEEF), 0xDEADBEEFu);
}

TEST(Crc32, ChainsAcrossPieces)
{
    // The result for one piece is the start value for the next, so "1234" then "56789" gives the
    // same value as the whole string in KnownValues.
    EXPECT_EQ(CRC_32(bytes("56789"), 5, CRC_32(bytes("1234"), 4, 0)), 0x889A9615u);
    const auto data = random_bytes(100000, 1);
    const UINT whole = CRC_32(data.data(), static_cast<UINT>(data.size()), 0x12345678);
    // Cuts at 0 and at the full size make one piece empty, 511 splits at an odd offset, and 65536
    // gives a piece whose length does not fit in 16 bits.
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(511), std::size_t(65536), data.size()}) {
        const UINT head = CRC_32(data.data(), static_cast<UINT>(cut), 0x12345678);
        EXPECT_EQ(CRC_32(data.data() + cut, static_cast<UINT>(data.size() - cut), head), whole) << "cut " << cut;
    }
}

TEST(CrcCcitt, CheckValueAndEmptyInput)
{
    EXPECT_EQ(CRC_CCITT(bytes("123456789"), 9), 0x29B1);
    EXPECT_EQ(CRC_CCITT(bytes(""), 0), 0xFFFF);
}

TEST(CrcCcitt, MatchesBitwiseForm)
{
    // The length doubles as the seed, so each size gets its own data.
    for (std::size_t n : {1u, 2u, 3u, 4096u, 4098u}) {
        const auto data = random_bytes(n, static_cast<unsigned>(n));
        EXPECT_EQ(CRC_CCITT(data.data(), static_cast<UINT>(n)), ccitt_bitwise(data.data(), n)) << n << " bytes";
    }
}

// RFC 6229 keystreams (keys 0x01 0x02 ... of the given length) at offsets 0, 16, 1520 and 4096.
struct Rfc6229Case {
    int keyBits;
    // stream[k] holds the 16 bytes expected at kOffsets[k], so the two must stay in the same
    // order.
    std::array<std::array<BYTE, 16>, 4> stream;
};

// The largest offset fixes the buffer size of 4096 + 16 in the test below; a larger one would need
// a longer buffer.
constexpr std::size_t kOffsets[4] = {0, 16, 1520, 4096};

const Rfc6229Case kRfc6229[] = {
    {40,
     {{{0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52, 0x4a, 0x0a, 0x11, 0x18, 0xa8},
       {0x69, 0x82, 0x94, 0x4f, 0x18, 0xfc, 0x82, 0xd5, 0x89, 0xc4, 0x03, 0xa4, 0x7a, 0x0d, 0x09, 0x19},
       {0x32, 0x94, 0xf7, 0x44, 0xd8, 0xf9, 0x79, 0x05, 0x07, 0xe7, 0x0f, 0x62, 0xe5, 0xbb, 0xce, 0xea},
       {0xff, 0x25, 0xb5, 0x89, 0x95, 0x99, 0x67, 0x07, 0xe5, 0x1f, 0xbd, 0xf0, 0x8b, 0x34, 0xd8, 0x75}}}},
    {56,
     {{{0x29, 0x3f, 0x02, 0xd4, 0x7f, 0x37, 0xc9, 0xb6, 0x33, 0xf2, 0xaf, 0x52, 0x85, 0xfe, 0xb4, 0x6b},
       {0xe6, 0x20, 0xf1, 0x39, 0x0d, 0x19, 0xbd, 0x84, 0xe2, 0xe0, 0xfd, 0x75, 0x20, 0x31, 0xaf, 0xc1},
       {0xd2, 0xaa, 0x90, 0x2b, 0xd4, 0x2d, 0x0d, 0x7c, 0xfd, 0x34, 0x0c, 0xd4, 0x58, 0x10, 0x52, 0x9f},
       {0xe7, 0x4b, 0x0b, 0x97, 0x31, 0x22, 0x7f, 0xd3, 0x7c, 0x0e, 0xc0, 0x8a, 0x47, 0xdd, 0xd8, 0xb8}}}},
    {64,
     {{{0x97, 0xab, 0x8a, 0x1b, 0xf0, 0xaf, 0xb9, 0x61, 0x32, 0xf2, 0xf6, 0x72, 0x58, 0xda, 0x15, 0xa8},
       {0x82, 0x63, 0xef, 0xdb, 0x45, 0xc4, 0xa1, 0x86, 0x84, 0xef, 0x87, 0xe6, 0xb1, 0x9e, 0x5b, 0x09},
       {0x1f, 0xe8, 0x98, 0x67, 0x13, 0xf0, 0x7c, 0x3d, 0x9a, 0xe1, 0xc1, 0x63, 0xff, 0x8c, 0xf9, 0xd3},
       {0x3f, 0xb4, 0x6e, 0x2c, 0x8f, 0x0f, 0x06, 0x8e, 0xdc, 0xe8, 0xcd, 0xcd, 0x7d, 0xfc, 0x58, 0x62}}}},
    {80,
     {{{0xed, 0xe3, 0xb0, 0x46, 0x43, 0xe5, 0x86, 0xcc, 0x90, 0x7d, 0xc2, 0x18, 0x51, 0x70, 0x99, 0x02},
       {0x03, 0x51, 0x6b, 0xa7, 0x8f, 0x41, 0x3b, 0xeb, 0x22, 0x3a, 0xa5, 0xd4, 0xd2, 0xdf, 0x67, 0x11},
       {0xbd, 0xae, 0x85, 0x92, 0x4b, 0x3c, 0xb1, 0xd0, 0xa2, 0xe3, 0x3a, 0x30, 0xc6, 0xd7, 0x95, 0x99},
       {0x08, 0xb6, 0xbe, 0x45, 0x12, 0x4a, 0x43, 0xe2, 0xeb, 0x77, 0x95, 0x3f, 0x84, 0xdc, 0x85, 0x53}}}},
    {128,
     {{{0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7, 0xb2, 0x93, 0x28, 0x99, 0xcd, 0xe4, 0x1b, 0x97},
       {0x52, 0x48, 0xc4, 0x95, 0x90, 0x14, 0x12, 0x6a, 0x6e, 0x8a, 0x84, 0xf1, 0x1d, 0x1a, 0x9e, 0x1c},
       {0xb4, 0x01, 0x10, 0xc4, 0x19, 0x0b, 0x56, 0x22, 0xa9, 0x61, 0x16, 0xb0, 0x01, 0x7e, 0xd2, 0x97},
       {0xa3, 0x6a, 0x4c, 0x30, 0x1a, 0xe8, 0xac, 0x13, 0x61, 0x0c, 0xcb, 0xc1, 0x22, 0x56, 0xca, 0xcc}}}},
    {192,
     {{{0x05, 0x95, 0xe5, 0x7f, 0xe5, 0xf0, 0xbb, 0x3c, 0x70, 0x6e, 0xda, 0xc8, 0xa4, 0xb2, 0xdb, 0x11},
       {0xdf, 0xde, 0x31, 0x34, 0x4a, 0x1a, 0xf7, 0x69, 0xc7, 0x4f, 0x07, 0x0a, 0xee, 0x9e, 0x23, 0x26},
       {0x96, 0xc2, 0x48, 0x61, 0x0a, 0xad, 0xed, 0xfe, 0xaf, 0x89, 0x78, 0xc0, 0x3d, 0xe8, 0x20, 0x5a},
       {0x3c, 0xb0, 0xf3, 0xb5, 0x02, 0x0a, 0x98, 0xb8, 0x2a, 0xf9, 0xfe, 0x15, 0x44, 0x84, 0xa1, 0x68}}}},
    {256,
     {{{0xea, 0xa6, 0xbd, 0x25, 0x88, 0x0b, 0xf9, 0x3d, 0x3f, 0x5d, 0x1e, 0x4c, 0xa2, 0x61, 0x1d, 0x91},
       {0xcf, 0xa4, 0x5c, 0x9f, 0x7e, 0x71, 0x4b, 0x54, 0xbd, 0xfa, 0x80, 0x02, 0x7c, 0xb1, 0x43, 0x80},
       {0x40, 0xf2, 0x50, 0xb2, 0x6d, 0x1f, 0x09, 0x6a, 0x4a, 0xfd, 0x4c, 0x34, 0x0a, 0x58, 0x88, 0x15},
       {0xf3, 0xe4, 0xc0, 0xa2, 0xe0, 0x2d, 0x1d, 0x01, 0xf7, 0xf0, 0xa7, 0x46, 0x18, 0xaf, 0x2b, 0x48}}}},
};

TEST(Rc4, Rfc6229KeyStreams)
{
    for (const auto& tc : kRfc6229) {
        // A 40-bit key, for example, becomes the five bytes 01 02 03 04 05.
        std::vector<BYTE> key(static_cast<std::size_t>(tc.keyBits / 8));
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<BYTE>(i + 1);
        std::vector<BYTE> stream(4096 + 16, 0);  // scrambling zeros yields the key stream
        // One call covers the whole range, because the bytes at offset 4096 depend on the cipher
        // having run through all those before them.
        RC4_WithKey(stream.data(), stream.size(), key.data(), key.size());
        for (std::size_t k = 0; k < 4; ++k) {
            const std::vector<BYTE> got(stream.begin() + static_cast<long>(kOffsets[k]),
                                        stream.begin() + static_cast<long>(kOffsets[k]) + 16);
            const std::vector<BYTE> want(tc.stream[k].begin(), tc.stream[k].end());
            EXPECT_EQ(got, want) << tc.keyBits << "-bit key, offset " << kOffsets[k];
        }
    }
}

class ScramblerTest : public ::testing::Test {
protected:
    // SetRc4Key changes the key for the whole process, so without this a configured key would leak
    // into later tests.
    void TearDown() override { SetRc4Key(DefaultRc4Key()); }
};

TEST_F(ScramblerTest, UsesTheScramblingKeyAndRestartsEveryCall)
{
    auto data = random_bytes(600, 7);
    auto expected = data;
    // P_RC4 has to match a single RC4 run over all 600 bytes, so its key stream does not start
    // again at byte 512 within a call.
    RC4_WithKey(expected.data(), expected.size(), DefaultRc4Key().data(), DefaultRc4Key().size());
    auto scrambled = data;
    P_RC4(scrambled.data(), static_cast<USHORT>(scrambled.size()));
    EXPECT_EQ(scrambled, expected);
    // Without this check, a P_RC4 that did nothing would still pass the round trip below.
    EXPECT_NE(scrambled, data);
    // XORing the same key stream twice cancels out. This works only because each call starts the
    // stream afresh; one that carried on from the previous call would not restore the data.
    P_RC4(scrambled.data(), static_cast<USHORT>(scrambled.size()));
    EXPECT_EQ(scrambled, data) << "a second call restores the bytes";
}

TEST_F(ScramblerTest, ZeroLengthLeavesBufferAlone)
{
    BYTE buf[4] = {1, 2, 3, 4};
    P_RC4(buf, 0);
    EXPECT_EQ(std::memcmp(buf, "\x01\x02\x03\x04", 4), 0);
}

TEST_F(ScramblerTest, BlocksAreScrambledIndependently)
{
    std::vector<BYTE> plain(1024);
    // Both 512-byte halves hold the same plain bytes, so any difference after scrambling comes
    // from the key stream alone.
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<BYTE>(i % 512);
    auto blockwise = plain;
    P_RC4(blockwise.data(), 512);
    P_RC4(blockwise.data() + 512, 512);
    // Two separate calls use the same stream from its beginning, so equal blocks stay equal.
    EXPECT_TRUE(std::equal(blockwise.begin(), blockwise.begin() + 512, blockwise.begin() + 512));
    auto whole = plain;
    P_RC4(whole.data(), 1024);
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 512, blockwise.begin()));
    // In a single 1024-byte call the second half meets stream bytes 512 to 1023 instead of 0 to
    // 511. Data must therefore be unscrambled in the same block sizes it was scrambled in.
    EXPECT_FALSE(std::equal(whole.begin() + 512, whole.end(), blockwise.begin() + 512));
}

TEST_F(ScramblerTest, ConfiguredKeyReplacesBuiltInKey)
{
    Rc4Key key{};
    // Upper and lower case digits are mixed on purpose. Each pair of digits is one byte, in text
    // order, so key[i] comes out as i.
    ASSERT_TRUE(ParseRc4Key("000102030405060708090a0B0c0D0e0F", key));
    for (std::size_t i = 0; i < key.size(); ++i)
        EXPECT_EQ(key[i], i);
    SetRc4Key(key);
    std::vector<BYTE> got(32, 0);
    P_RC4(got.data(), static_cast<USHORT>(got.size()));
    std::vector<BYTE> want(32, 0);
    RC4_WithKey(want.data(), want.size(), key.data(), key.size());
    EXPECT_EQ(got, want);
    // Shows that the two keys really give different output, so the match above could not have come
    // from the built-in key.
    std::vector<BYTE> builtIn(32, 0);
    RC4_WithKey(builtIn.data(), builtIn.size(), DefaultRc4Key().data(), DefaultRc4Key().size());
    EXPECT_NE(got, builtIn);
}

TEST(Rc4Key, MalformedTextIsRefusedAndKeyKept)
{
    // The last three texts have the right length of 32 characters and fail only on a character: a
    // "g" at the very end, the "x" of a prefix, and a leading blank.
    const char* bad[] = {"",
                         "000102030405060708090a0b0c0d0e0",    // 31 digits
                         "000102030405060708090a0b0c0d0e0f0",  // 33 digits
                         "000102030405060708090a0b0c0d0e0g",
                         "0x0102030405060708090a0b0c0d0e0f",
                         " 00102030405060708090a0b0c0d0e0f"};
    for (const char* text : bad) {
        Rc4Key key{};
        // The fill value reveals any write to the key. The text ending in "g" is the strictest
        // case, since 15 good bytes come before the error and none of them may reach the caller's
        // key.
        key.fill(0xAA);
        EXPECT_FALSE(ParseRc4Key(text, key)) << '"' << text << '"';
        for (BYTE b : key)
            ASSERT_EQ(b, 0xAA) << "key changed by \"" << text << '"';
    }
}

// Digests in lower-case hex, as block maps, the image cache and the station's records write them.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <string_view>

inline std::string hex_lower(const unsigned char* bytes, std::size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

// The digest (SHA-1, SHA-256, ...) of a byte string in one call; empty when it fails.
inline std::string digest_hex(const EVP_MD* md, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1)
        return {};
    return hex_lower(out, length);
}

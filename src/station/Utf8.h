// Text from boards and files as the station keeps it: valid UTF-8 as it is, every other byte as
// "\xHH", so that a serial, a record or a JSON string holds the bytes it was given and stays text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace station {

// The length of the UTF-8 sequence that starts at `at` (1 to 4), 0 when it is none: overlong
// forms, surrogates (U+D800 to U+DFFF), values past U+10FFFF, a cut sequence and NUL are none.
inline std::size_t utf8_sequence(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char c = byte(0);
    if (c >= 0x01 && c <= 0x7F)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((byte(k) & 0xC0) != 0x80)
            return 0;
    return length;
}

// Valid UTF-8 kept, any other byte (and NUL) written as "\xHH" (lower-case hex).
inline std::string utf8_or_hex(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            const auto c = static_cast<unsigned char>(bytes[i++]);
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// A console line's text: as utf8_or_hex, and each control character besides as "\xHH" of its
// bytes: C0 (below 0x20, newlines too: the caller adds the line's own end), DEL (0x7F) and C1
// (U+0080 to U+009F, which some terminals obey as their 8-bit forms). What a board, a file or a
// child gave then cannot move the cursor, clear the screen or split the line.
inline std::string console_text(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto hex = [&out](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    };
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(text, i);
        const auto c = static_cast<unsigned char>(text[i]);
        const bool control = (n == 1 && (c < 0x20 || c == 0x7F)) ||
                             (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
        if (n == 0 || control) {
            for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k)
                hex(static_cast<unsigned char>(text[i + k]));
            i += std::max<std::size_t>(n, 1);
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// A USB string descriptor's text (UTF-16LE, `size` bytes after its two-byte header), at most
// `maxChars` characters, as UTF-8. A lone surrogate is taken as the three bytes UTF-8 would give
// it, which are no UTF-8 and so come out as "\xHH" each; an odd last byte (half a unit) is
// "\xHH" too.
inline std::string utf16le_text(const unsigned char* data, std::size_t size, std::size_t maxChars)
{
    std::string bytes;
    auto put = [&bytes](std::uint32_t cp) {
        if (cp < 0x80) {
            bytes += static_cast<char>(cp);
        } else if (cp < 0x800) {
            bytes += static_cast<char>(0xC0 | (cp >> 6));
            bytes += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            bytes += static_cast<char>(0xE0 | (cp >> 12));
            bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (cp >> 18));
            bytes += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    std::size_t chars = 0;
    std::size_t i = 0;
    for (; i + 1 < size && chars < maxChars; i += 2, ++chars) {
        std::uint32_t unit = static_cast<std::uint32_t>(data[i] | data[i + 1] << 8);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < size) {
            const std::uint32_t next = static_cast<std::uint32_t>(data[i + 2] | data[i + 3] << 8);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                i += 2;
            }
        }
        put(unit);
    }
    std::string text = utf8_or_hex(bytes);
    if (i + 1 == size && chars < maxChars) {
        static constexpr char kHex[] = "0123456789abcdef";
        text += "\\x";
        text += kHex[data[i] >> 4];
        text += kHex[data[i] & 0xF];
    }
    return text;
}

}  // namespace station

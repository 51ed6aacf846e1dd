// Text a board gave (a serial) on one of the tool's console lines: control characters would move
// the cursor, clear the screen or split the line and its fields, so they are shown as "\xHH".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Bytes below 0x20, 0x7F and 0x80 to 0x9F (the 8-bit controls) as "\xHH"; any other byte as it is.
inline std::string printable_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += byte;
        }
    }
    return out;
}

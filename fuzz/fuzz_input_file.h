// Hands a fuzz input to code that reads files.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Writes a new file each time: truncating the old one would make ext4 flush it on close
// (auto_da_alloc), which costs milliseconds per input.
inline bool write_input_file(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    unlink(path.c_str());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

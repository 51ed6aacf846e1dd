// Builds loader files and firmware containers for tests, from structures or a short description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/CRC.h"
#include "common/Types.h"

namespace zqpack {

using Bytes = std::vector<BYTE>;

struct LoaderEntry {
    std::string name;  // ASCII, at most 20 characters (stored as UTF-16LE units)
    Bytes data;        // plaintext; loader-table entries are scrambled when the loader is built
    DWORD delay = 0;   // milliseconds
};

struct LoaderSpec {
    std::uint32_t chip = 0x40;
    DWORD version = 0x0100;
    DWORD mergeVersion = 0;
    std::uint16_t year = 2024;
    BYTE month = 1, day = 1, hour = 0, minute = 0, second = 0;
    BYTE signFlag = 0;  // 'S' marks a signed loader
    BYTE rc4Flag = 0;
    BYTE stride471 = 57, stride472 = 57, strideLoader = 57;
    std::vector<LoaderEntry> entries471, entries472, loaderEntries;
    bool scrambleLoaderEntries = true;  // RC4 over each whole 512-byte block of loader-table entries
    std::optional<Rc4Key> key;          // default: the tool's built-in key
};

struct ContainerSpec {
    std::uint32_t chip = 0x40;
    DWORD version = 0x0100;
    DWORD mergeVersion = 0;
    std::uint16_t year = 2024;
    BYTE month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::uint32_t osType = 0;
    std::uint32_t fsType = 0;
    std::uint16_t backupSize = 0;
    Bytes boot;      // a complete loader file
    Bytes firmware;
    std::optional<Bytes> md5;  // 32 bytes; default: MD5 hex digest of all bytes before the trailer
    Bytes signature;           // follows the MD5 field; the trailer is 32 + its size
    std::optional<std::uint32_t> fwSizeHigh;  // writes the "HI" marker and this high size word
};

// What in a spec does not fit its field in the file (a table of more than 255 entries, offsets
// and sizes past 32 bits); empty when everything fits.
std::string LoaderFieldError(const LoaderSpec& spec);
std::string ContainerFieldError(const ContainerSpec& spec);

// Header + 471/472/loader tables + entry data + CRC_32 trailer. Empty when LoaderFieldError
// names a field that does not fit.
Bytes BuildLoader(const LoaderSpec& spec);
// Rewrites the CRC trailer of a loader after its bytes were changed.
void SealLoader(Bytes& loader);
// Header, boot part, firmware part, MD5 field, signature. Empty when ContainerFieldError names a
// field that does not fit.
Bytes BuildContainer(const ContainerSpec& spec);

// RC4 over each whole 512-byte block with the key (the trailing partial block stays as is).
void ScrambleBlocks(Bytes& data, const Rc4Key& key);
// Deterministic filler bytes for a seed.
Bytes PatternBytes(std::size_t size, std::uint32_t seed);

// Builds a loader or container from the text format described in tools/packer/README.md.
// Relative file names are taken from baseDir. keyOverride replaces any key of the description.
bool BuildFromDescription(const std::string& text, const std::string& baseDir, const std::optional<Rc4Key>& keyOverride,
                          Bytes& out, std::string& error);

}  // namespace zqpack

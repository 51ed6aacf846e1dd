// SHA-256 of input files, computed once per file and again only when the file changes (its
// device, inode, size, modification or change time differ from the last time).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace records {

// SHA-256 of a byte string, 64 lower-case hex digits.
std::string sha256_hex(const std::string& bytes);

// A path made absolute against the current directory (not resolved further).
std::string absolute_path(const std::string& path);

struct FileHash {
    std::string path;  // absolute
    std::int64_t size = 0;
    std::string sha256;
    // The file as it was when hashed.
    std::uint64_t dev = 0, ino = 0;
    std::int64_t mtimeNs = 0;
};

class FileHasher {
public:
    // Hashes the file (or takes the last hash when it has not changed). Throws std::runtime_error
    // when it cannot be read.
    FileHash hash(const std::string& path);
    // How many times a file was read whole (for tests and measurements).
    unsigned reads() const { return m_reads; }

private:
    struct Entry {
        std::uint64_t dev = 0, ino = 0;
        std::int64_t size = 0;
        std::int64_t mtimeNs = 0, ctimeNs = 0;
        std::string sha256;
    };
    std::map<std::string, Entry> m_cache;
    unsigned m_reads = 0;
};

}  // namespace records

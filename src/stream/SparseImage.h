// Android sparse images as read from a file: the header and chunk records, their checks, and the
// reads of chunk headers and bodies. What a malformed image is refused for comes back as text; the
// commands that write or compare such an image say it on the console.
#pragma once

#include <cstdio>

#include "common/Types.h"

inline constexpr DWORD SPARSE_HEADER_MAGIC = 0xED26FF3A;
inline constexpr USHORT CHUNK_TYPE_RAW = 0xCAC1;
inline constexpr USHORT CHUNK_TYPE_FILL = 0xCAC2;
inline constexpr USHORT CHUNK_TYPE_DONT_CARE = 0xCAC3;
inline constexpr USHORT CHUNK_TYPE_CRC32 = 0xCAC4;

// Fields in host order; the file holds them little-endian.
#pragma pack(push, 1)
struct sparse_header_t {
    DWORD magic;
    USHORT major_version;
    USHORT minor_version;
    USHORT file_hdr_sz;
    USHORT chunk_hdr_sz;
    DWORD blk_sz;
    DWORD total_blks;
    DWORD total_chunks;
    DWORD image_checksum;
};
struct chunk_header_t {
    USHORT chunk_type;
    USHORT reserved1;
    DWORD chunk_sz;
    DWORD total_sz;
};
#pragma pack(pop)
static_assert(sizeof(sparse_header_t) == 28);
static_assert(sizeof(chunk_header_t) == 12);

// Why an image is refused, for the log line.
struct SparseFault {
    DWORD chunk = 0;  // the index of the chunk at fault (0 for the header)
    char text[160] = "";
};

// A header as read from the file, put in host order.
void sparse_header_from_file(sparse_header_t& header);

// The header's own checks for an image placed from sector begin: sectors are addressed in 512-byte
// units, so only whole-sector blocks keep every chunk at its own place; and the image must end
// within the 32-bit sector range.
bool check_sparse_header(const sparse_header_t& header, UINT begin, SparseFault& fault);

// Checks one chunk header against the image whose first blocksBefore blocks the chunks before it
// cover; on success gives the blocks this chunk covers. Only fault.text is set.
bool check_sparse_chunk_header(const sparse_header_t& header, const chunk_header_t& chunk, ULONGLONG blocksBefore,
                               ULONGLONG& blocks, SparseFault& fault);

enum class SparseWalk { Whole, Invalid, ReadFailed };

// Walks every chunk header of a seekable image (fileSize bytes long), seeking over the chunk bodies
// without reading them: Invalid (fault set) when a chunk is malformed or the file ends before a
// chunk it announces, ReadFailed (logged) when a chunk header cannot be read.
SparseWalk walk_sparse_chunk_table(std::FILE* file, const sparse_header_t& header, ULONGLONG fileSize,
                                   SparseFault& fault);

// Reads the next 12-byte chunk header, in host order; false (logged) when fewer bytes arrive.
bool EatSparseChunk(std::FILE* file, chunk_header_t& chunk);
// Reads exactly dwSize bytes; false (logged) when fewer arrive.
bool EatSparseData(std::FILE* file, PBYTE pBuf, DWORD dwSize);

// Android sparse images: the records as read from the file and the pieces of the sparse writer.
#pragma once

#include <cstdio>

#include "comm/ZQComm.h"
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

// Reads the header of the sparse image in file (fileSize bytes long) and walks its whole chunk
// table as the writer does before its first board command, for an image placed from sector uiBegin.
// A malformed image is refused with "<who> failed, invalid sparse image" and a log line; a read
// failure is logged. On success the header is in host order and file stands at the first chunk.
bool check_sparse_image(std::FILE* file, ULONGLONG fileSize, UINT uiBegin, const char* who, sparse_header_t& header);
// Checks chunk number index again while the chunks are handled (the file may have changed since
// the walk); on success gives the blocks it covers. A refusal is reported as above.
bool check_sparse_chunk(const sparse_header_t& header, const chunk_header_t& chunk, ULONGLONG blocksBefore,
                        ULONGLONG& blocks, DWORD index, const char* who);
// Erases uiSize sectors from uiOffset in runs of at most 32768 sectors.
bool erase_partition(CZQComm* pComm, UINT uiOffset, UINT uiSize);
// Reads the next 12-byte chunk header; false (logged) when fewer bytes arrive.
bool EatSparseChunk(std::FILE* file, chunk_header_t& chunk);
// Reads exactly dwSize bytes; false (logged) when fewer arrive.
bool EatSparseData(std::FILE* file, PBYTE pBuf, DWORD dwSize);

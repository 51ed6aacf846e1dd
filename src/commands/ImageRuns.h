// The walk every writer and verifier of board storage shares: an image as a sequence of runs, each
// either bytes to place, a 4-byte pattern to repeat, or sectors to pass over. Raw files, Android
// sparse images and decompressed images (with or without a block map) all produce it, so WL, WI,
// VL and VI differ only in what they do with each run.
#pragma once

#include <cstddef>
#include <cstdio>

#include "common/Types.h"
#include "stream/SparseImage.h"

struct ImageRun {
    enum class Kind { Data, Fill, Skip };
    Kind kind = Kind::Data;
    ULONGLONG offset = 0;  // bytes from the image's first byte (whole sectors)
    // Bytes the run covers (a raw file's run may end inside a sector). A Data run of a stream may
    // not know its length: then it ends where read() gives no more bytes.
    ULONGLONG bytes = 0;
    BYTE fill[4] = {};     // the pattern of a Fill run, as it stood in the file
};

class RunSource {
public:
    enum class Step { Run, End, Failed };
    // How a failed step failed: a read of the image (error() holds errno, 0 for an early end),
    // or an image refused as malformed (already reported), or a reason of the source's own
    // (already reported).
    enum class Fault { None, Read, Invalid, Other };

    virtual ~RunSource() = default;
    RunSource() = default;
    RunSource(const RunSource&) = delete;
    RunSource& operator=(const RunSource&) = delete;

    // Bytes the whole image covers; progress lines count against it.
    virtual ULONGLONG total() const = 0;
    // The next run. The bytes of a Data run are read (all of them, in order) before the next call.
    virtual Step next(ImageRun& run) = 0;
    // Places up to n bytes of the current Data run in buffer and returns how many; 0 when the run
    // has ended, or on a failure (fault() is then set).
    virtual std::size_t read(BYTE* buffer, std::size_t n) = 0;

    Fault fault() const { return m_fault; }
    int error() const { return m_error; }

protected:
    bool fail(Fault fault, int error = 0)
    {
        m_fault = fault;
        m_error = error;
        return false;
    }
    Step failed(Fault fault, int error = 0)
    {
        fail(fault, error);
        return Step::Failed;
    }

private:
    Fault m_fault = Fault::None;
    int m_error = 0;
};

// A raw file: one Data run of the size measured at open. A read that returns fewer bytes than
// asked before that size fails: a file that shrinks while it is read is never padded or shifted.
class RawFileRuns : public RunSource {
public:
    RawFileRuns(std::FILE* file, ULONGLONG size) : m_file(file), m_size(size) {}
    ULONGLONG total() const override { return m_size; }
    Step next(ImageRun& run) override;
    std::size_t read(BYTE* buffer, std::size_t n) override;

private:
    std::FILE* m_file;
    ULONGLONG m_size;
    ULONGLONG m_left = 0;  // bytes of the run not read yet
    bool m_given = false;
};

// Reports a sparse image the command who refuses: a log line with the chunk at fault and why, and
// "<who> failed, invalid sparse image" on the console. Always false.
bool refuse_sparse_image(const char* who, const SparseFault& fault);
// Reads the header of the sparse image in file (fileSize bytes long) and walks its whole chunk
// table as the writer does before its first board command, for an image placed from sector uiBegin.
// A malformed image is refused as above; a read failure is logged (with the file's name when one is
// given). On success the header is in host order and file stands at the first chunk.
bool check_sparse_image(std::FILE* file, ULONGLONG fileSize, UINT uiBegin, const char* who, sparse_header_t& header,
                        const char* name = nullptr);
// Checks chunk number index again while the chunks are handled (the file may have changed since
// the walk); on success gives the blocks it covers. A refusal is reported as above.
bool check_sparse_chunk(const sparse_header_t& header, const chunk_header_t& chunk, ULONGLONG blocksBefore,
                        ULONGLONG& blocks, DWORD index, const char* who);

// An Android sparse image whose header has been read and checked and whose file stands at the
// first chunk. Each chunk is checked again as it is reached (the file may have changed since the
// walk before the first board command); a refusal is reported as "<who> failed, invalid sparse
// image". Raw chunks give Data runs, fill chunks Fill runs, don't-care chunks Skip runs (also of
// 0 blocks); CRC32 chunks and header-only chunks of other types give nothing. Read failures are
// logged by EatSparseChunk/EatSparseData. A short CRC32 value fails the walk only when
// strictCrc (WL passes over it, as it passes over the value itself).
class SparseRuns : public RunSource {
public:
    SparseRuns(std::FILE* file, const sparse_header_t& header, const char* who, bool strictCrc)
        : m_file(file), m_header(header), m_who(who), m_strictCrc(strictCrc)
    {
    }
    ULONGLONG total() const override { return static_cast<ULONGLONG>(m_header.blk_sz) * m_header.total_blks; }
    Step next(ImageRun& run) override;
    std::size_t read(BYTE* buffer, std::size_t n) override;

private:
    std::FILE* m_file;
    sparse_header_t m_header;
    const char* m_who;
    bool m_strictCrc;
    DWORD m_index = 0;
    ULONGLONG m_blocks = 0;
    ULONGLONG m_left = 0;  // bytes of the current raw chunk not read yet
};

// What a command does with the pieces of the runs: a Data or Fill run comes in pieces of at most
// 64 KiB (128 sectors), each of whole sectors but a run's last, whose partial sector is padded
// with zeros; a Skip run comes whole. False from either ends the walk (the sink has reported why).
class RunSink {
public:
    virtual ~RunSink() = default;
    virtual bool piece(UINT sector, BYTE* data, DWORD bytes) = 0;
    virtual bool skip(UINT sector, ULONGLONG bytes) = 0;
};

enum class WalkEnd { Done, SourceFailed, SinkFailed };

// Feeds every run of source, placed from sector uiBegin, to sink. The caller has checked that
// the image ends by sector 0xFFFFFFFF.
WalkEnd walk_runs(RunSource& source, UINT uiBegin, RunSink& sink);

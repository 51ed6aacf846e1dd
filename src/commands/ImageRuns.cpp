/*
 * Turns an image into a sequence of data, fill and skip runs and feeds them to a sink in pieces
 * addressed by sector. walk_runs drives both sides: it asks the source for a run, pulls a data
 * run's bytes with read, and stops at the first failure of either side. A sparse file goes through
 * check_sparse_image first, which leaves the file at the first chunk header, where SparseRuns
 * picks up. Both sources keep the unread rest of the current data run in m_left, so read cannot
 * run past its end.
 */
#include "commands/ImageRuns.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "commands/Progress.h"
#include "common/ZQLog.h"

bool refuse_sparse_image(const char* who, const SparseFault& fault)
{
    ZQ_LOG("ERROR:%s-->invalid sparse image,chunk=%u,%s", who, fault.chunk, fault.text);
    std::printf("%s failed, invalid sparse image\r\n", who);
    return false;
}

bool check_sparse_image(std::FILE* file, ULONGLONG fileSize, UINT uiBegin, const char* who, sparse_header_t& header,
                        const char* name)
{
    const auto readFailed = [who, name] {
        if (name != nullptr)
            ZQ_LOG("ERROR:%s-->read sparse header failed,file=%s,err=%d", who, name, errno);
        else
            ZQ_LOG("ERROR:%s-->read sparse header failed,err=%d", who, errno);
        return false;
    };
    if (fseeko(file, 0, SEEK_SET) != 0 || std::fread(&header, 1, sizeof(header), file) != sizeof(header))
        return readFailed();
    sparse_header_from_file(header);
    SparseFault fault;
    if (!check_sparse_header(header, uiBegin, fault))
        return refuse_sparse_image(who, fault);
    // The chunk table is walked before success is reported, so a bad chunk late in the file is
    // refused before the caller starts on the data.
    switch (walk_sparse_chunk_table(file, header, fileSize, fault)) {
    case SparseWalk::Whole:
        break;
    case SparseWalk::Invalid:
        return refuse_sparse_image(who, fault);
    case SparseWalk::ReadFailed:
        return false;
    }
    // The walk has moved the file position. The way back uses the header size stated in the file,
    // not the size of the struct.
    if (fseeko(file, header.file_hdr_sz, SEEK_SET) != 0)
        return readFailed();
    return true;
}

bool check_sparse_chunk(const sparse_header_t& header, const chunk_header_t& chunk, ULONGLONG blocksBefore,
                        ULONGLONG& blocks, DWORD index, const char* who)
{
    SparseFault fault;
    fault.chunk = index;
    return check_sparse_chunk_header(header, chunk, blocksBefore, blocks, fault) || refuse_sparse_image(who, fault);
}

RunSource::Step RawFileRuns::next(ImageRun& run)
{
    // An empty file gives no run at all, and the second call for any other file ends the sequence.
    if (m_given || m_size == 0)
        return Step::End;
    m_given = true;
    m_left = m_size;
    run = ImageRun{};
    run.kind = ImageRun::Kind::Data;
    run.bytes = m_size;
    return Step::Run;
}

std::size_t RawFileRuns::read(BYTE* buffer, std::size_t n)
{
    // Never more than the measured size, so a file that grows meanwhile stays in its sectors.
    const auto want = static_cast<std::size_t>(std::min<ULONGLONG>(n, m_left));
    if (want == 0)
        return 0;
    // The fault carries errno only for a stream error; a file that has become shorter than m_size
    // fails with 0.
    errno = 0;
    if (std::fread(buffer, 1, want, m_file) != want) {
        fail(Fault::Read, std::ferror(m_file) ? errno : 0);
        return 0;
    }
    m_left -= want;
    return want;
}

RunSource::Step SparseRuns::next(ImageRun& run)
{
    // With 4096-byte blocks this is 8, so a chunk that follows 10 blocks starts at byte 40960,
    // which is sector 80 of the image.
    const DWORD sectorsPerBlock = m_header.blk_sz / 512;
    while (m_index < m_header.total_chunks) {
        const DWORD index = m_index++;
        chunk_header_t chunk;
        if (!EatSparseChunk(m_file, chunk))
            return failed(Fault::Read, errno);
        // Chunk headers may be longer than the struct. The surplus is read and dropped, otherwise
        // it would be taken for the chunk's payload.
        if (m_header.chunk_hdr_sz > sizeof(chunk_header_t)) {
            std::vector<BYTE> extra(m_header.chunk_hdr_sz - sizeof(chunk_header_t));
            if (!EatSparseData(m_file, extra.data(), static_cast<DWORD>(extra.size())))
                return failed(Fault::Read, errno);
        }
        ULONGLONG chunkBlocks = 0;
        if (!check_sparse_chunk(m_header, chunk, m_blocks, chunkBlocks, index, m_who))
            return failed(Fault::Invalid);
        run = ImageRun{};
        // The image ends by sector 0xFFFFFFFF (checked with the header), so offsets fit.
        run.offset = m_blocks * sectorsPerBlock * 512;
        run.bytes = static_cast<ULONGLONG>(m_header.blk_sz) * chunkBlocks;
        // Skipped blocks are counted too, so the data after a hole keeps its place.
        m_blocks += chunkBlocks;
        switch (chunk.chunk_type) {
        case CHUNK_TYPE_RAW:
            run.kind = ImageRun::Kind::Data;
            // The caller must read all of these bytes before asking for the next run, because the
            // next chunk header is read from wherever the file then stands.
            m_left = run.bytes;
            return Step::Run;
        case CHUNK_TYPE_FILL:
            if (!EatSparseData(m_file, run.fill, sizeof(run.fill)))
                return failed(Fault::Read, errno);
            run.kind = ImageRun::Kind::Fill;
            return Step::Run;
        case CHUNK_TYPE_DONT_CARE:
            run.kind = ImageRun::Kind::Skip;
            return Step::Run;
        case CHUNK_TYPE_CRC32: {
            // The value is not compared with anything.
            BYTE crc[4];
            // Reading moves the file past the checksum; a failure here ends the runs only when
            // m_strictCrc is set.
            if (!EatSparseData(m_file, crc, sizeof(crc)) && m_strictCrc)
                return failed(Fault::Read, errno);
            break;
        }
        default:
            break;  // a header-only chunk of another type: passed over
        }
    }
    return Step::End;
}

std::size_t SparseRuns::read(BYTE* buffer, std::size_t n)
{
    const auto want = static_cast<std::size_t>(std::min<ULONGLONG>(n, m_left));
    if (want == 0)
        return 0;
    if (!EatSparseData(m_file, buffer, static_cast<DWORD>(want))) {
        fail(Fault::Read, errno);
        return 0;
    }
    m_left -= want;
    return want;
}

WalkEnd walk_runs(RunSource& source, UINT uiBegin, RunSink& sink)
{
    // The same buffer serves each piece, so a sink must be finished with the bytes when it
    // returns.
    std::vector<BYTE> buffer(kWritePieceBytes);
    ImageRun run;
    for (;;) {
        const RunSource::Step step = source.next(run);
        if (step == RunSource::Step::End)
            return WalkEnd::Done;
        if (step == RunSource::Step::Failed)
            return WalkEnd::SourceFailed;
        const auto first = static_cast<UINT>(uiBegin + run.offset / 512);
        if (run.kind == ImageRun::Kind::Skip) {
            if (!sink.skip(first, run.bytes))
                return WalkEnd::SinkFailed;
            continue;
        }
        if (run.kind == ImageRun::Kind::Fill) {
            if (run.bytes == 0)
                continue;
            // Fill runs are whole blocks, so one buffer of the pattern serves every piece.
            for (DWORD word = 0; word < kWritePieceBytes / 4; ++word)
                std::memcpy(buffer.data() + word * 4, run.fill, sizeof(run.fill));
            for (ULONGLONG done = 0; done < run.bytes;) {
                // A fill of kWritePieceBytes + 4096 bytes makes two calls, the second with 4096
                // bytes.
                const auto piece = static_cast<DWORD>(std::min<ULONGLONG>(run.bytes - done, kWritePieceBytes));
                if (!sink.piece(static_cast<UINT>(first + done / 512), buffer.data(), piece))
                    return WalkEnd::SinkFailed;
                done += piece;
            }
            continue;
        }
        // Data: a piece is a full buffer unless the run ends first.
        for (ULONGLONG done = 0;;) {
            DWORD piece = 0;
            // A source may return less than was asked for, so reading goes on until the buffer is
            // full. Zero means the end of the run or a fault, which the check after the loop tells
            // apart.
            while (piece < kWritePieceBytes) {
                const std::size_t got = source.read(buffer.data() + piece, kWritePieceBytes - piece);
                if (got == 0)
                    break;
                piece += static_cast<DWORD>(got);
            }
            // Bytes gathered before a fault are dropped, not passed on as a short piece.
            if (source.fault() != RunSource::Fault::None)
                return WalkEnd::SourceFailed;
            // Reached when the run is empty or its length is an exact multiple of the buffer.
            if (piece == 0)
                break;
            // A last piece of 1000 bytes is padded to 1024 with 24 zeros, so a sink can send whole
            // sectors although it is told 1000. The padding stays inside the buffer only while
            // kWritePieceBytes is a multiple of 512.
            const DWORD padded = (piece + 511) / 512 * 512;
            std::memset(buffer.data() + piece, 0, padded - piece);
            if (!sink.piece(static_cast<UINT>(first + done / 512), buffer.data(), piece))
                return WalkEnd::SinkFailed;
            done += piece;
            if (piece < kWritePieceBytes)
                break;  // the run ended within this piece
        }
    }
}

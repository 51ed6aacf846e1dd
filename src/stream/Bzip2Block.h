// One bzip2 block decoded on its own with libbz2: the block's bits wrapped as a stream of their own
// (the stream header, the block, an end marker whose combined CRC is the block's CRC), so that
// libbz2 checks the block's CRC as it would inside its stream. Used by the parallel decoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zqstream::detail {

// Where a block's bytes go, piece by piece.
class BlockSink {
public:
    virtual ~BlockSink() = default;
    // Room for the next bytes; empty: stop decoding.
    virtual std::span<uint8_t> room() = 0;
    virtual void commit(size_t n) = 0;
};

struct BlockOutcome {
    enum class Kind { Done, Stopped, Failed } kind = Kind::Done;
    std::string why;         // Failed: libbz2's reason
    bool cut_short = false;  // Failed: the input ended inside the block
    bool produced = false;   // some of the block's bytes went to the sink
};

// Decodes one wrapped block into sink.
BlockOutcome decode_wrapped_block(const std::vector<uint8_t>& wrapped, BlockSink& sink);

// libbz2's return codes as the failure lines say them.
const char* bz_message(int ret);

}  // namespace zqstream::detail

// Reference check for the sparse fuzz target: expands an image with Debian's libsparse and
// compares the expansion with what the board received.
//
//   fd 0  the image (a memfd), read with sparse_file_import
//   fd 3  the board: u64 first sector, u64 sector count of the image (all erased first), u64
//         number of written sectors, then for each, sorted by sector: u64 sector, 512 bytes
//
// Exit status: 0 the expansion matches; 1 it differs (a finding; the place is on stdout);
// 2 libsparse refused the image or expanded it to another length (no verdict).
// The fuzz target runs this as a child process, which first limits itself to 1 GiB of address
// space and 5 s of CPU (the target kills it after 10 s), so that a crash, a huge allocation or a
// hang inside libsparse never touches the fuzzing process.
#include <android/sparse/sparse.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr std::uint64_t kSector = 512;

struct Board {
    std::uint64_t first = 0;
    std::uint64_t sectors = 0;
    std::map<std::uint64_t, std::vector<unsigned char>> written;  // absolute sector -> 512 bytes
};

struct Walk {
    const Board* board;
    std::uint64_t offset = 0;  // bytes of the expansion seen so far
};

bool read_all(int fd, void* buf, std::size_t len)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = ::read(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_board(int fd, Board& board)
{
    std::uint64_t count = 0;
    if (!read_all(fd, &board.first, 8) || !read_all(fd, &board.sectors, 8) || !read_all(fd, &count, 8))
        return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t sector = 0;
        std::vector<unsigned char> bytes(kSector);
        if (!read_all(fd, &sector, 8) || !read_all(fd, bytes.data(), kSector))
            return false;
        board.written[sector] = std::move(bytes);
    }
    return true;
}

[[noreturn]] void differs(const char* what, std::uint64_t sector)
{
    std::printf("sparse_reference: %s at sector 0x%llx\n", what, static_cast<unsigned long long>(sector));
    std::fflush(stdout);
    _exit(1);
}

// One run of the expansion: data NULL is a run libsparse skips, which must be left erased.
int compare_run(void* priv, const void* data, std::size_t len)
{
    auto& walk = *static_cast<Walk*>(priv);
    const Board& board = *walk.board;
    const std::uint64_t begin = walk.offset, end = walk.offset + len;
    walk.offset = end;
    if (end > board.sectors * kSector)
        return -1;  // longer than the image: the length check below gives no verdict
    const std::uint64_t firstSector = board.first + begin / kSector;
    if (data == nullptr) {
        const auto it = board.written.lower_bound(firstSector);
        if (it != board.written.end() && it->first < board.first + (end + kSector - 1) / kSector)
            differs("written where the reference skips", it->first);
        return 0;
    }
    static const unsigned char zeros[kSector] = {};
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::uint64_t at = begin; at < end;) {
        const std::uint64_t sector = board.first + at / kSector;
        const std::uint64_t inSector = at % kSector;
        const std::uint64_t n = std::min<std::uint64_t>(kSector - inSector, end - at);
        const auto it = board.written.find(sector);
        const unsigned char* have = it != board.written.end() ? it->second.data() + inSector : zeros;
        if (std::memcmp(have, bytes + (at - begin), n) != 0)
            differs(it != board.written.end() ? "other data" : "data where the board is erased", sector);
        at += n;
    }
    return 0;
}

}  // namespace

int main()
{
    const rlimit memory{1ull << 30, 1ull << 30};
    const rlimit cpu{5, 5};
    if (setrlimit(RLIMIT_AS, &memory) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0) {
        std::printf("sparse_reference: cannot set limits\n");
        return 3;
    }
    Board board;
    if (!read_board(3, board)) {
        std::printf("sparse_reference: cannot read the board\n");
        return 3;
    }
    sparse_file* image = sparse_file_import(0, false, false);
    if (image == nullptr)
        return 2;
    Walk walk{&board};
    const int ret = sparse_file_callback(image, false, false, compare_run, &walk);
    sparse_file_destroy(image);
    if (ret != 0 || walk.offset != board.sectors * kSector)
        return 2;
    return 0;
}

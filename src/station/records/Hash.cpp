/*
 * Computes SHA-256 digests of strings and files through OpenSSL's EVP calls. FileHasher::hash
 * opens a file, takes its identity from the open descriptor and compares that with the entry
 * cached under the absolute path. Only on a difference does it read the content, in blocks, and
 * replace the entry. The cache has no lock, so calls on one FileHasher must not overlap.
 */
#include "station/records/Hash.h"

#include "common/Hex.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace records {

namespace {

// Frees the context also when a later step throws.
struct MdFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

MdCtx new_sha256()
{
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    return ctx;
}

// Ends the digest: the context takes no more data after this. The 32 bytes come out as 64 hex
// digits.
std::string finish(EVP_MD_CTX* ctx)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hex_lower(digest, length);
}

}  // namespace

// Only joins: in /srv, "img/../a.bin" gives "/srv/img/../a.bin", so two spellings of one file are
// two cache keys. When the current directory can't be had, the path comes back as given.
std::string absolute_path(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    std::vector<char> cwd(4096);
    if (!getcwd(cwd.data(), cwd.size()))
        return path;
    return std::string(cwd.data()) + "/" + path;
}

std::string sha256_hex(const std::string& bytes)
{
    MdCtx ctx = new_sha256();
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return finish(ctx.get());
}

FileHash FileHasher::hash(const std::string& path)
{
    FileHash out;
    out.path = absolute_path(path);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("can't read " + path + ": " + std::strerror(errno));
    // Asked of the descriptor, not the path, so identity and content belong to the same file even
    // if the path is replaced meanwhile.
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // close() may change errno, so it is kept for the message.
        const int saved = errno;
        close(fd);
        throw std::runtime_error("can't read " + path + ": " + std::strerror(saved));
    }
    Entry key;
    key.dev = st.st_dev;
    key.ino = st.st_ino;
    key.size = st.st_size;
    // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005. The cast comes first so
    // that the product is computed in 64 bits.
    key.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    key.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    out.dev = key.dev;
    out.ino = key.ino;
    out.mtimeNs = key.mtimeNs;
    // The change time is compared too: it moves when a file is rewritten and its modification time
    // is then set back.
    const auto it = m_cache.find(out.path);
    if (it != m_cache.end() && it->second.dev == key.dev && it->second.ino == key.ino &&
        it->second.size == key.size && it->second.mtimeNs == key.mtimeNs && it->second.ctimeNs == key.ctimeNs) {
        close(fd);
        out.size = key.size;
        out.sha256 = it->second.sha256;
        return out;
    }
    MdCtx ctx = new_sha256();
    std::vector<char> buffer(1 << 20);
    std::int64_t total = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int saved = errno;
            close(fd);
            throw std::runtime_error("can't read " + path + ": " + std::strerror(saved));
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
        total += n;
    }
    close(fd);
    // Counts complete reads only, neither cache hits nor failed reads.
    ++m_reads;
    key.sha256 = finish(ctx.get());
    // The size is what was read (a file growing while it is read is hashed as read).
    key.size = total;
    m_cache[out.path] = key;
    out.size = total;
    out.sha256 = key.sha256;
    return out;
}

}  // namespace records

// RL: reads sectors of the board into a file. The data goes to a new file beside the target,
// which replaces the target only once every sector has arrived and reached the disk, so a
// failed read never damages or half-replaces an existing file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands/CommSource.h"
#include "commands/Commands.h"
#include "commands/Progress.h"
#include "commands/ReadPiece.h"
#include "commands/SignalCleanup.h"

namespace {

constexpr int kMaxLinkHops = 40;

// The directory part of path with its trailing slash ("dir/", "/"), empty for a bare name.
std::string directory_prefix(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Where a chain of symbolic links starting at path ends (path itself when it is no link), and
// whether something exists there (its status in st). False with errno set when the chain cannot
// be followed.
bool resolve_target(const std::string& path, std::string& target, bool& exists, struct stat& st)
{
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        exists = lstat(current.c_str(), &st) == 0;
        if (!exists || !S_ISLNK(st.st_mode)) {
            target = current;
            return true;
        }
        std::vector<char> text(PATH_MAX + 1);
        const ssize_t n = readlink(current.c_str(), text.data(), text.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) {
            if (n >= 0)
                errno = ENAMETOOLONG;
            return false;
        }
        std::string link(text.data(), static_cast<std::size_t>(n));
        if (link[0] != '/')
            link = directory_prefix(current) + link;
        current = link;
    }
    errno = ELOOP;
    return false;
}

mode_t current_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The new file beside the target; removed again unless it has been renamed over the target, also
// when SIGINT, SIGTERM or SIGHUP end the process meanwhile.
class PendingFile {
public:
    PendingFile() = default;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile()
    {
        if (m_fd >= 0)
            close(m_fd);
        if (!m_path.empty())
            unlink(m_path.c_str());
    }

    // Creates a uniquely named file in target's directory with the given mode. The signals are
    // held back until the signal guard holds the new name, so that none falls in between.
    bool create(const std::string& target, mode_t mode)
    {
        const std::string dir = directory_prefix(target);
        std::string name = dir + "." + target.substr(dir.size()) + ".rl-XXXXXX";
        const SignalsHeldBack heldBack;
        m_fd = mkostemp(name.data(), O_CLOEXEC);
        if (m_fd < 0)
            return false;
        m_path = name;
        m_guard.hold(m_path);
        return fchmod(m_fd, mode) == 0;
    }

    bool write(const BYTE* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::write(m_fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Flushes the file to the disk and puts it in the target's place.
    bool commit(const std::string& target)
    {
        if (fsync(m_fd) != 0)
            return false;
        const int fd = m_fd;
        m_fd = -1;
        if (close(fd) != 0)
            return false;
        if (rename(m_path.c_str(), target.c_str()) != 0)
            return false;
        m_path.clear();
        m_guard.release();
        // Make the new directory entry durable as well; the data is already safe.
        const std::string prefix = directory_prefix(target);
        const std::string dir = prefix.empty() ? "." : prefix;
        const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            fsync(dirFd);
            close(dirFd);
        }
        return true;
    }

private:
    int m_fd = -1;
    std::string m_path;
    SignalUnlinkGuard m_guard;  // released after the unlink above
};

void print_create_failed(int err, const char* file)
{
    std::printf("read_lba failed, err=%d, can't create file: %s\r\n", err, file);
}

void print_write_failed(int err, const char* file)
{
    std::printf("read_lba failed, err=%d, can't write file: %s\r\n", err, file);
}

}  // namespace

bool read_lba(STRUCT_ZQDEVICE_DESC& dev, UINT uiBegin, UINT uiLen, char* szFile)
{
    std::unique_ptr<CZQComm> comm = StartDeviceCommand(dev, "Read LBA quit, creating comm object failed!\r");
    if (!comm)
        return false;

    std::string target;
    bool exists = false;
    struct stat st {};
    if (!resolve_target(szFile, target, exists, st)) {
        print_create_failed(errno, szFile);
        return false;
    }
    mode_t mode = 0666 & ~current_umask();
    if (exists) {
        if (!S_ISREG(st.st_mode)) {
            print_create_failed(EINVAL, szFile);
            return false;
        }
        mode = st.st_mode & 07777;
    }
    PendingFile file;
    if (!file.create(target, mode)) {
        print_create_failed(errno, szFile);
        return false;
    }

    const ULONGLONG total = static_cast<ULONGLONG>(uiLen) * 512;
    std::vector<BYTE> buffer(kWritePieceBytes);
    DWORD pos = uiBegin;
    ULONGLONG done = 0;
    bool firstLine = true;
    while (done < total) {
        const DWORD sectors = static_cast<DWORD>(std::min<ULONGLONG>(kWriteSectorsPerPiece, (total - done) / 512));
        if (!read_lba_piece(*comm, pos, sectors, buffer.data(), "read_lba", done))
            return false;
        const std::size_t bytes = static_cast<std::size_t>(sectors) * 512;
        if (!file.write(buffer.data(), bytes)) {
            print_write_failed(errno, szFile);
            return false;
        }
        done += bytes;
        pos += sectors;
        std::printf("Read LBA to file (%lld%%)\r\n", write_progress_percent(done, total, firstLine));
        firstLine = false;
    }
    if (!file.commit(target)) {
        print_write_failed(errno, szFile);
        return false;
    }
    return true;
}

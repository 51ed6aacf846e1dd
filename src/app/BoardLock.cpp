#include "app/BoardLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace {

// Every open of a lock file: a symbolic link is not followed (another user could point one at a
// file of ours), and a FIFO planted there does not block the open.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// Creation is tried a few times when another process creates or removes the file in between.
constexpr int kOpenTries = 4;

// A positive decimal process id at the start of `text`; 0 when there is none.
pid_t parse_pid(const std::string& text)
{
    std::size_t digits = 0;
    while (digits < text.size() && digits < 10 && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0)
        return 0;
    const long value = std::strtol(text.substr(0, digits).c_str(), nullptr, 10);
    return value > 0 && value <= 0x3FFFFFFF ? static_cast<pid_t>(value) : 0;
}

// The holder the kernel's lock table names for the file: lines such as
// "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953449 0 EOF" (pid, then device and inode). 0 when the
// table lists no such lock or shows no pid (a holder outside this pid namespace).
pid_t holder_from_lock_table(const struct stat& st)
{
    std::ifstream table("/proc/locks");
    char where[64];
    std::snprintf(where, sizeof where, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string id, kind, advisory, mode, pid, file;
        if (!(words >> id >> kind >> advisory >> mode >> pid >> file))
            continue;  // a waiter's line ("->") has a word more and no match below
        if (kind == "FLOCK" && file == where)
            return parse_pid(pid);
    }
    return 0;
}

// The holder written into the lock file; 0 when it holds none.
pid_t holder_from_file(int fd)
{
    char text[16] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? parse_pid(std::string(text, static_cast<std::size_t>(n))) : 0;
}

bool alive(pid_t pid)
{
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

std::string cannot_lock(const std::string& place, const std::string& path, int error)
{
    return "cannot lock board " + place + " (" + path + "): " + std::strerror(error);
}

// Opens the lock file for writing when permitted, for reading otherwise (a file another user made
// is mode 0644), and creates it only when it is missing: with O_CREAT, an existing file of another
// user in a sticky folder such as /run/lock is refused where fs.protected_regular is set. -1 with
// errno set when it cannot be opened.
int open_lock_file(const std::string& path, bool& writable)
{
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | kOpenFlags);
        if (fd >= 0) {
            writable = true;
            return fd;
        }
        if (errno == EACCES || errno == EPERM || errno == EROFS) {
            writable = false;
            return open(path.c_str(), O_RDONLY | kOpenFlags);
        }
        if (errno != ENOENT)
            return -1;
        // O_EXCL: of two processes creating it at once, one creates it and the other opens it.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0644);
        if (fd >= 0) {
            // Readable by every user whatever the umask: everyone must be able to lock it.
            fchmod(fd, 0644);
            writable = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace

std::string board_lock_dir()
{
    const char* dir = std::getenv("ZQFLASHER_LOCK_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/run/lock";
}

std::string board_lock_path(const std::string& dir, const std::string& place)
{
    return dir + "/zqflasher-" + place + ".lock";
}

BoardLock::~BoardLock() { release(); }

BoardLock::BoardLock(BoardLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), writable_(other.writable_), place_(std::move(other.place_))
{
}

BoardLock& BoardLock::operator=(BoardLock&& other) noexcept
{
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        writable_ = other.writable_;
        place_ = std::move(other.place_);
    }
    return *this;
}

bool BoardLock::take(const std::string& dir, const std::string& place, std::string& refusal)
{
    release();
    const std::string path = board_lock_path(dir, place);
    bool writable = false;
    const int fd = open_lock_file(path, writable);
    if (fd < 0) {
        refusal = cannot_lock(place, path, errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        refusal = cannot_lock(place, path, error);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        refusal = "cannot lock board " + place + " (" + path + "): not a regular file";
        return false;
    }
    int ret = 0;
    while ((ret = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (ret != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            // The lock table names whoever called flock, which may have passed the descriptor on
            // and ended (flock(1) does); the file then names the holder.
            pid_t holder = holder_from_lock_table(st);
            if (!alive(holder))
                holder = holder_from_file(fd);
            if (!alive(holder))
                holder = 0;
            refusal = holder > 0 ? "board " + place + " is in use by process " + std::to_string(holder)
                                 : "board " + place + " is in use by another process";
        } else {
            refusal = cannot_lock(place, path, error);
        }
        close(fd);
        return false;
    }
    fd_ = fd;
    writable_ = writable;
    place_ = place;
    // flock cannot name its holder: the pid goes into the file for the next process (and for a
    // look with cat). A holder that could open the file only for reading is found through the
    // kernel's lock table alone.
    if (writable_ && ftruncate(fd_, 0) == 0) {
        const std::string pid = std::to_string(getpid()) + "\n";
        [[maybe_unused]] const ssize_t n = pwrite(fd_, pid.data(), pid.size(), 0);
    }
    return true;
}

void BoardLock::release()
{
    if (fd_ < 0)
        return;
    // The pid goes while the lock is still held, so that the file never names a finished holder.
    if (writable_) {
        [[maybe_unused]] const int ret = ftruncate(fd_, 0);
    }
    close(fd_);
    fd_ = -1;
    writable_ = false;
    place_.clear();
}

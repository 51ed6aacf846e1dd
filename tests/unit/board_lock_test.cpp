// The board lock: one holder per board, named to the next process; lock files that another user
// made are used as they are; nothing but a regular file is taken for a lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/BoardLock.h"

// The unit program is linked with --wrap=open: every open of the library comes here. When set,
// it applies fs.protected_regular as the kernel does (the setting is 0 on some machines): in a
// sticky, world-writable folder, O_CREAT on an existing file that belongs neither to the caller
// nor to the folder's owner is refused.
namespace {
bool g_protectedRegular = false;
}  // namespace

extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __wrap_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (g_protectedRegular && (flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) {
        const std::string folder = std::filesystem::path(path).parent_path().string();
        struct stat file {};
        struct stat dir {};
        if (lstat(path, &file) == 0 && S_ISREG(file.st_mode) && stat(folder.c_str(), &dir) == 0 &&
            (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0 && file.st_uid != geteuid() &&
            file.st_uid != dir.st_uid) {
            errno = EACCES;
            return -1;
        }
    }
    return __real_open(path, flags, mode);
}

namespace {

namespace fs = std::filesystem;

struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/zqlockXXXXXX";
        path = mkdtemp(name) != nullptr ? name : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string in_use(const std::string& place, pid_t pid)
{
    return "board " + place + " is in use by process " + std::to_string(pid);
}

TEST(BoardLock, OneHolderPerBoardWhoIsNamedToTheNext)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string file = board_lock_path(dir.path, "1-3");
    const mode_t umaskBefore = umask(077);
    BoardLock first;
    std::string why;
    const bool taken = first.take(dir.path, "1-3", why);
    umask(umaskBefore);
    ASSERT_TRUE(taken) << why;
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777) << "every user can open it, whatever the umask";
    EXPECT_EQ(std::to_string(getpid()) + "\n", contents(file));

    BoardLock second;
    EXPECT_FALSE(second.take(dir.path, "1-3", why));
    EXPECT_EQ(in_use("1-3", getpid()), why);
    EXPECT_FALSE(second.held());

    BoardLock neighbour;
    EXPECT_TRUE(neighbour.take(dir.path, "1-3.1", why)) << "another port is another board: " << why;

    first.release();
    EXPECT_EQ("", contents(file)) << "a released lock names nobody";
    EXPECT_TRUE(second.take(dir.path, "1-3", why)) << why;
}

// Creation raced by several takers: one holds the lock, the others are told it is in use (none
// fails on the file that another taker created in between).
TEST(BoardLock, TakersRacingToCreateTheFileGetOneHolder)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    constexpr int kTakers = 4;
    for (int round = 0; round < 40; ++round) {
        const std::string place = "1-" + std::to_string(round + 1);
        std::vector<BoardLock> locks(kTakers);
        std::vector<std::string> why(kTakers);
        std::vector<char> taken(kTakers, 0);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kTakers; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kTakers) {
                }
                taken[static_cast<std::size_t>(i)] = locks[static_cast<std::size_t>(i)].take(dir.path, place,
                                                                                         why[static_cast<std::size_t>(i)]);
            });
        for (auto& t : threads)
            t.join();
        int holders = 0;
        for (int i = 0; i < kTakers; ++i) {
            if (taken[static_cast<std::size_t>(i)])
                ++holders;
            else
                EXPECT_EQ(in_use(place, getpid()), why[static_cast<std::size_t>(i)]) << "round " << round;
        }
        EXPECT_EQ(1, holders) << "round " << round;
    }
}

// A lock file left by another user (mode 0644) in a sticky, world-writable folder such as
// /run/lock: opened without O_CREAT, for reading only when writing is not permitted. A holder
// that cannot write its pid is still named (the kernel's lock table knows it), not the stale pid
// in the file.
TEST(BoardLock, ALockFileOfAnotherUserIsOpenedAsItStands)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make files of other users";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    ASSERT_EQ(0, chmod(dir.path.c_str(), 01777));
    const std::string file = board_lock_path(dir.path, "1-3");
    std::ofstream(file) << "1\n";
    ASSERT_EQ(0, chown(file.c_str(), 65533, 65533));
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    g_protectedRegular = true;

    // A third user takes it: the file is neither theirs nor writable for them.
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(0, pipe(toParent));
    ASSERT_EQ(0, pipe(toChild));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toParent[0]);
        close(toChild[1]);
        char result = '0';
        if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
            BoardLock lock;
            std::string why;
            result = lock.take(dir.path, "1-3", why) ? '1' : '0';
            if (write(toParent[1], &result, 1) != 1)
                _exit(2);
            char done = 0;
            if (read(toChild[0], &done, 1) < 0)
                _exit(2);
            _exit(result == '1' ? 0 : 1);
        }
        _exit(3);
    }
    close(toParent[1]);
    close(toChild[0]);
    char result = 0;
    ASSERT_EQ(1, read(toParent[0], &result, 1));
    EXPECT_EQ('1', result) << "the other user's lock file could not be opened";

    BoardLock mine;
    std::string why;
    if (result == '1') {
        EXPECT_FALSE(mine.take(dir.path, "1-3", why));
        EXPECT_EQ(in_use("1-3", child), why);
    }
    close(toChild[1]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    close(toParent[0]);
    EXPECT_TRUE(mine.take(dir.path, "1-3", why)) << why;
    g_protectedRegular = false;
    EXPECT_EQ(std::to_string(getpid()) + "\n", contents(file));
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(65533u, st.st_uid) << "the file is used as it stands, not made again";
}

// What sits at the lock's name is not followed, waited on or written: only a regular file is a
// lock. A missing folder is said as such rather than skipped.
TEST(BoardLock, NothingButARegularFileIsTakenForALock)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string target = dir.path + "/target";
    std::ofstream(target) << "keep";
    struct Case {
        const char* name;
        std::string folder;
        void (*make)(const std::string& path, const std::string& target);
        std::string error;
    };
    const Case cases[] = {
        {"symbolic link", dir.path, [](const std::string& p, const std::string& t) { ASSERT_EQ(0, symlink(t.c_str(), p.c_str())); },
         "Too many levels of symbolic links"},
        {"dangling link", dir.path,
         [](const std::string& p, const std::string& t) { ASSERT_EQ(0, symlink((t + ".new").c_str(), p.c_str())); },
         "Too many levels of symbolic links"},
        {"FIFO", dir.path, [](const std::string& p, const std::string&) { ASSERT_EQ(0, mkfifo(p.c_str(), 0644)); },
         "not a regular file"},
        {"folder", dir.path, [](const std::string& p, const std::string&) { ASSERT_EQ(0, mkdir(p.c_str(), 0755)); },
         "Is a directory"},
        {"missing folder", dir.path + "/none", [](const std::string&, const std::string&) {},
         "No such file or directory"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string place = "1-" + std::to_string(++n);
        const std::string path = board_lock_path(c.folder, place);
        c.make(path, target);
        BoardLock lock;
        std::string why;
        EXPECT_FALSE(lock.take(c.folder, place, why)) << c.name;
        EXPECT_EQ("cannot lock board " + place + " (" + path + "): " + c.error, why) << c.name;
    }
    EXPECT_EQ("keep", contents(target));
    EXPECT_FALSE(fs::exists(target + ".new"));
}

}  // namespace

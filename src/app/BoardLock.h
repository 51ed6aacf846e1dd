// One zqflasher process per board: an exclusive advisory lock (flock) on a file named after the
// board's bus and port path, taken before a USB command's first exchange and held until the
// process ends. A second process on the same board is refused before it sends anything.
#pragma once

#include <string>

// The folder of the lock files: $ZQFLASHER_LOCK_DIR when set and not empty, else /run/lock.
std::string board_lock_dir();
// The lock file of the board at `place` ("BUS-PORT[.PORT...]") in `dir`.
std::string board_lock_path(const std::string& dir, const std::string& place);

class BoardLock {
public:
    BoardLock() = default;
    ~BoardLock();
    BoardLock(BoardLock&& other) noexcept;
    // Releases the lock held so far, then holds `other`'s: a board's new place is locked before
    // its old one is let go.
    BoardLock& operator=(BoardLock&& other) noexcept;
    BoardLock(const BoardLock&) = delete;
    BoardLock& operator=(const BoardLock&) = delete;

    // Takes the lock of the board at `place` without waiting. False with the console line in
    // `refusal` when another process holds it ("board 1-3 is in use by process N") or when no
    // lock file can be had.
    bool take(const std::string& dir, const std::string& place, std::string& refusal);
    bool held() const { return fd_ >= 0; }
    const std::string& place() const { return place_; }
    void release();

private:
    int fd_ = -1;
    bool writable_ = false;  // the holder's pid could be written into the file
    std::string place_;
};

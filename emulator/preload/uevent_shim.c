// libzqflasher-emu-uevent.so: gives every process under zqflasher-emu a uevent socket of its own.
//
// umockdev's preload turns a process's netlink uevent socket into a unix socket bound as
// $UMOCKDEV_DIR/event<fd>, after unlinking any older socket of that name. Two processes whose
// sockets get the same descriptor number therefore take that name from each other, and only the
// last one to bind receives the emulated "add" and "remove" events. This library renames the
// socket right after the preload has bound it to event<fd>_<pid>: the testbed sends uevents to
// every socket matching event[0-9]*, so the renamed one still receives them, and no other process
// binds that name.
//
// It must come before libumockdev-preload in LD_PRELOAD: the preload calls libc's bind through a
// handle of its own, so only a library ahead of it sees the call. The unlink, bind and rename of
// one process, and the close of a renamed socket, hold flock() on $UMOCKDEV_DIR: so one process's
// unlink of event<fd> cannot hit another's socket before that one is renamed, and zqflasher-emu, which
// holds the same lock while it sends a uevent, never finds a socket name that is gone by the time
// it connects (umockdev aborts then). Plain C, no sanitizer: it is loaded into every program the
// emulator starts (shells, cmp, ...).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define MAX_SOCKETS 16

// Renamed sockets of this process, so that close() removes their names again.
static atomic_int renamed_fd[MAX_SOCKETS] = {[0 ... MAX_SOCKETS - 1] = -1};
static char renamed_path[MAX_SOCKETS][sizeof(((struct sockaddr_un*)0)->sun_path) + 1];

static int lock_testbed_dir(const char* dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    return fd;
}

static void unlock_testbed_dir(int fd)
{
    if (fd >= 0)
        close(fd);  // releases the lock
}

static void remember(int fd, const char* path)
{
    for (int i = 0; i < MAX_SOCKETS; ++i) {
        int expected = -1;
        // The path is in place before the slot is claimed: close() reads it only after a match.
        if (atomic_load(&renamed_fd[i]) == -1) {
            snprintf(renamed_path[i], sizeof renamed_path[i], "%s", path);
            if (atomic_compare_exchange_strong(&renamed_fd[i], &expected, fd))
                return;
        }
    }
}

int bind(int fd, const struct sockaddr* addr, socklen_t len)
{
    static int (*next_bind)(int, const struct sockaddr*, socklen_t);
    if (!next_bind)
        next_bind = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
    if (!next_bind) {
        errno = ENOSYS;
        return -1;
    }
    const char* dir = getenv("UMOCKDEV_DIR");
    if (!dir || !addr || len < sizeof(sa_family_t) || addr->sa_family != AF_NETLINK)
        return next_bind(fd, addr, len);

    const int lock = lock_testbed_dir(dir);
    const int res = next_bind(fd, addr, len);
    const int saved = errno;
    if (res == 0) {
        // Only a socket the preload bound in the testbed is renamed; a real netlink socket stays.
        struct sockaddr_un un;
        socklen_t unLen = sizeof un;
        memset(&un, 0, sizeof un);
        char bound[sizeof un.sun_path + 1];
        char mine[sizeof un.sun_path + 1];
        char expect[sizeof un.sun_path + 1];
        snprintf(expect, sizeof expect, "%s/event%d", dir, fd);
        if (getsockname(fd, (struct sockaddr*)&un, &unLen) == 0 && un.sun_family == AF_UNIX &&
            unLen > offsetof(struct sockaddr_un, sun_path)) {
            size_t n = unLen - offsetof(struct sockaddr_un, sun_path);
            memcpy(bound, un.sun_path, n);
            bound[n] = '\0';
            int w = snprintf(mine, sizeof mine, "%s/event%d_%ld", dir, fd, (long)getpid());
            if (strcmp(bound, expect) == 0 && w > 0 && (size_t)w < sizeof un.sun_path && rename(bound, mine) == 0)
                remember(fd, mine);
        }
    }
    unlock_testbed_dir(lock);
    errno = saved;
    return res;
}

int close(int fd)
{
    static int (*next_close)(int);
    if (!next_close)
        next_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (!next_close) {
        errno = ENOSYS;
        return -1;
    }
    for (int i = 0; i < MAX_SOCKETS; ++i) {
        int expected = fd;
        if (fd >= 0 && atomic_compare_exchange_strong(&renamed_fd[i], &expected, -2)) {
            const char* dir = getenv("UMOCKDEV_DIR");
            const int lock = dir ? lock_testbed_dir(dir) : -1;
            unlink(renamed_path[i]);
            const int res = next_close(fd);
            const int saved = errno;
            unlock_testbed_dir(lock);
            atomic_store(&renamed_fd[i], -1);
            errno = saved;
            return res;
        }
    }
    return next_close(fd);
}

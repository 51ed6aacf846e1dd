#include "commands/SignalCleanup.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Written only while no path is held; the handler reads it only while one is.
char g_path[PATH_MAX];
std::atomic<bool> g_held{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");

// Only async-signal-safe calls: unlink, sigaction, raise.
void unlink_and_end(int sig)
{
    const int savedErrno = errno;
    if (g_held.exchange(false))
        unlink(g_path);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);  // delivered once this handler returns, with the signal's usual end
    errno = savedErrno;
}

}  // namespace

SignalsHeldBack::SignalsHeldBack()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &m_previous);
}

SignalsHeldBack::~SignalsHeldBack()
{
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

bool SignalUnlinkGuard::hold(const std::string& path)
{
    release();
    if (path.empty() || path.size() >= sizeof(g_path))
        return false;
    std::memcpy(g_path, path.c_str(), path.size() + 1);
    g_held.store(true);
    m_holding = true;
    struct sigaction act {};
    act.sa_handler = unlink_and_end;
    sigemptyset(&act.sa_mask);
    for (int sig : kSignals)
        sigaddset(&act.sa_mask, sig);  // one handler at a time
    for (int i = 0; i < 3; ++i) {
        struct sigaction old {};
        // An ignored signal stays ignored, and a handler set by someone else stays theirs.
        if (sigaction(kSignals[i], nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
            old.sa_handler != SIG_DFL)
            continue;
        m_installed[i] = sigaction(kSignals[i], &act, &m_previous[i]) == 0;
    }
    return true;
}

void SignalUnlinkGuard::release()
{
    if (!m_holding)
        return;
    for (int i = 0; i < 3; ++i) {
        if (m_installed[i])
            sigaction(kSignals[i], &m_previous[i], nullptr);
        m_installed[i] = false;
    }
    g_held.store(false);
    m_holding = false;
}

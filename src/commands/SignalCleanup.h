// Removes a file that is still being written when the process is ended by SIGINT, SIGTERM or
// SIGHUP, so that an interrupted command leaves nothing behind.
#pragma once

#include <csignal>
#include <string>

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread while it lives (the library's own
// threads block every signal), so that a file can be created and held with no signal in between.
class SignalsHeldBack {
public:
    SignalsHeldBack();
    ~SignalsHeldBack();
    SignalsHeldBack(const SignalsHeldBack&) = delete;
    SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

private:
    sigset_t m_previous {};
};

// While an instance lives, SIGINT, SIGTERM and SIGHUP unlink the held path, then end the process
// with the signal's usual status (default disposition, signal raised again). Only signals at their
// default disposition are taken over: one that was ignored when the path was held stays ignored.
// One instance at a time.
class SignalUnlinkGuard {
public:
    SignalUnlinkGuard() = default;
    ~SignalUnlinkGuard() { release(); }
    SignalUnlinkGuard(const SignalUnlinkGuard&) = delete;
    SignalUnlinkGuard& operator=(const SignalUnlinkGuard&) = delete;

    // Holds path and installs the handlers; false when the path is too long to hold.
    bool hold(const std::string& path);
    // Forgets the path and puts the previous dispositions back.
    void release();

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction m_previous[3] {};
    bool m_installed[3] = {};
    bool m_holding = false;
};

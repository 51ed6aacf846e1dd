// Linked into a gtest program: a test that runs longer than ZQ_TEST_TIMEOUT_SECONDS ends the
// program at once with its name on stderr and a failed status, so that a hang (an opener that
// blocks, a board that never answers) fails fast instead of holding the run until ctest gives up.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#ifndef ZQ_TEST_TIMEOUT_SECONDS
#error "ZQ_TEST_TIMEOUT_SECONDS must be defined"
#endif

namespace {

constexpr unsigned kLimitSeconds = ZQ_TEST_TIMEOUT_SECONDS;
char g_message[600];  // written by the signal handler, so prepared beforehand

void on_alarm(int)
{
    const ssize_t written = write(STDERR_FILENO, g_message, std::strlen(g_message));
    static_cast<void>(written);
    _exit(124);
}

class PerTestTimeout : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& info) override
    {
        std::snprintf(g_message, sizeof(g_message), "\n[  TIMEOUT ] %s.%s ran longer than %u s\n",
                      info.test_suite_name(), info.name(), kLimitSeconds);
        alarm(kLimitSeconds);
    }
    void OnTestEnd(const testing::TestInfo&) override { alarm(0); }
};

const bool g_installed = [] {
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    testing::UnitTest::GetInstance()->listeners().Append(new PerTestTimeout);
    return true;
}();

}  // namespace

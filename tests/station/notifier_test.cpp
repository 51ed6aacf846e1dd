// The service manager's notify protocol as the station speaks it, read from a socket the test binds:
// a long start-up asks for more time and pings the watchdog as it goes, the status line is sent only
// when it changes, and without NOTIFY_SOCKET nothing is sent.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "service_support.h"
#include "station/Service.h"

using namespace station;
using namespace servicetest;

namespace {

class NotifierTest : public ::testing::Test {
protected:
    NotifierTest() : socket("/tmp/zqnotify-" + std::to_string(getpid()))
    {
        setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
        setenv("WATCHDOG_USEC", "300000", 1);
        unsetenv("WATCHDOG_PID");
    }
    ~NotifierTest() override
    {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
    }
    // Every message sent so far (each is queued on the socket when its send returns): at least this
    // many, and none coming for 150 ms.
    std::vector<std::string> received(std::size_t atLeast)
    {
        WaitFor([&] { return socket.messages().size() >= atLeast; }, std::chrono::seconds(5));
        for (std::size_t seen = 0; seen != socket.messages().size();) {
            seen = socket.messages().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        std::vector<std::string> out;
        for (const Message& m : socket.messages())
            out.push_back(m.text);
        return out;
    }

    NotifySocket socket;
};

TEST_F(NotifierTest, ALongStartAsksForMoreTimeAndPingsTheWatchdogUntilItEnds)
{
    Notifier notifier;
    ASSERT_TRUE(notifier.active());
    EXPECT_EQ(std::chrono::microseconds(300000), notifier.watchdogInterval());
    bool done = false;
    notifier.whileStarting([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        done = true;
    });
    EXPECT_TRUE(done);
    const auto texts = received(2);
    // A report every third of the watchdog's interval: some 7 over 0.7 s, at least 2 of them.
    ASSERT_GE(texts.size(), 2u);
    ASSERT_EQ(0u, texts.size() % 2) << "each report is a pair";
    for (std::size_t i = 0; i < texts.size(); i += 2) {
        EXPECT_EQ("EXTEND_TIMEOUT_USEC=30000000", texts[i]);
        EXPECT_EQ("WATCHDOG=1", texts[i + 1]);
    }
    // A start-up that throws is the caller's to report, after the reports end.
    EXPECT_THROW(notifier.whileStarting([] { throw std::runtime_error("no image"); }), std::runtime_error);
}

TEST_F(NotifierTest, TheStatusGoesOnlyWhenItChangesAndPingsAreSpacedOut)
{
    Notifier notifier;
    notifier.ready();
    notifier.status("0 ok, 0 failed, 1 running");
    notifier.status("0 ok, 0 failed, 1 running");
    notifier.ping();
    notifier.ping();  // within a third of the interval: not sent
    notifier.status("1 ok, 0 failed, 0 running");
    notifier.stopping();
    EXPECT_EQ((std::vector<std::string> {"READY=1", "STATUS=0 ok, 0 failed, 1 running", "WATCHDOG=1",
                                         "STATUS=1 ok, 0 failed, 0 running", "STOPPING=1"}),
              received(5));
}

TEST_F(NotifierTest, WithoutAManagerNothingIsSent)
{
    unsetenv("NOTIFY_SOCKET");
    Notifier notifier;
    EXPECT_FALSE(notifier.active());
    bool ran = false;
    notifier.whileStarting([&] { ran = true; });
    notifier.ready();
    notifier.ping(true);
    setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
    Notifier told(false);
    told.ready();
    EXPECT_TRUE(ran);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(socket.messages().empty());
}

}  // namespace

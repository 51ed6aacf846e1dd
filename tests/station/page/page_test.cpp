// zqstation --http on four emulated boards: the page in a real browser (headless chromium over
// the DevTools protocol) follows the slots live, and requests no browser would send are answered
// without harm while the station goes on flashing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "chromium.h"
#include "http.h"
#include "station_support.h"

using namespace stationtest;
using namespace pagetest;
using zq::Bench;
using zq::RunResult;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSecret = "TOP-SECRET-0451";

// The tiles as the page's DOM shows them: slot -> {state, text}.
struct Tile {
    std::string state;
    std::string text;
};

std::map<std::string, Tile> ReadTiles(Chromium& browser)
{
    const auto value = browser.evaluate(
        "JSON.stringify([...document.querySelectorAll('#tiles .tile')].map(t => "
        "({slot: t.dataset.slot, state: t.dataset.state, text: t.innerText})))");
    std::map<std::string, Tile> tiles;
    if (!value.is_string())
        return tiles;
    for (const auto& t : nlohmann::json::parse(value.get<std::string>()))
        tiles[t["slot"]] = {t["state"], t["text"]};
    return tiles;
}

// Reads the DOM every 200 ms until `done` holds for it or the time is up; every state seen per
// slot is collected.
template <typename Done>
std::map<std::string, Tile> WatchUntil(Chromium& browser, std::chrono::seconds limit,
                                       std::map<std::string, std::set<std::string>>& seen, Done done)
{
    const auto deadline = Clock::now() + limit;
    std::map<std::string, Tile> tiles;
    while (Clock::now() < deadline) {
        tiles = ReadTiles(browser);
        for (const auto& [slot, tile] : tiles)
            seen[slot].insert(tile.state);
        if (done(tiles))
            return tiles;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "the page did not get there in time";
    return tiles;
}

// The events of an HTTP/1.0 event stream (no chunked framing) but its heartbeats, each event's
// data parsed.
std::vector<nlohmann::json> Events(const std::string& stream)
{
    std::vector<nlohmann::json> events;
    const auto body = stream.find("\r\n\r\n");
    std::size_t pos = body == std::string::npos ? stream.size() : body + 4;
    while (pos < stream.size()) {
        auto end = stream.find("\n\n", pos);
        if (end == std::string::npos)
            break;
        const std::string event = stream.substr(pos, end - pos);
        pos = end + 2;
        const auto data = event.find("data: ");
        if (data != std::string::npos && event.find("event: heartbeat") == std::string::npos)
            events.push_back(nlohmann::json::parse(event.substr(data + 6)));
    }
    return events;
}

// A screenshot's bytes from the protocol's base64.
std::string Base64(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int value = 0, bits = -8;
    for (char c : text) {
        const auto at = alphabet.find(c);
        if (at == std::string::npos)
            break;
        value = (value << 6) + static_cast<int>(at);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// The port the station printed on its stderr (err.txt in the work folder), 0 when it printed none.
unsigned PrintedPort(Bench& b)
{
    const std::regex printed("zqstation: page at http://127\\.0\\.0\\.1:([0-9]+)/\n");
    for (auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
        std::smatch m;
        const std::string err = zq::readFile(b.workDir() + "/err.txt");
        if (std::regex_search(err, m, printed))
            return static_cast<unsigned>(std::stoul(m[1]));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

std::string StateOf(const nlohmann::json& state, const std::string& slot)
{
    for (const auto& t : state["slots"])
        if (t["slot"] == slot)
            return t["state"];
    return "<none>";
}

}  // namespace

TEST(StationPage, FollowsFourBoardsInABrowserAndWithstandsBadRequests)
{
    // Room for 500 idle connections and 20 streams.
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);

    Bench b;
    // A1..A3 write slowly (about 15 s a run); A4 fails its write at once.
    for (const char* board : {"1", "2", "3"})
        b.addUsb(std::string("b") + board, kLoader + "ports=" + board + "\nserial=SN" + board +
                                               "\nfault=delay ms=500 opcode=0x15\n");
    // A4's serial is markup: the tile shows it as text.
    b.addUsb("b4", kLoader + "ports=4\nserial=<i>x</i>\nfault=status opcode=0x15\n");
    b.writeFile("image.bin", zq::noise(4 * 1024 * 1024, 7));
    b.writeFile("slots.txt", "A1 1-1\nA2 1-2\nA3 1-3\nA4 1-4\n");
    b.writeFile("secret.txt", kSecret);
    std::filesystem::create_directories(b.workDir() + "/logs");
    b.writeFile("logs/foreign.log", kSecret);  // in the log folder, but not the station's
    std::filesystem::create_symlink(b.workDir() + "/secret.txt", b.workDir() + "/logs/outside.log");

    const std::string station = StationCommand(b, "TD\nWL 0 image.bin\nTD\n",
                                               "--slots \"$WORK/slots.txt\" --json --http 127.0.0.1:0");
    RunResult run;
    std::thread stationThread([&] {
        run = b.runScript("cd \"$WORK\"\n" + station + " >out.json 2>err.txt &\necho $! >station.pid\n"
                          "while [ ! -e stop ]; do sleep 0.1; done\n"
                          "kill -INT $(cat station.pid); wait $(cat station.pid); echo rc=$?\n",
                          180);
    });
    struct Stop {
        Bench& b;
        std::thread& t;
        ~Stop()
        {
            b.writeFile("stop", "");
            if (t.joinable())
                t.join();
        }
    } stop {b, stationThread};

    // The address is printed before the station watches the bus.
    const unsigned port = PrintedPort(b);
    ASSERT_NE(0u, port) << zq::readFile(b.workDir() + "/err.txt");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

    // A client that never reads its event stream, and 20 pages that read theirs to the end.
    const int stalled = Connect("127.0.0.1", port);
    ASSERT_GE(stalled, 0);
    SendAll(stalled, "GET /events HTTP/1.0\r\n\r\n");
    std::vector<int> pages;
    for (int i = 0; i < 20; ++i) {
        pages.push_back(Connect("127.0.0.1", port));
        ASSERT_GE(pages.back(), 0);
        SendAll(pages.back(), "GET /events HTTP/1.0\r\n\r\n");
    }
    std::vector<std::string> streams(pages.size());
    std::thread readers([&] {
        std::vector<pollfd> fds;
        for (int fd : pages)
            fds.push_back({fd, POLLIN, 0});
        std::size_t open = fds.size();
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (open > 0 && Clock::now() < deadline) {
            if (poll(fds.data(), fds.size(), 500) <= 0)
                continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char chunk[65536];
                const ssize_t n = recv(fds[i].fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                } else {
                    streams[i].append(chunk, static_cast<std::size_t>(n));
                }
            }
        }
    });

    const std::string profile = b.workDir() + "/chromium";
    std::filesystem::create_directories(profile);
    Chromium browser(profile, 1280, 800);
    browser.call("Page.navigate", {{"url", url}});
    std::map<std::string, std::set<std::string>> seen;

    // A4 fails with its line and reason while the others run their write, its step and percent shown.
    auto tiles = WatchUntil(browser, std::chrono::seconds(30), seen, [](const auto& t) {
        return t.size() == 4 && t.at("A4").state == "failed" && t.at("A1").state == "running" &&
               t.at("A1").text.find("step 2/3") != std::string::npos;
    });
    ASSERT_EQ(4u, tiles.size());
    EXPECT_TRUE(Contains(tiles["A4"].text, "FAILED at line 2: set it aside")) << tiles["A4"].text;
    EXPECT_TRUE(Contains(tiles["A4"].text, "Write LBA failed!; Error: ZQU_WriteLBA failed, err=-8")) << tiles["A4"].text;
    EXPECT_TRUE(Contains(tiles["A4"].text, "serial <i>x</i>")) << tiles["A4"].text;
    EXPECT_TRUE(std::regex_search(tiles["A1"].text, std::regex("Running step 2/3( \u00b7 [0-9]+%)?"))) << tiles["A1"].text;

    // Requests that try to leave the station's logs: none gets a byte of what lies outside them.
    const auto state = nlohmann::json::parse(Get(port, "/api/state").body);
    std::string a4log;
    for (const auto& t : state["slots"])
        if (t["slot"] == "A4")
            a4log = t["log"];
    ASSERT_FALSE(a4log.empty());
    const Response own = Get(port, "/log/" + a4log);
    EXPECT_EQ(200, own.status);
    EXPECT_TRUE(Contains(own.body, "zqstation: slot A4")) << own.body;
    const std::string secretPath = b.workDir() + "/secret.txt";
    for (const std::string& target : std::vector<std::string> {"/log/../secret.txt", "/log/../../../../etc/passwd", "/log/%2e%2e/secret.txt", "/log/%2E%2E%2Fsecret.txt",
          "/log/..%2f..%2fsecret.txt", "/log/" + secretPath, "/log/%2F" + secretPath.substr(1), "/log//etc/passwd",
          "/" + secretPath, "/../secret.txt", "/log/outside.log", "/log/foreign.log", "/log/./" + a4log,
          "/log/" + a4log + "/../../secret.txt", "/log/"}) {
        const Response r = Get(port, target);
        EXPECT_TRUE(r.status == 404 || r.status == 400) << target << ": " << r.status;
        EXPECT_FALSE(Contains(r.body, kSecret)) << target;
        EXPECT_FALSE(Contains(r.body, "root:")) << target;
    }
    // A 1 MiB header is refused; the server still answers.
    const Response big = Get(port, "/", "X-Big: " + std::string(1 << 20, 'a') + "\r\n");
    EXPECT_NE(200, big.status);
    EXPECT_EQ(200, Get(port, "/").status);

    // 500 connections opened at once from another address and left idle: the page and the state
    // still answer within 2 s.
    std::vector<int> idle;
    for (int i = 0; i < 500; ++i) {
        const int fd = Connect("127.0.0.1", port, "127.0.0.2");
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
        idle.push_back(fd);
    }
    for (const char* target : {"/", "/api/state"}) {
        const auto start = Clock::now();
        const Response r = Get(port, target, "", std::chrono::seconds(3));
        EXPECT_EQ(200, r.status) << target;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << target;
    }
    for (int fd : idle)
        close(fd);

    // Only the address asked for is served.
    EXPECT_LT(Connect("127.0.0.2", port), 0);
    EXPECT_EQ(ECONNREFUSED, errno);

    // A reload during the run shows the current state at once.
    ASSERT_EQ("running", ReadTiles(browser)["A1"].state) << "the runs ended before the reload";
    browser.call("Page.reload", {});
    const auto reloaded = Clock::now();
    tiles = WatchUntil(browser, std::chrono::seconds(5), seen,
                       [](const auto& t) { return t.size() == 4; });
    EXPECT_LT(Clock::now() - reloaded, std::chrono::seconds(2));
    EXPECT_EQ("failed", tiles["A4"].state);
    EXPECT_TRUE(tiles["A1"].state == "running" || tiles["A1"].state == "ok") << tiles["A1"].state;

    // The three runs end ok; the page says so in words.
    tiles = WatchUntil(browser, std::chrono::seconds(60), seen, [](const auto& t) {
        return t.size() == 4 && t.at("A1").state == "ok" && t.at("A2").state == "ok" && t.at("A3").state == "ok";
    });
    for (const char* slot : {"A1", "A2", "A3"}) {
        EXPECT_TRUE(Contains(tiles[slot].text, "OK: pull the board")) << tiles[slot].text;
        EXPECT_TRUE(seen[slot].count("running")) << slot;
    }
    const auto results = browser.evaluate("document.querySelectorAll('#results tr').length");
    EXPECT_EQ(4, results.get<int>());
    // The screenshot of the four tiles: the test's artifact.
    const auto shot = browser.call("Page.captureScreenshot", {{"format", "png"}});
    const std::string png = Base64(shot["data"]);
    EXPECT_EQ(std::string("\x89PNG", 4), png.substr(0, 4));
    std::ofstream(ZQ_PAGE_ARTIFACT, std::ios::binary) << png;

    // On an 800x480 panel the four tiles fit on the screen, side by side, with nothing cut.
    browser.call("Emulation.setDeviceMetricsOverride",
                 {{"width", 800}, {"height", 480}, {"deviceScaleFactor", 1}, {"mobile", false}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto fit = browser.evaluate(
        "JSON.stringify({wide: document.documentElement.scrollWidth, "
        "bottom: Math.max(...[...document.querySelectorAll('#tiles .tile')].map(t => t.getBoundingClientRect().bottom)), "
        "clipped: [...document.querySelectorAll('#tiles .tile')].filter(t => t.scrollHeight > t.clientHeight).length})");
    const auto layout = nlohmann::json::parse(fit.get<std::string>());
    EXPECT_LE(layout["wide"].get<int>(), 800) << layout;
    EXPECT_LE(layout["bottom"].get<double>(), 480) << layout;
    EXPECT_EQ(0, layout["clipped"].get<int>()) << layout;
    {
        const auto small = browser.call("Page.captureScreenshot", {{"format", "png"}});
        std::ofstream(std::string(ZQ_PAGE_ARTIFACT).replace(std::string(ZQ_PAGE_ARTIFACT).size() - 4, 4, "-800x480.png"),
                      std::ios::binary)
            << Base64(small["data"]);
    }

    // The client that never read its stream was dropped while the station ran (the 20 pages that
    // read theirs got every state, below): what it was sent ends in the stream's end.
    bool dropped = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(3); !dropped && Clock::now() < deadline;) {
        pollfd p {stalled, POLLIN, 0};
        char chunk[65536];
        if (poll(&p, 1, 100) > 0)
            dropped = recv(stalled, chunk, sizeof chunk, 0) <= 0;
    }
    EXPECT_TRUE(dropped);

    // The station ends; every board's result is what its board made of it.
    b.writeFile("stop", "");
    stationThread.join();
    readers.join();
    close(stalled);
    EXPECT_EQ("rc=1\n", run.out) << run.err;
    const auto lines = JsonResults(zq::readFile(b.workDir() + "/out.json"));
    ASSERT_EQ(4u, lines.size());
    for (const auto& line : lines) {
        const bool failing = Str(line, "slot") == "A4";
        EXPECT_EQ(failing ? "failed" : "ok", Str(line, "result")) << Str(line, "slot");
        EXPECT_EQ(failing ? 2 : -1, Num(line, "failed_step")) << Str(line, "slot");
    }
    // The page says its station ended, and follows a station back at its address by itself.
    const auto linkText = [&] { return browser.evaluate("document.getElementById('link').textContent").get<std::string>(); };
    for (auto deadline = Clock::now() + std::chrono::seconds(5); linkText() == "live" && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(std::regex_match(linkText(), std::regex("station ended at [0-9]{2}:[0-9]{2}"))) << linkText();
    RunResult again;
    std::thread secondThread([&] {
        again = b.runScript("cd \"$WORK\"\n" +
                                StationCommand(b, "TD\nWL 0 image.bin\nTD\n",
                                               "--slots \"$WORK/slots.txt\" --http 127.0.0.1:" + std::to_string(port)) +
                                " >out2.txt 2>&1 &\necho $! >station2.pid\n"
                                "while [ ! -e stop2 ]; do sleep 0.1; done\n"
                                "kill -INT $(cat station2.pid); wait $(cat station2.pid)\n",
                            120);
    });
    struct Stop2 {
        Bench& b;
        std::thread& t;
        ~Stop2()
        {
            b.writeFile("stop2", "");
            t.join();
        }
    } stop2 {b, secondThread};
    // The new station's state, without the old station's results (only A4's new failure, soon).
    WatchUntil(browser, std::chrono::seconds(20), seen, [&](const auto& t) {
        return t.size() == 4 && t.at("A1").state == "running" &&
               browser.evaluate("document.querySelectorAll('#results tr').length").template get<int>() < 2;
    });
    EXPECT_EQ("live", linkText()) << zq::readFile(b.workDir() + "/out2.txt");

    // Every one of the 20 pages got the runs going, their end, and then the station's end.
    for (const std::string& stream : streams) {
        auto events = Events(stream);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(1, events.back().value("status", -1)) << events.back();
        EXPECT_TRUE(Contains(stream, "\nevent: ended\n"));
        events.pop_back();
        EXPECT_EQ("ok", StateOf(events.back(), "A1"));
        EXPECT_EQ("failed", StateOf(events.back(), "A4"));
        EXPECT_EQ(4u, events.back()["results"].size());
        bool running = false;
        for (const auto& event : events)
            running = running || StateOf(event, "A2") == "running";
        EXPECT_TRUE(running);
    }
}

TEST(StationPage, WithoutHttpNoPortIsOpened)
{
    Bench b;
    b.addUsb("b1", kLoader + "ports=1\nserial=SN1\n");
    const std::string station = StationCommand(b, "TD\n", "");
    // The station's sockets, and those of them that listen (TCP state 0A in /proc/net/tcp*).
    RunResult r = b.runScript("cd \"$WORK\"\n" + station + " >out.txt 2>&1 &\npid=$!\nsleep 1.5\n"
                              "for f in /proc/$pid/fd/*; do readlink $f; done | sed -n 's/^socket:\\[\\(.*\\)\\]$/\\1/p' >inodes\n"
                              "echo sockets $(wc -l <inodes)\n"
                              "n=0; for i in $(cat inodes); do awk -v i=$i '$4==\"0A\" && $10==i' /proc/net/tcp /proc/net/tcp6 "
                              "| grep -q . && n=$((n+1)); done; echo listening $n\n"
                              "kill -INT $pid; wait $pid\n",
                              60);
    EXPECT_TRUE(Contains(r.out, "listening 0\n")) << r.out << r.err;
    EXPECT_FALSE(Contains(zq::readFile(b.workDir() + "/out.txt"), "page at")) << r.out;
}

TEST(StationPage, TellsWhyABoardFailedItsOwnSilenceAndTheStationsEnd)
{
    Bench b;
    // A1 falls off the bus in its write; A2 writes slowly (about 15 s) and ends ok.
    b.addUsb("b1", kLoader + "ports=1\nserial=SN1\nfault=unplug opcode=0x15\n");
    b.addUsb("b2", kLoader + "ports=2\nserial=SN2\nfault=delay ms=500 opcode=0x15\n");
    b.writeFile("image.bin", zq::noise(4 * 1024 * 1024, 7));
    b.writeFile("slots.txt", "A1 1-1\nA2 1-2\n");
    const std::string station = StationCommand(b, "TD\nWL 0 image.bin\n",
                                               "--slots \"$WORK/slots.txt\" --settle 0.5 --count 2 --json "
                                               "--http 127.0.0.1:0");
    RunResult run;
    std::thread stationThread([&] {
        run = b.runScript("cd \"$WORK\"\n" + station + " >out.json 2>err.txt &\necho $! >station.pid\n"
                          "wait $!; echo rc=$?\n",
                          180);
    });
    struct Join {
        std::thread& t;
        ~Join()
        {
            if (t.joinable())
                t.join();
        }
    } join {stationThread};
    const unsigned port = PrintedPort(b);
    ASSERT_NE(0u, port) << zq::readFile(b.workDir() + "/err.txt");
    const pid_t pid = std::stoi(zq::readFile(b.workDir() + "/station.pid"));

    const std::string profile = b.workDir() + "/chromium";
    std::filesystem::create_directories(profile);
    Chromium browser(profile, 1280, 800);
    browser.call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(port) + "/"}});
    std::map<std::string, std::set<std::string>> seen;
    const auto linkText = [&] { return browser.evaluate("document.getElementById('link').textContent").get<std::string>(); };

    // The failed board's tile gives the tool's own words, the same as the result.
    auto tiles = WatchUntil(browser, std::chrono::seconds(30), seen, [](const auto& t) {
        return t.size() == 2 && t.at("A1").state == "failed";
    });
    const auto state = nlohmann::json::parse(Get(port, "/api/state").body);
    ASSERT_EQ(1u, state["results"].size()) << state;
    const std::string reason = state["results"][0].value("reason", "");
    EXPECT_TRUE(Contains(reason, "Write LBA failed!; Error: ")) << reason;
    EXPECT_TRUE(Contains(tiles["A1"].text, "FAILED")) << tiles["A1"].text;
    EXPECT_TRUE(Contains(tiles["A1"].text, reason)) << tiles["A1"].text;

    // It left the bus: the tile stays red and says so, past the settle time, while A2 runs.
    seen.clear();
    WatchUntil(browser, std::chrono::seconds(10), seen,
               [](const auto& t) { return t.size() == 2 && Contains(t.at("A1").text, "; board gone"); });
    std::this_thread::sleep_for(std::chrono::seconds(4));
    tiles = ReadTiles(browser);
    EXPECT_EQ("failed", tiles["A1"].state);
    EXPECT_TRUE(Contains(tiles["A1"].text, "failed at line 2: " + reason + "; board gone")) << tiles["A1"].text;
    EXPECT_EQ(std::set<std::string> {"failed"}, seen["A1"]) << "never grey, never empty";
    EXPECT_EQ("running", tiles["A2"].state) << "A2 ended before the station could be stopped";

    // The station stopped (SIGSTOP): the page says it hears nothing, on every tile.
    ASSERT_EQ(0, kill(pid, SIGSTOP));
    struct Continue {
        pid_t pid;
        ~Continue() { kill(pid, SIGCONT); }
    } resume {pid};
    EXPECT_EQ("live", linkText());
    WatchUntil(browser, std::chrono::seconds(20), seen, [](const auto& t) {
        return t.size() == 2 && Contains(t.at("A1").text, "no news for") && Contains(t.at("A2").text, "no news for");
    });
    EXPECT_TRUE(std::regex_match(linkText(), std::regex("no news for [0-9]+ s"))) << linkText();
    kill(pid, SIGCONT);

    // The station ends after its second run: the page shows that run's result and the end.
    tiles = WatchUntil(browser, std::chrono::seconds(60), seen, [&](const auto& t) {
        return t.size() == 2 && t.at("A2").state == "ok" && Contains(linkText(), "station ended");
    });
    stationThread.join();
    EXPECT_EQ("rc=1\n", run.out) << run.err;
    EXPECT_TRUE(std::regex_match(linkText(), std::regex("station ended at [0-9]{2}:[0-9]{2}"))) << linkText();
    EXPECT_TRUE(Contains(tiles["A2"].text, "OK: pull the board")) << tiles["A2"].text;
    EXPECT_FALSE(Contains(tiles["A2"].text, "no news")) << tiles["A2"].text;
    EXPECT_EQ("failed", tiles["A1"].state);
    EXPECT_EQ(2, browser.evaluate("document.querySelectorAll('#results tr').length").get<int>());
}

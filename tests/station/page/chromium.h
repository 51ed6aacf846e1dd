// Debian's chromium, headless, driven through the DevTools protocol on --remote-debugging-pipe
// (commands in on its fd 3, answers out on its fd 4, each message a JSON text ended by a NUL).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

// Starts the browser as a child process, attaches to its page and turns protocol commands into
// blocking calls. Everything after the spawn goes through call(): it writes one message, then
// reads until the answer with the same id arrives, skipping what else comes; evaluate() is a thin
// layer on it. The pipe ends, the id counter, the session id and the bytes not yet parsed are
// shared between calls, so one object serves one thread at a time.
extern char** environ;

namespace pagetest {

class Chromium {
public:
    Chromium(const std::string& profileDir, int width, int height)
    {
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of the browser; the copies that dup2 makes on
        // 3 and 4 lose the flag and survive the exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 3);
        posix_spawn_file_actions_adddup2(&actions, out[1], 4);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // With no group set in the attributes, the child leads a new group whose id is its own
        // pid, which the destructor's kill(-m_pid) relies on.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        std::vector<std::string> args = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                         "--remote-debugging-pipe", "--no-first-run", "--disable-extensions",
                                         "--user-data-dir=" + profileDir,
                                         "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                         "about:blank"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, "chromium", &actions, &attr, argv.data(), environ) != 0)
            throw std::runtime_error("chromium cannot be started");
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // The browser's ends must be closed here: while this process held out[1], read() would
        // never report the end of the stream after the browser died.
        close(in[0]);
        close(out[1]);
        m_to = in[1];
        m_from = out[0];
        // The page target, attached in flat mode: its commands carry the session id.
        const auto targets = call("Target.getTargets", {}, false);
        for (const auto& t : targets["targetInfos"])
            if (t["type"] == "page")
                m_session = call("Target.attachToTarget", {{"targetId", t["targetId"]}, {"flatten", true}}, false)
                                ["sessionId"];
        if (m_session.empty())
            throw std::runtime_error("chromium has no page");
        call("Page.enable", {});
        call("Emulation.setDeviceMetricsOverride",
             {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
    }

    ~Chromium()
    {
        close(m_to);
        close(m_from);
        kill(-m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }

    // A command's result; throws on an error answer or after 20 s.
    nlohmann::json call(const std::string& method, nlohmann::json params, bool onPage = true)
    {
        const int id = ++m_id;
        nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
        if (onPage)
            message["sessionId"] = m_session;
        std::string text = message.dump();
        // dump() escapes control characters, so this NUL is the only one in the message.
        text.push_back('\0');
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(m_to, text.data() + done, text.size() - done);
            if (n <= 0)
                throw std::runtime_error("chromium is gone");
            done += static_cast<std::size_t>(n);
        }
        // One deadline covers the whole wait for the answer, so a stream of events can't stretch
        // it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // The buffer is searched before reading, as one read may bring several messages: of
            // two whole ones and half a third, the two are taken in turn and the half stays until
            // its NUL comes.
            const auto end = m_buffer.find('\0');
            if (end != std::string::npos) {
                auto answer = nlohmann::json::parse(m_buffer.substr(0, end));
                m_buffer.erase(0, end + 1);
                // An answer that arrives after its own call timed out carries an older id and is
                // dropped here.
                if (answer.contains("id") && answer["id"] == id) {
                    if (answer.contains("error"))
                        throw std::runtime_error(method + ": " + answer["error"].dump());
                    return answer["result"];
                }
                continue;  // an event, or the answer to another command
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p {m_from, POLLIN, 0};
            // The check on the time left comes first because poll() takes a negative timeout as no
            // limit at all.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                throw std::runtime_error(method + ": no answer from chromium");
            char chunk[65536];
            const ssize_t n = read(m_from, chunk, sizeof chunk);
            if (n <= 0)
                throw std::runtime_error("chromium is gone");
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The value of a JavaScript expression in the page.
    nlohmann::json evaluate(const std::string& expression)
    {
        const auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
        if (r.contains("exceptionDetails"))
            throw std::runtime_error("evaluate: " + r["exceptionDetails"].dump());
        // An expression that yields undefined has no value in the answer and gives a JSON null.
        return r["result"].contains("value") ? r["result"]["value"] : nlohmann::json();
    }

private:
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    int m_id = 0;
    std::string m_session;
    std::string m_buffer;
};

}  // namespace pagetest

// Shared pieces of the benchmarks that run a client under the board emulator: spawning it and
// reading the exchange times back from the emulator's transcript.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace zqbench {

// Runs args with TMPDIR and HOME set to tmpdir and stdout discarded; the exit status, or -1.
inline int run(const std::vector<std::string>& args, const std::string& tmpdir)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "HOME=", 5) != 0)
            env.emplace_back(*e);
    env.push_back("TMPDIR=" + tmpdir);
    env.push_back("HOME=" + tmpdir);
    std::vector<char*> envp, argv;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = args;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline double field_t(const std::string& line)
{
    const std::size_t at = line.find("\"t\":");
    return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + 4, nullptr);
}

struct TranscriptTimes {
    double exchangesMs = -1;  // first command block to last status
    double toExitMs = -1;     // first command block to the client's exit
    unsigned goodStatuses = 0;
};

inline TranscriptTimes transcript_times(const std::string& transcript)
{
    std::ifstream in(transcript);
    std::string line;
    double first = -1, last = -1, exit = -1;
    TranscriptTimes times;
    while (std::getline(in, line)) {
        if (line.find("\"ev\":\"cbw\"") != std::string::npos && first < 0)
            first = field_t(line);
        if (line.find("\"ev\":\"csw\"") != std::string::npos) {
            last = field_t(line);
            times.goodStatuses += line.find("\"status\":0") != std::string::npos;
        }
        if (line.find("\"ev\":\"exit\"") != std::string::npos)
            exit = field_t(line);
    }
    if (first >= 0 && last >= 0)
        times.exchangesMs = last - first;
    if (first >= 0 && exit >= 0)
        times.toExitMs = exit - first;
    return times;
}

}  // namespace zqbench

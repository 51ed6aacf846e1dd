// Shared pieces of the benchmarks that run the tool and a bare libusb client under the board
// emulator: their command line and files, the bare client's exchanges, spawning a client and
// reading the exchange times back from the emulator's transcript.
#pragma once

#include <libusb.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zqbench {

constexpr std::uint16_t kVid = 0x5A52;
constexpr std::uint16_t kPid = 0x0140;
constexpr int kPieceBytes = 65536;  // the data of one exchange: 128 sectors
constexpr unsigned char kReadLba = 0x14;
constexpr unsigned char kWriteLba = 0x15;

// The bare client's hold on the emulated board; released (and libusb ended) when it goes away.
class BareBoard {
public:
    BareBoard() = default;
    BareBoard(const BareBoard&) = delete;
    BareBoard& operator=(const BareBoard&) = delete;
    ~BareBoard()
    {
        if (handle_)
            libusb_close(handle_);
        if (started_)
            libusb_exit(nullptr);
    }

    // 0 once the board is claimed; 2 when libusb does not start, 3 when the board does not open.
    int open()
    {
        if (libusb_init(nullptr) != 0)
            return 2;
        started_ = true;
        handle_ = libusb_open_device_with_vid_pid(nullptr, kVid, kPid);
        if (!handle_ || libusb_claim_interface(handle_, 0) != 0)
            return 3;
        return 0;
    }

    // One exchange of kPieceBytes from sector lba: READ_LBA fills data, WRITE_LBA sends it. True
    // when every phase moved all its bytes and the status is good and carries the tag.
    bool exchange(unsigned char opcode, std::uint32_t tag, std::uint32_t lba, unsigned char* data)
    {
        const bool in = opcode == kReadLba;
        unsigned char cbw[31] = {'U', 'S', 'B', 'C'};
        std::memcpy(cbw + 4, &tag, 4);
        const std::uint32_t length = kPieceBytes;
        std::memcpy(cbw + 8, &length, 4);
        cbw[12] = in ? 0x80 : 0;
        cbw[14] = 10;
        cbw[15] = opcode;
        cbw[17] = static_cast<unsigned char>(lba >> 24);
        cbw[18] = static_cast<unsigned char>(lba >> 16);
        cbw[19] = static_cast<unsigned char>(lba >> 8);
        cbw[20] = static_cast<unsigned char>(lba);
        cbw[22] = 0;
        cbw[23] = kPieceBytes / 512;
        int n = 0;
        unsigned char csw[13];
        return libusb_bulk_transfer(handle_, 0x01, cbw, 31, &n, 20000) == 0 && n == 31 &&
               libusb_bulk_transfer(handle_, in ? 0x81 : 0x01, data, kPieceBytes, &n, 20000) == 0 &&
               n == kPieceBytes && libusb_bulk_transfer(handle_, 0x81, csw, 13, &n, 20000) == 0 && n == 13 &&
               csw[12] == 0 && std::memcmp(csw + 4, &tag, 4) == 0;
    }

private:
    bool started_ = false;
    libusb_device_handle* handle_ = nullptr;
};

// The command line both benchmarks take, and the directory they work in.
struct Setup {
    std::filesystem::path exe;  // this program, which is also the bare client
    std::string tool, emu;
    unsigned mib = 64, rounds = 3;
    std::string dir, scenario;  // set by make_work_dir

    unsigned pieces() const { return mib * 16; }
};

// Reads [--tool PATH] [--emu PATH] [--mib N] [--rounds N]; the default paths are those of the
// build tree this program is in: <build>/src/zqflasher and <build>/emulator/zqflasher-emu.
inline Setup parse_setup(int argc, char** argv)
{
    Setup s;
    s.exe = std::filesystem::read_symlink("/proc/self/exe");
    s.tool = (s.exe.parent_path().parent_path() / "src/zqflasher").string();
    s.emu = (s.exe.parent_path().parent_path() / "emulator/zqflasher-emu").string();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--tool")
            s.tool = argv[i + 1];
        else if (key == "--emu")
            s.emu = argv[i + 1];
        else if (key == "--mib")
            s.mib = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 0));
        else if (key == "--rounds")
            s.rounds = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 0));
    }
    return s;
}

// Makes a new directory from tmpl ("/tmp/nameXXXXXX") and names the scenario file in it; false
// (after a message) when it cannot be made.
inline bool make_work_dir(Setup& s, std::string tmpl)
{
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return false;
    }
    s.dir = tmpl;
    s.scenario = s.dir + "/scenario.ini";
    return true;
}

// The scenario: one loader board whose storage, the file at storage, is s.mib MiB.
inline void write_scenario(const Setup& s, const std::string& storage)
{
    std::ofstream out(s.scenario);
    out << "[usb board]\nvid=0x5a52\npid=0x0140\nbcdusb=0x0201\nstorage=" << storage
        << "\nstorage_size=" << (static_cast<unsigned long long>(s.mib) << 20) << "\n";
}

// s.mib MiB of data at path, no two MiB alike.
inline void write_pattern(const Setup& s, const std::string& path)
{
    std::ofstream f(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (unsigned m = 0; m < s.mib; ++m) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 7 + m);
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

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

// Runs client under the emulator (killed after 10 minutes) with s's scenario and the transcript at
// transcript; the times in that transcript when the client exited with 0 and every one of the
// s.pieces() statuses was good.
inline std::optional<TranscriptTimes> timed_run(const Setup& s, const std::string& transcript,
                                                const std::vector<std::string>& client)
{
    std::vector<std::string> args = {s.emu,      "--scenario", s.scenario, "--transcript",
                                     transcript, "--watchdog", "600",      "--"};
    args.insert(args.end(), client.begin(), client.end());
    if (run(args, s.dir) != 0)
        return std::nullopt;
    const TranscriptTimes times = transcript_times(transcript);
    if (times.goodStatuses != s.pieces())
        return std::nullopt;
    return times;
}

}  // namespace zqbench

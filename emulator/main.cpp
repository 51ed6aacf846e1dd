// zqflasher-emu: runs a command against emulated boards.
//
//   zqflasher-emu --scenario FILE --transcript FILE [--watchdog SECONDS] -- COMMAND [ARGS...]
//
// Builds a umockdev testbed with the boards of the scenario, starts COMMAND under the emulation in a
// process group of its own, answers its device ioctls, writes the transcript and exits with
// COMMAND's exit status (128+N when it died of signal N, 124 when the watchdog killed it).
// SIGINT, SIGTERM and SIGHUP are passed on to COMMAND's process group; the emulator then waits for
// COMMAND, at most kKillAfterSeconds before it kills the group.
#include "emu.h"
#include "spi_board.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

using namespace zqemu;

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";
constexpr const char* kShim = "libzqflasher-emu-uevent.so";
// How long a command may take to end after a passed-on signal before its group is killed. Longer
// than zqstation's own 30 s wait for its children, so that the station's summary still comes.
constexpr unsigned kKillAfterSeconds = 45;

constexpr const char* kUsage =
    "usage: zqflasher-emu --scenario FILE --transcript FILE [--watchdog SECONDS] -- COMMAND [ARGS...]\n";

constexpr const char* kHelp =
    "Runs COMMAND against emulated ZQ boards (USB and SPI) described by a scenario file, and\n"
    "records every exchange in a transcript (one JSON object per line).\n"
    "\n"
    "  --scenario FILE       boards, their behaviour and injected faults (see zqflasher-emu(1))\n"
    "  --transcript FILE     where the transcript goes (created or truncated)\n"
    "  --watchdog SECONDS    kill COMMAND and its process group after this long (exit status 124);\n"
    "                        without it, COMMAND runs as long as it likes\n"
    "  --help, --version     print this help or the version and exit\n"
    "\n"
    "COMMAND's stdin, stdout and stderr are its own; the emulator writes only to stderr.\n"
    "SIGINT, SIGTERM and SIGHUP are passed on to COMMAND's process group. The exit status is\n"
    "COMMAND's (128+N when it died of signal N), 2 for a bad scenario or command line.\n";

struct Options {
    std::string scenario, transcript;
    unsigned watchdog = 0;  // 0: none
    std::vector<std::string> command;
};

enum class Parsed { Run, Help, Version, Bad };

Parsed parseArgs(int argc, char** argv, Options& o)
{
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help" || a == "-h")
            return Parsed::Help;
        if (a == "--version")
            return Parsed::Version;
        if (a != "--scenario" && a != "--transcript" && a != "--watchdog") {
            g_printerr("zqflasher-emu: unknown option '%s' (COMMAND follows --)\n", a.c_str());
            return Parsed::Bad;
        }
        if (i + 1 >= argc) {
            g_printerr("zqflasher-emu: %s needs a value\n", a.c_str());
            return Parsed::Bad;
        }
        if (a == "--scenario") {
            o.scenario = argv[++i];
        } else if (a == "--transcript") {
            o.transcript = argv[++i];
        } else if (a == "--watchdog") {
            char* end = nullptr;
            const char* text = argv[++i];
            unsigned long v = std::strtoul(text, &end, 10);
            if (!*text || !end || *end || v == 0 || v > 86400) {
                g_printerr("zqflasher-emu: --watchdog takes 1 to 86400 seconds, not '%s'\n", text);
                return Parsed::Bad;
            }
            o.watchdog = static_cast<unsigned>(v);
        }
    }
    for (; i < argc; ++i)
        o.command.emplace_back(argv[i]);
    const char* missing = o.scenario.empty() ? "--scenario" : o.transcript.empty() ? "--transcript"
                          : o.command.empty() ? "a COMMAND after --" : nullptr;
    if (missing) {
        g_printerr("zqflasher-emu: %s is missing\n", missing);
        return Parsed::Bad;
    }
    return Parsed::Run;
}

// The shim sits beside the emulator in the build tree, and in the emulator's library directory
// (ZQ_EMU_SHIM_RELDIR from the program's directory) when installed.
std::string findShim()
{
    g_autofree gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    if (!self)
        return {};
    g_autofree gchar* dir = g_path_get_dirname(self);
    for (const char* rel : {".", ZQ_EMU_SHIM_RELDIR}) {
        g_autofree gchar* shim = g_build_filename(dir, rel, kShim, nullptr);
        if (g_file_test(shim, G_FILE_TEST_IS_REGULAR))
            return shim;
    }
    return {};
}

// Device removal and re-adding reach the child only when this process also runs under the preload.
// The uevent shim comes first, so that every process gets a uevent socket of its own
// (see preload/uevent_shim.c).
void reexecUnderPreload(char** argv)
{
    const char* pre = std::getenv("LD_PRELOAD");
    if (pre && std::strstr(pre, "libumockdev-preload") && std::strstr(pre, kShim))
        return;
    std::string shim = findShim();
    if (shim.empty()) {
        g_printerr("zqflasher-emu: %s is missing (beside the program or in " ZQ_EMU_SHIM_RELDIR ")\n", kShim);
        std::exit(2);
    }
    std::string value = shim + ":" + kPreload;
    if (pre && *pre)
        value += std::string(":") + pre;
    setenv("LD_PRELOAD", value.c_str(), 1);
    // A sanitizer runtime must otherwise come first in the library list.
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (!asan || !std::strstr(asan, "verify_asan_link_order")) {
        std::string opts = asan && *asan ? std::string(asan) + ":" : "";
        opts += "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
    }
    // By its own path, so that ps and /proc show the program's name.
    g_autofree gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    execv(self ? self : "/proc/self/exe", argv);
    g_printerr("zqflasher-emu: cannot re-exec under the preload: %s\n", g_strerror(errno));
    std::exit(2);
}

// ---------------------------------------------------------------- scenario errors

std::string trimmed(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Finds the line of [group] (key empty) or of key in [group]; the last one counts, as in GKeyFile.
int lineOf(const std::string& path, const std::string& group, const std::string& key)
{
    std::ifstream in(path);
    std::string line, current;
    int n = 0, found = 0;
    while (std::getline(in, line)) {
        ++n;
        std::string t = trimmed(line);
        if (!t.empty() && t[0] == '[' && t.back() == ']') {
            current = t.substr(1, t.size() - 2);
            if (key.empty() && current == group)
                found = n;
        } else if (!key.empty() && current == group) {
            size_t eq = t.find('=');
            if (eq != std::string::npos && trimmed(t.substr(0, eq)) == key)
                found = n;
        }
    }
    return found;
}

// GKeyFile's syntax errors carry no line: the lines are checked here first.
bool checkSyntax(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return true;  // GKeyFile names the reason
    std::string line;
    int n = 0;
    bool inGroup = false;
    while (std::getline(in, line)) {
        ++n;
        std::string t = trimmed(line);
        if (t.empty() || t[0] == '#')
            continue;
        if (t[0] == '[') {
            if (t.back() != ']' || t.size() < 3) {
                g_printerr("zqflasher-emu: %s:%d: bad group line '%s'\n", path.c_str(), n, t.c_str());
                return false;
            }
            inGroup = true;
        } else if (t.find('=') == std::string::npos || t[0] == '=') {
            g_printerr("zqflasher-emu: %s:%d: not a group, a KEY=VALUE line or a comment: '%s'\n", path.c_str(), n,
                       t.c_str());
            return false;
        } else if (!inGroup) {
            g_printerr("zqflasher-emu: %s:%d: key '%s' before any [usb NAME] or [spi NAME] group\n", path.c_str(), n,
                       trimmed(t.substr(0, t.find('='))).c_str());
            return false;
        }
    }
    return true;
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A board's error message starts with its group ("[usb NAME]..."); the key is the longest key of
// that group the message names as a whole word. Printed as FILE:LINE: MESSAGE (key 'KEY').
void reportScenarioError(GKeyFile* kf, const std::string& path, const std::string& message)
{
    std::string group;
    size_t open = message.find('[');
    size_t close = message.find(']', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos)
        group = message.substr(open + 1, close - open - 1);
    std::string key;
    if (!group.empty() && g_key_file_has_group(kf, group.c_str())) {
        gsize n = 0;
        g_auto(GStrv) keys = g_key_file_get_keys(kf, group.c_str(), &n, nullptr);
        for (gsize i = 0; i < n; ++i) {
            std::string k = keys[i];
            for (size_t at = message.find(k, close); at != std::string::npos; at = message.find(k, at + 1)) {
                bool whole = (at == 0 || !isWordChar(message[at - 1])) &&
                             (at + k.size() == message.size() || !isWordChar(message[at + k.size()]));
                if (whole && k.size() > key.size())
                    key = k;
            }
        }
    }
    int line = group.empty() ? 0 : lineOf(path, group, key);
    if (line == 0 && !key.empty())
        line = lineOf(path, group, "");
    std::string where = line ? path + ":" + std::to_string(line) : path;
    if (!key.empty())
        g_printerr("zqflasher-emu: %s: %s (key '%s')\n", where.c_str(), message.c_str(), key.c_str());
    else
        g_printerr("zqflasher-emu: %s: %s\n", where.c_str(), message.c_str());
}

struct Run {
    GMainLoop* loop = nullptr;
    GPid child = 0;
    int exitCode = 0;
    bool watchdogFired = false;
    bool killTimerStarted = false;
    bool terminalHandedOver = false;
};

void killGroup(GPid child)
{
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
}

std::string portsKey(int bus, const std::vector<int>& ports)
{
    std::string k = std::to_string(bus) + "-";
    for (int p : ports)
        k += std::to_string(p) + ".";
    return k;
}

bool buildBoards(GKeyFile* kf, std::vector<std::unique_ptr<UsbBoard>>& boards, GError** error)
{
    gsize ngroups = 0;
    g_auto(GStrv) groups = g_key_file_get_groups(kf, &ngroups);
    std::vector<UsbSpec> specs;
    for (gsize i = 0; i < ngroups; ++i) {
        std::string g = groups[i];
        if (g.rfind("usb ", 0) == 0) {
            UsbSpec s;
            s.name = g.substr(4);
            if (!parseUsbGroup(kf, groups[i], s, error))
                return false;
            specs.push_back(std::move(s));
        } else if (g.rfind("spi ", 0) != 0) {
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND,
                        "unknown group [%s] (use [usb NAME] or [spi NAME])", groups[i]);
            return false;
        }
    }

    // Boards without a port path take the next free port of their bus's root hub.
    std::map<int, std::set<int>> rootPorts;
    for (const UsbSpec& s : specs)
        if (!s.ports.empty())
            rootPorts[s.bus].insert(s.ports[0]);
    for (UsbSpec& s : specs) {
        if (!s.ports.empty())
            continue;
        int p = 1;
        while (rootPorts[s.bus].count(p))
            ++p;
        rootPorts[s.bus].insert(p);
        s.ports = {p};
    }

    std::set<std::string> taken;
    for (const UsbSpec& s : specs) {
        if (!taken.insert(portsKey(s.bus, s.ports)).second) {
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "[usb %s]: port path already used",
                        s.name.c_str());
            return false;
        }
    }
    // A board that comes back on another bus (reenum_bus) takes the same ports there.
    for (const UsbSpec& s : specs) {
        if (s.reenumBus && *s.reenumBus != s.bus && !taken.insert(portsKey(*s.reenumBus, s.ports)).second) {
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                        "[usb %s]: port path on reenum_bus already used", s.name.c_str());
            return false;
        }
    }

    // Root hubs, then the hubs on every path (shallow first), then the boards in file order.
    std::set<int> buses;
    std::map<size_t, std::vector<std::pair<int, std::vector<int>>>> hubsByDepth;
    std::set<std::string> hubKeys;
    for (const UsbSpec& s : specs) {
        std::set<int> own = {s.bus};
        if (s.reenumBus)
            own.insert(*s.reenumBus);
        for (int bus : own) {
            buses.insert(bus);
            for (size_t d = 1; d < s.ports.size(); ++d) {
                std::vector<int> prefix(s.ports.begin(), s.ports.begin() + static_cast<long>(d));
                std::string k = portsKey(bus, prefix);
                if (taken.count(k)) {
                    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                                "[usb %s]: a board sits where a hub of this path must be", s.name.c_str());
                    return false;
                }
                if (hubKeys.insert(k).second)
                    hubsByDepth[d].emplace_back(bus, prefix);
            }
        }
    }
    auto hubSpec = [](int bus, std::vector<int> ports) {
        UsbSpec h;
        h.isHub = true;
        h.bus = bus;
        h.ports = std::move(ports);
        h.behaviour = Behaviour::Inert;
        h.vid = 0x1d6b;
        h.pid = h.ports.empty() ? 0x0002 : 0x0101;
        h.bcdUsb = 0x0200;
        h.name = "hub " + portsKey(bus, h.ports);
        InterfaceSpec is;
        is.kind = InterfaceKind::Hub;
        h.interfaces = {is};
        return h;
    };
    for (int bus : buses)
        boards.push_back(std::make_unique<UsbBoard>(hubSpec(bus, {})));
    for (auto& [depth, list] : hubsByDepth)
        for (auto& [bus, prefix] : list)
            boards.push_back(std::make_unique<UsbBoard>(hubSpec(bus, prefix)));
    for (UsbSpec& s : specs)
        boards.push_back(std::make_unique<UsbBoard>(std::move(s)));

    // A board with plug_at_ms joins the bus later (UsbBoard::startTimeline).
    for (auto& b : boards)
        if (!b->open(error) || (b->presentAtStart() && !b->plug("enumerate", error)))
            return false;

    for (gsize i = 0; i < ngroups; ++i) {
        if (std::strncmp(groups[i], "spi ", 4) != 0)
            continue;
        if (!spi_board_add(testbed(), kf, groups[i], [](const std::string& line) { transcript().writeRaw(line); },
                           error))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    switch (parseArgs(argc, argv, opt)) {
    case Parsed::Help:
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    case Parsed::Version:
        std::puts("zqflasher-emu v" ZQ_VERSION);
        return 0;
    case Parsed::Bad:
        g_printerr("%s", kUsage);
        return 2;
    case Parsed::Run:
        break;
    }
    reexecUnderPreload(argv);
    elapsedMs();

    if (!checkSyntax(opt.scenario))
        return 2;
    GKeyFile* kf = g_key_file_new();
    GError* err = nullptr;
    if (!g_key_file_load_from_file(kf, opt.scenario.c_str(), G_KEY_FILE_NONE, &err)) {
        g_printerr("zqflasher-emu: %s: %s\n", opt.scenario.c_str(), err->message);
        return 2;
    }
    if (!transcript().open(opt.transcript)) {
        g_printerr("zqflasher-emu: cannot write %s: %s\n", opt.transcript.c_str(), g_strerror(errno));
        return 2;
    }

    UMockdevTestbed* tb = umockdev_testbed_new();
    setTestbed(tb);
    std::vector<std::unique_ptr<UsbBoard>> boards;
    if (!buildBoards(kf, boards, &err)) {
        reportScenarioError(kf, opt.scenario, err ? err->message : "cannot build the boards");
        g_clear_error(&err);
        g_object_unref(tb);
        return 2;
    }

    Run run;
    run.loop = g_main_loop_new(nullptr, FALSE);
    std::vector<char*> cargv;
    for (auto& a : opt.command)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // Signals are caught before the command starts, so that it starts with their default actions
    // (a handled signal is reset by exec; an ignored one, as `&` in a script leaves SIGINT, would
    // stay ignored in the command). They are passed on to the command's process group; a command
    // that has not ended kKillAfterSeconds later is killed with its group.
    auto onSignal = [](int sig, Run* r) {
        if (!r->child)
            return;
        JsonLine ev("signal", "");
        ev.num("signal", sig);
        transcript().write(ev);
        kill(-r->child, sig);
        if (r->killTimerStarted)
            return;
        r->killTimerStarted = true;
        g_timeout_add_seconds(
            kKillAfterSeconds,
            [](gpointer p) -> gboolean {
                auto* r2 = static_cast<Run*>(p);
                if (r2->child) {
                    g_printerr("zqflasher-emu: the command did not end %u s after the signal; killing it\n",
                               kKillAfterSeconds);
                    transcript().write(JsonLine("killed", ""));
                    killGroup(r2->child);
                }
                return G_SOURCE_REMOVE;
            },
            r);
    };
    struct SigCtx {
        int sig;
        Run* run;
        void (*fn)(int, Run*);
    };
    static SigCtx ctx[3] = {{SIGINT, &run, onSignal}, {SIGTERM, &run, onSignal}, {SIGHUP, &run, onSignal}};
    for (SigCtx& c : ctx)
        g_unix_signal_add(c.sig,
                          [](gpointer p) -> gboolean {
                              auto* c2 = static_cast<SigCtx*>(p);
                              c2->fn(c2->sig, c2->run);
                              return G_SOURCE_CONTINUE;
                          },
                          &c);

    // On a terminal where the emulator is the foreground job, the command's group becomes the
    // foreground job: Ctrl-C and Ctrl-Z reach it directly, and it can read the terminal.
    static bool handTerminal = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
    run.terminalHandedOver = handTerminal;

    // The boards of parallel runs sit at the same port paths: each run gets a folder of its own
    // for zqflasher's board locks (inside the testbed, so it goes with it), unless one is given.
    const char* lockDir = std::getenv("ZQFLASHER_LOCK_DIR");
    if (!lockDir || !*lockDir) {
        g_autofree gchar* dir = g_build_filename(umockdev_testbed_get_root_dir(tb), "lock", nullptr);
        if (g_mkdir(dir, 01777) != 0 || chmod(dir, 01777) != 0) {
            g_printerr("zqflasher-emu: cannot create %s: %s\n", dir, g_strerror(errno));
            g_object_unref(tb);
            return 2;
        }
        setenv("ZQFLASHER_LOCK_DIR", dir, 1);
    }

    // Cable times count from the start of the command.
    for (auto& b : boards)
        b->startTimeline();
    // A finer timer slack shortens the child's short sleeps and poll time-outs.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    if (!g_spawn_async(
            nullptr, cargv.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN),
            [](gpointer) {
                setpgid(0, 0);
                if (handTerminal) {
                    signal(SIGTTOU, SIG_IGN);
                    tcsetpgrp(STDIN_FILENO, getpid());
                    signal(SIGTTOU, SIG_DFL);
                }
                prctl(PR_SET_PDEATHSIG, SIGKILL);
            },
            nullptr, &run.child, &err)) {
        g_printerr("zqflasher-emu: cannot start %s: %s\n", opt.command[0].c_str(), err->message);
        g_clear_error(&err);
        g_object_unref(tb);
        return 127;
    }

    g_child_watch_add(
        run.child,
        [](GPid pid, gint status, gpointer p) {
            auto* r = static_cast<Run*>(p);
            if (r->watchdogFired)
                r->exitCode = 124;
            else if (WIFEXITED(status))
                r->exitCode = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                r->exitCode = 128 + WTERMSIG(status);
            // What the command left running in its group would talk to boards that are about to go.
            kill(-pid, SIGKILL);
            r->child = 0;
            g_main_loop_quit(r->loop);
        },
        &run);
    if (opt.watchdog)
        g_timeout_add_seconds(
            opt.watchdog,
            [](gpointer p) -> gboolean {
                auto* r = static_cast<Run*>(p);
                if (r->child) {
                    r->watchdogFired = true;
                    transcript().write(JsonLine("watchdog", ""));
                    killGroup(r->child);
                }
                return G_SOURCE_REMOVE;
            },
            &run);

    g_main_loop_run(run.loop);

    if (run.terminalHandedOver) {
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(STDIN_FILENO, getpgrp());
        signal(SIGTTOU, SIG_DFL);
    }

    JsonLine done("exit", "");
    done.num("code", run.exitCode);
    transcript().write(done);

    g_object_unref(tb);
    setTestbed(nullptr);
    {
        std::lock_guard g(boardLock());
        boards.clear();
    }
    g_main_loop_unref(run.loop);
    g_key_file_free(kf);
    return run.exitCode;
}

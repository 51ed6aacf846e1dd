// zqemu: runs a command against emulated boards.
//
//   zqemu --scenario FILE --transcript FILE [--watchdog SECONDS] -- COMMAND [ARGS...]
//
// Builds a umockdev testbed with the boards of the scenario, starts COMMAND under the emulation,
// answers its device ioctls, writes the transcript and exits with COMMAND's exit status
// (124 when the watchdog killed it).
#include "emu.h"
#include "spi_board.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

using namespace zqemu;

namespace {

// The loader is given a bare library name here and so searches for it, while the shim is passed
// with its full path.
constexpr const char* kPreload = "libumockdev-preload.so.0";
constexpr const char* kShim = "libzqemu-uevent.so";

struct Options {
    std::string scenario, transcript;
    // In seconds; replaced by --watchdog when given.
    unsigned watchdog = 120;
    std::vector<std::string> command;
};

// Exit status 2 marks zqemu's own set-up errors, apart from the 124 of the watchdog and the 127 of
// a command that cannot be started.
int usage()
{
    g_printerr("usage: zqemu --scenario FILE --transcript FILE [--watchdog SECONDS] -- COMMAND [ARGS...]\n");
    return 2;
}

// Options are accepted only before "--"; the words after it go to the command untouched, even if
// they look like options. An unknown option, an option without a value, or a missing file name or
// command gives false.
bool parseArgs(int argc, char** argv, Options& o)
{
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Tested before the check for a following value, so a final "--" is not taken for an
        // incomplete option; the empty command is then refused at the end.
        if (a == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc)
            return false;
        if (a == "--scenario") {
            o.scenario = argv[++i];
        } else if (a == "--transcript") {
            o.transcript = argv[++i];
        } else if (a == "--watchdog") {
            char* end = nullptr;
            unsigned long v = std::strtoul(argv[++i], &end, 10);
            // Rejects trailing text such as "30s", and an empty value, which parses as 0. A
            // negative number wraps to a huge one in strtoul and fails the upper limit.
            if (!end || *end || v == 0 || v > 86400)
                return false;
            o.watchdog = static_cast<unsigned>(v);
        } else {
            return false;
        }
    }
    for (; i < argc; ++i)
        o.command.emplace_back(argv[i]);
    return !o.scenario.empty() && !o.transcript.empty() && !o.command.empty();
}

// Device removal and re-adding reach the child only when this process also runs under the preload.
// The uevent shim beside zqemu comes first, so that every process gets a uevent socket of its own
// (see preload/uevent_shim.c).
void reexecUnderPreload(char** argv)
{
    // Finding both names means that this is the second pass, after the execv below. Without this
    // test the process would re-execute itself forever.
    const char* pre = std::getenv("LD_PRELOAD");
    if (pre && std::strstr(pre, "libumockdev-preload") && std::strstr(pre, kShim))
        return;
    g_autofree gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    g_autofree gchar* dir = self ? g_path_get_dirname(self) : nullptr;
    g_autofree gchar* shim = dir ? g_build_filename(dir, kShim, nullptr) : nullptr;
    if (!shim || !g_file_test(shim, G_FILE_TEST_IS_REGULAR)) {
        g_printerr("zqemu: %s is missing beside zqemu\n", kShim);
        std::exit(2);
    }
    std::string value = std::string(shim) + ":" + kPreload;
    // Libraries that were already preloaded are kept, but behind the two that must come first.
    if (pre && *pre)
        value += std::string(":") + pre;
    setenv("LD_PRELOAD", value.c_str(), 1);
    // A sanitizer runtime must otherwise come first in the library list.
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (!asan || !std::strstr(asan, "verify_asan_link_order")) {
        std::string opts = asan && *asan ? std::string(asan) + ":" : "";
        opts += "verify_asan_link_order=0";
        // The sanitizer reads its options when a process starts, so the variable has to be set
        // before the exec. Options given by the user stay in front.
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
    }
    // The same arguments are passed on, so main parses them again in the new image. execv returns
    // only on failure, which is why the lines after it need no condition.
    execv("/proc/self/exe", argv);
    g_printerr("zqemu: cannot re-exec under the preload: %s\n", g_strerror(errno));
    std::exit(2);
}

// State shared by main and the GLib callbacks. It lives on main's stack, which is enough because
// the callbacks run inside g_main_loop_run.
struct Run {
    GMainLoop* loop = nullptr;
    // Zero once the child has been reaped. The kill paths test it, so a process id that the system
    // may have given to another process is never signalled.
    GPid child = 0;
    int exitCode = 0;
    bool watchdogFired = false;
};

// Gives a text key for a place on a bus: bus 1 with ports 2 and 3 becomes "1-2.3.", and a root
// hub, with no ports, becomes "1-".
std::string portsKey(int bus, const std::vector<int>& ports)
{
    std::string k = std::to_string(bus) + "-";
    for (int p : ports)
        k += std::to_string(p) + ".";
    return k;
}

// Works in passes: parse all USB groups, settle the ports, check for clashes, then create the
// devices. Mistakes in the USB part are thus reported before a device appears. SPI boards are
// added last.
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
    // Ports named in the scenario are reserved before free ones are handed out, so a board without
    // a path cannot take a port that a later group asks for. If ports 1 and 3 are named on a bus,
    // the unnamed boards get 2 and then 4.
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
        // The board's own key is already in the set, so coming back on the same bus must not be
        // tested, or it would clash with itself. The insert also reserves the place against later
        // boards.
        if (s.reenumBus && *s.reenumBus != s.bus && !taken.insert(portsKey(*s.reenumBus, s.ports)).second) {
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                        "[usb %s]: port path on reenum_bus already used", s.name.c_str());
            return false;
        }
    }

    // Root hubs, then the hubs on every path (shallow first), then the boards in file order.
    std::set<int> buses;
    // An ordered map keyed by depth, so that walking it creates each parent hub before the hubs
    // plugged into it.
    std::map<size_t, std::vector<std::pair<int, std::vector<int>>>> hubsByDepth;
    std::set<std::string> hubKeys;
    for (const UsbSpec& s : specs) {
        // A set, so a reenum_bus equal to the board's own bus is handled once. A different bus
        // gets its own chain of hubs from the start, ready for the board's return.
        std::set<int> own = {s.bus};
        if (s.reenumBus)
            own.insert(*s.reenumBus);
        for (int bus : own) {
            buses.insert(bus);
            // Each proper prefix of the path is a hub. Ports 1, 4, 2 need hubs at 1 and at 1.4;
            // the last port belongs to the board itself.
            for (size_t d = 1; d < s.ports.size(); ++d) {
                std::vector<int> prefix(s.ports.begin(), s.ports.begin() + static_cast<long>(d));
                std::string k = portsKey(bus, prefix);
                if (taken.count(k)) {
                    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                                "[usb %s]: a board sits where a hub of this path must be", s.name.c_str());
                    return false;
                }
                // Boards that share part of a path share its hubs; insert reports whether this one
                // is new.
                if (hubKeys.insert(k).second)
                    hubsByDepth[d].emplace_back(bus, prefix);
            }
        }
    }
    // Describes a hub as an inert board, so hubs go through the same open and plug steps as real
    // boards. Empty ports stand for the root hub of the bus.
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
    // The specs are moved from here and must not be read afterwards.
    for (UsbSpec& s : specs)
        boards.push_back(std::make_unique<UsbBoard>(std::move(s)));

    // A board with plug_at_ms joins the bus later (UsbBoard::startTimeline).
    for (auto& b : boards)
        if (!b->open(error) || (b->presentAtStart() && !b->plug("enumerate", error)))
            return false;

    for (gsize i = 0; i < ngroups; ++i) {
        if (std::strncmp(groups[i], "spi ", 4) != 0)
            continue;
        // The callback sends the SPI board's lines into the same transcript as the USB events.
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
    if (!parseArgs(argc, argv, opt))
        return usage();
    // Comes before the transcript and the testbed are created, because the exec would throw away
    // what this process had set up.
    reexecUnderPreload(argv);
    elapsedMs();

    if (!transcript().open(opt.transcript)) {
        g_printerr("zqemu: cannot write %s: %s\n", opt.transcript.c_str(), g_strerror(errno));
        return 2;
    }
    GKeyFile* kf = g_key_file_new();
    GError* err = nullptr;
    if (!g_key_file_load_from_file(kf, opt.scenario.c_str(), G_KEY_FILE_NONE, &err)) {
        g_printerr("zqemu: scenario %s: %s\n", opt.scenario.c_str(), err->message);
        return 2;
    }

    UMockdevTestbed* tb = umockdev_testbed_new();
    setTestbed(tb);
    std::vector<std::unique_ptr<UsbBoard>> boards;
    if (!buildBoards(kf, boards, &err)) {
        g_printerr("zqemu: %s\n", err ? err->message : "cannot build the boards");
        g_clear_error(&err);
        g_object_unref(tb);
        return 2;
    }

    Run run;
    run.loop = g_main_loop_new(nullptr, FALSE);
    // These point into opt.command's strings, which must stay unchanged until the spawn. The
    // closing null pointer is the end mark that exec needs.
    std::vector<char*> cargv;
    for (auto& a : opt.command)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // Cable times count from the start of the command.
    for (auto& b : boards)
        b->startTimeline();
    // A finer timer slack shortens the child's short sleeps and poll time-outs.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    if (!g_spawn_async(
            nullptr, cargv.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN),
            [](gpointer) {
                // Its own process group lets a kill with the negative id reach the command's
                // children as well.
                setpgid(0, 0);
                // If zqemu itself dies, the kernel kills the command, so no orphan keeps running
                // against boards that are gone.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
            },
            nullptr, &run.child, &err)) {
        g_printerr("zqemu: cannot start %s: %s\n", opt.command[0].c_str(), err->message);
        g_clear_error(&err);
        g_object_unref(tb);
        return 127;
    }

    // Needs the child to be left unreaped by the spawn flags. This callback is what ends the main
    // loop.
    g_child_watch_add(
        run.child,
        [](GPid, gint status, gpointer p) {
            auto* r = static_cast<Run*>(p);
            // Tested first because the watchdog's SIGKILL would otherwise be reported as 128 + 9 =
            // 137. Other deaths by signal keep that shell convention.
            if (r->watchdogFired)
                r->exitCode = 124;
            else if (WIFEXITED(status))
                r->exitCode = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                r->exitCode = 128 + WTERMSIG(status);
            r->child = 0;
            g_main_loop_quit(r->loop);
        },
        &run);
    // Fires once. It does not quit the loop: killing the command triggers the child watch, which
    // sets the exit code and then quits.
    g_timeout_add_seconds(
        opt.watchdog,
        [](gpointer p) -> gboolean {
            auto* r = static_cast<Run*>(p);
            if (r->child) {
                r->watchdogFired = true;
                transcript().write(JsonLine("watchdog", ""));
                kill(-r->child, SIGKILL);
                // The second kill reaches the child even if it has not moved into its own group.
                kill(r->child, SIGKILL);
            }
            return G_SOURCE_REMOVE;
        },
        &run);
    auto onSignal = [](gpointer p) -> gboolean {
        auto* r = static_cast<Run*>(p);
        if (r->child) {
            kill(-r->child, SIGKILL);
            kill(r->child, SIGKILL);
        }
        // The handler stays installed for further signals. The run still ends through the child
        // watch, so the exit event gets written.
        return G_SOURCE_CONTINUE;
    };
    // GLib delivers these from the main loop, not inside a real signal handler, so the callback
    // may use Run without further care.
    g_unix_signal_add(SIGTERM, onSignal, &run);
    g_unix_signal_add(SIGINT, onSignal, &run);

    g_main_loop_run(run.loop);

    JsonLine done("exit", "");
    done.num("code", run.exitCode);
    transcript().write(done);

    g_object_unref(tb);
    // The global pointer is reset before the boards are destroyed, since the unref above may have
    // freed the testbed.
    setTestbed(nullptr);
    {
        // The inner scope holds the lock just while the boards are destroyed.
        std::lock_guard g(boardLock());
        boards.clear();
    }
    g_main_loop_unref(run.loop);
    g_key_file_free(kf);
    return run.exitCode;
}

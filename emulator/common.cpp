// JSON lines, the transcript, global state and the scenario reader of zqflasher-emu.
#include "emu.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zqemu {

// ---------------------------------------------------------------- JSON

std::string hexOf(std::span<const uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // The high half of the byte goes first, so 0x5A becomes "5a".
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string sha256Of(std::span<const uint8_t> bytes)
{
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, bytes.data(), static_cast<gssize>(bytes.size()));
    // The string belongs to the checksum object, so it is copied into out before g_checksum_free
    // releases it.
    std::string out = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return out;
}

std::string jsonEscape(std::string_view s)
{
    std::string out;
    // Reading the bytes as unsigned keeps those from 0x80 up out of the control-character test
    // below, so UTF-8 text passes through unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Starts the object with its event name, optional device and time, and leaves it open so that the
// field methods can append to body_. The spacing matters: the benchmarks' transcript_times looks
// for literal text such as "ev":"cbw" and "t":, which a space after a colon would break.
JsonLine::JsonLine(std::string_view event, std::string_view dev)
{
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", elapsedMs());
    body_ = "{\"ev\":\"" + jsonEscape(event) + "\"";
    if (!dev.empty())
        body_ += ",\"dev\":\"" + jsonEscape(dev) + "\"";
    body_ += ",\"t\":";
    body_ += t;
}

// The comma can be written unconditionally because the constructor has already put "ev" and "t" in
// front of any field added here.
void JsonLine::key(std::string_view k)
{
    body_ += ",\"";
    body_ += jsonEscape(k);
    body_ += "\":";
}

JsonLine& JsonLine::num(std::string_view k, long long value)
{
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::str(std::string_view k, std::string_view value)
{
    key(k);
    body_ += "\"" + jsonEscape(value) + "\"";
    return *this;
}

JsonLine& JsonLine::flag(std::string_view k, bool value)
{
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

// Commas go between values, so an empty vector gives [].
JsonLine& JsonLine::nums(std::string_view k, const std::vector<long long>& values)
{
    key(k);
    body_ += "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            body_ += ",";
        body_ += std::to_string(values[i]);
    }
    body_ += "]";
    return *this;
}

// Records the length, then the bytes themselves when there are at most 64 of them or fullHex asks
// for it, and otherwise their SHA-256. A 65536-byte data phase thus takes 64 hex digits instead of
// 131072, and two transfers can still be compared.
JsonLine& JsonLine::payload(std::span<const uint8_t> bytes, bool fullHex)
{
    num("len", static_cast<long long>(bytes.size()));
    if (fullHex || bytes.size() <= 64)
        str("hex", hexOf(bytes));
    else
        str("sha256", sha256Of(bytes));
    return *this;
}

// ---------------------------------------------------------------- transcript

bool Transcript::open(const std::string& path)
{
    std::lock_guard g(mutex_);
    // Mode "w" empties an existing file, so a transcript holds the events of one run.
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
}

void Transcript::write(const JsonLine& line)
{
    writeRaw(line.text());
}

// The mutex is held over the text, the newline and the flush, so lines from different threads
// cannot mix. Flushing after each line lets a reader see it at once and keeps it if the process is
// killed later. Without an open file the line is dropped.
void Transcript::writeRaw(const std::string& objectText)
{
    std::lock_guard g(mutex_);
    if (!file_)
        return;
    std::fputs(objectText.c_str(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

Transcript::~Transcript()
{
    if (file_)
        std::fclose(file_);
}

Transcript& transcript()
{
    // Built at the first call and destroyed at normal process exit, when the destructor closes the
    // file.
    static Transcript t;
    return t;
}

// The zero point is set by the first call, not by the start of the process, so only differences
// between times mean something across runs. The steady clock keeps them from jumping when the
// system time is changed.
double elapsedMs()
{
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// ---------------------------------------------------------------- globals

std::recursive_mutex& boardLock()
{
    // Recursive, so a function that holds the lock may call another that takes it again on the
    // same thread.
    static std::recursive_mutex m;
    return m;
}

// A plain pointer with no reference taken: whoever calls setTestbed must keep the testbed alive
// while testbed() can still be used.
static UMockdevTestbed* g_testbed = nullptr;
UMockdevTestbed* testbed() { return g_testbed; }
void setTestbed(UMockdevTestbed* tb) { g_testbed = tb; }

// Queues fn to run once on the default main context, after delayMs or, when that is 0, as soon as
// the loop is idle. It returns without waiting, so whatever fn refers to must still exist when it
// runs, and nothing happens until that context is iterated.
void runOnMainLoop(unsigned delayMs, std::function<void()> fn)
{
    auto* heap = new std::function<void()>(std::move(fn));
    GSource* src = delayMs ? g_timeout_source_new(delayMs) : g_idle_source_new();
    g_source_set_callback(
        src,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // Removing the source after one call also triggers the destroy callback below, which
            // deletes the heap copy of fn. Deleting it inside this callback as well would free it
            // twice.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(src, g_main_context_default());
    // The context took its own reference in g_source_attach; this drops the one from creating the
    // source.
    g_source_unref(src);
}

// Takes an exclusive flock on the testbed's root directory, which excludes other processes and
// other threads too, since each object opens the directory for itself. It blocks until the lock is
// free and retries when a signal interrupts the wait. With no testbed set, or when the directory
// cannot be opened, it returns without a lock.
UeventSendLock::UeventSendLock()
{
    if (!testbed())
        return;
    g_autofree gchar* root = umockdev_testbed_get_root_dir(testbed());
    // The lock belongs to the open file description, so a program started meanwhile would keep it
    // held if it inherited this descriptor; O_CLOEXEC prevents that.
    fd_ = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0)
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
}

UeventSendLock::~UeventSendLock()
{
    // Closing the descriptor releases the lock, so no separate unlock is needed.
    if (fd_ >= 0)
        ::close(fd_);
}

// CRC-16 with polynomial 0x1021, start value 0xFFFF, high bit first and no final inversion. The
// ASCII text "123456789" gives 0x29B1, and empty input gives 0xFFFF.
uint16_t crcCcitt(std::span<const uint8_t> bytes)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= static_cast<uint16_t>(b) << 8;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// ---------------------------------------------------------------- scenario

namespace {

// Accepts text that strtoull consumes to its end: "12" passes, "12ms" and an empty string do not.
// Base 0 means that 0x10 is 16 and that 010 is octal, thus 8.
bool parseNumber(const std::string& text, unsigned long long& out)
{
    if (text.empty())
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

// Returns false in every case, so that a parser can set the error and leave in one statement.
bool fail(GError** error, const char* group, const std::string& what)
{
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "[%s]: %s", group, what.c_str());
    return false;
}

// A missing key is a success with present false and out untouched; false means the key is there
// but is malformed or above max. Callers need both results to tell "keep the default" from "stop
// with an error".
bool getNumber(GKeyFile* kf, const char* group, const char* key, unsigned long long max,
               unsigned long long& out, GError** error, bool& present)
{
    present = false;
    if (!g_key_file_has_key(kf, group, key, nullptr))
        return true;
    g_autofree gchar* raw = g_key_file_get_string(kf, group, key, nullptr);
    std::string text = raw ? g_strstrip(raw) : "";
    if (!parseNumber(text, out) || out > max)
        return fail(error, group, std::string("bad number for ") + key + ": '" + text + "'");
    present = true;
    return true;
}

// The default max is the largest value of an unsigned T, so for a 16-bit field 0x10000 is refused
// instead of being cut down to 0. A missing key leaves out at the value it had.
template <typename T>
bool number(GKeyFile* kf, const char* group, const char* key, T& out, GError** error,
            unsigned long long max = static_cast<unsigned long long>(static_cast<T>(~0ull)))
{
    unsigned long long v = 0;
    bool present = false;
    if (!getNumber(kf, group, key, max, v, error, present))
        return false;
    if (present)
        out = static_cast<T>(v);
    return true;
}

// Unlike number(), this keeps "not given" apart from 0: a missing key leaves the optional as it
// was. It takes no max, so narrower limits have to be checked by the caller afterwards.
template <typename T>
bool optNumber(GKeyFile* kf, const char* group, const char* key, std::optional<T>& out, GError** error)
{
    unsigned long long v = 0;
    bool present = false;
    if (!getNumber(kf, group, key, static_cast<unsigned long long>(static_cast<T>(~0ull)), v, error, present))
        return false;
    if (present)
        out = static_cast<T>(v);
    return true;
}

// A comma-separated list of times in milliseconds, each at most a day.
bool timeList(GKeyFile* kf, const char* group, const char* key, std::vector<unsigned>& out, GError** error)
{
    if (!g_key_file_has_key(kf, group, key, nullptr))
        return true;
    g_autofree gchar* raw = g_key_file_get_string(kf, group, key, nullptr);
    // An empty value splits into no parts and adds nothing, but "100,,200" fails because its
    // middle part is empty. The parts are copies, so stripping them leaves raw intact for the
    // error message.
    g_auto(GStrv) parts = g_strsplit(raw ? raw : "", ",", -1);
    for (int i = 0; parts[i]; ++i) {
        unsigned long long v = 0;
        if (!parseNumber(g_strstrip(parts[i]), v) || v > 86400000)
            return fail(error, group, std::string("bad time list for ") + key + ": '" + (raw ? raw : "") + "'");
        out.push_back(static_cast<unsigned>(v));
    }
    return true;
}

// The cable goes in (plug_at_ms, or before the start), out, in, out, ...: each time later than the one before.
bool checkTimeline(const char* group, const UsbSpec& s, GError** error)
{
    // There may be as many replugs as unplugs, or one fewer when the cable stays out at the end.
    // One unplug with two replugs is refused.
    if (s.replugAtMs.size() > s.unplugAtMs.size() || s.unplugAtMs.size() > s.replugAtMs.size() + 1)
        return fail(error, group, "unplug_at_ms and replug_at_ms must alternate, starting with an unplug");
    // Without plug_at_ms the board is in from the start, and -1 lets the first unplug come at 0.
    // With a plug at 100, unplugs at 500 and 900 and a replug at 700, last goes 100, 500, 700, 900
    // and the list passes; a replug at 500 would fail, since equal times are refused.
    long long last = s.plugAtMs ? static_cast<long long>(*s.plugAtMs) : -1;
    for (size_t i = 0; i < s.unplugAtMs.size(); ++i) {
        if (s.unplugAtMs[i] <= last)
            return fail(error, group, "unplug_at_ms: each unplug must come after the plug before it");
        last = s.unplugAtMs[i];
        if (i < s.replugAtMs.size()) {
            if (s.replugAtMs[i] <= last)
                return fail(error, group, "replug_at_ms: each replug must come after the unplug before it");
            last = s.replugAtMs[i];
        }
    }
    return true;
}

// A missing key gives nullopt and an empty value gives "", so value_or defaults apply just to keys
// that are absent.
std::optional<std::string> getString(GKeyFile* kf, const char* group, const char* key)
{
    if (!g_key_file_has_key(kf, group, key, nullptr))
        return std::nullopt;
    g_autofree gchar* raw = g_key_file_get_string(kf, group, key, nullptr);
    return std::string(raw ? raw : "");
}

bool parseAfter(const std::string& v, AfterReset& out)
{
    static const std::map<std::string, AfterReset> names = {
        {"none", AfterReset::None}, {"loader", AfterReset::Loader}, {"maskrom", AfterReset::Maskrom},
        {"gone", AfterReset::Gone}, {"auto", AfterReset::Auto}};
    auto it = names.find(v);
    if (it == names.end())
        return false;
    out = it->second;
    return true;
}

// Reads a kind followed by key=value words, such as "status opcode=0x15 nth=3". f may be partly
// filled when this returns false, so it should be used only after success.
bool parseFault(const std::string& text, FaultSpec& f)
{
    g_auto(GStrv) words = g_strsplit_set(text.c_str(), " \t", -1);
    bool first = true;
    for (int i = 0; words[i]; ++i) {
        std::string w = words[i];
        // g_strsplit_set yields an empty word between two adjacent blanks; skipping these allows
        // repeated spaces and tabs.
        if (w.empty())
            continue;
        if (first) {
            f.kind = w;
            first = false;
            continue;
        }
        auto eq = w.find('=');
        if (eq == std::string::npos)
            return false;
        std::string k = w.substr(0, eq), v = w.substr(eq + 1);
        // Handled before the number check because its value is text. As the words are split at
        // blanks, a path cannot contain any.
        if (k == "path") {
            f.path = v;
            continue;
        }
        unsigned long long n = 0;
        if (!parseNumber(v, n))
            return false;
        // Name and range are tested together, so a value out of range falls through to the last
        // branch and is refused just like an unknown key.
        if (k == "opcode" && n <= 0xFF)
            f.opcode = static_cast<int>(n);
        else if (k == "nth" && n <= 0xFFFFFFFF)
            f.nth = static_cast<unsigned>(n);
        else if (k == "count" && n <= 1000)
            f.count = static_cast<unsigned>(n);
        else if (k == "len" && n <= (32u << 20))
            f.len = static_cast<unsigned>(n);
        else if (k == "ms" && n <= 600000)
            f.ms = static_cast<unsigned>(n);
        else if (k == "after_bytes")
            f.afterBytes = n;
        else if (k == "size")
            f.size = n;
        else
            return false;
    }
    static const std::set<std::string> kinds = {"status",     "stale_csw",  "no_csw", "short_csw", "partial_csw",
                                                "stall_data", "short_data", "unplug", "delay",     "stall_control",
                                                "truncate_file"};
    // A full status block is 13 bytes, so a short one cannot be longer.
    if (f.kind == "short_csw" && f.len > 13)
        return false;
    // first is still true when the text held no words at all, which makes an empty fault an error.
    return !first && kinds.count(f.kind) && (f.kind != "truncate_file" || !f.path.empty());
}

}  // namespace

// Fills s from one scenario group; keys that are absent leave its fields alone, apart from the
// interface and behaviour defaults below. On false, error is set and s may be partly filled.
bool parseUsbGroup(GKeyFile* kf, const char* group, UsbSpec& s, GError** error)
{
    // A new key must be added here as well as read below, or the loop refuses the scenario that
    // uses it.
    static const std::set<std::string> known = {
        "vid", "pid", "bcdusb", "bcddevice", "serial", "bus", "ports", "interface", "behaviour", "storage",
        "storage_size", "tur_status", "tur_residue", "after_port_reset", "after_device_reset", "gone_delay_ms",
        "reenum_delay_ms", "reenum_vid", "reenum_pid", "reenum_bcdusb", "reenum_bus", "caps", "plug_at_ms",
        "unplug_at_ms", "replug_at_ms"};
    gsize nkeys = 0;
    g_auto(GStrv) keys = g_key_file_get_keys(kf, group, &nkeys, nullptr);
    for (gsize i = 0; i < nkeys; ++i) {
        std::string k = keys[i];
        // Any key with this prefix is a fault, so a group can hold several under different names,
        // such as fault1 and fault2; GKeyFile keeps one value per name. They are stored in the
        // order of the file.
        if (g_str_has_prefix(keys[i], "fault")) {
            FaultSpec f;
            auto v = getString(kf, group, keys[i]);
            if (!parseFault(*v, f))
                return fail(error, group, "bad " + k + " '" + *v + "'");
            s.faults.push_back(f);
        } else if (!known.count(k)) {
            return fail(error, group, "unknown key " + k);
        }
    }

    // The chain stops at the first failure, which matters because a GError must not be set a
    // second time.
    if (!number(kf, group, "vid", s.vid, error) || !number(kf, group, "pid", s.pid, error) ||
        !number(kf, group, "bcdusb", s.bcdUsb, error) || !number(kf, group, "bcddevice", s.bcdDevice, error) ||
        !number(kf, group, "bus", s.bus, error, 255) || !number(kf, group, "storage_size", s.storageSize, error) ||
        !number(kf, group, "tur_status", s.turStatus, error) ||
        !number(kf, group, "gone_delay_ms", s.goneDelayMs, error, 600000) ||
        !number(kf, group, "reenum_delay_ms", s.reenumDelayMs, error, 600000) ||
        !number(kf, group, "caps", s.caps, error) || !optNumber(kf, group, "reenum_vid", s.reenumVid, error) ||
        !optNumber(kf, group, "reenum_pid", s.reenumPid, error) ||
        !optNumber(kf, group, "reenum_bcdusb", s.reenumBcdUsb, error) ||
        !optNumber(kf, group, "reenum_bus", s.reenumBus, error) || !optNumber(kf, group, "plug_at_ms", s.plugAtMs, error))
        return false;
    if (s.plugAtMs && *s.plugAtMs > 86400000)
        return fail(error, group, "plug_at_ms must be at most a day");
    // The upper limit of bus was passed to number() above, so just the lower one is left;
    // reenum_bus came through optNumber and needs both.
    if (s.bus < 1 || (s.reenumBus && (*s.reenumBus < 1 || *s.reenumBus > 255)))
        return fail(error, group, s.bus < 1 ? "bus must be 1..255" : "reenum_bus must be 1..255");
    // checkTimeline compares the two lists with plugAtMs, so it has to come after all three are
    // read.
    if (!timeList(kf, group, "unplug_at_ms", s.unplugAtMs, error) ||
        !timeList(kf, group, "replug_at_ms", s.replugAtMs, error) || !checkTimeline(group, s, error))
        return false;
    if (s.storageSize % 512)
        return fail(error, group, "storage_size must be a multiple of 512");

    s.serial = getString(kf, group, "serial");
    if (auto v = getString(kf, group, "storage"))
        s.storagePath = *v;

    if (auto v = getString(kf, group, "ports")) {
        g_auto(GStrv) parts = g_strsplit(v->c_str(), ".", -1);
        for (int i = 0; parts[i]; ++i) {
            unsigned long long p = 0;
            // "1.4" becomes ports 1 and 4. An empty part, as in "1..4", fails in parseNumber.
            if (!parseNumber(parts[i], p) || p < 1 || p > 255)
                return fail(error, group, "bad ports '" + *v + "'");
            s.ports.push_back(static_cast<int>(p));
        }
        if (s.ports.empty() || s.ports.size() > 7)
            return fail(error, group, "ports needs 1 to 7 numbers");
    }

    std::string ifaces = getString(kf, group, "interface").value_or("vendor");
    // "none" adds no interface, while a missing key means one vendor interface.
    if (ifaces != "none") {
        g_auto(GStrv) parts = g_strsplit(ifaces.c_str(), ",", -1);
        for (int i = 0; parts[i]; ++i) {
            std::string w = g_strstrip(parts[i]);
            InterfaceSpec is;
            // The fallback form is three hexadecimal bytes without a prefix, each at most ff.
            // "08/06/50" gives the same three bytes as "msc" but the kind Other.
            unsigned a = 0, b = 0, c = 0;
            if (w == "vendor") {
                is.kind = InterfaceKind::Vendor;
            } else if (w == "msc") {
                is = {InterfaceKind::Msc, 0x08, 0x06, 0x50};
            } else if (w == "vendor-out-only") {
                is.kind = InterfaceKind::VendorOutOnly;
            } else if (w == "vendor-interrupt") {
                is.kind = InterfaceKind::VendorInterrupt;
            } else if (std::sscanf(w.c_str(), "%x/%x/%x", &a, &b, &c) == 3 && a <= 0xFF && b <= 0xFF && c <= 0xFF) {
                is = {InterfaceKind::Other, static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)};
            } else {
                return fail(error, group, "bad interface '" + w + "'");
            }
            s.interfaces.push_back(is);
        }
    }

    // With no behaviour key the low bit of bcdUsb decides, so it must have been read already:
    // 0x0201, as in the benchmarks' scenario, gives loader and 0x0200 gives maskrom.
    std::string beh = getString(kf, group, "behaviour").value_or((s.bcdUsb & 1) ? "loader" : "maskrom");
    if (beh == "loader")
        s.behaviour = Behaviour::Loader;
    else if (beh == "maskrom")
        s.behaviour = Behaviour::Maskrom;
    else if (beh == "inert")
        s.behaviour = Behaviour::Inert;
    else
        return fail(error, group, "bad behaviour '" + beh + "'");

    if (auto v = getString(kf, group, "after_port_reset"); v && !parseAfter(*v, s.afterPortReset))
        return fail(error, group, "bad after_port_reset '" + *v + "'");
    if (auto v = getString(kf, group, "after_device_reset"); v && !parseAfter(*v, s.afterDeviceReset))
        return fail(error, group, "bad after_device_reset '" + *v + "'");

    if (auto v = getString(kf, group, "tur_residue")) {
        std::string hex = *v;
        if (hex.size() != 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return fail(error, group, "tur_residue needs 8 hex digits");
        // Two digits make one byte, in the order written: "12345678" gives 0x12, 0x34, 0x56, 0x78.
        // The check above ensures that std::stoul finds digits in every pair and does not throw.
        for (int i = 0; i < 4; ++i)
            s.turResidue[i] = static_cast<uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    }
    return true;
}

}  // namespace zqemu

// The SPI board of zqemu: a spidev node whose ioctls reach a model of a board that boots over
// SPI. The model decodes the wire commands (write frame 0x11, read command 0x77, status register 2),
// keeps a sparse device memory, answers mailbox requests as the boot ROM and the loader do, and
// injects the faults the scenario asks for. Keys and events: tests/emulator/SPI.md.
#include "spi_board.h"

#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu.h"

namespace zqemu {

namespace {

// The mailbox lies inside the kSramBase range (0xFEC00000 to 0xFEC1FFFF), so an address test has
// to ask for the mailbox before it asks for SRAM. The mailbox bytes live in their own array, not
// in the sparse memory.
constexpr uint32_t kMailbox = 0xFEC0F000;
constexpr uint32_t kMailboxSize = 0x50;
constexpr uint32_t kSramBase = 0xFEC00000;
constexpr uint32_t kSramSize = 0x20000;
constexpr uint32_t kWindow = 0xFEC04000;
constexpr uint32_t kWindowSize = 0x10000;
constexpr uint32_t kRegBase = 0xFF520000;
constexpr uint32_t kRegSize = 0x10;
constexpr uint32_t kReadyFlag = 0x0FF0AA55;
// Going over this limit or kMaxReadLen puts a protocol error in the transcript; the transfer is
// still carried out.
constexpr uint32_t kMaxWritePayload = 3072;
constexpr uint32_t kMaxReadLen = 2048;

// ---------------------------------------------------------------- checksums

// The loader checksum: MSB first over 0x04C10DB7, no reflection, no inversion.
uint32_t crc32Loader(std::span<const uint8_t> bytes, uint32_t crc = 0)
{
    // Each entry is the remainder of one byte shifted through eight rounds. Entry 1 starts as
    // 0x01000000, reaches the top bit after seven shifts and becomes 0x04C10DB7 on the eighth.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t {};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C10DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    // The running value can be passed back in as crc to continue over a second block. From the
    // default start of 0, zero bytes leave it at 0, so a range that was never written has checksum
    // 0.
    for (uint8_t b : bytes)
        crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
    return crc;
}

// The top byte is widened before the shift because p[3] << 24 as a plain int could run into the
// sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// ---------------------------------------------------------------- scenario

// "ADDR" or "ADDR@N": the N-th access (1-based) at ADDR, or every access when N is absent.
struct AddrRule {
    uint32_t addr = 0;
    // 0 stands for every access, which is why the parser refuses an explicit "@0".
    unsigned nth = 0;
};

// "KIND" or "KIND@N" for requests: KIND is 0x471, 0x472, WRT1, WRT2, RUN or RSAK.
struct RequestRule {
    std::string kind;
    // Counted per kind in post(), not over the requests as a whole; 0 matches each request of that
    // kind.
    unsigned nth = 0;
};

// The defaults here are the behaviour of a board whose scenario group names no keys: a key that is
// absent leaves its field untouched.
struct SpiSpec {
    std::string name;
    std::string node = "spidev0.0";
    std::vector<std::string> devEntries;
    std::vector<std::string> devDirs;
    bool loaderRunning = false;
    uint32_t speedHz = 12000000;
    // 0 means no ceiling. Otherwise a higher requested speed is stored as this value and the ioctl
    // still succeeds.
    uint32_t speedMaxHz = 0;
    bool failSpeedRead = false;
    bool failSpeedWrite = false;
    // Number of status reads answered "not ready" before the first ready one: 0 is ready at once,
    // 2 is ready on the third read, -1 is never ready.
    long readyAfterReads = 0;
    long loaderReadyAfterReads = 2;
    uint32_t notReadyValue = 0;
    // 1-based and lasting: with 3, the first two status reads work and the third and later ones
    // fail. 0 turns it off.
    unsigned failStatus2From = 0;
    std::vector<AddrRule> failWrite, failRead, corruptRead;
    uint32_t ctrl0 = 0x0000000C;
    // Bits set here are cleared from the first register word, both in its initial value and after
    // a write to the registers.
    uint32_t ctrl0StuckMask = 0;
    // Mailbox reads that still show the request as posted. With 1, the first read sees it pending
    // and the second sees the verdict.
    unsigned busyPolls = 1;
    uint32_t okStatus = 0;
    uint32_t failStatusValue = 0x8;
    std::vector<RequestRule> failRequest, pendingRequest;
    // DDR starts at address 0, so this is also the first address past its end.
    uint32_t ddrSize = 0x20000000;
    std::string truncatePath;  // shortened to truncateSize at the first write to the data window
    unsigned long long truncateSize = 0;
    unsigned dropWindowPass = 0;  // the N-th series of data-window writes is not stored; 0: none
};

bool parseU64(const std::string& text, unsigned long long& out)
{
    if (text.empty())
        return false;
    // strtoull reports overflow through errno alone, so errno must be cleared first. Base 0 takes
    // decimal, 0x hex and leading-zero octal, so "010" is 8.
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(text.c_str(), &end, 0);
    // The end pointer check refuses trailing text such as "12k". strtoull accepts a minus sign and
    // wraps the value, hence the look at the first character. On failure out may already have been
    // overwritten.
    return errno == 0 && end && *end == '\0' && text[0] != '-';
}

// Reads typed values from one group and remembers the first bad one. After that text() and list()
// return nothing, so the caller can run through a long row of getters and check ok() once at the
// end.
class KeyReader {
public:
    KeyReader(GKeyFile* kf, const char* group, GError** error) : kf_(kf), group_(group), error_(error) {}

    bool ok() const { return ok_; }

    std::optional<std::string> text(const char* key)
    {
        if (!ok_ || !g_key_file_has_key(kf_, group_, key, nullptr))
            return std::nullopt;
        gchar* v = g_key_file_get_string(kf_, group_, key, nullptr);
        // A value GLib cannot decode arrives as NULL and turns into an empty string, which the
        // numeric and boolean getters then refuse.
        std::string s = v ? v : "";
        g_free(v);
        return s;
    }

    void u32(const char* key, uint32_t& out)
    {
        if (auto t = text(key)) {
            unsigned long long v = 0;
            if (!parseU64(*t, v) || v > 0xFFFFFFFFull)
                bad(key, *t);
            else
                out = static_cast<uint32_t>(v);
        }
    }
    void count(const char* key, unsigned& out)
    {
        // Starts from the current value so that a missing or bad key leaves the default in place.
        uint32_t v = out;
        u32(key, v);
        out = v;
    }
    // A read count, or -1 for "never".
    void reads(const char* key, long& out)
    {
        // The upper bound in the numeric branch keeps the value within a long even where long has
        // 32 bits.
        if (auto t = text(key)) {
            unsigned long long v = 0;
            if (*t == "-1" || *t == "never")
                out = -1;
            else if (parseU64(*t, v) && v < 0x7FFFFFFF)
                out = static_cast<long>(v);
            else
                bad(key, *t);
        }
    }
    void boolean(const char* key, bool& out)
    {
        if (auto t = text(key)) {
            if (*t == "true" || *t == "1")
                out = true;
            else if (*t == "false" || *t == "0")
                out = false;
            else
                bad(key, *t);
        }
    }
    std::vector<std::string> list(const char* key)
    {
        std::vector<std::string> items;
        if (!ok_ || !g_key_file_has_key(kf_, group_, key, nullptr))
            return items;
        gsize n = 0;
        gchar** v = g_key_file_get_string_list(kf_, group_, key, &n, nullptr);
        for (gsize i = 0; v && i < n; ++i) {
            // g_strstrip trims in place and returns a pointer into the same string, so g_strfreev
            // below still frees it. Items that are blank after trimming are dropped.
            std::string s = g_strstrip(v[i]);
            if (!s.empty())
                items.push_back(s);
        }
        g_strfreev(v);
        return items;
    }
    void addrRules(const char* key, std::vector<AddrRule>& out)
    {
        for (const std::string& item : list(key)) {
            AddrRule r;
            unsigned long long a = 0, n = 0;
            // With no '@', find gives npos and substr(0, npos) is the whole item. "0xFEC04000@3"
            // becomes address 0xFEC04000 with nth 3.
            const auto at = item.find('@');
            if (!parseU64(item.substr(0, at), a) || a > 0xFFFFFFFFull ||
                (at != std::string::npos && (!parseU64(item.substr(at + 1), n) || n == 0))) {
                // A bad item stops the list; rules parsed before it stay in out, but ok() is now
                // false and the whole group is refused.
                bad(key, item);
                return;
            }
            r.addr = static_cast<uint32_t>(a);
            r.nth = static_cast<unsigned>(n);
            out.push_back(r);
        }
    }
    void requestRules(const char* key, std::vector<RequestRule>& out)
    {
        for (const std::string& item : list(key)) {
            RequestRule r;
            unsigned long long n = 0;
            const auto at = item.find('@');
            r.kind = item.substr(0, at);
            // Kinds are compared as text, so 1137 is not accepted for 0x471. "RUN" has no trailing
            // space here although the tag on the wire does; takeCmdRequest() strips it before the
            // rules are matched.
            const bool kindOk = r.kind == "0x471" || r.kind == "0x472" || r.kind == "WRT1" || r.kind == "WRT2" ||
                                r.kind == "RUN" || r.kind == "RSAK";
            if (!kindOk || (at != std::string::npos && (!parseU64(item.substr(at + 1), n) || n == 0))) {
                bad(key, item);
                return;
            }
            r.nth = static_cast<unsigned>(n);
            out.push_back(r);
        }
    }

private:
    void bad(const char* key, const std::string& value)
    {
        // A GError may be set just once, so later bad values must not touch it.
        if (ok_)
            g_set_error(error_, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "[%s] %s: bad value '%s'", group_,
                        key, value.c_str());
        ok_ = false;
    }

    GKeyFile* kf_;
    const char* group_;
    GError** error_;
    bool ok_ = true;
};

// Fills s from one scenario group and returns false with error set at the first problem, in which
// case s may be half filled. A new key has to be added both to kKeys and to the reads below, or it
// is refused as unknown.
bool parseSpiGroup(GKeyFile* kf, const char* group, SpiSpec& s, GError** error)
{
    static const char* const kKeys[] = {"node", "dev_entries", "dev_dirs", "state", "speed_hz", "speed_max_hz",
                                        "fail_speed_read", "fail_speed_write", "ready_after_reads",
                                        "loader_ready_after_reads", "not_ready_value", "fail_status2_from",
                                        "fail_write", "fail_read", "corrupt_read", "ctrl0", "ctrl0_stuck_mask",
                                        "busy_polls", "ok_status", "fail_status", "fail_request",
                                        "pending_request", "ddr_size", "truncate_file", "drop_window_pass"};
    gsize nkeys = 0;
    gchar** keys = g_key_file_get_keys(kf, group, &nkeys, nullptr);
    // Unknown names are refused before any value is read, so a misspelt key fails the scenario
    // instead of silently leaving a default in force.
    for (gsize i = 0; keys && i < nkeys; ++i) {
        bool known = false;
        for (const char* k : kKeys)
            known = known || std::strcmp(k, keys[i]) == 0;
        if (!known) {
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND, "[%s]: unknown key '%s'", group,
                        keys[i]);
            g_strfreev(keys);
            return false;
        }
    }
    g_strfreev(keys);

    // The group name must begin with that four-character prefix: "spi main" gives the name "main".
    s.name = group + 4;  // after "spi "
    KeyReader r(kf, group, error);
    if (auto node = r.text("node")) {
        // The name is later appended to "/dev/", so it must be a single path component.
        if (node->empty() || node->find('/') != std::string::npos) {
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "[%s] node: bad name", group);
            return false;
        }
        s.node = *node;
    }
    s.devEntries = r.list("dev_entries");
    s.devDirs = r.list("dev_dirs");
    for (const auto* names : {&s.devEntries, &s.devDirs}) {
        for (const std::string& e : *names) {
            // Keeps each entry directly under the testbed's /dev, since the names are joined to
            // that path as they are.
            if (e == "." || e == ".." || e.find('/') != std::string::npos) {
                g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "[%s]: bad /dev entry '%s'", group,
                            e.c_str());
                return false;
            }
        }
    }
    // The getters used up to here do not report errors themselves, so setting error directly
    // cannot overwrite an earlier one.
    if (auto state = r.text("state")) {
        if (*state == "loader")
            s.loaderRunning = true;
        else if (*state != "rom") {
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "[%s] state: rom or loader", group);
            return false;
        }
    }
    r.u32("speed_hz", s.speedHz);
    r.u32("speed_max_hz", s.speedMaxHz);
    r.boolean("fail_speed_read", s.failSpeedRead);
    r.boolean("fail_speed_write", s.failSpeedWrite);
    r.reads("ready_after_reads", s.readyAfterReads);
    r.reads("loader_ready_after_reads", s.loaderReadyAfterReads);
    r.u32("not_ready_value", s.notReadyValue);
    r.count("fail_status2_from", s.failStatus2From);
    r.addrRules("fail_write", s.failWrite);
    r.addrRules("fail_read", s.failRead);
    r.addrRules("corrupt_read", s.corruptRead);
    r.u32("ctrl0", s.ctrl0);
    r.u32("ctrl0_stuck_mask", s.ctrl0StuckMask);
    r.count("busy_polls", s.busyPolls);
    r.u32("ok_status", s.okStatus);
    r.u32("fail_status", s.failStatusValue);
    r.requestRules("fail_request", s.failRequest);
    r.requestRules("pending_request", s.pendingRequest);
    r.u32("ddr_size", s.ddrSize);
    r.count("drop_window_pass", s.dropWindowPass);
    // text() returns nothing once an earlier key was bad, so the g_set_error below cannot hit an
    // error that is already set.
    if (auto t = r.text("truncate_file")) {
        // Searching from the right lets the path contain '@': "/tmp/a@b@100" is path "/tmp/a@b"
        // and size 100. An '@' in first place would mean an empty path and is refused.
        const auto at = t->rfind('@');
        if (at == std::string::npos || at == 0 || !parseU64(t->substr(at + 1), s.truncateSize)) {
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "[%s] truncate_file: PATH@SIZE",
                        group);
            return false;
        }
        s.truncatePath = t->substr(0, at);
    }
    return r.ok();
}

// ---------------------------------------------------------------- the board

class SpiBoard {
public:
    SpiBoard(SpiSpec spec, TranscriptSink sink) : spec_(std::move(spec)), sink_(std::move(sink))
    {
        speedHz_ = spec_.speedHz;
        state_ = spec_.loaderRunning ? State::Loader : State::Rom;
        regs_.fill(0);
        // The same masking as a later register write gets: ctrl0 0x0C with stuck mask 0x04 starts
        // out as 0x08.
        putWord(regs_.data(), spec_.ctrl0 & ~spec_.ctrl0StuckMask);
    }

    const SpiSpec& spec() const { return spec_; }
    // Entry point for the ioctls on the node. It takes the lock, so the private methods below run
    // with the mutex held and must not lock it again.
    gboolean handle(UMockdevIoctlClient* client);
    void emit(JsonLine& line) { sink_(line.text()); }

private:
    // Moves forward only: Rom to LoaderStarting when a 0x472 request is accepted, to Loader when
    // enough status reads have passed, to Running when RUN is accepted. A scenario can also start
    // at Loader.
    enum class State { Rom, LoaderStarting, Loader, Running };
    static const char* stateName(State s)
    {
        switch (s) {
        case State::Rom: return "rom";
        case State::LoaderStarting: return "loader_starting";
        case State::Loader: return "loader";
        case State::Running: return "running";
        }
        return "?";
    }

    // The verdict waiting to be put in the mailbox: size low bytes of status, least significant
    // first, at offset. While pollsLeft is above 0, or never is set, the mailbox keeps what the
    // host posted.
    struct Answer {
        uint32_t status = 0;
        unsigned offset = 0, size = 0;
        unsigned pollsLeft = 0;
        bool never = false;
    };

    static void putWord(uint8_t* p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<uint8_t>(v >> (8 * i));
    }

    // Sparse device memory in 4 KiB pages.
    uint8_t* page(uint32_t addr, bool create)
    {
        // The upper 20 bits pick the page and the lower 12 the byte in it: 0xFEC04010 is page
        // 0xFEC04, offset 0x010.
        const uint32_t index = addr >> 12;
        auto it = memory_.find(index);
        if (it == memory_.end()) {
            // Reads pass create as false, so looking at untouched memory allocates no pages.
            if (!create)
                return nullptr;
            it = memory_.emplace(index, std::vector<uint8_t>(4096, 0)).first;
        }
        return it->second.data();
    }
    void memWrite(uint32_t addr, std::span<const uint8_t> data)
    {
        // The page is looked up byte by byte, so a write may cross page boundaries.
        for (size_t i = 0; i < data.size(); ++i) {
            const uint32_t a = addr + static_cast<uint32_t>(i);
            page(a, true)[a & 0xFFF] = data[i];
        }
    }
    Bytes memRead(uint32_t addr, uint64_t len)
    {
        // The buffer starts as zeros, and bytes on pages that do not exist keep that value.
        Bytes out(len, 0);
        for (uint64_t i = 0; i < len; ++i) {
            const uint32_t a = addr + static_cast<uint32_t>(i);
            if (const uint8_t* p = page(a, false))
                out[i] = p[a & 0xFFF];
        }
        return out;
    }
    bool inRange(uint32_t addr, uint64_t len, uint32_t base, uint64_t size) const
    {
        // The sum is done in 64 bits so that a large address plus length cannot wrap round and
        // appear to fit. For the mailbox, 4 bytes at 0xFEC0F04C fit (0x4C + 4 = 0x50) and 5 bytes
        // do not.
        return addr >= base && static_cast<uint64_t>(addr) - base + len <= size;
    }
    bool mapped(uint32_t addr, uint64_t len) const
    {
        // The range must lie wholly within one region; one that starts in a region and runs past
        // its end is unmapped.
        return inRange(addr, len, kSramBase, kSramSize) || inRange(addr, len, 0, spec_.ddrSize) ||
               inRange(addr, len, kRegBase, kRegSize);
    }

    // Address rules count every access at their address; true when this access is the one.
    bool ruleHits(const std::vector<AddrRule>& rules, std::map<uint32_t, unsigned>& counts, uint32_t addr)
    {
        // Addresses that no rule names are not counted, which keeps the map down to the addresses
        // under test.
        bool any = false;
        for (const AddrRule& r : rules)
            any = any || r.addr == addr;
        if (!any)
            return false;
        // One increment per access, however many rules share the address, so "A@1" and "A@3"
        // together hit the first and the third access.
        const unsigned n = ++counts[addr];
        for (const AddrRule& r : rules)
            if (r.addr == addr && (r.nth == 0 || r.nth == n))
                return true;
        return false;
    }
    bool requestRuleHits(const std::vector<RequestRule>& rules, const std::string& kind, unsigned n) const
    {
        for (const RequestRule& r : rules)
            if (r.kind == kind && (r.nth == 0 || r.nth == n))
                return true;
        return false;
    }

    void fault(const char* kind, uint32_t addr)
    {
        JsonLine line("spi_fault", spec_.name);
        line.str("kind", kind).num("addr", addr);
        emit(line);
    }
    // Records the problem and nothing else; the caller decides what follows. A malformed write
    // frame is dropped, for example, while an oversized payload is still stored, and neither makes
    // the ioctl fail.
    void protocolError(const std::string& reason)
    {
        JsonLine line("spi_protocol_error", spec_.name);
        line.str("reason", reason);
        emit(line);
    }

    // These three return 0, or a negative errno that handle() turns into the failure of the ioctl.
    int writeFrame(std::span<const uint8_t> frame);
    int readData(uint32_t addr, std::span<uint8_t> out);
    int readStatus2(std::span<uint8_t> out);
    void takeBootRequest();
    void takeCmdRequest();
    bool post(const std::string& kind, JsonLine& line, bool ok);
    void pollMailbox();

    SpiSpec spec_;
    TranscriptSink sink_;
    std::mutex mutex_;
    std::unordered_map<uint32_t, std::vector<uint8_t>> memory_;
    std::array<uint8_t, kMailboxSize> mailbox_ {};
    std::array<uint8_t, kRegSize> regs_ {};
    // Set by a write at the mailbox's second word, reported and cleared by the next command
    // request. It shows whether the host wrote the body before the tag.
    bool bodyWritten_ = false;
    bool truncated_ = false;
    unsigned windowSeries_ = 0;
    // Holds one verdict at a time: a new request replaces one that has not been delivered yet.
    std::optional<Answer> answer_;
    std::map<std::string, unsigned> requestCounts_;
    std::map<uint32_t, unsigned> writeCounts_, readCounts_, corruptCounts_;
    State state_ = State::Rom;
    unsigned romReads_ = 0, loaderReads_ = 0, status2Reads_ = 0;
    uint32_t speedHz_ = 0;
};

int SpiBoard::writeFrame(std::span<const uint8_t> frame)
{
    // A frame is the command word 11 00 00 00, a little-endian address and at least one data byte,
    // hence the minimum of 9. The bytes 00 F0 C0 FE address the mailbox at 0xFEC0F000.
    if (frame.size() < 9 || frame[0] != 0x11 || frame[1] || frame[2] || frame[3]) {
        protocolError("bad write frame of " + std::to_string(frame.size()) + " bytes");
        return 0;
    }
    const uint32_t addr = le32(frame.data() + 4);
    const auto data = frame.subspan(8);
    if (data.size() > kMaxWritePayload)
        protocolError("write payload of " + std::to_string(data.size()) + " bytes");
    // Tested before anything is stored or any window series is counted, so a write that fails here
    // leaves the memory, mailbox and registers as they were.
    if (ruleHits(spec_.failWrite, writeCounts_, addr)) {
        fault("fail_write", addr);
        return -EIO;
    }

    // A host file that changes while the tool reads it: shortened once, at the first chunk.
    if (!spec_.truncatePath.empty() && addr == kWindow && !truncated_) {
        // Set before the call, so a truncate that fails is reported with ok false and not tried
        // again.
        truncated_ = true;
        const int rc = ::truncate(spec_.truncatePath.c_str(), static_cast<off_t>(spec_.truncateSize));
        JsonLine fl("spi_fault", spec_.name);
        fl.str("kind", "truncate_file").num("addr", addr).flag("ok", rc == 0);
        emit(fl);
    }

    JsonLine line("spi_write", spec_.name);
    line.num("addr", addr).num("len", static_cast<long long>(data.size())).num("crc32", crc32Loader(data));
    if (data.size() <= 64)
        line.str("hex", hexOf(data));

    // A link that loses writes: every write of one series into the data window (a series starts
    // with a write at the window's first address) is answered but not stored.
    if (addr == kWindow)
        ++windowSeries_;
    if (spec_.dropWindowPass != 0 && windowSeries_ == spec_.dropWindowPass &&
        inRange(addr, data.size(), kWindow, kWindowSize)) {
        fault("drop_window_pass", addr);
        line.str("region", "sram").flag("dropped", true);
        emit(line);
        return 0;
    }

    // Must come before the mapped() and SRAM branches, which would also accept these addresses and
    // put the bytes in memory_, where the request handlers do not look for the posted words.
    if (inRange(addr, data.size(), kMailbox, kMailboxSize)) {
        std::memcpy(mailbox_.data() + (addr - kMailbox), data.data(), data.size());
        line.str("region", "mailbox");
        emit(line);
        // The host writes the body from the second word on, and then the tag.
        if (addr == kMailbox + 4)
            bodyWritten_ = true;
        // The write at offset 0 is the trigger, and its length tells the protocols apart: 16 bytes
        // are a whole boot ROM request, 4 bytes are the tag that completes a loader command. Other
        // mailbox writes just store their bytes.
        if (addr == kMailbox && data.size() == 16)
            takeBootRequest();
        else if (addr == kMailbox && data.size() == 4)
            takeCmdRequest();
        return 0;
    }
    // A write to nowhere is logged and still succeeds on the bus.
    if (!mapped(addr, data.size())) {
        line.str("region", "unmapped");
        emit(line);
        return 0;
    }
    if (inRange(addr, data.size(), kRegBase, kRegSize)) {
        std::memcpy(regs_.data() + (addr - kRegBase), data.data(), data.size());
        // Bits of ctrl0 that do not hold a written value read back as 0.
        putWord(regs_.data(), le32(regs_.data()) & ~spec_.ctrl0StuckMask);
        line.str("region", "regs");
        emit(line);
        return 0;
    }
    memWrite(addr, data);
    line.str("region", inRange(addr, data.size(), kSramBase, kSramSize) ? "sram" : "ddr");
    emit(line);
    return 0;
}

int SpiBoard::readData(uint32_t addr, std::span<uint8_t> out)
{
    if (ruleHits(spec_.failRead, readCounts_, addr)) {
        fault("fail_read", addr);
        return -EIO;
    }
    JsonLine line("spi_read", spec_.name);
    line.num("addr", addr).num("len", static_cast<long long>(out.size()));
    if (inRange(addr, out.size(), kMailbox, kMailboxSize)) {
        // Runs before the copy, so the read that finds the poll count at zero already returns the
        // verdict. A read at any mailbox offset counts as a poll.
        pollMailbox();
        std::memcpy(out.data(), mailbox_.data() + (addr - kMailbox), out.size());
        line.str("region", "mailbox");
    } else if (!mapped(addr, out.size())) {
        std::memset(out.data(), 0, out.size());
        line.str("region", "unmapped");
    } else if (inRange(addr, out.size(), kRegBase, kRegSize)) {
        std::memcpy(out.data(), regs_.data() + (addr - kRegBase), out.size());
        line.str("region", "regs");
    } else {
        const Bytes b = memRead(addr, out.size());
        std::memcpy(out.data(), b.data(), b.size());
        line.str("region", inRange(addr, out.size(), kSramBase, kSramSize) ? "sram" : "ddr");
    }
    // The rule is evaluated first, so the access is counted even when nothing is returned. The
    // flipped bit is in the reply alone; the stored bytes stay intact and a repeated read can come
    // back right.
    if (ruleHits(spec_.corruptRead, corruptCounts_, addr) && !out.empty()) {
        out[0] ^= 0x01;
        line.flag("corrupted", true);
    }
    // Logged after the corruption, so the transcript shows the bytes the host received.
    if (out.size() <= 64)
        line.str("hex", hexOf(out));
    else
        line.num("crc32", crc32Loader(out));
    emit(line);
    return 0;
}

int SpiBoard::readStatus2(std::span<uint8_t> out)
{
    // Counts reads in every state. A read failed by the next test returns before the ready
    // counters, so it does not bring the board closer to ready.
    ++status2Reads_;
    if (spec_.failStatus2From && status2Reads_ >= spec_.failStatus2From) {
        fault("fail_status2", 0);
        return -EIO;
    }
    // Loader and Running have no counter and answer ready straight away.
    bool ready = true;
    if (state_ == State::Rom) {
        ++romReads_;
        ready = spec_.readyAfterReads >= 0 && romReads_ > static_cast<unsigned long>(spec_.readyAfterReads);
    } else if (state_ == State::LoaderStarting) {
        ++loaderReads_;
        // With the default of 2, reads one and two answer not_ready_value and the third answers
        // the ready flag. That same read moves the state to Loader, so its transcript line already
        // says "loader".
        ready = spec_.loaderReadyAfterReads >= 0 &&
                loaderReads_ > static_cast<unsigned long>(spec_.loaderReadyAfterReads);
        if (ready)
            state_ = State::Loader;
    }
    const uint32_t value = ready ? kReadyFlag : spec_.notReadyValue;
    uint8_t bytes[4];
    putWord(bytes, value);
    std::memcpy(out.data(), bytes, std::min<size_t>(4, out.size()));
    JsonLine line("spi_status2", spec_.name);
    line.num("value", value).str("state", stateName(state_));
    emit(line);
    return 0;
}

// A poll of the mailbox: a busy board keeps the request pending for a few polls.
void SpiBoard::pollMailbox()
{
    // With never set the answer stays in place, so the mailbox goes on showing the pending request
    // until another request replaces it.
    if (!answer_ || answer_->never)
        return;
    if (answer_->pollsLeft > 0) {
        --answer_->pollsLeft;
        return;
    }
    // Just the status bytes change; the other words of the posted request stay readable.
    for (unsigned i = 0; i < answer_->size; ++i)
        mailbox_[answer_->offset + i] = static_cast<uint8_t>(answer_->status >> (8 * i));
    // Dropped once delivered, so later polls cannot write an old verdict over what the host posts
    // next.
    answer_.reset();
}

// Records the request and schedules its verdict; the fault rules may turn it into a failure or
// leave it pending for good. True when the request will be answered as done.
bool SpiBoard::post(const std::string& kind, JsonLine& line, bool ok)
{
    // Refused requests count too, so the N in "KIND@N" is the N-th one posted, not the N-th
    // accepted.
    const unsigned n = ++requestCounts_[kind];
    Answer a;
    const bool boot = kind == "0x471" || kind == "0x472";
    // The 0x471 and 0x472 requests have a 16-bit status at byte 12, with the command code right
    // behind it at 14, so 2 bytes are written and the code survives. Loader commands have a 32-bit
    // status at byte 8.
    a.offset = boot ? 12 : 8;
    a.size = boot ? 2 : 4;
    a.pollsLeft = spec_.busyPolls;
    // Bit 0 means pending and bit 3 failed. Success clears both and failure sets bit 3 and clears
    // bit 0, whatever the scenario gives: ok_status 0x1B is answered as 0x12, fail_status 0x11 as
    // 0x18.
    a.status = ok ? (spec_.okStatus & ~0x9u) : ((spec_.failStatusValue | 0x8u) & ~0x1u);
    // Overrides the verdict alone. Memory that the request has already copied stays copied, but
    // the false return keeps the caller from changing state.
    if (requestRuleHits(spec_.failRequest, kind, n)) {
        a.status = (spec_.failStatusValue | 0x8u) & ~0x1u;
        line.str("fault", "fail_request");
        ok = false;
    }
    // Comes second, so when both rules match, the request stays pending.
    if (requestRuleHits(spec_.pendingRequest, kind, n)) {
        a.never = true;
        line.str("fault", "pending_request");
        ok = false;
    }
    if (boot)
        a.status &= 0xFFFF;
    // The state logged is the one in which the request arrived; the callers change it after this
    // returns. A request that stays pending logs the answer 1, its pending bit.
    line.num("nth", n).flag("ok", ok).num("answer", a.never ? 1 : a.status).str("state", stateName(state_));
    emit(line);
    answer_ = a;
    return ok;
}

void SpiBoard::takeBootRequest()
{
    // Reads the 16 bytes that writeFrame() has just copied in: flag, load address, length, then
    // the status and command halfwords.
    const uint8_t* r = mailbox_.data();
    const uint32_t flag = le32(r), loadAddr = le32(r + 4), bootLen = le32(r + 8);
    const uint16_t status = le16(r + 12), cmd = le16(r + 14);
    const std::string kind = cmd == 0x471 ? "0x471" : cmd == 0x472 ? "0x472" : "boot";

    JsonLine line("spi_boot_request", spec_.name);
    line.num("cmd", cmd).num("flag", flag).num("load_addr", loadAddr).num("boot_len", bootLen);
    line.num("status_posted", status);

    std::string error;
    bool ok = true;
    // The first check that fails names the error. Memory is read in the last branch alone, after
    // the length check has capped the buffer at kSramSize.
    if (state_ != State::Rom) {
        error = "boot ROM not listening";
    } else if (kind == "boot") {
        error = "unknown boot request";
    } else if (!(status & 1)) {
        error = "posted without the pending bit";
    } else if (!mapped(loadAddr, bootLen) || bootLen > kSramSize) {
        error = "bytes outside on-chip RAM";
    } else {
        const Bytes bytes = memRead(loadAddr, bootLen);
        const uint16_t ccitt = crcCcitt(bytes);
        line.num("crc_ccitt", ccitt).num("crc32", crc32Loader(bytes));
        // The low half of the flag must be 1 and the high half the CCITT checksum of the loaded
        // bytes: for checksum 0x1234 the flag is 0x12340001.
        if ((flag & 0xFFFF) != 1 || (flag >> 16) != ccitt)
            error = "crc mismatch";
    }
    if (!error.empty()) {
        ok = false;
        line.str("error", error);
    }
    // The loader starts once its code part is accepted.
    if (post(kind, line, ok) && kind == "0x472") {
        state_ = State::LoaderStarting;
        loaderReads_ = 0;
    }
}

void SpiBoard::takeCmdRequest()
{
    const uint8_t* r = mailbox_.data();
    // The tag has no terminating zero, so its length is given explicitly.
    std::string tag(reinterpret_cast<const char*>(r), 4);
    const std::string kind = tag == "RUN " ? "RUN" : tag;

    JsonLine line("spi_cmd_request", spec_.name);
    // The magic and the posted status are recorded for the scenario to check; they do not affect
    // the verdict.
    line.str("tag", tag).num("magic", le32(r + 4)).num("status_posted", le32(r + 8));
    line.flag("body_written", bodyWritten_);
    bodyWritten_ = false;

    std::string error;
    if (tag == "WRT1") {
        const uint32_t size = le32(r + 12), addr = le32(r + 16);
        line.num("size", size).num("addr", addr);
        // Both ends are checked before the copy: the source must fit the data window and the
        // target must lie in one mapped region.
        if (size > kWindowSize || !mapped(addr, size)) {
            error = "target outside device memory";
        } else {
            // Takes what the window holds now. If its writes were dropped, older bytes or zeros
            // are copied and this request still succeeds; the difference then shows in the
            // checksum of a later WRT2.
            const Bytes chunk = memRead(kWindow, size);
            memWrite(addr, chunk);
            line.num("crc32", crc32Loader(chunk));
        }
    } else if (tag == "WRT2") {
        // Only verifies: the checksum of what the device memory holds at write_addr is compared
        // with the one the host sends. The type and load address are just logged.
        const uint32_t type = le32(r + 12), writeAddr = le32(r + 16), size = le32(r + 20), loadAddr = le32(r + 24),
                       crc = le32(r + 28);
        line.num("type", type).num("write_addr", writeAddr).num("size", size).num("load_addr", loadAddr);
        line.num("crc32", crc);
        if (!mapped(writeAddr, size)) {
            error = "range outside device memory";
        } else {
            const uint32_t held = crc32Loader(memRead(writeAddr, size));
            line.num("board_crc32", held);
            if (held != crc)
                error = "crc mismatch";
        }
    } else if (tag == "RSAK") {
        // Reads the range for its checksum and changes nothing in memory.
        const uint32_t size = le32(r + 12), addr = le32(r + 16);
        line.num("size", size).num("addr", addr);
        if (!mapped(addr, size) || size > kSramSize)
            error = "header outside on-chip RAM";
        else
            line.num("crc32", crc32Loader(memRead(addr, size)));
    } else if (tag != "RUN ") {
        error = "unknown tag";
    }
    // Tested last, so an error found above keeps its own message. Commands are still answered
    // after RUN, as Running is accepted here too.
    if (error.empty() && state_ != State::Loader && state_ != State::Running)
        error = "no loader running";

    const bool ok = error.empty();
    if (!ok)
        line.str("error", error);
    // RUN takes effect when its verdict is scheduled, before the host has polled it. A fault rule
    // that fails it or leaves it pending makes post() return false, and the state stays.
    if (post(kind, line, ok) && tag == "RUN ")
        state_ = State::Running;
}

gboolean SpiBoard::handle(UMockdevIoctlClient* client)
{
    std::lock_guard guard(mutex_);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Returning TRUE tells umockdev that the signal was handled, so each path through handle()
    // ends in one call of this.
    auto complete = [&](long result, int err) {
        umockdev_ioctl_client_complete(client, result, err);
        return TRUE;
    };
    // The ioctl argument arrives as a raw pointer value. This fetches size bytes of the client's
    // memory behind it, or gives nullptr for a null pointer or a failed fetch, which the callers
    // answer with EFAULT.
    auto target = [&](size_t size) -> UMockdevIoctlData* {
        if (!arg || arg->data_len < static_cast<int>(sizeof(gulong)))
            return nullptr;
        gulong ptr = 0;
        std::memcpy(&ptr, arg->data, sizeof ptr);
        return ptr ? umockdev_ioctl_data_resolve(arg, 0, size, nullptr) : nullptr;
    };

    if (request == SPI_IOC_WR_MAX_SPEED_HZ || request == SPI_IOC_RD_MAX_SPEED_HZ) {
        UMockdevIoctlData* d = target(4);
        if (!d)
            return complete(-1, EFAULT);
        if (request == SPI_IOC_WR_MAX_SPEED_HZ) {
            const uint32_t hz = le32(d->data);
            JsonLine line("spi_speed_set", spec_.name);
            line.num("hz", hz);
            if (spec_.failSpeedWrite) {
                line.str("fault", "fail_speed_write");
                emit(line);
                return complete(-1, EINVAL);
            }
            // With a ceiling of 25000000, a request for 50000000 succeeds and stores 25000000, so
            // the host learns of the limit by reading the speed back. A write failed above leaves
            // the old speed.
            speedHz_ = spec_.speedMaxHz && hz > spec_.speedMaxHz ? spec_.speedMaxHz : hz;
            line.num("stored", speedHz_);
            emit(line);
            return complete(0, 0);
        }
        JsonLine line("spi_speed_read", spec_.name);
        if (spec_.failSpeedRead) {
            line.str("fault", "fail_speed_read");
            emit(line);
            return complete(-1, EIO);
        }
        putWord(d->data, speedHz_);
        line.num("hz", speedHz_);
        emit(line);
        return complete(0, 0);
    }

    // The size field of a message request varies with the number of transfers, so it cannot be
    // compared with one constant; type, number and direction identify it instead.
    if (_IOC_TYPE(request) != SPI_IOC_MAGIC || _IOC_NR(request) != 0 || _IOC_DIR(request) != _IOC_WRITE) {
        JsonLine line("spi_unknown_ioctl", spec_.name);
        line.num("request", static_cast<uint32_t>(request));
        emit(line);
        return complete(-1, ENOTTY);
    }
    const size_t size = _IOC_SIZE(request);
    // The size field holds the length of the transfer array: two 32-byte records give 64. Anything
    // that is not a whole number of records is refused.
    if (size == 0 || size % sizeof(spi_ioc_transfer) != 0)
        return complete(-1, EINVAL);
    const size_t n = size / sizeof(spi_ioc_transfer);
    UMockdevIoctlData* recs = target(size);
    if (!recs)
        return complete(-1, EFAULT);
    // Resolving a buffer rewrites the pointer inside the record: copy the records first.
    std::vector<spi_ioc_transfer> xfers(n);
    std::memcpy(xfers.data(), recs->data, size);

    // A message that succeeds returns the sum of its transfer lengths, as spidev does.
    long total = 0;
    std::vector<std::span<const uint8_t>> tx(n);
    std::vector<std::span<uint8_t>> rx(n);
    // The buffers of all transfers are resolved before the board acts on any of them, so a bad
    // pointer in the second transfer leaves memory and state unchanged.
    for (size_t i = 0; i < n; ++i) {
        const spi_ioc_transfer& x = xfers[i];
        if (x.len > (1u << 20))
            return complete(-1, EMSGSIZE);
        if (x.speed_hz || x.delay_usecs || x.bits_per_word || x.cs_change || x.tx_nbits || x.rx_nbits ||
            x.word_delay_usecs)
            protocolError("transfer " + std::to_string(i) + " sets fields beyond buffers and length");
        total += x.len;
        // A missing buffer or zero length leaves the span empty, and the tests on the message's
        // shape below rely on that.
        if (x.tx_buf && x.len) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(
                recs, i * sizeof(spi_ioc_transfer) + offsetof(spi_ioc_transfer, tx_buf), x.len, nullptr);
            if (!d)
                return complete(-1, EFAULT);
            tx[i] = std::span<const uint8_t>(d->data, x.len);
        }
        if (x.rx_buf && x.len) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(
                recs, i * sizeof(spi_ioc_transfer) + offsetof(spi_ioc_transfer, rx_buf), x.len, nullptr);
            if (!d)
                return complete(-1, EFAULT);
            // Cleared up front, so a message the board does not recognise reads back as zeros and
            // not as the client's old buffer contents.
            std::memset(d->data, 0, x.len);
            rx[i] = std::span<uint8_t>(d->data, x.len);
        }
    }

    int result = 0;
    // The message is recognised by its shape: one send-only transfer is a write, and a send
    // followed by a receive is a read, of data after a 16-byte command or of status 2 after FF 01
    // 00 00.
    if (n == 1 && !tx[0].empty() && rx[0].empty()) {
        result = writeFrame(tx[0]);
    } else if (n == 2 && tx[0].size() == 16 && rx[0].empty() && tx[1].empty() && !rx[1].empty() &&
               tx[0][0] == 0x77) {
        // The command is 77 00 00 00, the little-endian address, four zero bytes, then AA 00 00
        // 00. A deviation beyond the first byte is recorded and the read is still answered.
        const auto& c = tx[0];
        static const uint8_t zeros[8] = {};
        if (c[1] || c[2] || c[3] || std::memcmp(c.data() + 8, zeros, 4) != 0 || c[12] != 0xAA || c[13] || c[14] ||
            c[15])
            protocolError("bad read command");
        if (rx[1].size() > kMaxReadLen)
            protocolError("read of " + std::to_string(rx[1].size()) + " bytes");
        result = readData(le32(c.data() + 4), rx[1]);
    } else if (n == 2 && tx[0].size() == 4 && rx[0].empty() && tx[1].empty() && rx[1].size() == 4 &&
               tx[0][0] == 0xFF && tx[0][1] == 0x01 && !tx[0][2] && !tx[0][3]) {
        result = readStatus2(rx[1]);
    } else {
        protocolError("unexpected message of " + std::to_string(n) + " transfers");
    }
    return result < 0 ? complete(-1, -result) : complete(total, 0);
}

gboolean onSpiIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    return static_cast<SpiBoard*>(user)->handle(client);
}

// Gives each spidev node its own minor number. It has no lock, so boards must be added one at a
// time.
unsigned g_nextMinor = 0;

}  // namespace

// Parses the group, creates the extra /dev entries, attaches the board to the node's ioctls and
// then announces the device. A failure returns FALSE with error set and does not undo the steps
// before it.
gboolean spi_board_add(UMockdevTestbed* testbed, GKeyFile* scenario, const char* group, TranscriptSink transcript,
                       GError** error)
{
    SpiSpec spec;
    if (!parseSpiGroup(scenario, group, spec, error))
        return FALSE;

    // Extra /dev entries (plain files and directories), made before the node.
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    const std::string devDir = std::string(root) + "/dev";
    g_free(root);
    g_mkdir_with_parents(devDir.c_str(), 0755);
    for (const std::string& entry : spec.devEntries) {
        const std::string path = devDir + "/" + entry;
        if (!g_file_set_contents(path.c_str(), "", 0, error))
            return FALSE;
    }
    for (const std::string& entry : spec.devDirs) {
        const std::string path = devDir + "/" + entry;
        if (g_mkdir_with_parents(path.c_str(), 0755) != 0) {
            g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno), "cannot create %s", path.c_str());
            return FALSE;
        }
    }

    // The spec is copied, not moved, because the code below still needs its names and speed. The
    // sink is moved, so from here on transcript lines go through the board.
    auto* board = new SpiBoard(spec, std::move(transcript));
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    // Ties the board's life to the handler, so the raw pointer given to the signal stays valid as
    // long as the handler can emit it.
    g_object_set_data_full(G_OBJECT(handler), "zqemu-spi-board", board,
                           [](gpointer p) { delete static_cast<SpiBoard*>(p); });
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onSpiIoctl), board);

    const std::string devnode = "/dev/" + spec.node;
    // Done before the device record is added, so that the ioctls are already answered when the
    // device appears.
    if (!umockdev_testbed_attach_ioctl(testbed, devnode.c_str(), handler, error))
        return FALSE;
    // The handler, and the board with it, lives as long as the emulator: the reference is kept.

    std::string platform;
    // The name becomes part of a sysfs path, so characters other than ASCII letters and digits
    // turn into '_': "main-1" gives "main_1".
    for (char c : spec.name)
        platform += g_ascii_isalnum(c) ? c : '_';
    const unsigned minor = g_nextMinor++;
    char record[1024];
    // A device description in umockdev's text format. The dev attribute has to repeat the MAJOR
    // and MINOR properties; 153 is the major number of spidev on Linux.
    std::snprintf(record, sizeof record,
                  "P: /devices/platform/%s.spi/spi_master/spi0/spi0.0/spidev/%s\n"
                  "N: %s\n"
                  "E: DEVNAME=/dev/%s\n"
                  "E: SUBSYSTEM=spidev\n"
                  "E: MAJOR=153\n"
                  "E: MINOR=%u\n"
                  "A: dev=153:%u\n",
                  platform.c_str(), spec.node.c_str(), spec.node.c_str(), spec.node.c_str(), minor, minor);
    if (!umockdev_testbed_add_from_string(testbed, record, error))
        return FALSE;

    JsonLine line("spi_node", spec.name);
    line.str("devnode", devnode).str("state", spec.loaderRunning ? "loader" : "rom").num("speed_hz", spec.speedHz);
    board->emit(line);
    return TRUE;
}

}  // namespace zqemu

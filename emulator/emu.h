// Shared declarations of the board emulator `zqflasher-emu`.
//
// Threads: umockdev answers the child's ioctls on its worker thread; timers (slow answers,
// re-enumeration) run on the main loop. All board state is guarded by one recursive mutex,
// and umockdev testbed calls (add/remove devices, uevents) are made only from the main loop
// with that mutex released.
#pragma once

#include <glib.h>
#include <umockdev.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zqemu {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- JSON lines

std::string hexOf(std::span<const uint8_t> bytes);
std::string sha256Of(std::span<const uint8_t> bytes);
std::string jsonEscape(std::string_view s);

// Builds one flat JSON object, keys in insertion order.
class JsonLine {
public:
    JsonLine(std::string_view event, std::string_view dev);
    JsonLine& num(std::string_view key, long long value);
    JsonLine& str(std::string_view key, std::string_view value);
    JsonLine& flag(std::string_view key, bool value);
    JsonLine& nums(std::string_view key, const std::vector<long long>& values);
    // "hex" for short payloads (or always when fullHex), "sha256" otherwise; "len" always.
    JsonLine& payload(std::span<const uint8_t> bytes, bool fullHex = false);
    std::string text() const { return body_ + "}"; }

private:
    void key(std::string_view k);
    std::string body_;
};

// The transcript file: one JSON object per line, flushed at once. Thread-safe.
class Transcript {
public:
    bool open(const std::string& path);
    void write(const JsonLine& line);
    void writeRaw(const std::string& objectText);  // a whole object from the SPI model
    ~Transcript();

private:
    std::mutex mutex_;
    FILE* file_ = nullptr;
};

Transcript& transcript();
double elapsedMs();  // since emulator start, stamped into every event as "t"

// ---------------------------------------------------------------- global state

std::recursive_mutex& boardLock();
UMockdevTestbed* testbed();
void setTestbed(UMockdevTestbed* tb);
// Runs fn on the main loop after delayMs (0 = as soon as possible). Callable from any thread.
void runOnMainLoop(unsigned delayMs, std::function<void()> fn);

// Held while the testbed sends a uevent. The testbed sends to every socket named event[0-9]* in its
// directory and aborts when one of them vanishes between its listing and its connect; the uevent
// shim (preload/uevent_shim.c) renames and removes those sockets only under this same lock (flock
// on the testbed's directory), so a client that starts or ends meanwhile cannot pull one away.
class UeventSendLock {
public:
    UeventSendLock();
    ~UeventSendLock();
    UeventSendLock(const UeventSendLock&) = delete;
    UeventSendLock& operator=(const UeventSendLock&) = delete;

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------- scenario

enum class Behaviour { Loader, Maskrom, Inert };

enum class InterfaceKind { Vendor, Msc, VendorOutOnly, VendorInterrupt, Hub, Other };

struct InterfaceSpec {
    InterfaceKind kind = InterfaceKind::Vendor;
    uint8_t cls = 0xFF, subCls = 0x06, proto = 0x05;
};

// One injected fault: "KIND [opcode=X] [nth=N] [count=K] [len=L] [ms=M] [after_bytes=B] [path=P] [size=S]".
struct FaultSpec {
    std::string kind;
    std::optional<int> opcode;  // command-block faults: which opcode; absent = any
    unsigned nth = 0;           // 1-based occurrence of that opcode (or control transfer); 0 = every
    unsigned count = 1;
    unsigned len = 12;
    unsigned ms = 0;
    unsigned long long afterBytes = 0;
    std::string path;             // truncate_file: the file to shorten ...
    unsigned long long size = 0;  // ... to this many bytes
};

enum class AfterReset { None, Loader, Maskrom, Gone, Auto };

struct UsbSpec {
    std::string name;
    uint16_t vid = 0, pid = 0, bcdUsb = 0x0201, bcdDevice = 0x0100;
    std::optional<std::string> serial;
    int bus = 1;
    std::vector<int> ports;
    std::vector<InterfaceSpec> interfaces;
    Behaviour behaviour = Behaviour::Loader;
    std::string storagePath;
    unsigned long long storageSize = 64ull << 20;
    uint8_t turStatus = 0;
    Bytes turResidue = {0, 0, 0, 0};
    AfterReset afterPortReset = AfterReset::Auto;
    AfterReset afterDeviceReset = AfterReset::None;
    unsigned goneDelayMs = 20;
    unsigned reenumDelayMs = 150;
    std::optional<uint16_t> reenumVid, reenumPid, reenumBcdUsb;
    std::optional<int> reenumBus;
    // The cable: absent until plugAtMs (when set), leaves at each unplugAtMs, back at each
    // replugAtMs; milliseconds after the command starts, strictly alternating.
    std::optional<unsigned> plugAtMs;
    std::vector<unsigned> unplugAtMs, replugAtMs;
    uint32_t caps = 0x1F;  // zero packet, bulk continuation, no size limit, scatter-gather, reap after disconnect
    std::vector<FaultSpec> faults;
    bool isHub = false;
};

// Parses the [usb NAME] group; false with error set on a bad value.
bool parseUsbGroup(GKeyFile* kf, const char* group, UsbSpec& spec, GError** error);

// ---------------------------------------------------------------- USB devices

class UsbBoard;

// One pending or completed URB of one client descriptor.
struct Urb {
    UMockdevIoctlData* data = nullptr;  // the usbdevfs_urb (owned reference)
    UMockdevIoctlData* buf = nullptr;   // its resolved buffer (owned reference), may be null
    gulong addr = 0;                    // the URB's address in the client
    uint8_t type = 0, endpoint = 0;
    int length = 0;
    int status = 0, actual = 0;
    Urb() = default;
    Urb(const Urb&) = delete;
    Urb& operator=(const Urb&) = delete;
    ~Urb();
};
using UrbPtr = std::shared_ptr<Urb>;

struct Node;

// State of one open descriptor of a device node (one umockdev client).
struct ClientState {
    Node* node = nullptr;
    std::deque<UrbPtr> pending;  // submitted, not complete
    std::deque<UrbPtr> done;     // complete, waiting to be reaped
    std::set<unsigned> claimed;
    UrbPtr lastReaped;
};

// One appearance of a device on the bus: a devnode with its FIFO and ioctl handler.
// A re-enumerated board gets a new Node; the old one stays, gone, for clients that still hold it.
struct Node {
    UsbBoard* board = nullptr;
    std::string devnode;   // "/dev/bus/usb/001/002"
    std::string sysPath;   // "/sys/devices/.../usb1/1-1"
    std::string fifoPath;  // the node inside the testbed root
    int fifoFd = -1;
    bool fifoOpen = false;  // one page drained: poll() reports the node writable
    bool gone = false;
    int busnum = 0, devnum = 0;
    UMockdevIoctlBase* handler = nullptr;
    std::set<ClientState*> clients;

    void completeUrb(ClientState* c, const UrbPtr& urb);
    void failPending();
    void syncFifo();
};

struct InPacket {
    uint8_t endpoint = 0x81;
    Bytes bytes;
    std::chrono::steady_clock::time_point readyAt;
    bool stream = false;  // a data phase: spread over as many URBs as the host splits it into
    size_t sent = 0;      // bytes of a stream already handed out
    int status = 0;       // non-zero: the URB ends with this status (a stall), no bytes
};

class UsbBoard {
public:
    explicit UsbBoard(UsbSpec spec);
    ~UsbBoard();
    UsbBoard(const UsbBoard&) = delete;
    UsbBoard& operator=(const UsbBoard&) = delete;

    const UsbSpec& spec() const { return spec_; }
    const std::string& name() const { return spec_.name; }
    bool open(GError** error);  // storage; before plug()
    // Adds the device to the testbed (main loop). `event` is "enumerate" or "add"; `reason` (for
    // "add") is "reset" or "replug".
    bool plug(const char* event, GError** error, const char* reason = nullptr);
    // Marks the board gone and removes it from the testbed (main loop, board lock not held).
    void unplug(const char* reason);
    // Whether the board is on the bus when the command starts (no plug_at_ms).
    bool presentAtStart() const { return !spec_.plugAtMs; }
    // Arms the timers of plug_at_ms, unplug_at_ms and replug_at_ms; called as the command starts.
    void startTimeline();

    // Called from the ioctl handler with the board lock held.
    gboolean handleIoctl(Node* node, UMockdevIoctlClient* client);

    Bytes deviceDescriptor() const;
    Bytes configDescriptor() const;

private:
    friend struct Node;
    // control transfers: returns 0 or -errno; IN data in `in`
    int control(const uint8_t setup[8], std::span<const uint8_t> out, Bytes& in);
    int maskromDownload(const uint8_t setup[8], std::span<const uint8_t> data);
    // bulk OUT: returns the URB status; *accepted = bytes taken
    int bulkOut(uint8_t endpoint, std::span<const uint8_t> data, int* accepted);
    void handleCbw(uint8_t endpoint, std::span<const uint8_t> cbw);
    void finishCommand();
    void queueIn(Bytes bytes, unsigned delayMs);
    // READ_LBA's data phase, with its faults; false when the command ends without a status.
    bool sendReadData(uint32_t address, uint32_t count, uint8_t& status);
    void pumpIn();
    void onPortReset();
    void scheduleReenumeration(AfterReset what);
    void cableIn(const char* event, const char* reason);
    void cableOut();
    const FaultSpec* fault(std::string_view kind, int opcode, unsigned occurrence) const;
    // The transcript line of a fault that fired on the current command: kind, opcode and nth;
    // callers may add fields before writing it.
    JsonLine faultLine(std::string_view kind) const;
    const FaultSpec* controlFault(std::string_view kind, unsigned occurrence) const;
    bool storageWrite(uint64_t offset, std::span<const uint8_t> data);
    bool storageZero(uint64_t offset, uint64_t length);
    bool storageRead(uint64_t offset, std::span<uint8_t> out);

    UsbSpec spec_;
    const UsbSpec initial_;  // the scenario's board: what a re-plug brings back
    int storageFd_ = -1;
    std::vector<std::unique_ptr<Node>> nodes_;  // current node is the last when plugged
    Node* current_ = nullptr;
    bool plugged_ = false;

    // command-block state
    enum class Phase { Command, DataOut };
    Phase phase_ = Phase::Command;
    Bytes cbw_;
    uint8_t cbwEndpoint_ = 1;
    uint8_t opcode_ = 0;
    uint32_t tag_ = 0, lastTag_ = 0;
    bool haveLastTag_ = false;
    uint32_t expectData_ = 0;
    Bytes dataIn_;  // data phase collected so far
    unsigned dataUrbs_ = 0;
    unsigned occurrence_ = 0;  // of the current opcode
    std::map<int, unsigned> opcodeCount_;
    std::deque<InPacket> inQueue_;
    bool pumpTimerArmed_ = false;
    bool resetPendingReenum_ = false;
    unsigned cableEpoch_ = 0;  // counts cable pulls: a re-enumeration armed before one does not happen

    // mask-ROM download state
    Bytes entry_;
    std::vector<long long> entrySizes_;
    unsigned entryRequest_ = 0;
    bool lastWasFull_ = false;
    unsigned controlCount_ = 0;
    bool got472_ = false;
    Behaviour mode_ = Behaviour::Loader;
};

uint16_t crcCcitt(std::span<const uint8_t> bytes);

}  // namespace zqemu

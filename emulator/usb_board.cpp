// Board behaviour of zqflasher-emu: standard requests, the mask-ROM download, the command-block
// protocol with its backing storage, injected faults and re-enumeration.
#include "emu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zqemu {

namespace {

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kSector = 512;
// Checked on full pieces: 16384 pieces of 4096 bytes still fit, and the next full one is refused.
constexpr size_t kMaxEntry = 64u << 20;  // a boot entry larger than this is refused (stall)

// The byte shifted by 24 is made unsigned first, since 0x80 or more there would overflow an int.
// be32() does the same for its first byte.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Appends the low byte first: 0x11223344 adds 44 33 22 11.
void putLe32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The UTF-16 code units of a UTF-8 text, as a string descriptor carries them. A byte that starts
// no valid sequence becomes one unit of its own value.
std::vector<uint16_t> utf16Units(const std::string& s)
{
    std::vector<uint16_t> units;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xC3 means 2. A continuation byte or 0xF8 and
        // above gives 0, which makes the sequence invalid.
        const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
        // Tested before the loop reads ahead, so a sequence cut off at the end of the text is not
        // read past it.
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            ok = (next & 0xC0) == 0x80;
            // Each following byte adds six bits: C3 A9 gives 3, then 3 x 64 + 0x29 = 0xE9.
            cp = cp << 6 | (next & 0x3Fu);
        }
        // Also refuses values above the Unicode range, lone surrogates and overlong forms: C0 80
        // decodes to 0, which is below the 0x80 a two-byte form needs.
        ok = ok && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
             (len == 1 || cp >= (len == 2 ? 0x80u : len == 3 ? 0x800u : 0x10000u));
        if (!ok) {
            units.push_back(c);
            // Moves on by one byte, not by len, so a valid character right after the bad byte is
            // still found.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Values above 0xFFFF need two units: U+1F600 becomes D83D DE00.
            units.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(cp));
        }
        i += len;
    }
    return units;
}

}  // namespace

// initial_ is copied from spec_, as the parameter has been moved from by then, so spec_ has to be
// declared before it. Re-enumeration overwrites ids and bus in spec_; cableIn() restores them from
// initial_.
UsbBoard::UsbBoard(UsbSpec spec) : spec_(std::move(spec)), initial_(spec_)
{
    mode_ = spec_.behaviour;
}

UsbBoard::~UsbBoard()
{
    if (storageFd_ >= 0)
        ::close(storageFd_);
    for (auto& n : nodes_) {
        if (n->fifoFd >= 0)
            ::close(n->fifoFd);
        if (n->handler)
            g_object_unref(n->handler);
    }
}

// Prepares the storage file. Without a path the board has no file: writes are then accepted and
// dropped, and reads give zeros.
bool UsbBoard::open(GError** error)
{
    if (spec_.storagePath.empty())
        return true;
    // Existing contents are kept, so a file from an earlier run is read back as it was left.
    storageFd_ = ::open(spec_.storagePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (storageFd_ < 0) {
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno), "storage %s: %s", spec_.storagePath.c_str(),
                    g_strerror(errno));
        return false;
    }
    struct stat st {};
    // The file is grown but not shrunk. The added part is a hole that reads as zeros.
    if (fstat(storageFd_, &st) == 0 && static_cast<unsigned long long>(st.st_size) < spec_.storageSize) {
        if (ftruncate(storageFd_, static_cast<off_t>(spec_.storageSize)) != 0) {
            g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno), "storage size: %s", g_strerror(errno));
            return false;
        }
    }
    return true;
}

bool UsbBoard::storageWrite(uint64_t offset, std::span<const uint8_t> data)
{
    // Checked before the test for a file, so a board without one refuses the same ranges.
    if (offset + data.size() > spec_.storageSize)
        return false;
    if (storageFd_ < 0)
        return true;
    // Zeros are stored as a hole, as an erase is, so that zero-filled images keep the file sparse.
    if (!data.empty() && std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; }) &&
        fallocate(storageFd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(data.size())) == 0)
        return true;
    size_t done = 0;
    // pwrite() may take less than asked for, so the rest is sent again from where it stopped.
    while (done < data.size()) {
        ssize_t n = pwrite(storageFd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Erased sectors read as zeros. Punching holes keeps the storage file sparse, so that boards
// of many GiB cost only the sectors written; zeros are written where holes cannot be punched.
bool UsbBoard::storageZero(uint64_t offset, uint64_t length)
{
    if (offset + length > spec_.storageSize)
        return false;
    if (storageFd_ < 0 || length == 0)
        return true;
    // Punching a hole with KEEP_SIZE does not lengthen a file, so one that is too short is
    // extended first.
    struct stat st {};
    if (fstat(storageFd_, &st) == 0 && static_cast<uint64_t>(st.st_size) < offset + length &&
        ftruncate(storageFd_, static_cast<off_t>(offset + length)) != 0)
        return false;
    if (fallocate(storageFd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
        return true;
    // The fallback writes at most 1 MiB at a time from this shared buffer: 2.5 MiB go as 1, 1 and
    // 0.5.
    static const Bytes zeros(1 << 20, 0);
    while (length) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, zeros.size()));
        if (!storageWrite(offset, std::span<const uint8_t>(zeros.data(), n)))
            return false;
        offset += n;
        length -= n;
    }
    return true;
}

bool UsbBoard::storageRead(uint64_t offset, std::span<uint8_t> out)
{
    // A range past the storage fails as a whole; no part of it is read.
    if (offset + out.size() > spec_.storageSize)
        return false;
    if (storageFd_ < 0) {
        std::fill(out.begin(), out.end(), 0);
        return true;
    }
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = pread(storageFd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0)
            return false;
        if (n == 0) {  // past the end of a shorter file: unwritten sectors read as zeros
            std::fill(out.begin() + static_cast<long>(done), out.end(), 0);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns the line unwritten, so that callers can add fields such as "bytes" before they pass it
// to the transcript. It describes the current command, so opcode_ and occurrence_ must be set
// already.
JsonLine UsbBoard::faultLine(std::string_view kind) const
{
    JsonLine line("fault", name());
    line.str("kind", kind).num("opcode", opcode_).num("nth", occurrence_);
    return line;
}

// The first matching entry in scenario order wins. An entry without an opcode fits any command,
// and nth 0 fits every occurrence; opcode 0x15 with nth 3 fires on the third WRITE_LBA. The
// pointer leads into spec_.faults.
const FaultSpec* UsbBoard::fault(std::string_view kind, int opcode, unsigned occurrence) const
{
    for (const FaultSpec& f : spec_.faults) {
        if (f.kind != kind)
            continue;
        if (f.opcode && *f.opcode != opcode)
            continue;
        if (f.nth && f.nth != occurrence)
            continue;
        return &f;
    }
    return nullptr;
}

// As fault(), but the opcode is ignored: here the occurrence counts download pieces, not commands.
const FaultSpec* UsbBoard::controlFault(std::string_view kind, unsigned occurrence) const
{
    for (const FaultSpec& f : spec_.faults)
        if (f.kind == kind && (!f.nth || f.nth == occurrence))
            return &f;
    return nullptr;
}

// ---------------------------------------------------------------- control pipe

int UsbBoard::control(const uint8_t setup[8], std::span<const uint8_t> out, Bytes& in)
{
    const uint8_t type = setup[0], request = setup[1];
    // The setup packet's 16-bit fields are little-endian: 71 04 in bytes 4 and 5 is wIndex 0x471.
    const uint16_t wValue = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    const uint16_t wIndex = static_cast<uint16_t>(setup[4] | setup[5] << 8);
    const uint16_t wLength = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    // A request that matches no case below keeps this status, which the host sees as a stall.
    int status = -EPIPE;

    if ((type & 0x60) == 0) {  // standard
        if (type == 0x80 && request == 6) {
            // The descriptor type is in the high byte and its index in the low one: 0x0303 asks
            // for string 3, the serial.
            const uint8_t dtype = static_cast<uint8_t>(wValue >> 8), index = static_cast<uint8_t>(wValue & 0xFF);
            if (dtype == 1) {
                in = deviceDescriptor();
                status = 0;
            } else if (dtype == 2 && index == 0) {
                in = configDescriptor();
                status = 0;
            } else if (dtype == 3 && index == 0) {
                in = {4, 3, 0x09, 0x04};
                // String 0 is the list of languages, here the single entry 0x0409, US English.
                status = 0;
            } else if (dtype == 3 && index == 3 && spec_.serial) {
                const std::vector<uint16_t> units = utf16Units(*spec_.serial);
                // The length byte must hold 2 + 2 x chars: 126 units give 254, while 127 would
                // give 256 and wrap to 0.
                const size_t chars = std::min<size_t>(units.size(), 126);
                in = {static_cast<uint8_t>(2 + 2 * chars), 3};
                for (size_t i = 0; i < chars; ++i) {
                    in.push_back(static_cast<uint8_t>(units[i] & 0xFF));
                    in.push_back(static_cast<uint8_t>(units[i] >> 8));
                }
                status = 0;
            }
        } else if (type == 0x80 && request == 0) {
            in = {0, 0};
            status = 0;
        } else if (type == 0x80 && request == 8) {
            in = {1};
            status = 0;
        } else if ((type == 0x00 && request == 9) || (type == 0x01 && request == 11)) {
            // Selecting a configuration or an interface setting is accepted without any change of
            // state.
            status = 0;
        }
        // A host often asks for the first bytes only, to learn the full length, so the answer is
        // cut to what it asked for.
        if (in.size() > wLength)
            in.resize(wLength);
    } else if (type == 0x40 && request == 0x0C && (wIndex == 0x471 || wIndex == 0x472) && wValue == 0 &&
               mode_ == Behaviour::Maskrom) {
        status = maskromDownload(setup, out);
    }

    // Written after the request was handled, so that the status is known. Lines from
    // maskromDownload() therefore come before this one.
    JsonLine line("control", name());
    line.num("bmRequestType", type)
        .num("bRequest", request)
        .num("wValue", wValue)
        .num("wIndex", wIndex)
        .num("wLength", wLength);
    if (type & 0x80)
        line.payload(in);
    else
        line.payload(out);
    line.num("status", status);
    transcript().write(line);
    return status;
}

// A boot entry arrives as pieces of at most 4096 bytes; a shorter piece ends it, and a single
// 0x00 right after a full piece is the pending packet. The last two stream bytes are the CRC.
int UsbBoard::maskromDownload(const uint8_t setup[8], std::span<const uint8_t> data)
{
    const unsigned request = static_cast<unsigned>(setup[4] | setup[5] << 8);
    // Counted before the fault test, so nth 1 means the first piece. A re-enumeration or a new
    // plug starts the count again.
    ++controlCount_;
    if (controlFault("stall_control", controlCount_)) {
        JsonLine f("fault", name());
        f.str("kind", "stall_control").num("nth", controlCount_);
        transcript().write(f);
        // The stalled transfer also drops the pieces gathered so far, so the host has to start the
        // entry again.
        entry_.clear();
        entrySizes_.clear();
        lastWasFull_ = false;
        return -EPIPE;
    }

    bool pending = false;
    // Without a full piece before it, a single zero byte is ordinary data. As the pending packet
    // it is listed among the transfers but not added to the entry, so the CRC check does not see
    // it.
    if (data.size() == 1 && lastWasFull_ && !entry_.empty() && data[0] == 0) {
        pending = true;
        entrySizes_.push_back(1);
    } else {
        // An empty buffer marks the start of an entry. The request number of that first piece is
        // used for the whole entry.
        if (entry_.empty()) {
            entryRequest_ = request;
            entrySizes_.clear();
        }
        entry_.insert(entry_.end(), data.begin(), data.end());
        entrySizes_.push_back(static_cast<long long>(data.size()));
        if (data.size() == 4096 && entry_.size() > kMaxEntry) {
            JsonLine line("entry", name());
            line.num("request", entryRequest_).num("size", static_cast<long long>(entry_.size())).flag("too_long", true);
            transcript().write(line);
            entry_.clear();
            entrySizes_.clear();
            lastWasFull_ = false;
            return -EPIPE;
        }
        // A full piece leaves the end open, so the CRC is checked no earlier than the next
        // transfer. A stream of 4098 bytes arrives as 4096 and 2 and is checked at the second.
        if (data.size() == 4096) {
            lastWasFull_ = true;
            return 0;
        }
    }
    lastWasFull_ = false;

    bool crcOk = false;
    // An entry of fewer than two bytes has no room for a CRC: its body counts as empty and crcOk
    // stays false.
    size_t body = entry_.size() >= 2 ? entry_.size() - 2 : 0;
    if (entry_.size() >= 2) {
        uint16_t want = static_cast<uint16_t>(entry_[body] << 8 | entry_[body + 1]);
        crcOk = crcCcitt(std::span<const uint8_t>(entry_.data(), body)) == want;
    }
    // A view into entry_, so the buffer may be cleared only after the line has been built.
    std::span<const uint8_t> bytes(entry_.data(), body);
    JsonLine line("entry", name());
    line.num("request", entryRequest_)
        .num("size", static_cast<long long>(body))
        .nums("transfers", entrySizes_)
        .flag("pending", pending)
        .flag("crc_ok", crcOk)
        .str("sha256", sha256Of(bytes));
    if (body <= 64)
        line.str("hex", hexOf(bytes));
    transcript().write(line);
    // Remembered until the next port reset, where it decides whether a mask-ROM board comes back
    // as a loader.
    if (crcOk && entryRequest_ == 0x472)
        got472_ = true;
    entry_.clear();
    entrySizes_.clear();
    return crcOk ? 0 : -EPIPE;
}

// ---------------------------------------------------------------- bulk pipes

int UsbBoard::bulkOut(uint8_t endpoint, std::span<const uint8_t> data, int* accepted)
{
    *accepted = static_cast<int>(data.size());
    // Such a board takes the bytes and does nothing with them, so the host sees a good write and
    // then no answer.
    if (mode_ == Behaviour::Inert || spec_.isHub)
        return 0;

    // The same pipe carries commands and data, so phase_ alone decides how a transfer is read.
    if (phase_ == Phase::Command) {
        handleCbw(endpoint, data);
        // An unplug fault may have hit while the command was handled; the host must then see a
        // vanished device, not an accepted transfer.
        if (!plugged_ || (current_ && current_->gone)) {
            *accepted = 0;
            return -ESHUTDOWN;
        }
        return 0;
    }

    // data phase of the current command
    ++dataUrbs_;
    if (fault("stall_data", opcode_, occurrence_)) {
        transcript().write(faultLine("stall_data"));
        phase_ = Phase::Command;
        *accepted = 0;
        return -EPIPE;
    }
    // Takes no more than the command announced: with 1024 expected and 512 present, a transfer of
    // 1024 adds 512 and the rest is reported as an overrun.
    size_t take = std::min<size_t>(data.size(), expectData_ - dataIn_.size());
    if (const FaultSpec* f = fault("unplug", opcode_, occurrence_)) {
        // Fires on the transfer that would go beyond afterBytes. With 1000 set and 512 present,
        // another 512 bytes would make 1024, so 488 are still taken. Reaching exactly 1000 does
        // not fire it.
        if (dataIn_.size() + take > f->afterBytes) {
            size_t part = f->afterBytes > dataIn_.size() ? static_cast<size_t>(f->afterBytes - dataIn_.size()) : 0;
            dataIn_.insert(dataIn_.end(), data.begin(), data.begin() + static_cast<long>(part));
            // The part that arrived before the cut is stored, so the storage shows a write broken
            // off halfway.
            if (opcode_ == 0x15) {
                uint32_t address = be32(cbw_.data() + 15 + 2);
                storageWrite(static_cast<uint64_t>(address) * kSector, dataIn_);
            }
            transcript().write(faultLine("unplug").num("bytes", static_cast<long long>(dataIn_.size())));
            *accepted = static_cast<int>(part);
            // Marks the node at once, so that pumpIn() hands out nothing more. The removal itself
            // runs later, from the main loop.
            if (current_)
                current_->gone = true;
            runOnMainLoop(0, [this] { unplug("fault"); });
            return -ESHUTDOWN;
        }
    }
    dataIn_.insert(dataIn_.end(), data.begin(), data.begin() + static_cast<long>(take));
    if (take < data.size()) {
        JsonLine fl("overrun", name());
        fl.num("extra", static_cast<long long>(data.size() - take));
        transcript().write(fl);
    }
    // A short transfer also ends the data phase, as on a real bulk pipe.
    if (dataIn_.size() >= expectData_ || data.size() % 512 != 0 || data.empty()) {
        JsonLine dl("data", name());
        dl.str("dir", "out").num("urbs", dataUrbs_).payload(dataIn_, opcode_ == 0x18);
        transcript().write(dl);
        // All data is in, or the host ended it early; finishCommand() compares the size with the
        // sector count.
        finishCommand();
    }
    return 0;
}

void UsbBoard::handleCbw(uint8_t endpoint, std::span<const uint8_t> cbw)
{
    // A malformed wrapper is logged and otherwise ignored: no status is queued, the previous
    // command's fields stay, and the next transfer is again read as a command.
    if (cbw.size() != 31 || le32(cbw.data()) != kCbwSignature) {
        JsonLine line("bad_cbw", name());
        line.payload(cbw);
        transcript().write(line);
        return;
    }
    const uint8_t* cb = cbw.data() + 15;
    // Copied, because finishCommand() reads the command block after the data phase, in a later
    // transfer.
    cbw_.assign(cbw.begin(), cbw.end());
    cbwEndpoint_ = endpoint;
    tag_ = le32(cbw.data() + 4);
    expectData_ = le32(cbw.data() + 8);
    opcode_ = cb[0];
    // Counts per opcode from 1, and this is the number nth is compared with. cableIn() leaves it
    // alone, so a fault with nth 1 does not fire again after a replug.
    occurrence_ = ++opcodeCount_[opcode_];
    dataIn_.clear();
    dataUrbs_ = 0;

    JsonLine line("cbw", name());
    line.num("opcode", opcode_)
        .num("tag", tag_)
        .num("flags", cbw[12])
        .num("lun", cbw[13])
        .num("cb_length", cbw[14])
        .num("subcode", cb[1])
        .num("address", be32(cb + 2))
        .num("length", cb[7] << 8 | cb[8])
        .num("transfer_length", expectData_)
        .num("nth", occurrence_)
        .str("raw", hexOf(cbw));
    transcript().write(line);

    // Shortens a file the host reads (the image being written), as a file that changes under it.
    if (const FaultSpec* f = fault("truncate_file", opcode_, occurrence_)) {
        const int rc = ::truncate(f->path.c_str(), static_cast<off_t>(f->size));
        transcript().write(faultLine("truncate_file").flag("ok", rc == 0));
    }

    // Bit 7 of the flags clear means that the host sends. Only then, and with a length above 0, is
    // there data to wait for; other commands finish at once.
    if (!(cbw[12] & 0x80) && expectData_ > 0) {
        phase_ = Phase::DataOut;
        return;
    }
    // Commands that send data meet this fault in bulkOut(), by byte count. The others have no such
    // count and lose the board here, before any work or status.
    if (fault("unplug", opcode_, occurrence_)) {
        transcript().write(faultLine("unplug").num("bytes", 0));
        if (current_)
            current_->gone = true;
        runOnMainLoop(0, [this] { unplug("fault"); });
        return;
    }
    finishCommand();
}

void UsbBoard::finishCommand()
{
    // Set first, so that the next transfer is read as a command whichever way this method ends.
    phase_ = Phase::Command;
    const uint8_t* cb = cbw_.data() + 15;
    const uint32_t address = be32(cb + 2);
    const uint32_t count = static_cast<uint32_t>(cb[7] << 8 | cb[8]);
    uint8_t status = 0;
    Bytes residue = {0, 0, 0, 0};
    AfterReset after = AfterReset::None;

    switch (opcode_) {
    case 0x00:  // TEST_UNIT_READY
        status = spec_.turStatus;
        residue = spec_.turResidue;
        break;
    case 0xFF:  // DEVICE_RESET
        after = spec_.afterDeviceReset;
        break;
    case 0x15: {  // WRITE_LBA
        // Widened before multiplying: sector 0x800000 lies at 4 GiB, which no longer fits in 32
        // bits.
        uint64_t offset = static_cast<uint64_t>(address) * kSector;
        size_t n = std::min<size_t>(dataIn_.size(), static_cast<size_t>(count) * kSector);
        // The size is tested first, so a data phase of the wrong length stores nothing and ends
        // with status 1.
        bool ok = dataIn_.size() == static_cast<size_t>(count) * kSector &&
                  storageWrite(offset, std::span<const uint8_t>(dataIn_.data(), n));
        status = ok ? 0 : 1;
        break;
    }
    case 0x14:  // READ_LBA
        // False means that the data phase was stalled, so no status may follow. Otherwise the
        // sectors are queued by now and the status goes behind them.
        if (!sendReadData(address, count, status))
            return;
        break;
    case 0x25: {  // ERASE_LBA: the erased sectors read back as zeros
        bool ok = storageZero(static_cast<uint64_t>(address) * kSector, static_cast<uint64_t>(count) * kSector);
        JsonLine line("erase", name());
        line.num("start", address).num("count", count).flag("ok", ok);
        transcript().write(line);
        status = ok ? 0 : 1;
        break;
    }
    case 0x18:  // WRITE_SDRAM
    case 0x19:  // EXECUTE_SDRAM
        break;
    default:
        // An unknown opcode still gets a regular status block, with the failure in its last byte.
        status = 1;
    }

    // Comes after the command has done its work: a WRITE_LBA that reports failure here has already
    // stored its sectors.
    if (fault("status", opcode_, occurrence_)) {
        transcript().write(faultLine("status"));
        status = 1;
    }
    if (fault("no_csw", opcode_, occurrence_)) {
        transcript().write(faultLine("no_csw"));
        // The unanswered command's tag is kept, so a later stale_csw fault can send it as a late
        // answer.
        lastTag_ = tag_;
        haveLastTag_ = true;
        return;
    }
    // The delay applies to each block queued below, stale and partial ones included, so their
    // order does not change.
    unsigned delay = 0;
    if (const FaultSpec* f = fault("delay", opcode_, occurrence_)) {
        transcript().write(faultLine("delay"));
        delay = f->ms;
    }
    if (const FaultSpec* f = fault("stale_csw", opcode_, occurrence_)) {
        transcript().write(faultLine("stale_csw"));
        // Uses the previous command's tag; for the first command, which has none, one below its
        // own. Tag 0x10 then gives 0xF.
        uint32_t staleTag = haveLastTag_ ? lastTag_ : tag_ - 1;
        for (unsigned i = 0; i < f->count; ++i) {
            Bytes stale = {'U', 'S', 'B', 'S'};
            putLe32(stale, staleTag);
            stale.insert(stale.end(), {0, 0, 0, 0, 0});
            JsonLine cl("csw", name());
            cl.num("tag", staleTag).num("status", 0).num("len", 13).flag("stale", true);
            transcript().write(cl);
            queueIn(std::move(stale), delay);
        }
    }
    Bytes csw = {'U', 'S', 'B', 'S'};
    // Signature, tag and a residue of four bytes come before the status, which makes 13 bytes in
    // all.
    putLe32(csw, tag_);
    csw.insert(csw.end(), residue.begin(), residue.end());
    csw.push_back(status);
    if (const FaultSpec* f = fault("partial_csw", opcode_, occurrence_)) {
        // The head of the right CSW arrives as an answer of its own, before the whole one.
        transcript().write(faultLine("partial_csw"));
        // len must not exceed the 13 bytes of the block, or the copy would run past its end.
        Bytes head(csw.begin(), csw.begin() + f->len);
        JsonLine pl("csw", name());
        pl.num("tag", tag_).num("status", status).num("len", static_cast<long long>(head.size())).flag("partial", true);
        transcript().write(pl);
        queueIn(std::move(head), delay);
    }
    if (const FaultSpec* f = fault("short_csw", opcode_, occurrence_)) {
        transcript().write(faultLine("short_csw"));
        // With len 5 the signature and the first tag byte remain. The transcript's "len" shows the
        // shortened size.
        csw.resize(f->len);
    }
    JsonLine cl("csw", name());
    cl.num("tag", tag_).num("status", status).num("len", static_cast<long long>(csw.size())).str("residue", hexOf(residue));
    transcript().write(cl);
    queueIn(std::move(csw), delay);
    lastTag_ = tag_;
    haveLastTag_ = true;
    // Scheduled after the status is queued, so the host has goneDelayMs to collect it. Auto has a
    // meaning for a port reset only and does nothing here.
    if (after != AfterReset::None && after != AfterReset::Auto)
        scheduleReenumeration(after);
}

// The sectors go to the host before the status. A range past the storage, or a transfer length
// other than count x 512, gets zeros and status 1. Faults: stall_data stalls the data phase and
// drops the command (no status); short_data sends only the first len bytes, then the status.
bool UsbBoard::sendReadData(uint32_t address, uint32_t count, uint8_t& status)
{
    InPacket p;
    // The answer uses the IN endpoint with the command's number: a command on 0x02 is answered on
    // 0x82.
    p.endpoint = static_cast<uint8_t>(0x80 | (cbwEndpoint_ & 0x0F));
    p.readyAt = std::chrono::steady_clock::now();
    // Lets pumpIn() spread the sectors over several URBs. queueIn() does not set this, so the
    // packet is queued directly.
    p.stream = true;
    if (fault("stall_data", opcode_, occurrence_)) {
        transcript().write(faultLine("stall_data"));
        p.status = -EPIPE;
        inQueue_.push_back(std::move(p));
        pumpIn();
        return false;
    }
    const uint64_t bytes = static_cast<uint64_t>(count) * kSector;
    p.bytes.assign(static_cast<size_t>(bytes), 0);
    // A wrong transfer length is caught first and the storage is not read. The buffer is cleared
    // below in case a failed read had filled part of it.
    bool ok = bytes == expectData_ && storageRead(static_cast<uint64_t>(address) * kSector, p.bytes);
    if (!ok)
        std::fill(p.bytes.begin(), p.bytes.end(), 0);
    status = ok ? 0 : 1;
    if (p.bytes.empty())
        return true;  // no sectors, no data phase
    if (const FaultSpec* f = fault("short_data", opcode_, occurrence_)) {
        transcript().write(faultLine("short_data"));
        // Only shortens: a len at or above the real size leaves the data whole.
        if (f->len < p.bytes.size())
            p.bytes.resize(f->len);
    }
    JsonLine dl("data", name());
    dl.str("dir", "in").payload(p.bytes);
    transcript().write(dl);
    inQueue_.push_back(std::move(p));
    pumpIn();
    return true;
}

// Queues one answer meant for a single URB and tries to deliver it at once. If no URB is waiting
// or the delay is not over, it stays in the queue.
void UsbBoard::queueIn(Bytes bytes, unsigned delayMs)
{
    InPacket p;
    p.endpoint = static_cast<uint8_t>(0x80 | (cbwEndpoint_ & 0x0F));
    p.bytes = std::move(bytes);
    p.readyAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
    inQueue_.push_back(std::move(p));
    pumpIn();
}

// Hands queued answers to waiting IN URBs; an answer that is not due yet is held on a timer.
void UsbBoard::pumpIn()
{
    Node* n = current_;
    // With no live node the answers stay queued.
    if (!n || n->gone)
        return;
    while (!inQueue_.empty()) {
        InPacket& p = inQueue_.front();
        auto now = std::chrono::steady_clock::now();
        // Answers leave strictly in order: one that is not due holds back those behind it, even if
        // they are ready.
        if (p.readyAt > now) {
            if (!pumpTimerArmed_) {
                pumpTimerArmed_ = true;
                // The conversion rounds down, so one is added: 2.7 ms left become 3, and the timer
                // does not run before the answer is due.
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.readyAt - now).count() + 1;
                runOnMainLoop(static_cast<unsigned>(ms), [this] {
                    // pumpIn() takes no lock of its own, so this callback, which comes from the
                    // main loop, has to take it.
                    std::lock_guard g(boardLock());
                    pumpTimerArmed_ = false;
                    pumpIn();
                });
            }
            return;
        }
        ClientState* target = nullptr;
        UrbPtr urb;
        for (ClientState* c : n->clients) {
            for (const UrbPtr& u : c->pending) {
                // Types 3 and 1 are bulk and interrupt in usbfs. The first client with a fitting
                // URB gets the answer.
                if (u->endpoint == p.endpoint && (u->type == 3 || u->type == 1)) {
                    target = c;
                    urb = u;
                    break;
                }
            }
            if (urb)
                break;
        }
        // Nobody is reading yet, so the answer waits in the queue for a later call.
        if (!urb)
            return;
        const size_t left = p.bytes.size() - p.sent;
        // A stream of 65536 bytes with URBs of 16384 goes out in four rounds of this loop. A
        // stalled answer carries no bytes.
        size_t len = p.status ? 0 : std::min<size_t>(left, static_cast<size_t>(urb->length));
        if (len && urb->buf)
            std::memcpy(urb->buf->data, p.bytes.data() + p.sent, len);
        urb->actual = static_cast<int>(len);
        if (p.status)
            urb->status = p.status;
        else
            urb->status = !p.stream && left > static_cast<size_t>(urb->length) ? -EOVERFLOW : 0;
        // Last use of p before the packet may be removed; the reference is invalid after
        // pop_front().
        p.sent += len;
        // A stream continues in the next URB until it is used up or a URB was left short.
        if (!p.stream || p.status || p.sent == p.bytes.size() || len < static_cast<size_t>(urb->length))
            inQueue_.pop_front();
        n->completeUrb(target, urb);
    }
}

// ---------------------------------------------------------------- resets

void UsbBoard::onPortReset()
{
    // Auto is settled here: a mask ROM that has received a good 0x472 entry returns as a loader,
    // and any other board just stays.
    AfterReset what = spec_.afterPortReset;
    if (what == AfterReset::Auto)
        what = (mode_ == Behaviour::Maskrom && got472_) ? AfterReset::Loader : AfterReset::None;
    JsonLine line("reset", name());
    line.str("kind", "port")
        .str("then", what == AfterReset::None      ? "none"
                     : what == AfterReset::Loader  ? "loader"
                     : what == AfterReset::Maskrom ? "maskrom"
                                                   : "gone");
    transcript().write(line);
    // Answers not yet collected and a half-received command do not outlive the reset. The next
    // transfer is read as a new command.
    inQueue_.clear();
    phase_ = Phase::Command;
    scheduleReenumeration(what);
}

void UsbBoard::scheduleReenumeration(AfterReset what)
{
    // A further reset while the board is already on its way out and back is ignored, so two
    // re-enumerations cannot overlap.
    if (what == AfterReset::None || what == AfterReset::Auto || resetPendingReenum_)
        return;
    resetPendingReenum_ = true;
    // A cable pull in between ends this re-enumeration: the board stays away until it is plugged.
    const unsigned epoch = cableEpoch_;
    runOnMainLoop(spec_.goneDelayMs, [this, what, epoch] {
        {
            // The lock covers only the check and is released before unplug() is called.
            std::lock_guard g(boardLock());
            // cableOut() raises cableEpoch_, so a different number means that the cable was pulled
            // after this timer was set.
            if (epoch != cableEpoch_)
                return;
        }
        unplug("reset");
        if (what == AfterReset::Gone) {
            std::lock_guard g(boardLock());
            // The board stays away, but the flag is cleared so that a reset after a later plug can
            // schedule again.
            resetPendingReenum_ = false;
            return;
        }
        // Starts when the board has gone, so it is back goneDelayMs plus reenumDelayMs after the
        // reset.
        runOnMainLoop(spec_.reenumDelayMs, [this, what, epoch] {
            {
                std::lock_guard g(boardLock());
                // Checked again, as the cable may have been pulled while the board was away.
                if (epoch != cableEpoch_)
                    return;
                resetPendingReenum_ = false;
                if (what == AfterReset::Loader) {
                    mode_ = Behaviour::Loader;
                    // The low bit of bcdUSB marks a loader: 0x0200 becomes 0x0201, and the
                    // mask-ROM branch clears it again. A value from the scenario takes precedence.
                    spec_.bcdUsb = spec_.reenumBcdUsb.value_or(static_cast<uint16_t>(spec_.bcdUsb | 1));
                } else {
                    mode_ = Behaviour::Maskrom;
                    spec_.bcdUsb = spec_.reenumBcdUsb.value_or(static_cast<uint16_t>(spec_.bcdUsb & ~1u));
                }
                // Ids and bus change only where the scenario sets them. They must be in place
                // before plug(), which announces the board.
                spec_.vid = spec_.reenumVid.value_or(spec_.vid);
                spec_.pid = spec_.reenumPid.value_or(spec_.pid);
                spec_.bus = spec_.reenumBus.value_or(spec_.bus);
                // Whatever was downloaded before is forgotten: a mask ROM needs a new 0x472 entry
                // before a reset makes it a loader.
                got472_ = false;
                controlCount_ = 0;
            }
            GError* err = nullptr;
            if (!plug("add", &err, "reset")) {
                g_printerr("zqflasher-emu: re-enumerating %s failed: %s\n", name().c_str(), err ? err->message : "?");
                g_clear_error(&err);
            }
        });
    });
}

// ---------------------------------------------------------------- the cable

void UsbBoard::startTimeline()
{
    // All times count from this call. The timers hold a bare pointer to the board, so it has to
    // outlive them.
    if (spec_.plugAtMs)
        runOnMainLoop(*spec_.plugAtMs, [this] { cableIn("enumerate", nullptr); });
    for (unsigned ms : spec_.unplugAtMs)
        runOnMainLoop(ms, [this] { cableOut(); });
    for (unsigned ms : spec_.replugAtMs)
        runOnMainLoop(ms, [this] { cableIn("add", "replug"); });
}

// Plugged (again): the scenario's board, in the scenario's mode, ids and bus, with its storage
// and fault counters kept.
void UsbBoard::cableIn(const char* event, const char* reason)
{
    {
        std::lock_guard g(boardLock());
        // Plugging a board that is already there does nothing, so its current mode and ids are not
        // reset.
        if (plugged_)
            return;
        // Undoes what a re-enumeration changed: a board that had become a loader starts again in
        // the mode it had at the beginning.
        mode_ = initial_.behaviour;
        spec_.vid = initial_.vid;
        spec_.pid = initial_.pid;
        spec_.bcdUsb = initial_.bcdUsb;
        spec_.bus = initial_.bus;
        got472_ = false;
        controlCount_ = 0;
    }
    GError* err = nullptr;
    if (!plug(event, &err, reason)) {
        g_printerr("zqflasher-emu: plugging %s failed: %s\n", name().c_str(), err ? err->message : "?");
        g_clear_error(&err);
    }
}

void UsbBoard::cableOut()
{
    {
        std::lock_guard g(boardLock());
        // Must come before unplug(): a re-enumeration timer that runs from now on sees another
        // number and gives up.
        ++cableEpoch_;
        // The cancelled timers return without clearing this flag. Left set, it would block every
        // later re-enumeration.
        resetPendingReenum_ = false;
    }
    unplug("unplug");
}

}  // namespace zqemu

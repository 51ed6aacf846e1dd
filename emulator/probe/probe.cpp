// zqprobe: a bare libusb client that drives emulated boards, so the emulator can be tested
// against the real library independently of the tool.
//
//   zqprobe list
//   zqprobe tur VID PID TIMEOUT_MS [READS]    TEST_UNIT_READY, then up to READS status reads
//   zqprobe write VID PID LBA COUNT           WRITE_LBA of COUNT sectors of a fixed pattern
//   zqprobe loop VID PID COUNT SECTORS        COUNT bare WRITE_LBA exchanges of SECTORS sectors each
//                                             (command, data, status), timed: the emulation's own cost
//   zqprobe reset-wait VID PID SECONDS        port reset, then wait for a loader-mode device
//   zqprobe download VID PID REQUEST SIZE [bad-crc]   one framed mask-ROM entry of SIZE bytes
//   zqprobe watch MS                          polls the device list every 10 ms for MS ms and prints
//                                             every board there at the start, then each one that
//                                             comes or goes (hubs left out)
//
// Output lines are "key=value" words; exit status 0 when the step worked as a device should.
#include <libusb.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock, rounded down, so a change of the wall clock cannot bend
// a measured time.
long msSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// CPU time of the calling thread only: the thread that waits in libusb's synchronous calls.
// Other threads of the process (libusb's hotplug monitor, sanitizer runtimes) do not count.
long cpuMs()
{
    rusage ru {};
    getrusage(RUSAGE_THREAD, &ru);
    // Sums user and system time and rounds down: 1 s plus 2700 us gives 1002. Callers subtract two
    // readings.
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000L + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000L;
}

// Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. Text that is no number
// gives 0.
unsigned long num(const char* s) { return std::strtoul(s, nullptr, 0); }

// Joins the port path with dots, so ports 1 and 4 give "1.4". A root hub (n is 0) or an error (n
// is negative) skips the loop and gives an empty string.
std::string portsOf(libusb_device* d)
{
    uint8_t ports[8];
    int n = libusb_get_port_numbers(d, ports, sizeof ports);
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (i ? "." : "") + std::to_string(ports[i]);
    return s;
}

// Owns the libusb handle and closes it on every way out of a command. Pass it by reference: a copy
// would close the same handle twice.
struct Handle {
    libusb_device_handle* h = nullptr;
    uint8_t out = 0, in = 0;
    ~Handle()
    {
        if (h)
            libusb_close(h);
    }
};

// Opens the first device with these ids and, if claim is set, looks up its bulk endpoints and
// claims interface 0. On false the reason has been printed already, and the caller's Handle still
// closes what was opened.
bool openBoard(unsigned vid, unsigned pid, Handle& hd, bool claim = true)
{
    hd.h = libusb_open_device_with_vid_pid(nullptr, static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
    if (!hd.h) {
        std::printf("open=failed\n");
        return false;
    }
    // Control transfers and a port reset need no interface, so the download and reset commands
    // stop here, with out and in left at 0.
    if (!claim)
        return true;
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(hd.h), &cfg) != 0 || cfg->bNumInterfaces < 1) {
        std::printf("config=failed\n");
        // cfg is still null when the query failed; it is set when the descriptor was read but has
        // no interface.
        if (cfg)
            libusb_free_config_descriptor(cfg);
        return false;
    }
    // A reference into cfg, so the endpoint addresses must be copied out before the descriptor is
    // freed below.
    const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
    for (int i = 0; i < alt.bNumEndpoints; ++i) {
        // Bit 7 of the address is the direction: 0x81 goes to in, 0x02 to out. With several
        // endpoints of one direction the last one wins.
        uint8_t a = alt.endpoint[i].bEndpointAddress;
        (a & 0x80 ? hd.in : hd.out) = a;
    }
    libusb_free_config_descriptor(cfg);
    int r = libusb_claim_interface(hd.h, 0);
    if (r != 0) {
        std::printf("claim=%d\n", r);
        return false;
    }
    return true;
}

// Builds the 31-byte command wrapper. The wrapper's own numbers (tag, transfer length) are
// little-endian, while the command block that starts at byte 15 holds its address and count
// big-endian.
std::vector<uint8_t> makeCbw(uint32_t tag, uint8_t opcode, uint32_t xfer, uint8_t flags, uint32_t lba, uint16_t count)
{
    // Starting from zeros leaves the LUN (byte 13), the subcode (byte 16) and the unused tail of
    // the command block at 0.
    std::vector<uint8_t> c(31, 0);
    std::memcpy(c.data(), "USBC", 4);
    // Tag 0x11223344 becomes 44 33 22 11 in bytes 4 to 7.
    for (int i = 0; i < 4; ++i) {
        c[4 + i] = static_cast<uint8_t>(tag >> (8 * i));
        c[8 + i] = static_cast<uint8_t>(xfer >> (8 * i));
    }
    c[12] = flags;
    c[14] = 10;
    c[15] = opcode;
    // Address 0x00012345 becomes 00 01 23 45 in bytes 17 to 20, which are bytes 2 to 5 of the
    // command block.
    c[17] = static_cast<uint8_t>(lba >> 24);
    c[18] = static_cast<uint8_t>(lba >> 16);
    c[19] = static_cast<uint8_t>(lba >> 8);
    c[20] = static_cast<uint8_t>(lba);
    // Byte 21 is skipped and stays 0; the count sits in bytes 7 and 8 of the command block.
    c[22] = static_cast<uint8_t>(count >> 8);
    c[23] = static_cast<uint8_t>(count);
    return c;
}

// Reads one status block and prints it whatever happened. Returns 0 as an exit status would: the
// transfer worked, 13 bytes came and the tag is the command's. The device's status byte is printed
// and does not affect the result.
int readCsw(Handle& hd, uint32_t tag, unsigned timeoutMs)
{
    // Zeroed, so that after a short or failed read the line below prints zeros for the bytes that
    // did not come.
    uint8_t csw[13] = {};
    int got = 0;
    auto t0 = Clock::now();
    long cpu0 = cpuMs();
    int r = libusb_bulk_transfer(hd.h, hd.in, csw, sizeof csw, &got, timeoutMs);
    // The top byte is widened to unsigned first, because shifting a value of 0x80 or more by 24
    // would overflow a signed int.
    uint32_t rtag = csw[4] | csw[5] << 8 | csw[6] << 16 | static_cast<uint32_t>(csw[7]) << 24;
    // The tag ends at byte 8, so a shorter answer cannot count as a match even if the zeros happen
    // to fit.
    std::printf("csw_result=%s len=%d tag_match=%d status=%d residue=%02x%02x%02x%02x elapsed_ms=%ld cpu_ms=%ld\n",
                libusb_error_name(r), got, got >= 8 && rtag == tag, csw[12], csw[8], csw[9], csw[10], csw[11],
                msSince(t0), cpuMs() - cpu0);
    return r == 0 && got == 13 && rtag == tag ? 0 : 1;
}

int cmdList()
{
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(nullptr, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd {};
        libusb_get_device_descriptor(list[i], &dd);
        std::string serial = "-";
        // Index 0 means that the device has no serial string. The "-" also stays when the device
        // cannot be opened or the string cannot be read.
        if (dd.iSerialNumber) {
            libusb_device_handle* h = nullptr;
            if (libusb_open(list[i], &h) == 0) {
                unsigned char buf[64] = {};
                if (libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, buf, sizeof buf) > 0)
                    serial = reinterpret_cast<char*>(buf);
                libusb_close(h);
            }
        }
        std::printf("bus=%d ports=%s vid=%04x pid=%04x bcd=%04x class=%d serial=%s\n", libusb_get_bus_number(list[i]),
                    portsOf(list[i]).c_str(), dd.idVendor, dd.idProduct, dd.bcdUSB, dd.bDeviceClass, serial.c_str());
    }
    // The 1 also drops the reference held on each listed device, so no list[i] may be used after
    // this.
    libusb_free_device_list(list, 1);
    return n >= 0 ? 0 : 1;
}

// The boards on the bus by (bus, device number): "bus=B ports=P vid=V pid=P bcd=X".
std::map<std::pair<int, int>, std::string> boardsNow()
{
    std::map<std::pair<int, int>, std::string> out;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(nullptr, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd {};
        libusb_get_device_descriptor(list[i], &dd);
        // Root hubs report the hub class too, so they are left out along with external ones.
        if (dd.bDeviceClass == LIBUSB_CLASS_HUB)
            continue;
        char text[128];
        std::snprintf(text, sizeof text, "bus=%d ports=%s vid=%04x pid=%04x bcd=%04x", libusb_get_bus_number(list[i]),
                      portsOf(list[i]).c_str(), dd.idVendor, dd.idProduct, dd.bcdUSB);
        // The device address is part of the key because a board that re-enumerates gets a new one:
        // it then counts as another entry even if its text is unchanged.
        out[{libusb_get_bus_number(list[i]), libusb_get_device_address(list[i])}] = text;
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    return out;
}

// Compares two successive snapshots by key. A board that comes and goes between two polls leaves
// no line, and with ms 0 just the "present" lines appear.
int cmdWatch(unsigned long ms)
{
    const auto start = Clock::now();
    auto seen = boardsNow();
    for (const auto& [key, text] : seen)
        std::printf("present %s\n", text.c_str());
    while (msSince(start) < static_cast<long>(ms)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto now = boardsNow();
        // Taken once per poll, so all changes found in one snapshot carry the same time. Removals
        // are printed before additions, which shows a quick re-enumeration as remove, then add.
        const long t = msSince(start);
        for (const auto& [key, text] : seen)
            if (!now.count(key))
                std::printf("remove %s t=%ld\n", text.c_str(), t);
        for (const auto& [key, text] : now)
            if (!seen.count(key))
                std::printf("add %s t=%ld\n", text.c_str(), t);
        seen = std::move(now);
    }
    return 0;
}

// Sends one command without a data phase, then looks for its status. With reads 0 nothing is read
// and the result is 1.
int cmdTur(unsigned vid, unsigned pid, unsigned timeoutMs, unsigned reads)
{
    Handle hd;
    if (!openBoard(vid, pid, hd))
        return 1;
    // Four different bytes, so an answer with the tag in the wrong byte order shows up as
    // tag_match=0.
    const uint32_t tag = 0x11223344;
    auto cbw = makeCbw(tag, 0x00, 0, 0x80, 0, 0);
    int sent = 0;
    int r = libusb_bulk_transfer(hd.h, hd.out, cbw.data(), 31, &sent, 2000);
    if (r != 0) {
        std::printf("cbw_result=%s\n", libusb_error_name(r));
        return 1;
    }
    // Reads status blocks until the one with the command's tag arrives (a board may send stale ones first).
    for (unsigned i = 0; i < reads; ++i)
        if (readCsw(hd, tag, timeoutMs) == 0)
            return 0;
    return 1;
}

// Runs one complete write: command, data, status. The status is read only if both OUT transfers
// succeeded.
int cmdWrite(unsigned vid, unsigned pid, uint32_t lba, uint16_t count)
{
    Handle hd;
    if (!openBoard(vid, pid, hd))
        return 1;
    const uint32_t tag = 0xA5A50001;
    std::vector<uint8_t> data(static_cast<size_t>(count) * 512);
    // For LBA 0 the bytes run 0, 7, 14 and so on; for LBA 1 they run 1, 8, 15. The sequence
    // repeats every 256 bytes, so the sectors of one write are alike.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>((i * 7 + lba) & 0xFF);
    // The transfer length must be count x 512, here 1024 for 2 sectors: the emulated board answers
    // status 1 if the data it gets has another size.
    auto cbw = makeCbw(tag, 0x15, static_cast<uint32_t>(data.size()), 0x00, lba, count);
    int sent = 0;
    int r = libusb_bulk_transfer(hd.h, hd.out, cbw.data(), 31, &sent, 2000);
    if (r == 0)
        r = libusb_bulk_transfer(hd.h, hd.out, data.data(), static_cast<int>(data.size()), &sent, 5000);
    std::printf("data_result=%s sent=%d\n", libusb_error_name(r), sent);
    if (r != 0)
        return 1;
    return readCsw(hd, tag, 2000);
}

int cmdLoop(unsigned vid, unsigned pid, unsigned count, uint16_t sectors)
{
    Handle hd;
    if (!openBoard(vid, pid, hd))
        return 1;
    std::vector<uint8_t> data(static_cast<size_t>(sectors) * 512, 0x5A);
    auto t0 = Clock::now();
    for (unsigned i = 0; i < count; ++i) {
        // Pass 0 uses 0x10000, pass 3 uses 0x10003. The tag that comes back is not compared here.
        const uint32_t tag = 0x10000 + i;
        // The passes write one after another: with 128 sectors, pass 2 starts at LBA 256.
        auto cbw = makeCbw(tag, 0x15, static_cast<uint32_t>(data.size()), 0x00, i * sectors, sectors);
        uint8_t csw[13] = {};
        int n = 0;
        int r = libusb_bulk_transfer(hd.h, hd.out, cbw.data(), 31, &n, 20000);
        if (r == 0)
            r = libusb_bulk_transfer(hd.h, hd.out, data.data(), static_cast<int>(data.size()), &n, 20000);
        if (r == 0)
            r = libusb_bulk_transfer(hd.h, hd.in, csw, sizeof csw, &n, 20000);
        // Unlike readCsw(), a nonzero device status fails the run. If just the length or the
        // status was wrong, err names success.
        if (r != 0 || n != 13 || csw[12] != 0) {
            std::printf("loop=failed at=%u err=%s\n", i, libusb_error_name(r));
            return 1;
        }
    }
    long ms = msSince(t0);
    // Decimal megabytes: 100 passes of 128 sectors are 6.5536 MB, and 50 ms for them give 131.1
    // MB/s.
    double mb = static_cast<double>(count) * static_cast<double>(data.size()) / 1e6;
    std::printf("loop=ok count=%u bytes=%zu elapsed_ms=%ld mb_per_s=%.1f\n", count, data.size() * count, ms,
                ms > 0 ? mb * 1000.0 / static_cast<double>(ms) : 0.0);
    return 0;
}

// Tells the returned board from the old one by its device address, and a loader from a mask ROM by
// the low bit of bcdUSB. Returns 0 as soon as such a device is listed.
int cmdResetWait(unsigned vid, unsigned pid, unsigned seconds)
{
    Handle hd;
    if (!openBoard(vid, pid, hd, false))
        return 1;
    // Must be read before the reset, as it is the only mark of the old enumeration.
    uint8_t oldAddr = libusb_get_device_address(libusb_get_device(hd.h));
    // The result is printed but does not end the command: libusb reports an error when the device
    // has to be enumerated anew, which is the case waited for here.
    int r = libusb_reset_device(hd.h);
    std::printf("reset=%s\n", libusb_error_name(r));
    auto t0 = Clock::now();
    long cpu0 = cpuMs();
    bool sawGone = false;
    while (msSince(t0) < static_cast<long>(seconds) * 1000) {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(nullptr, &list);
        bool present = false;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor dd {};
            libusb_get_device_descriptor(list[i], &dd);
            // Only the vendor is compared, since the product id may differ after the reset.
            if (dd.idVendor != vid)
                continue;
            if (libusb_get_device_address(list[i]) == oldAddr)
                present = true;
            else if (dd.bcdUSB & 1) {
                std::printf("back_ms=%ld gone_seen=%d bcd=%04x pid=%04x ports=%s cpu_ms=%ld\n", msSince(t0), sawGone,
                            dd.bcdUSB, dd.idProduct, portsOf(list[i]).c_str(), cpuMs() - cpu0);
                // Comes after the print, which still uses list[i].
                libusb_free_device_list(list, 1);
                return 0;
            }
        }
        // Stays false if the board was away only between two polls, or if its successor was
        // already in the first list without it.
        if (!present)
            sawGone = true;
        libusb_free_device_list(list, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("back=never gone_seen=%d\n", sawGone);
    return 1;
}

// CRC-16 with polynomial 0x1021, start value 0xFFFF, high bit first and no final inversion.
// "123456789" gives 0x29B1, and no bytes give 0xFFFF.
uint16_t crcCcitt(const uint8_t* p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

int cmdDownload(unsigned vid, unsigned pid, unsigned request, size_t size, bool badCrc)
{
    Handle hd;
    if (!openBoard(vid, pid, hd, false))
        return 1;
    // Holds the payload, at most one padding byte and two CRC bytes. The zero fill supplies the
    // value of the padding.
    std::vector<uint8_t> buf(size + 5, 0);
    for (size_t i = 0; i < size; ++i)
        buf[i] = static_cast<uint8_t>(i * 13 + 5);
    // Padding keeps the two CRC bytes in one piece: size 4095 becomes 4096, so the stream is 4098
    // bytes, sent as 4096 and 2. Unpadded, the CRC would be split over the 4096-byte border.
    size_t l = size % 4096 == 4095 ? size + 1 : size;
    // With size 4094 the stream is exactly 4096 bytes. No short piece would then end it, so one
    // extra zero byte has to follow.
    bool pending = size % 4096 == 4094;
    uint16_t crc = crcCcitt(buf.data(), l);
    // One flipped bit is enough to make the board's check fail while the framing stays right.
    if (badCrc)
        crc ^= 1;
    buf[l] = static_cast<uint8_t>(crc >> 8);
    buf[l + 1] = static_cast<uint8_t>(crc);
    size_t total = l + 2, sent = 0;
    int piece = 0;
    while (sent < total) {
        uint16_t n = static_cast<uint16_t>(std::min<size_t>(4096, total - sent));
        // 0x40 is a vendor request to the device; the entry's number travels in wIndex.
        int r = libusb_control_transfer(hd.h, 0x40, 0x0C, 0, static_cast<uint16_t>(request), buf.data() + sent, n, 2000);
        if (r != n) {
            std::printf("download=failed piece=%d err=%s\n", piece, libusb_error_name(r));
            return 1;
        }
        sent += n;
        ++piece;
    }
    if (pending) {
        uint8_t zero = 0;
        int r = libusb_control_transfer(hd.h, 0x40, 0x0C, 0, static_cast<uint16_t>(request), &zero, 1, 2000);
        if (r != 1) {
            std::printf("download=failed piece=pending err=%s\n", libusb_error_name(r));
            return 1;
        }
    }
    std::printf("download=ok pieces=%d\n", piece + (pending ? 1 : 0));
    return 0;
}

}  // namespace

// Exit status 2 means a wrong command line or no libusb, 1 a step that failed, 0 success. The argc
// checks count the program and the command word too, so "tur" with three arguments has argc 5.
int main(int argc, char** argv)
{
    if (argc < 2 || libusb_init(nullptr) != 0)
        return 2;
    std::string cmd = argv[1];
    int rc = 2;
    if (cmd == "list")
        rc = cmdList();
    else if (cmd == "tur" && (argc == 5 || argc == 6))
        rc = cmdTur(num(argv[2]), num(argv[3]), num(argv[4]), argc == 6 ? static_cast<unsigned>(num(argv[5])) : 1);
    else if (cmd == "write" && argc == 6)
        rc = cmdWrite(num(argv[2]), num(argv[3]), static_cast<uint32_t>(num(argv[4])),
                      static_cast<uint16_t>(num(argv[5])));
    else if (cmd == "loop" && argc == 6)
        rc = cmdLoop(num(argv[2]), num(argv[3]), static_cast<unsigned>(num(argv[4])),
                     static_cast<uint16_t>(num(argv[5])));
    else if (cmd == "watch" && argc == 3)
        rc = cmdWatch(num(argv[2]));
    else if (cmd == "reset-wait" && argc == 5)
        rc = cmdResetWait(num(argv[2]), num(argv[3]), num(argv[4]));
    else if (cmd == "download" && (argc == 6 || argc == 7))
        rc = cmdDownload(num(argv[2]), num(argv[3]), num(argv[4]), num(argv[5]),
                         argc == 7 && std::string(argv[6]) == "bad-crc");
    std::fflush(stdout);
    // Every command has returned by now, so each Handle has been closed, as libusb requires before
    // its context ends.
    libusb_exit(nullptr);
    return rc;
}

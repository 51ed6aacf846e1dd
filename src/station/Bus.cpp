/*
 * Takes snapshots of the USB bus through libusb and keeps the devices that the ID tables
 * recognise. Bus::list walks libusb's device list, lets IdTables::classify judge each descriptor,
 * and fills a BusBoard with its port path, its location id and a counted reference to the device.
 * That reference is what lets readSerial open the board later. A snapshot must go through release
 * while the Bus still exists, because the destructor ends the libusb context the devices belong
 * to.
 */
#include "station/Bus.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>

#include "scan/ZQUsbIds.h"
#include "station/Utf8.h"

namespace station {

namespace {

constexpr int kMaxPortNumbers = 7;
// The tool keeps a serial in a 60-byte field: 59 characters.
constexpr std::size_t kSerialChars = 59;

bool has_pair(const std::vector<STRUCT_DEVICE_CONFIG>& table, USHORT vid, USHORT pid)
{
    return std::any_of(table.begin(), table.end(),
                       [&](const STRUCT_DEVICE_CONFIG& row) { return row.usVid == vid && row.usPid == pid; });
}

}  // namespace

const char* mode_name(BoardMode mode)
{
    switch (mode) {
    case BoardMode::MaskRom: return "Maskrom";
    case BoardMode::Loader: return "Loader";
    case BoardMode::MassStorage: return "MSC";
    }
    return "";
}

IdTables IdTables::fromConfig(USHORT newVid, USHORT newPid, USHORT oldVid, USHORT oldPid, USHORT mscVid, USHORT mscPid)
{
    IdTables t;
    t.boards.assign(kDefaultZqusbTable.begin(), kDefaultZqusbTable.end());
    t.massStorage.assign(kDefaultMscTable.begin(), kDefaultMscTable.end());
    // One non-zero id is enough to add the mass-storage pair, while the alias below needs all four
    // of its ids.
    if ((mscVid != 0 || mscPid != 0) && !has_pair(t.massStorage, mscVid, mscPid))
        t.massStorage.push_back({mscVid, mscPid, ZQNONE_DEVICE});
    if (newVid != 0 && newPid != 0 && oldVid != 0 && oldPid != 0) {
        // The new pair inherits the device type of the old pair's row; an old pair that is in no
        // row adds nothing. The loop must end right after push_back, which invalidates both its
        // iterators and row.
        for (const auto& row : t.boards) {
            if (row.usVid == oldVid && row.usPid == oldPid) {
                t.boards.push_back({newVid, newPid, row.emDeviceType});
                break;
            }
        }
    }
    return t;
}

bool IdTables::classify(USHORT vid, USHORT pid, USHORT bcdUsb, BoardMode& mode) const
{
    // The mass-storage table is looked at first, as the tool's scan does.
    if (has_pair(massStorage, vid, pid)) {
        mode = BoardMode::MassStorage;
        return true;
    }
    if (has_pair(boards, vid, pid) || (vid == kMainVendorId && pid >= kMainVendorFirstBoardPid)) {
        // Bit 0 of bcdUSB tells the modes apart: 0x0200 gives MaskRom, 0x0201 gives Loader.
        mode = (bcdUsb & 1) ? BoardMode::Loader : BoardMode::MaskRom;
        return true;
    }
    return false;
}

std::string location_text(UINT location)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", location);
    return text;
}

Bus::Bus(IdTables tables) : m_tables(std::move(tables))
{
    // A failed init is remembered as a null context, which makes ok() and list return false and
    // the destructor skip libusb_exit.
    if (libusb_init(&m_context) != 0)
        m_context = nullptr;
}

Bus::~Bus()
{
    if (m_context)
        libusb_exit(m_context);
}

bool Bus::list(std::vector<BusBoard>& boards)
{
    // Dropping the old references first lets a caller pass the same vector each time; it is left
    // empty if listing then fails.
    release(boards);
    if (!m_context)
        return false;
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(m_context, &devices);
    if (count < 0)
        return false;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = devices[i];
        libusb_device_descriptor descriptor {};
        if (!device || libusb_get_device_descriptor(device, &descriptor) != 0)
            continue;
        BusBoard board;
        if (!m_tables.classify(descriptor.idVendor, descriptor.idProduct, descriptor.bcdUSB, board.mode))
            continue;
        board.vid = descriptor.idVendor;
        board.pid = descriptor.idProduct;
        board.serialIndex = descriptor.iSerialNumber;
        uint8_t ports[kMaxPortNumbers] = {};
        const int nPorts = libusb_get_port_numbers(device, ports, kMaxPortNumbers);
        // The location id as the tool computes it: in 32 bits, so deep paths lose the bus first.
        UINT location = libusb_get_bus_number(device);
        // Bus 1 with ports 1 and 4 goes 0x1, 0x101, 0x10104, with ports "1.4" and path "1-1.4". An
        // error or a root hub gives no ports, so the location is the bus alone and the path "1-0".
        for (int p = 0; p < nPorts; ++p) {
            location = (location << 8) + ports[p];
            board.ports += (p ? "." : "") + std::to_string(ports[p]);
        }
        board.location = location;
        board.bus = libusb_get_bus_number(device);
        board.address = libusb_get_device_address(device);
        board.path = std::to_string(board.bus) + "-" + (board.ports.empty() ? "0" : board.ports);
        // This reference must be taken before the list is freed below, which drops the list's own
        // reference to each device.
        board.device = libusb_ref_device(device);
        boards.push_back(std::move(board));
    }
    libusb_free_device_list(devices, 1);
    return true;
}

std::string Bus::readSerial(const BusBoard& board)
{
    if (board.serialIndex == 0 || !board.device)
        return {};
    libusb_device_handle* handle = nullptr;
    if (libusb_open(board.device, &handle) != 0)
        return {};
    // The descriptor as the board gives it, in its first language (UTF-16LE): the tool's ASCII
    // reading would turn every other character into '?'. Each request is bounded by libusb (1 s).
    unsigned char languages[4] = {};
    unsigned char descriptor[255] = {};
    // String index 0 holds the language ids after a two-byte header, low byte first: 0x09 0x04 is
    // language 0x0409.
    int n = libusb_get_string_descriptor(handle, 0, 0, languages, sizeof languages);
    if (n >= 4)
        n = libusb_get_string_descriptor(handle, static_cast<uint8_t>(board.serialIndex),
                                         static_cast<uint16_t>(languages[2] | languages[3] << 8), descriptor,
                                         sizeof descriptor);
    else
        n = -1;
    libusb_close(handle);
    if (n < 2 || descriptor[1] != LIBUSB_DT_STRING)
        return {};
    // The smaller of the received size and the descriptor's own length byte counts. A serial of 10
    // UTF-16 units arrives as 22 bytes, 20 of them text.
    const std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(n), descriptor[0]);
    return size > 2 ? utf16le_text(descriptor + 2, size - 2, kSerialChars) : std::string();
}

void Bus::release(std::vector<BusBoard>& boards)
{
    for (auto& board : boards)
        if (board.device)
            libusb_unref_device(board.device);
    boards.clear();
}

}  // namespace station

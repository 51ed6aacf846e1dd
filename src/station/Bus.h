// Watches the USB bus for the tool's boards without opening them: libusb's device list, the device
// descriptors and the port numbers, as the kernel already holds them. A board's serial is read
// (the one open) only when the station asks for it.
#pragma once

#include <string>
#include <vector>

#include "common/Types.h"

struct libusb_context;
struct libusb_device;

namespace station {

enum class BoardMode { MaskRom, Loader, MassStorage };

const char* mode_name(BoardMode mode);

struct BusBoard {
    std::string ports;     // ports from the root: "1.4"
    std::string path;      // the kernel's name of the port, bus first: "1-1.4"
    unsigned bus = 0;
    unsigned address = 0;  // device number on its bus: a new one each time the board enumerates
    UINT location = 0;     // location id as the tool computes it (bus, then each port, 8 bits each)
    BoardMode mode = BoardMode::MaskRom;
    USHORT vid = 0;
    USHORT pid = 0;
    int serialIndex = 0;   // iSerialNumber, 0 when the board has no serial
    libusb_device* device = nullptr;  // referenced while the snapshot lives
};

// The tool's ID tables: the built-in ones plus config.ini's zqusb_id and msc_id.
struct IdTables {
    std::vector<STRUCT_DEVICE_CONFIG> boards;
    std::vector<STRUCT_DEVICE_CONFIG> massStorage;

    // Built-in tables with the configured alias and mass-storage pair (0 = none), as the tool does.
    static IdTables fromConfig(USHORT newVid, USHORT newPid, USHORT oldVid, USHORT oldPid, USHORT mscVid,
                               USHORT mscPid);
    // True for a device of the tool; mode from bcdUSB bit 0 or the mass-storage table.
    bool classify(USHORT vid, USHORT pid, USHORT bcdUsb, BoardMode& mode) const;
};

// Location id text as LD shows it and -s reads it.
std::string location_text(UINT location);

class Bus {
public:
    explicit Bus(IdTables tables);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    bool ok() const { return m_context != nullptr; }
    // The tool's devices on the bus now. False when libusb could not list the bus.
    bool list(std::vector<BusBoard>& boards);
    // Opens the board once and reads its serial string (at most 59 characters, as the tool keeps
    // it) as UTF-8, any character UTF-16 cannot carry over as "\xHH" (see Utf8.h); empty when it
    // has none or cannot be read.
    std::string readSerial(const BusBoard& board);
    // Releases the device references a snapshot holds.
    static void release(std::vector<BusBoard>& boards);

private:
    IdTables m_tables;
    libusb_context* m_context = nullptr;
};

}  // namespace station

// Slots: the names of the station's physical ports. A slots file holds one slot a line, a name
// and one or more port paths as the kernel names them ("A1 1-1.4.2 2-1.4.2": one physical port
// seen on a USB 2 and a USB 3 bus). A port path no slot lists is a slot of its own, named by it.
#pragma once

#include <string>
#include <vector>

namespace station {

struct Slot {
    std::string name;
    std::vector<std::string> paths;  // "BUS-PORT[.PORT...]"
    int line = 0;                    // line in the slots file
};

struct SlotError {
    int line = 0;  // 0: the file as a whole
    std::string reason;
};

// The kernel's name of a USB port: "BUS-PORT[.PORT...]", bus and ports from 1 to 255, at most 7
// ports (as libusb reports them).
bool is_port_path(const std::string& word);

// "1-1.4.2" from bus 1 and ports "1.4.2".
std::string port_path(unsigned bus, const std::string& ports);

// The part after the bus: "1.4.2" of "1-1.4.2"; empty when the word is no port path.
std::string ports_of(const std::string& path);

// Reads a slots file's text: blank lines and lines whose first non-blank character is '#' are
// skipped. A name is made of [A-Za-z0-9._-] (it goes into log file names), at most 32 characters,
// and no two slots share a name or a port path. A name that is a port path must be one of its own.
bool parse_slots(const std::string& text, std::vector<Slot>& slots, SlotError& error);

bool load_slots(const std::string& path, std::vector<Slot>& slots, SlotError& error);

}  // namespace station

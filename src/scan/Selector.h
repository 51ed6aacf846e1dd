// What the -s word names: a location id, a port path or a serial number, and the one rule that
// says when a word names more than one board. Used by the tool's pick and by zqstation's check
// before each step, so both refuse the same words.
#pragma once

#include <string>
#include <vector>

#include "common/Types.h"

// One board as a selector sees it.
struct SelectCandidate {
    UINT location = 0;     // location id, as LD shows it
    std::string portPath;  // the kernel's port name "BUS-PORT[.PORT...]"; empty when unknown
    std::string serial;    // serial text as the scan keeps it; empty when the board has none
};

// A word that is all hexadecimal digits, with or without "0x", and fits 32 bits: its location id.
bool selector_location(const std::string& word, UINT& location);
// A word of the form BUS-PORT[.PORT...] (decimal numbers, no leading zeros, at most 7 ports).
bool selector_is_port_path(const std::string& word);
// Whether the word names the board: by location id, by port path, or by serial ignoring case.
bool selector_matches(const std::string& word, const SelectCandidate& board);
// Positions of the boards the word names, in list order.
std::vector<size_t> select_matches(const std::string& word, const std::vector<SelectCandidate>& boards);
// The ambiguity rule: empty when the word names at most one board; otherwise the console line that
// refuses it, naming every matching board by port path, location id and serial.
std::string select_ambiguity(const std::string& word, const std::vector<SelectCandidate>& boards);
// The kernel's name of the port a device sits at, "BUS-PORT[.PORT...]"; empty for a device without
// port numbers (a root hub). usbDevice is a libusb_device*.
std::string usb_port_path(void* usbDevice);

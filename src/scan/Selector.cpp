/*
 * Decides which boards a selector word names and builds the message for a word that names several.
 * selector_matches tries the word as a hexadecimal location, then as a port path, then as a serial
 * number ignoring case, and one hit is enough. select_matches collects the indexes of the matching
 * boards, and select_ambiguity calls it to list them. usb_port_path builds from libusb the same
 * bus-port.port form that selector_is_port_path accepts, so the two have to change together.
 */
#include "scan/Selector.h"

#include <libusb.h>
#include <strings.h>

#include <cctype>
#include <cstdio>

namespace {

constexpr int kMaxPortNumbers = 7;

// A decimal number of 1 to 3 digits without a leading zero, from 1 to 255.
bool port_number(const std::string& text)
{
    // At most three digits keeps std::stoi far from its out-of-range exception.
    if (text.empty() || text.size() > 3 || text[0] == '0')
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return std::stoi(text) <= 255;
}

std::string describe(const SelectCandidate& board)
{
    char location[16];
    std::snprintf(location, sizeof location, "%x", board.location);
    std::string text = board.portPath.empty() ? std::string("?") : board.portPath;
    text += " (LocationID=" + std::string(location);
    if (!board.serial.empty())
        text += ",SerialNo=" + board.serial;
    return text + ")";
}

}  // namespace

bool selector_location(const std::string& word, UINT& location)
{
    size_t from = 0;
    // A bare "0x" is too short for the prefix rule and then fails on its x.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
        from = 2;
    if (from == word.size())
        return false;
    ULONGLONG value = 0;
    for (size_t i = from; i < word.size(); ++i) {
        const char c = word[i];
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                       : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        value = value * 16 + static_cast<ULONGLONG>(digit);
        // Checked after each digit, so value stays below 2^36 and cannot wrap however long the
        // word is.
        if (value > 0xFFFFFFFFULL)
            return false;
    }
    location = static_cast<UINT>(value);
    return true;
}

bool selector_is_port_path(const std::string& word)
{
    const size_t dash = word.find('-');
    if (dash == std::string::npos || !port_number(word.substr(0, dash)))
        return false;
    int ports = 0;
    for (size_t from = dash + 1;;) {
        const size_t dot = word.find('.', from);
        const size_t end = dot == std::string::npos ? word.size() : dot;
        // Takes "1-4.2" as bus 1, ports 4 and 2; "1-" and "1-4." fail on an empty number.
        if (!port_number(word.substr(from, end - from)) || ++ports > kMaxPortNumbers)
            return false;
        if (dot == std::string::npos)
            return true;
        from = dot + 1;
    }
}

bool selector_matches(const std::string& word, const SelectCandidate& board)
{
    if (word.empty())
        return false;
    UINT location = 0;
    // A word such as "123" can be the location of one board and the serial number of another, a
    // case select_ambiguity reports.
    if (selector_location(word, location) && board.location == location)
        return true;
    if (!board.portPath.empty() && board.portPath == word && selector_is_port_path(word))
        return true;
    return !board.serial.empty() && strcasecmp(board.serial.c_str(), word.c_str()) == 0;
}

std::vector<size_t> select_matches(const std::string& word, const std::vector<SelectCandidate>& boards)
{
    std::vector<size_t> matches;
    for (size_t i = 0; i < boards.size(); ++i)
        if (selector_matches(word, boards[i]))
            matches.push_back(i);
    return matches;
}

std::string select_ambiguity(const std::string& word, const std::vector<SelectCandidate>& boards)
{
    const std::vector<size_t> matches = select_matches(word, boards);
    if (matches.size() < 2)
        return {};
    std::string line = "Selector " + word + " matches " + std::to_string(matches.size()) + " zqusb devices:";
    for (size_t i = 0; i < matches.size(); ++i)
        line += (i ? ", " : " ") + describe(boards[matches[i]]);
    return line + "; select one by its port path!";
}

std::string usb_port_path(void* usbDevice)
{
    if (usbDevice == nullptr)
        return {};
    auto* device = static_cast<libusb_device*>(usbDevice);
    uint8_t ports[kMaxPortNumbers] = {};
    const int n = libusb_get_port_numbers(device, ports, kMaxPortNumbers);
    // A device without port numbers and a negative libusb error both give an empty path, which
    // selector_matches never matches.
    if (n <= 0)
        return {};
    std::string path = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < n; ++i)
        path += (i ? "." : "") + std::to_string(ports[i]);
    return path;
}

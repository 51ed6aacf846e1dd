/*
 * Reads the slots file, in which each line gives a slot's name and then the port paths it holds,
 * and converts between port paths and their parts. load_slots takes the whole file into memory and
 * hands the text to parse_slots, which does all the checking. Names and paths must each be unique
 * across the file. Parsing stops at the first error and reports its line.
 */
#include "station/Slots.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "scan/Selector.h"
#include "station/Recipe.h"

namespace station {

namespace {

constexpr std::size_t kMaxName = 32;

}  // namespace

// The tool's own rule for a port-path word, so that a slot names exactly what -s takes.
bool is_port_path(const std::string& word) { return selector_is_port_path(word); }

// Bus 1 and ports "1.4.2" give "1-1.4.2"; ports_of takes the ports back out.
std::string port_path(unsigned bus, const std::string& ports) { return std::to_string(bus) + "-" + ports; }

std::string ports_of(const std::string& path)
{
    if (!is_port_path(path))
        return {};
    return path.substr(path.find('-') + 1);
}

// After a false return, slots may still hold the lines read before the error, so it is only to be
// used on true.
bool parse_slots(const std::string& text, std::vector<Slot>& slots, SlotError& error)
{
    slots.clear();
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::set<std::string> names;
    std::set<std::string> paths;
    while (std::getline(in, line)) {
        ++number;
        // Skipped lines are counted too, so that error lines match what an editor shows. With \r
        // among the blanks, an empty line of a file with CRLF endings is skipped as well.
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::vector<std::string> words;
        std::string reason;
        if (!split_words(line, words, reason)) {
            error = {number, reason};
            return false;
        }
        Slot slot;
        slot.line = number;
        slot.name = words[0];
        if (slot.name.empty() || slot.name.size() > kMaxName ||
            slot.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
                std::string::npos) {
            error = {number, "the slot name \"" + slot.name + "\" is not 1 to 32 characters of A-Z a-z 0-9 . _ -"};
            return false;
        }
        // Names are compared with their case: "A1" and "a1" are two slots.
        if (!names.insert(slot.name).second) {
            error = {number, "the slot name " + slot.name + " is given twice"};
            return false;
        }
        if (words.size() < 2) {
            error = {number, "slot " + slot.name + " has no port path"};
            return false;
        }
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (!is_port_path(words[i])) {
                error = {number, "\"" + words[i] + "\" is not a port path (BUS-PORT[.PORT...], as in 1-1.4.2)"};
                return false;
            }
            // The set spans the whole file, so a path repeated within one slot is refused too.
            if (!paths.insert(words[i]).second) {
                error = {number, "the port path " + words[i] + " is in two slots"};
                return false;
            }
            slot.paths.push_back(words[i]);
        }
        slots.push_back(std::move(slot));
    }
    if (slots.empty()) {
        error = {1, "the slots file names no slot"};
        return false;
    }
    // A slot named like a port path that it does not hold would be taken for that port's own slot.
    for (const Slot& slot : slots) {
        // This waits until every line is read, hence the line number kept in each slot. A slot
        // "1-1.4" holding 1-1.4 and 1-2 passes; holding only 1-2, it is refused.
        if (!is_port_path(slot.name))
            continue;
        bool own = false;
        for (const std::string& path : slot.paths)
            own = own || path == slot.name;
        if (!own) {
            error = {slot.line, "the slot name " + slot.name + " is a port path it does not hold"};
            return false;
        }
    }
    return true;
}

bool load_slots(const std::string& path, std::vector<Slot>& slots, SlotError& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = {0, std::string("can't open the slots file: ") + std::strerror(errno)};
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    // An empty file is not a read error here: it goes on as empty text, which parse_slots refuses
    // for naming no slot.
    if (file.bad()) {
        error = {0, "can't read the slots file"};
        return false;
    }
    return parse_slots(text.str(), slots, error);
}

}  // namespace station

// The places: which slot each board on the bus is at, and where the board of each slot is in its
// life there. A board arrives at an empty slot and waits for its run; after its run it stays that
// board until the slot has been empty for the settle time; a board back within that time is the
// same board (by its serial) and is left alone, unless its run failed, when it runs again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "station/Bus.h"
#include "station/Run.h"
#include "station/Service.h"
#include "station/Station.h"

namespace station {

enum class PlaceState {
    Queued,    // a board waits for a job slot
    Running,   // its run is going
    Done,      // its run has ended; the board there is that board until the slot has been empty for --settle
    SetAside,  // failed too often in a row: no run until another board comes or the slot stays empty
    Ignored,   // a board that is not run (mass storage, a loader board with nothing after DB)
};

// A DB step's board may come back at the same ports on another bus (a board that changes speed):
// followed there when no board was on that bus at those ports when the DB started.
struct Follow {
    bool active = false;
    std::string ports;
    std::set<unsigned> occupiedBuses;
};

struct Place {
    std::string name;                // the slot's name
    std::vector<std::string> paths;  // the port paths that are this slot
    std::string path;                // where its board is, or was last
    std::string ports;
    PlaceState state = PlaceState::Queued;
    UINT location = 0;
    BoardMode arrivalMode = BoardMode::MaskRom;
    std::string serial;
    unsigned address = 0;            // device number at the last scan
    unsigned long long arrival = 0;  // order of arrival
    bool present = true;
    Clock::time_point lastSeen;
    std::unique_ptr<Run> run;        // while its run goes (state Running)
    Follow follow;                   // while its run's DB step goes
    unsigned attempts = 1;           // runs in a row of this board here, the current or last one included
    bool lastFailed = false;
    std::string last;                // the last result, as the slot view shows it
    bool lastOk = false;
};

// The last result of a slot, kept when its place is forgotten.
struct LastResult {
    std::string text;
    bool ok = false;
};

// What the places need from the rest of the station.
struct PlaceHooks {
    // The one open of a board by the station: its serial, empty when it has none or it cannot be read.
    std::function<std::string(const BusBoard&)> readSerial;
    // A line for the operator, with its priority in the journal.
    std::function<void(const std::string&, Priority)> say;
};

class Places {
public:
    Places(const Options& options, const std::vector<Step>& steps, PlaceHooks hooks);
    // A reload brought these steps (and maybe other slots): places with a board keep their ports
    // until they are forgotten.
    void reloaded(const std::vector<Step>& steps);

    // One look at the bus (boards as Bus::list gives them, at time now): boards that arrive (in
    // port order among those of one look), come back or leave, then the settle rule. A board at a slot without a place makes one only when
    // admit is true. True when anything the terminal shows changed.
    bool scan(const std::vector<BusBoard>& boards, Clock::time_point now, bool admit);

    // Whether the step at a place may start: exactly one of the tool's boards at its port (a board
    // back at another port of its slot, or followed after a DB, moves the place there), and its
    // port path names no other board by the tool's selector rule. Empty when it may; mode is then
    // the board's mode.
    std::string check(Place& place, const std::vector<BusBoard>& boards, BoardMode& mode);

    // A DB step starts at the place: its board is followed to the same ports on another bus.
    void follow(Place& place, const std::vector<BusBoard>& boards);
    void unfollow(Place& place) { place.follow = {}; }

    // The slot of the --slots file that lists a port path, null when none does.
    const Slot* slotFor(const std::string& path) const;
    // The queued board that arrived first, null when none waits.
    Place* nextQueued();
    std::size_t running() const;

    std::map<std::string, Place>& all() { return m_places; }  // by slot name
    const std::map<std::string, Place>& all() const { return m_places; }
    // The last result of each slot whose place has been forgotten, by slot name.
    const std::map<std::string, LastResult>& lastOfEmpty() const { return m_lastOfEmpty; }

private:
    Place* placeFor(const std::string& path);
    Place* followerFor(const BusBoard& board);
    void arrived(Place& place, const BusBoard& board);
    void cameBack(Place& place, const BusBoard& board);
    void queue(Place& place, const BusBoard& board);
    std::string tag(const Place& place) const { return place.name + " " + shown_serial(place.serial); }

    const Options& m_opt;
    bool m_loaderRuns = true;  // the recipe has a step after its leading DB steps
    PlaceHooks m_hooks;
    std::map<std::string, Place> m_places;
    std::set<std::string> m_unlisted;  // port paths no slot lists with a board now (--only-slots)
    std::map<std::string, LastResult> m_lastOfEmpty;
    unsigned long long m_arrivals = 0;
};

}  // namespace station

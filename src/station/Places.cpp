#include "station/Places.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "scan/Selector.h"

namespace station {

namespace {

bool holds(const std::vector<std::string>& paths, const std::string& path)
{
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// The boards of a look at the bus in port order: by bus, then port by port from the root, each
// port by its number (1-2 before 1-2.1 before 1-10).
std::vector<const BusBoard*> in_port_order(const std::vector<BusBoard>& boards)
{
    const auto key = [](const BusBoard& board) {
        std::vector<unsigned long> numbers = {board.bus};
        for (std::size_t from = 0; from < board.ports.size();) {
            const std::size_t dot = std::min(board.ports.find('.', from), board.ports.size());
            numbers.push_back(std::strtoul(board.ports.c_str() + from, nullptr, 10));
            from = dot + 1;
        }
        return numbers;
    };
    std::vector<std::pair<std::vector<unsigned long>, const BusBoard*>> keyed;
    for (const BusBoard& board : boards)
        keyed.emplace_back(key(board), &board);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const BusBoard*> ordered;
    for (const auto& entry : keyed)
        ordered.push_back(entry.second);
    return ordered;
}

}  // namespace

Places::Places(const Options& options, const std::vector<Step>& steps, PlaceHooks hooks)
    : m_opt(options), m_loaderRuns(first_step_for_loader(steps) < steps.size()), m_hooks(std::move(hooks))
{
}

void Places::reloaded(const std::vector<Step>& steps) { m_loaderRuns = first_step_for_loader(steps) < steps.size(); }

const Slot* Places::slotFor(const std::string& path) const
{
    for (const Slot& slot : m_opt.slots)
        if (holds(slot.paths, path))
            return &slot;
    return nullptr;
}

Place* Places::placeFor(const std::string& path)
{
    for (auto& [name, place] : m_places)
        if (holds(place.paths, path))
            return &place;
    return nullptr;
}

// The run whose DB step's board this is: back at the ports it left, on a bus where no board was
// at those ports when the DB started, at a port no other slot names.
Place* Places::followerFor(const BusBoard& board)
{
    const Slot* slot = slotFor(board.path);
    for (auto& [name, place] : m_places) {
        if (!place.run || !place.follow.active || place.follow.ports != board.ports ||
            place.follow.occupiedBuses.count(board.bus) != 0)
            continue;
        if (slot && slot->name != place.name)
            continue;
        if (placeFor(board.path) && placeFor(board.path) != &place)
            continue;
        return &place;
    }
    return nullptr;
}

void Places::follow(Place& place, const std::vector<BusBoard>& boards)
{
    place.follow.active = true;
    place.follow.ports = place.ports;
    place.follow.occupiedBuses.clear();
    for (const BusBoard& board : boards)
        if (board.ports == place.ports)
            place.follow.occupiedBuses.insert(board.bus);
}

Place* Places::nextQueued()
{
    Place* next = nullptr;
    for (auto& [name, place] : m_places)
        if (place.state == PlaceState::Queued && (!next || place.arrival < next->arrival))
            next = &place;
    return next;
}

std::size_t Places::running() const
{
    std::size_t n = 0;
    for (const auto& [name, place] : m_places)
        n += place.state == PlaceState::Running ? 1 : 0;
    return n;
}

bool Places::scan(const std::vector<BusBoard>& boards, Clock::time_point now, bool admit)
{
    bool changed = false;
    std::map<const Place*, int> seen;
    std::set<std::string> unlisted;
    // Boards that appear in one look (all of them at the start) arrive in port order, whatever
    // order libusb lists them in.
    for (const BusBoard* listed : in_port_order(boards)) {
        const BusBoard& board = *listed;
        Place* place = placeFor(board.path);
        if (!place && (place = followerFor(board)) != nullptr)
            place->paths.push_back(board.path);
        if (!place) {
            const Slot* slot = slotFor(board.path);
            if (!slot && m_opt.onlySlots) {
                unlisted.insert(board.path);
                if (m_unlisted.count(board.path) == 0)
                    m_hooks.say(board.path + " " + mode_name(board.mode) +
                                    " board at a port no slot lists: left alone (--only-slots)",
                                Priority::Notice);
                continue;
            }
            if (!admit)
                continue;
            const std::string name = slot ? slot->name : board.path;
            if (m_places.count(name) != 0)
                continue;  // a slot a reload gave other ports: its place keeps the old ones until forgotten
            Place& fresh = m_places[name];
            fresh.name = name;
            fresh.paths = slot ? slot->paths : std::vector<std::string> {board.path};
            fresh.path = board.path;
            fresh.ports = board.ports;
            fresh.location = board.location;
            fresh.address = board.address;
            fresh.lastSeen = now;
            seen[&fresh] = 1;
            arrived(fresh, board);
            changed = true;
            continue;
        }
        if (++seen[place] > 1)
            continue;  // a second board in one slot: the check before a step refuses it
        const bool back = !place->present || place->address != board.address || place->path != board.path;
        if (place->run && place->path != board.path)
            log_line(*place->run, "zqstation: the board is now at port " + board.path);
        place->present = true;
        place->lastSeen = now;
        place->path = board.path;
        place->ports = board.ports;
        place->location = board.location;
        place->address = board.address;
        if (back && (place->state == PlaceState::Done || place->state == PlaceState::SetAside)) {
            cameBack(*place, board);
            changed = true;
        }
    }
    m_unlisted = std::move(unlisted);
    for (auto& [name, place] : m_places) {
        if (seen.count(&place) == 0 && place.present) {
            place.present = false;
            changed = true;
        }
    }

    // A finished place is new again once it has been empty for the settle time; a waiting board
    // that leaves before its run starts is forgotten.
    for (auto it = m_places.begin(); it != m_places.end();) {
        Place& place = it->second;
        const bool settled = std::chrono::duration<double>(now - place.lastSeen).count() >= m_opt.settle;
        const bool forget = !place.present && (place.state == PlaceState::Queued ||
                                               (place.state != PlaceState::Running && settled));
        if (forget) {
            if (!place.last.empty())
                m_lastOfEmpty[place.name] = {place.last, place.lastOk};
            changed = true;
        }
        it = forget ? m_places.erase(it) : std::next(it);
    }
    return changed;
}

// A board at a slot that had none.
void Places::arrived(Place& place, const BusBoard& board)
{
    place.attempts = 1;
    place.lastFailed = false;
    if (board.mode == BoardMode::MassStorage) {
        place.arrivalMode = board.mode;
        place.state = PlaceState::Ignored;
        place.last = "mass-storage board, not started";
        m_hooks.say(tag(place) + " mass-storage board at port " + board.path + ": not started", Priority::Notice);
        return;
    }
    // The one open of a board by the station: its serial, before its first step.
    place.serial = m_hooks.readSerial(board);
    queue(place, board);
}

void Places::queue(Place& place, const BusBoard& board)
{
    place.arrivalMode = board.mode;
    place.arrival = ++m_arrivals;
    if (board.mode == BoardMode::Loader && !m_loaderRuns) {
        place.state = PlaceState::Ignored;
        place.last = shown_serial(place.serial) + " loader board, not started";
        m_hooks.say(tag(place) + " arrived in loader mode and the recipe has no step after DB: not started",
                    Priority::Warning);
        return;
    }
    place.state = PlaceState::Queued;
}

// A board back at a slot whose run has ended, within the settle time: the same board (by its
// serial) is left as it is, unless its run failed; another board starts a run at once.
void Places::cameBack(Place& place, const BusBoard& board)
{
    if (board.mode == BoardMode::MassStorage)
        return;  // a board that came up as a disk after its run
    std::string serial = m_hooks.readSerial(board);
    if (serial.empty()) {
        m_hooks.say(place.name + " board without a serial back within the settle time: taken as the same board (" +
                        shown_serial(place.serial) + ")",
                    Priority::Notice);
        serial = place.serial;
    }
    if (serial != place.serial) {
        place.serial = serial;
        place.attempts = 1;
        place.lastFailed = false;
        queue(place, board);
        return;
    }
    if (place.state == PlaceState::SetAside || !place.lastFailed)
        return;
    // A failed board that has left and come back runs again, --retries + 1 times in a row.
    if (place.attempts >= m_opt.retries + 2) {
        place.state = PlaceState::SetAside;
        m_hooks.say(tag(place) + " failed " + std::to_string(place.attempts) +
                        " runs in a row here: set aside until another board comes or the slot stays empty for " +
                        seconds_text(m_opt.settle) + " s",
                    Priority::Warning);
        return;
    }
    ++place.attempts;
    queue(place, board);
}

std::string Places::check(Place& place, const std::vector<BusBoard>& boards, BoardMode& mode)
{
    auto at = [&boards](const std::string& path) {
        std::vector<const BusBoard*> here;
        for (const BusBoard& board : boards)
            if (board.path == path)
                here.push_back(&board);
        return here;
    };
    std::vector<const BusBoard*> here = at(place.path);
    if (here.empty()) {
        std::vector<const BusBoard*> elsewhere;
        for (const BusBoard& board : boards) {
            if (board.path == place.path)
                continue;
            const bool ofSlot = holds(place.paths, board.path);
            const bool followed = !ofSlot && placeFor(board.path) == nullptr && followerFor(board) == &place;
            if (ofSlot || followed)
                elsewhere.push_back(&board);
        }
        if (elsewhere.size() == 1) {
            const BusBoard& board = *elsewhere[0];
            if (place.run)
                log_line(*place.run, "zqstation: the board is now at port " + board.path);
            place.path = board.path;
            place.ports = board.ports;
            place.address = board.address;
            if (!holds(place.paths, board.path))
                place.paths.push_back(board.path);
            here = at(place.path);
        }
    }
    if (here.empty())
        return "no board at port " + place.path;
    if (here.size() > 1)
        return std::to_string(here.size()) + " boards at port " + place.path;
    mode = here[0]->mode;
    place.location = here[0]->location;
    // The tool's own rule for -s PORTPATH, over every board with the serial the station read of it
    // (boards it never opens, at ports --only-slots leaves alone and in mass-storage mode, count
    // without one).
    std::vector<SelectCandidate> candidates;
    for (const BusBoard& board : boards) {
        const Place* known = placeFor(board.path);
        const bool same = known && known->present && known->path == board.path;
        candidates.push_back({board.location, board.path, same ? known->serial : std::string()});
    }
    return select_ambiguity(place.path, candidates);
}

}  // namespace station

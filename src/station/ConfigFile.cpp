/*
 * Builds the station's Settings from a configuration file and the command line, writes them back
 * as text and compares two sets of them. read_settings finds the file and has read_file apply it,
 * then walks the command line so that its values win, fills gaps from the service manager's
 * folders and finally checks which settings go together. Both sources share the key table and the
 * value checks in apply, and the set of given keys tells a chosen value from a default.
 * settings_text writes the key = value form that read_file reads.
 */
#include "station/ConfigFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "station/page/Server.h"
#include "station/records/Remote.h"

namespace station {

namespace {

// Only Flag, Names and Path change how read_file treats a value. The other kinds go to apply as
// they stand, which picks its check by the key's name.
enum class Kind { Flag, Number, Seconds, Path, Text, Listen, Names };

struct Key {
    const char* name;
    Kind kind;
};

// Every key of a configuration file; the command line takes each as --KEY.
const std::vector<Key> kKeys = {
    {"recipe", Kind::Path},
    {"slots", Kind::Path},
    {"only-slots", Kind::Flag},
    {"jobs", Kind::Number},
    {"retries", Kind::Number},
    {"settle", Kind::Seconds},
    {"count", Kind::Number},
    {"stop-after", Kind::Number},
    {"rerun-done", Kind::Flag},
    {"drain-timeout", Kind::Seconds},
    {"cache", Kind::Path},
    {"log-dir", Kind::Path},
    {"tool", Kind::Path},
    {"db", Kind::Path},
    {"station", Kind::Text},
    {"operator", Kind::Text},
    {"on-result", Kind::Text},
    {"on-result-timeout", Kind::Seconds},
    {"json", Kind::Flag},
    {"http", Kind::Listen},
    {"http-host", Kind::Names},
};

const Key* find_key(const std::string& name)
{
    for (const Key& key : kKeys)
        if (name == key.name)
            return &key;
    return nullptr;
}

// Missing text reads as the word nothing, so a message can end in "not nothing".
std::string quoted(const char* text) { return text ? "\"" + std::string(text) + "\"" : std::string("nothing"); }

bool whole_number(const char* text, unsigned long max, unsigned& value)
{
    // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
    // first character has to be a digit.
    if (!text || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text, &end, 10);
    // errno catches a number too large for unsigned long, the end pointer catches a tail as in
    // "12x", and max keeps the cast below from losing bits. On failure value stays as it was.
    if (errno != 0 || *end != '\0' || parsed > max)
        return false;
    value = static_cast<unsigned>(parsed);
    return true;
}

bool seconds_value(const char* text, double& value)
{
    char* end = nullptr;
    // strtod also accepts "inf" and "nan", which isfinite turns down; the range is left to the
    // caller. Without text nothing is parsed and end stays null, so the text is tested again
    // before end is read.
    value = text && *text ? std::strtod(text, &end) : -1;
    return text && *text && *end == '\0' && std::isfinite(value);
}

// Sets one key from its text (nullptr: none was given). Empty when taken, else the reason as it
// follows the key's name (" takes ...", ": ...").
std::string apply(Settings& s, const std::string& name, const char* text)
{
    if (name == "jobs" || name == "retries" || name == "count" || name == "stop-after") {
        unsigned number = 0;
        // Zero retries is a valid choice. For the other three, 0 is what settings_text shows as
        // unset, so it can't be asked for: the key is left out instead.
        const unsigned long min = name == "retries" ? 0 : 1;
        if (!whole_number(text, 1000000, number) || number < min)
            return std::string(" takes a whole number") + (min ? " from 1" : "") + ", not " + quoted(text);
        (name == "jobs" ? s.opt.jobs : name == "retries" ? s.opt.retries : name == "count" ? s.opt.count
                                                                                         : s.opt.stopAfter) = number;
        return {};
    }
    if (name == "settle" || name == "drain-timeout") {
        double seconds = 0;
        if (!seconds_value(text, seconds) || seconds < 0 || seconds > 86400)
            return " takes seconds from 0 to 86400, not " + quoted(text);
        (name == "settle" ? s.opt.settle : s.opt.drainTimeout) = seconds;
        return {};
    }
    if (name == "on-result-timeout") {
        double seconds = 0;
        // Unlike the two settings above, this timeout can't be zero.
        if (!seconds_value(text, seconds) || seconds <= 0 || seconds > 86400)
            return " takes seconds above 0 up to 86400, not " + quoted(text);
        s.records.onResultTimeout = seconds;
        return {};
    }
    if (name == "http") {
        std::string error;
        if (!text)
            return " takes [ADDR:]PORT";
        // The callers put the key's name in front of the reason, so a message that begins with
        // "--http" loses those six characters: "--http takes X" becomes " takes X".
        if (!page::parse_listen(text, s.httpAddress, s.httpPort, error))
            return error.rfind("--http", 0) == 0 ? error.substr(6) : ": " + error;
        s.http = true;
        return {};
    }
    if (name == "http-host") {
        // Refuses what belongs to a URL, a port or an IPv6 address, so "box:80" is turned down and
        // "box" is taken. Names add up from call to call.
        if (!text || !*text || std::strpbrk(text, "/:[] \t") != nullptr)
            return " takes a host name";
        s.httpHosts.push_back(text);
        return {};
    }
    if (name == "db" || name == "station" || name == "operator" || name == "on-result") {
        if (!text || !*text)
            return " takes a value";
        (name == "db" ? s.records.db : name == "station" ? s.records.station
                                   : name == "operator" ? s.records.operatorName
                                                        : s.records.onResult) = text;
        return {};
    }
    if (name == "slots" || name == "recipe") {
        if (!text || !*text)
            return " takes a file";
        (name == "slots" ? s.slotsFile : s.recipe) = text;
        return {};
    }
    if (name == "cache" || name == "log-dir" || name == "tool") {
        if (!text || !*text)
            return " takes a path";
        (name == "cache" ? s.cacheDir : name == "log-dir" ? s.opt.logDir : s.opt.tool) = text;
        return {};
    }
    // Flag keys have no branch above, because both callers send them to set_flag instead.
    return " is no setting";
}

// The words are matched exactly, so "Yes" is refused. value is changed only on success.
bool flag_value(const std::string& text, bool& value)
{
    static const std::map<std::string, bool> words = {{"yes", true}, {"true", true}, {"on", true},  {"1", true},
                                                      {"no", false}, {"false", false}, {"off", false}, {"0", false}};
    const auto it = words.find(text);
    if (it == words.end())
        return false;
    value = it->second;
    return true;
}

void set_flag(Settings& s, const std::string& name, bool value)
{
    (name == "json" ? s.opt.json : name == "rerun-done" ? s.opt.rerunDone : s.opt.onlySlots) = value;
}

std::string trimmed(const std::string& text)
{
    // Only blanks and tabs are cut off; read_file removes a '\r' before it calls this.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string directory_of(const std::string& path)
{
    // "conf/a.ini" gives "conf", "/a.ini" gives "/" and "a.ini" gives ".".
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// A relative path in the file is relative to the file's own folder.
std::string beside(const std::string& file, const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    // With the file "conf/a.ini" the path "slots.txt" becomes "conf/slots.txt". A file named
    // without any slash leaves the path as it is, which means the same folder.
    const std::string dir = directory_of(file);
    return dir == "." && file.find('/') == std::string::npos ? path : dir + "/" + path;
}

// Reads the file into the settings; the keys it set go into `given`.
bool read_file(const std::string& file, Settings& s, std::set<std::string>& given, std::string& error)
{
    std::ifstream in(file);
    if (!in) {
        error = "zqstation: can't read the configuration file " + file + ": " + std::strerror(errno);
        return false;
    }
    std::map<std::string, int> lines;  // key -> the line that set it
    std::string text;
    // Blank and comment lines are counted too, so the number in a message is the one an editor
    // shows.
    for (int number = 1; std::getline(in, text); ++number) {
        const std::string where = file + ":" + std::to_string(number) + ": ";
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        const std::string line = trimmed(text);
        // A '#' starts a comment only at the beginning of a line; further on it is part of the
        // value.
        if (line.empty() || line[0] == '#')
            continue;
        // The first equals sign splits the line, so a value may contain more of them: "on-result =
        // run a=b" gives "run a=b".
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            error = where + "not a key = value line";
            return false;
        }
        const std::string name = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        // An unknown key stops the reading, so a misspelt setting is reported and not silently
        // left at its default.
        const Key* key = find_key(name);
        if (!key) {
            error = where + "unknown key \"" + name + "\"";
            return false;
        }
        // A repeated key is an error here, while a repeated option on the command line replaces
        // the earlier value or, for --http-host, adds to it.
        if (const auto first = lines.find(name); first != lines.end()) {
            error = where + name + " is set again (first on line " + std::to_string(first->second) + ")";
            return false;
        }
        lines[name] = number;
        if (key->kind == Kind::Flag) {
            bool on = false;
            if (!flag_value(value, on)) {
                error = where + name + " takes yes or no, not \"" + value + "\"";
                return false;
            }
            set_flag(s, name, on);
        } else if (key->kind == Kind::Names) {
            // Several names on one line, blank-separated (the command line gives the option again).
            std::istringstream words(value);
            std::string word;
            bool any = false;
            while (words >> word) {
                if (const std::string reason = apply(s, name, word.c_str()); !reason.empty()) {
                    error = where + name + reason + ", not \"" + word + "\"";
                    return false;
                }
                any = true;
            }
            // An empty value yields no words, so apply was never called and could not refuse it.
            if (!any) {
                error = where + name + " takes a host name";
                return false;
            }
        } else {
            // The db key is of the Path kind but may hold a server's URI, which beside would take
            // for a relative path and put the file's folder in front of.
            const bool uri = name == "db" && records::is_postgres_uri(value);
            const std::string effective = key->kind == Kind::Path && !uri ? beside(file, value) : value;
            const std::string reason = apply(s, name, value.empty() ? "" : effective.c_str());
            if (!reason.empty()) {
                error = where + name + reason;
                return false;
            }
        }
        given.insert(name);
    }
    // getline stops in the same way at the end of the file and on a read error. Without this test
    // a file read halfway would pass as complete.
    if (in.bad()) {
        error = "zqstation: can't read the configuration file " + file + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// A folder the service manager made for the service, when it names one absolute path.
std::string service_folder(const char* variable)
{
    const char* value = std::getenv(variable);
    // systemd joins several folders with ':', and then there is no single one to use, so such a
    // value counts as not set.
    if (!value || value[0] != '/' || std::strchr(value, ':'))
        return {};
    return value;
}

}  // namespace

const std::vector<std::string>& config_keys()
{
    // Built once, on the first call, in the order of kKeys.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const Key& key : kKeys)
            out.push_back(key.name);
        return out;
    }();
    return names;
}

bool read_settings(const std::vector<std::string>& args, Settings& s, std::string& error)
{
    const auto refuse = [&error](const std::string& message) {
        error = "zqstation: " + message;
        return false;
    };
    // The file first, so that the command line overrides it.
    std::set<std::string> given;
    // This pass looks for --config alone and steps over everything else, leaving unknown options
    // to the second pass. When the option is repeated, the last file is the one read.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string file;
        if (arg == "--config")
            file = i + 1 < args.size() ? args[++i] : std::string();
        else if (arg.rfind("--config=", 0) == 0)
            file = arg.substr(9);
        else
            continue;
        if (file.empty())
            return refuse("--config takes a file");
        s.configFile = file;
    }
    if (!s.configFile.empty() && !read_file(s.configFile, s, given, error))
        return false;

    bool recipeGiven = false;
    bool hostsGiven = false;  // the command line's --http-host names replace the file's
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        // Splits at the first equals sign, so "--on-result=a=b" gives the value "a=b".
        if (name.rfind("--", 0) == 0 && name.find('=') != std::string::npos) {
            value = name.substr(name.find('=') + 1);
            name.erase(name.find('='));
            hasValue = true;
        }
        // Fetches the option's value from behind its '=' or else from the next argument, moving i
        // past it, so it may be called only once per option and only for one that takes a value.
        // The next argument is taken even if it begins with a dash. Null means that none is left,
        // which apply reports.
        auto take = [&]() -> const char* {
            if (hasValue)
                return value.c_str();
            if (i + 1 >= args.size())
                return nullptr;
            return args[++i].c_str();
        };
        // Help and version end the reading at once: later arguments are not looked at, and the
        // folders and checks below are skipped.
        if (name == "--help" || name == "-h") {
            s.help = true;
            return true;
        }
        if (name == "--version" || name == "-v") {
            s.version = true;
            return true;
        }
        if (name == "--config") {
            // The first pass has already read the file; this only steps over its name.
            take();
        } else if (name == "--print-config") {
            s.printConfig = true;
        } else if (name == "--report") {
            s.report = true;
        } else if (name == "--since" || name == "--format") {
            const char* text = take();
            if (!text || !*text)
                return refuse(name + " takes a value");
            (name == "--since" ? s.since : s.format) = text;
        } else if (name == "--json" || name == "--only-slots" || name == "--rerun-done") {
            set_flag(s, name.substr(2), true);
            given.insert(name.substr(2));
        } else if (name.rfind("--", 0) == 0 && find_key(name.substr(2)) && name != "--recipe") {
            if (name == "--http-host" && !hostsGiven) {
                s.httpHosts.clear();
                hostsGiven = true;
            }
            // No folder is put in front of a path here, unlike in the file, so a relative one
            // refers to the working folder.
            const std::string reason = apply(s, name.substr(2), take());
            if (!reason.empty())
                return refuse(name + reason);
            given.insert(name.substr(2));
        } else if (name.size() > 1 && name[0] == '-') {
            return refuse("unknown option " + args[i] + " (see --help)");
        } else if (!recipeGiven) {
            // Replaces a recipe named in the file. A lone "-" also ends up here, as the option
            // test above wants more than one character.
            s.recipe = args[i];
            recipeGiven = true;
        } else {
            return refuse("one recipe only (see --help)");
        }
    }
    // From here on the set of given keys is complete, which the folder defaults below rely on.
    if (recipeGiven)
        given.insert("recipe");

    // The service manager's folders, below the file and the command line.
    if (!given.count("log-dir") && !service_folder("LOGS_DIRECTORY").empty())
        s.opt.logDir = service_folder("LOGS_DIRECTORY");
    if (!given.count("cache") && !service_folder("CACHE_DIRECTORY").empty())
        s.cacheDir = service_folder("CACHE_DIRECTORY");
    // With no db chosen, the database goes into the state folder. With a server's URI only the
    // local file goes there, and a database path that was chosen is left alone.
    if (const std::string state = service_folder("STATE_DIRECTORY"); !state.empty()) {
        if (!given.count("db"))
            s.records.db = state + "/station.db";
        else if (records::is_postgres_uri(s.records.db))
            s.records.localFile = state + "/station.db";
    }
    // The records hold their own copy of the log folder, made only now that the file, the command
    // line and the service manager have all had their say.
    s.records.logDir = s.opt.logDir;

    // A report needs no recipe, so the checks further down are skipped. Only a recipe on the
    // command line is refused; one set in the file does not get in the way.
    if (s.report) {
        if (recipeGiven)
            return refuse("--report takes no recipe (see --help)");
        return true;
    }
    if (!s.since.empty() || s.format != "csv")
        return refuse("--since and --format go with --report (see --help)");
    // Printing the settings works without a recipe, which then shows as "none".
    if (s.recipe.empty() && !s.printConfig)
        return refuse("no recipe given (see --help)");
    if (!s.httpHosts.empty() && !s.http)
        return refuse("--http-host goes with --http");
    if (s.opt.onlySlots && s.slotsFile.empty())
        return refuse("--only-slots needs --slots");
    return true;
}

std::string settings_text(const Settings& s)
{
    // Paths as absolute ones: the text means the same read from any folder.
    const auto full = [](const std::string& path) {
        // An empty path stays empty so that it can be shown as unset, and a path that can't be
        // resolved is printed as given. Normalising works on the text alone: from /srv,
        // "conf/../slots" becomes "/srv/slots", and symbolic links are not followed.
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(path, ec);
        return path.empty() || ec ? path : absolute.lexically_normal().string();
    };
    std::ostringstream out;
    out << "# zqstation's settings: " << (s.configFile.empty() ? "the command line" : "the command line over " + s.configFile)
        << "\n";
    const auto line = [&out](const std::string& key, const std::string& value) { out << key << " = " << value << "\n"; };
    // An unset key becomes a comment line, which read_file skips, so the default still applies
    // when the text is read back.
    const auto unset = [&out](const std::string& key, const std::string& what) { out << "# " << key << " =  (" << what << ")\n"; };
    // Zero means unset for these keys and apply would refuse it, so it must not be written as a
    // value. retries, where 0 is valid, goes through line directly.
    const auto number = [&](const std::string& key, unsigned value, const std::string& none) {
        value ? line(key, std::to_string(value)) : unset(key, none);
    };
    const auto text = [&](const std::string& key, const std::string& value, const std::string& none) {
        value.empty() ? unset(key, none) : line(key, value);
    };
    // A stream drops trailing zeros, so a quarter of a second prints as 0.25, where std::to_string
    // would give 0.250000.
    const auto seconds = [](double value) {
        std::ostringstream v;
        v << value;
        return v.str();
    };
    text("recipe", full(s.recipe), "none");
    text("slots", full(s.slotsFile), "none: each port path is a slot of its own");
    line("only-slots", s.opt.onlySlots ? "yes" : "no");
    number("jobs", s.opt.jobs, "no limit");
    line("retries", std::to_string(s.opt.retries));
    line("settle", seconds(s.opt.settle));
    number("count", s.opt.count, "until stopped");
    number("stop-after", s.opt.stopAfter, "never");
    line("rerun-done", s.opt.rerunDone ? "yes" : "no");
    line("drain-timeout", seconds(s.opt.drainTimeout));
    // An empty cache setting is written out as the folder it stands for, below the log folder.
    line("cache", full(s.cacheDir.empty() ? s.opt.logDir + "/cache" : s.cacheDir));
    line("log-dir", full(s.opt.logDir));
    text("tool", full(s.opt.tool), "the zqflasher beside zqstation");
    // The URI is printed as it is, since full would turn it into a file path.
    if (records::is_postgres_uri(s.records.db)) {
        line("db", s.records.db);
        out << "# the records wait for the server in " << full(records::local_path(s.records)) << "\n";
    } else {
        line("db", full(records::local_path(s.records)));
    }
    text("station", s.records.station, "the host name");
    text("operator", s.records.operatorName, "the user");
    text("on-result", s.records.onResult, "none");
    line("on-result-timeout", seconds(s.records.onResultTimeout));
    line("json", s.opt.json ? "yes" : "no");
    if (s.http) {
        // An IPv6 address contains colons itself, so it gets brackets to set off the port: "::1"
        // with port 8080 prints as "[::1]:8080".
        const bool v6 = s.httpAddress.find(':') != std::string::npos;
        line("http", (v6 ? "[" + s.httpAddress + "]" : s.httpAddress) + ":" + std::to_string(s.httpPort));
    } else {
        unset("http", "no page");
    }
    // All names go on one line, because read_file refuses a key that is set twice.
    std::string hosts;
    for (const std::string& host : s.httpHosts)
        hosts += (hosts.empty() ? "" : " ") + host;
    text("http-host", hosts, "this machine's own names and addresses only");
    return out.str();
}

std::vector<std::string> restart_only_changes(const Settings& a, const Settings& b)
{
    // The keys are reported in the fixed order of the calls below. A difference in a key not
    // compared here, such as recipe, slots or jobs, goes unreported.
    std::vector<std::string> changed;
    const auto differs = [&changed](const char* key, bool different) {
        if (different)
            changed.push_back(key);
    };
    differs("log-dir", a.opt.logDir != b.opt.logDir);
    differs("tool", a.opt.tool != b.opt.tool);
    // The local file is compared as well, because a different state folder can move it while the
    // URI stays the same.
    differs("db", a.records.db != b.records.db || records::local_path(a.records) != records::local_path(b.records));
    differs("station", a.records.station != b.records.station);
    differs("operator", a.records.operatorName != b.records.operatorName);
    differs("on-result", a.records.onResult != b.records.onResult);
    differs("on-result-timeout", a.records.onResultTimeout != b.records.onResultTimeout);
    differs("json", a.opt.json != b.opt.json);
    // One name covers turning the page on or off and a change of its address or port.
    differs("http", a.http != b.http || a.httpAddress != b.httpAddress || a.httpPort != b.httpPort);
    // The lists are compared in order, so the same names in another order count as a change.
    differs("http-host", a.httpHosts != b.httpHosts);
    differs("rerun-done", a.opt.rerunDone != b.opt.rerunDone);
    return changed;
}

}  // namespace station

/*
 * Turns the text of a recipe into checked steps, and answers questions about a step's files and
 * placeholders. load_recipe drives it: the file is read whole, parse_recipe splits it into steps
 * with split_words, and check_step goes over each step's words and, last, its files through
 * check_step_files. That last check also stands alone, for words whose placeholders expand_word
 * has filled in. The functions share no state, and most report a problem as a returned text, where
 * an empty string means there is none.
 */
#include "station/Recipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/InputFile.h"
#include "common/Number.h"
#include "station/Utf8.h"

namespace station {

namespace {

// RS sends byte addresses of 32 bits: sector numbers from 0x800000 on would wrap.
constexpr unsigned long long kRunSectorLimit = 0x800000;

std::string upper(std::string text)
{
    // toupper is defined only for unsigned char values and EOF, so a byte above 0x7F has to be
    // cast first.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A word in a BeginSec place is a number when it starts as one; anything else names a partition.
bool looks_numeric(const std::string& word)
{
    // A partition name that starts with a digit, such as 2nd, counts as a number here and goes on
    // to sector_word.
    return !word.empty() && (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '+' || word[0] == '-');
}

bool has_braces(const std::string& word)
{
    return word.find("{location}") != std::string::npos || word.find("{serial}") != std::string::npos;
}

std::string quoted(const std::string& word) { return "\"" + word + "\""; }

// A number word as the tool reads it; an empty word is no number.
bool number_word(const std::string& word, unsigned& value)
{
    // Parsed into a local first, so value keeps its old content when the word is refused.
    UINT parsed = 0;
    if (word.empty() || !parse_number(word.c_str(), parsed))
        return false;
    value = parsed;
    return true;
}

// The command is one of step.words, hence the minus 1: "TD x" holds two words and is reported as
// "found 1 word", which is also why size 2 picks the singular.
std::string count_reason(const Step& step, const char* form)
{
    return step.command + " takes " + form + ", found " + std::to_string(step.words.size() - 1) +
           (step.words.size() == 2 ? " word" : " words");
}

// Reason why a place that holds a sector number is refused, empty when it is sound.
std::string sector_word(const std::string& command, const char* place, const std::string& word, unsigned& value)
{
    // number_word refuses an empty word too; testing it here first gives the operator the clearer
    // reason.
    if (word.empty())
        return command + ": " + place + " is empty";
    if (!number_word(word, value))
        return command + ": " + place + " " + quoted(word) +
               (number_too_large(word.c_str()) ? " does not fit 32 bits" : " is not a number");
    return {};
}

std::string open_reason(const char* what, const std::string& path)
{
    if (path.empty())
        return std::string(what) + " file name is empty";
    InputFile file(path.c_str());
    if (file)
        return {};
    const int err = file.error();
    if (err == EINVAL)
        return std::string("can't open ") + what + " " + quoted(path) + ": not a regular file or block device";
    return std::string("can't open ") + what + " " + quoted(path) + ": " + std::strerror(err);
}

// Indices of the words a step reads as files, each with what the file is.
std::vector<std::pair<std::size_t, const char*>> read_files(const Step& step)
{
    // The sizes count the command word, so "WL 0 a.img" has size 3 and its file is at index 2. A
    // step with another word count yields no files, which keeps the indices within step.words.
    const std::string& c = step.command;
    if (c == "DB" && step.words.size() == 2)
        return {{1, "loader"}};
    if ((c == "WL" || c == "VL") && step.words.size() == 3)
        return {{2, "image"}};
    // WI and VI: the image, and the block map unless its word is "-" (no map).
    if ((c == "WI" || c == "VI") && step.words.size() == 3)
        return {{2, "image"}};
    if ((c == "WI" || c == "VI") && step.words.size() == 4) {
        if (step.words[3] == "-")
            return {{2, "image"}};
        return {{2, "image"}, {3, "block map"}};
    }
    if (c == "RS" && step.words.size() == 7)
        return {{4, "uboot"}, {5, "trust"}, {6, "boot"}};
    return {};
}

// The file a step writes: RL's last word.
std::optional<std::size_t> written_file(const Step& step)
{
    // Size 3 is the form NAME File and size 4 is BeginSec SectorLen File; the file is last in
    // both.
    if (step.command == "RL" && (step.words.size() == 3 || step.words.size() == 4))
        return step.words.size() - 1;
    return std::nullopt;
}

std::string directory_of(const std::string& path)
{
    // "out/a.img" gives "out", "a.img" gives "." and "/a.img" gives "/", where substr alone would
    // give an empty name.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool placeholder_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

std::string unknown_placeholder(const std::string& word)
{
    std::size_t pos = 0;
    while ((pos = word.find('{', pos)) != std::string::npos) {
        std::size_t end = pos + 1;
        while (end < word.size() && placeholder_char(word[end]))
            ++end;
        // Only a closed, non-empty run of letters, digits and underscores counts as a placeholder:
        // "{}" and "{a b}" pass as plain text.
        if (end > pos + 1 && end < word.size() && word[end] == '}') {
            const std::string name = word.substr(pos, end + 1 - pos);
            if (name != "{location}" && name != "{serial}")
                return name;
        }
        // end is always past pos, so the search moves on. It may itself be at a '{': in "{a{b}"
        // the scan resumes at index 2 and reports {b}.
        pos = end;
    }
    return {};
}

std::string unwritable_directory(const std::string& directory)
{
    struct stat st {};
    if (stat(directory.c_str(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "not a directory";
    // Creating a file is the only test that holds for root too (an immutable directory, a
    // read-only mount): an unnamed one leaves nothing behind.
    int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return {};
    }
    // These three errors can mean that unnamed files are not supported here, which says nothing
    // about the directory, so a named file is tried next. Any other error, such as EACCES or
    // EROFS, is the answer itself.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return std::strerror(errno);
    std::string name = directory + "/.zqstation-XXXXXX";
    // mkostemp writes the name it chose over the six X characters, so name must be writable, and
    // unlink below then removes that very file.
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    close(fd);
    unlink(name.c_str());
    return {};
}

bool split_words(const std::string& line, std::vector<std::string>& words, std::string& reason)
{
    words.clear();
    std::string text = line;
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        // Without this, blanks at the end of a line would add an empty word and upset the word
        // counts in check_step.
        if (i >= text.size())
            break;
        std::string word;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            // A quote may open in the middle of a word and does not end it: a"b c"d becomes the
            // one word ab cd. There is no escape, so a word cannot hold a double quote.
            if (text[i] == '"') {
                const std::size_t close = text.find('"', i + 1);
                if (close == std::string::npos) {
                    reason = "a double quote is not closed";
                    return false;
                }
                word.append(text, i + 1, close - i - 1);
                i = close + 1;
            } else {
                word += text[i++];
            }
        }
        // Pushed even when empty, since only a pair of quotes can bring an empty word this far.
        words.push_back(std::move(word));
    }
    return true;
}

bool parse_recipe(const std::string& text, std::vector<Step>& steps, RecipeError& error)
{
    steps.clear();
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Past this test the line has a character that is no blank, so split_words yields at least
        // one word, as words.front() below needs. '#' counts only at the start; later in a line it
        // is part of a word.
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        Step step;
        step.line = number;
        std::string reason;
        if (!split_words(line, step.words, reason)) {
            error = {number, reason};
            return false;
        }
        // Only this copy is in upper case; words[0] stays as written for messages, and file and
        // partition names keep their case.
        step.command = upper(step.words.front());
        steps.push_back(std::move(step));
    }
    if (steps.empty()) {
        error = {1, "the recipe has no step"};
        return false;
    }
    return true;
}

// Commands a recipe may not hold are refused first, then unknown placeholders, then the words of
// each command, and files last. step.words must hold the command word, or the count below would
// wrap.
std::string check_step(const Step& step, const CheckContext& context)
{
    const std::string& c = step.command;
    const std::size_t n = step.words.size() - 1;  // words after the command
    const auto& w = step.words;

    // The command is already in upper case, so this catches -s as well.
    if (c == "-S")
        return "a step names no board (-s): the station gives each step its board";
    if (c == "SDB" || c == "SDI" || c == "SRS" || c == "SSS" || c == "SAT")
        return c + " is an SPI command; a recipe holds USB commands only";
    if (c == "LD")
        return "LD lists boards; it is no step of a recipe";
    if (c == "-H" || c == "--HELP" || c == "-V" || c == "--VERSION")
        return w[0] + " is no step of a recipe";

    for (std::size_t i = 1; i < w.size(); ++i) {
        const std::string name = unknown_placeholder(w[i]);
        if (!name.empty())
            return "unknown placeholder " + name + " in " + quoted(w[i]) + " (known: {location}, {serial})";
    }

    // Receives each parsed sector number; only the RS limit reads it back, the other commands just
    // need the word to parse.
    unsigned value = 0;
    std::string reason;
    if (c == "DB") {
        if (n > 1)
            return count_reason(step, "at most 1 word (Loader)");
        if (n == 0 && context.configLoader.empty())
            return "DB without a loader file needs the loader item of config.ini, which is not set";
    } else if (c == "TD" || c == "PT") {
        if (n != 0)
            return count_reason(step, "no words");
    } else if (c == "RD") {
        if (n > 1)
            return count_reason(step, "at most 1 word (Subcode)");
        // Not a place: the tool reads an empty sub-code as 0, as strtoul does.
        UINT subCode = 0;
        if (n == 1 && (!parse_number(w[1].c_str(), subCode) || subCode > 5))
            return "RD: Subcode " + quoted(w[1]) + " is not a number from 0 to 5";
    } else if (c == "WL" || c == "VL") {
        if (n != 2)
            return count_reason(step, "2 words (BeginSec File)");
        if (w[1].empty())
            return c + ": BeginSec is empty";
        // A word that does not look numeric is taken as a partition name and passes here; whether
        // the board has it is not checked.
        if (looks_numeric(w[1]) && !(reason = sector_word(c, "BeginSec", w[1], value)).empty())
            return reason;
    } else if (c == "WI" || c == "VI") {
        if (n != 2 && n != 3)
            return count_reason(step, "2 or 3 words (BeginSec|NAME Image [Bmap])");
        if (w[1].empty())
            return c + ": BeginSec is empty";
        if (looks_numeric(w[1]) && !(reason = sector_word(c, "BeginSec", w[1], value)).empty())
            return reason;
    } else if (c == "RL") {
        if (n == 2) {
            if (w[1].empty())
                return "RL: partition name is empty";
            // A number here suggests the three-word form with a word left out, so the reason shows
            // that form.
            if (looks_numeric(w[1]))
                return "RL with 2 words takes a partition name and a file; " + quoted(w[1]) +
                       " is a number (RL BeginSec SectorLen File)";
        } else if (n == 3) {
            unsigned begin = 0;
            unsigned len = 0;
            if (!(reason = sector_word(c, "BeginSec", w[1], begin)).empty())
                return reason;
            if (!(reason = sector_word(c, "SectorLen", w[2], len)).empty())
                return reason;
            if (len == 0)
                return "RL: SectorLen is 0";
            // Added in 64 bits, as a 32-bit sum would wrap. Begin 0xFFFFFFFF with length 1 gives
            // 0x100000000 and passes, since it ends on the last sector; length 2 is refused.
            if (static_cast<unsigned long long>(begin) + len > 0x100000000ULL)
                return "RL: the range ends past sector 0xFFFFFFFF";
        } else {
            return count_reason(step, "3 words (BeginSec SectorLen File) or 2 (NAME File)");
        }
        // n is 2 or 3 here, and the file is the last word either way.
        if (w[n].empty())
            return "RL: File is empty";
    } else if (c == "RS") {
        if (n != 6)
            return count_reason(step, "6 words (uboot_addr trust_addr boot_addr uboot trust boot)");
        static const char* const kPlaces[] = {"uboot_addr", "trust_addr", "boot_addr"};
        for (std::size_t i = 0; i < 3; ++i) {
            if (!(reason = sector_word(c, kPlaces[i], w[i + 1], value)).empty())
                return reason;
            // With 512-byte sectors, 0x7FFFFF starts at byte 0xFFFFFE00, which fits 32 bits, while
            // 0x800000 starts at 2^32, which does not.
            if (value >= kRunSectorLimit)
                return "RS: " + std::string(kPlaces[i]) + " " + quoted(w[i + 1]) + " is not below 0x800000";
        }
    } else {
        return quoted(w[0]) + " is not a USB command of zqflasher";
    }
    // Reached only when the word count is right, so an error in the words is reported before one
    // about files.
    return check_step_files(step, context);
}

std::string check_step_files(const Step& step, const CheckContext& context)
{
    // read_files gives nothing for a DB without a file word, so the configured loader is tested
    // here, unless its name holds a placeholder.
    if (step.command == "DB" && step.words.size() == 1 && !has_braces(context.configLoader))
        return open_reason("loader", context.configLoader);
    for (const auto& [index, what] : read_files(step)) {
        // Skips just this word, since its real name is not known yet; the step's other files are
        // still opened.
        if (has_braces(step.words[index]))
            continue;
        std::string reason = open_reason(what, step.words[index]);
        if (!reason.empty())
            return reason;
    }
    // The output file itself is not opened or created; only its directory is tried, so an existing
    // file keeps its content.
    if (const auto index = written_file(step); index && !has_braces(step.words[*index])) {
        const std::string directory = directory_of(step.words[*index]);
        const std::string reason = unwritable_directory(directory);
        if (!reason.empty())
            return "can't write " + quoted(step.words[*index]) + ": the directory " + quoted(directory) + ": " + reason;
    }
    return {};
}

std::vector<std::string> step_input_files(const Step& step, const CheckContext& context)
{
    // Unlike check_step_files, this keeps names that hold placeholders. A block map word of "-" is
    // left out, as read_files does not list it.
    std::vector<std::string> files;
    if (step.command == "DB" && step.words.size() == 1 && !context.configLoader.empty())
        files.push_back(context.configLoader);
    for (const auto& [index, what] : read_files(step))
        files.push_back(step.words[index]);
    return files;
}

bool has_placeholder(const Step& step, bool* serialNeeded)
{
    bool any = false;
    bool serial = false;
    // Runs through all the words even after a match, because {serial} may come only in a later
    // one. Braces in the configured loader are not looked at.
    for (std::size_t i = 1; i < step.words.size(); ++i) {
        any = any || has_braces(step.words[i]);
        serial = serial || step.words[i].find("{serial}") != std::string::npos;
    }
    if (serialNeeded)
        *serialNeeded = serial;
    return any;
}

std::string sanitize_serial(const std::string& serial)
{
    std::string out;
    for (std::size_t i = 0; i < serial.size();) {
        const char c = serial[i];
        const std::size_t n = utf8_sequence(serial, i);
        // U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F. n is tested first, so the
        // second byte is read only when the sequence has one.
        const bool c1 = n == 2 && static_cast<unsigned char>(c) == 0xC2 && static_cast<unsigned char>(serial[i + 1]) < 0xA0;
        if (n > 1 && !c1) {
            out.append(serial, i, n);
        } else {
            const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '.' || c == '_' || c == '-';
            out += keep ? c : '_';
        }
        // A C1 control is skipped whole and leaves a single '_'; a byte that is not part of a
        // longer sequence moves on by one, so the loop ends.
        i += n > 1 ? n : 1;
    }
    return out;
}

// Works in one pass and does not look again at inserted text, so a serial that contains
// "{location}" stays as it is. "out/{location}-{serial}.img" with 3 and A1 gives "out/3-A1.img".
std::string expand_word(const std::string& word, const std::string& location, const std::string& serial)
{
    std::string out;
    std::size_t i = 0;
    while (i < word.size()) {
        // The 10 and the 8 below are the lengths of the two placeholders and must change with
        // them. Near the end of the word compare sees fewer characters and does not match.
        if (word.compare(i, 10, "{location}") == 0) {
            out += location;
            i += 10;
        } else if (word.compare(i, 8, "{serial}") == 0) {
            out += serial;
            i += 8;
        } else {
            out += word[i++];
        }
    }
    return out;
}

std::size_t first_step_for_loader(const std::vector<Step>& steps)
{
    // DB, DB, WL, DB gives 2: a DB after another command is not skipped. When every step is a DB
    // the result is steps.size(), so a caller must compare before using it as an index.
    std::size_t i = 0;
    while (i < steps.size() && steps[i].command == "DB")
        ++i;
    return i;
}

bool load_recipe(const std::string& path, const CheckContext& context, std::vector<Step>& steps, RecipeError& error)
{
    InputFile file(path.c_str());
    if (!file) {
        error = {0, std::string("can't open the recipe: ") +
                        (file.error() == EINVAL ? "not a regular file" : std::strerror(file.error()))};
        return false;
    }
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        text.append(buffer, got);
    // fread returns 0 both at the end and on an error; without this test a recipe cut short by a
    // read error could pass as a shorter one.
    if (std::ferror(file.get())) {
        error = {0, "can't read the recipe"};
        return false;
    }
    // Words are later passed on as C strings, which would end at a NUL byte.
    if (text.find('\0') != std::string::npos) {
        error = {0, "the recipe is not a text file"};
        return false;
    }
    if (!parse_recipe(text, steps, error))
        return false;
    // Stops at the first bad step. steps is already filled by then, so a caller must go by the
    // return value and not by its content.
    for (const Step& step : steps) {
        std::string reason = check_step(step, context);
        if (!reason.empty()) {
            error = {step.line, reason};
            return false;
        }
    }
    return true;
}

}  // namespace station

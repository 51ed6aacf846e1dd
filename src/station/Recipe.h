// A station recipe: one zqflasher USB command per line, checked whole before any board is touched.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace station {

struct Step {
    int line = 0;                    // line number in the recipe file, from 1
    std::string command;             // the command word in upper case (DB, WL, ...)
    std::vector<std::string> words;  // every word as written, the command word first
};

struct RecipeError {
    int line = 0;  // 0: the recipe as a whole
    std::string reason;
};

// Splits one line into words: blanks (space, tab) separate words, double quotes keep blanks in a
// word and may stand for an empty word (""). A trailing '\r' is dropped. Returns false with a
// reason for an unterminated quote.
bool split_words(const std::string& line, std::vector<std::string>& words, std::string& reason);

// Reads the steps of a recipe text: blank lines and lines whose first non-blank character is '#'
// are skipped. Errors of form only (quotes, an empty recipe); the words are checked by check_step.
bool parse_recipe(const std::string& text, std::vector<Step>& steps, RecipeError& error);

// What a step's words need from the place where the station checks files.
struct CheckContext {
    // The loader item of config.ini, for a DB without a file word; empty when there is none.
    std::string configLoader;
};

// Checks a step as the tool would read it: a USB command of the tool, the right number of words,
// number words the tool accepts, and every file the step reads opens as the tool opens it. Words
// with a placeholder are not opened here (see check_step_files). Empty when the step is sound.
std::string check_step(const Step& step, const CheckContext& context);

// Only the file check, on words whose placeholders have been filled in: empty when every file the
// step reads opens and the directory of the file it writes takes a new file.
std::string check_step_files(const Step& step, const CheckContext& context);

// The files a step reads, as its words name them (placeholders as they stand in the words given);
// a DB without a file word reads the config.ini loader.
std::vector<std::string> step_input_files(const Step& step, const CheckContext& context);

// The first "{name}" in a word other than {location} and {serial}; empty when there is none.
std::string unknown_placeholder(const std::string& word);

// Why no file can be created in a directory (strerror text or "not a directory"); empty when
// one can. It creates an unnamed file to find out, so it holds for root too.
std::string unwritable_directory(const std::string& directory);

// True when any word holds {location} or {serial}; serialNeeded tells whether {serial} is used.
bool has_placeholder(const Step& step, bool* serialNeeded = nullptr);

// Every ASCII character outside [A-Za-z0-9._-] becomes '_', as does a C1 control; other UTF-8
// characters are kept, so that serials that differ only in them name different files.
std::string sanitize_serial(const std::string& serial);

// Replaces {location} and {serial} in a word; serial is used as given (sanitize it first).
std::string expand_word(const std::string& word, const std::string& location, const std::string& serial);

// The steps a run of a board that arrives already in loader mode starts with: the index of the
// first step after the recipe's leading DB steps.
std::size_t first_step_for_loader(const std::vector<Step>& steps);

// Reads and checks a recipe file; the error reason is what the station prints after "RECIPE:LINE: ".
bool load_recipe(const std::string& path, const CheckContext& context, std::vector<Step>& steps, RecipeError& error);

}  // namespace station

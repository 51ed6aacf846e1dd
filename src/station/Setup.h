// What a start and a reload make of the settings: the recipe and the slots file read and checked,
// the recipe's compressed images expanded into the cache, and the files its steps read.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "station/ConfigFile.h"
#include "station/ImageCache.h"

namespace station {

struct Setup {
    std::vector<Step> steps;
    std::vector<Slot> slots;
    std::map<int, CachedImage> cachedImages;  // by recipe line
    std::vector<std::string> inputs;          // the files the steps read that hold no placeholder
};

// Reads and checks the recipe and the slots file. False with the message ("RECIPE:LINE: reason").
bool read_recipe_and_slots(const Settings& settings, const CheckContext& context, Setup& setup, std::string& error);

// Expands the recipe's compressed images into the cache (one line to say for each) and lists the
// recipe's input files. False with the message.
bool prepare_images(const Settings& settings, const CheckContext& context, const std::function<void(const std::string&)>& say,
                    const FileDigest& digest, Setup& setup, std::string& error);

// A reload: the command line (args) over the configuration file read again, checked as at a start,
// its images expanded, its input files hashed. Settings that only a restart changes keep their
// running value, and are named in the notes when they changed. It touches nothing of the running
// station: it is called on a thread of its own.
Reloaded reload_settings(const std::vector<std::string>& args, const Settings& running, const CheckContext& context);

}  // namespace station

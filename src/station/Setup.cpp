/*
 * Turns settings into the steps, slots, cached images and input files that a station runs with.
 * read_recipe_and_slots must come first, since prepare_images works on the steps it leaves in the
 * Setup. A reload takes both steps with freshly read settings and a Setup of its own, then moves
 * the outcome into the Reloaded it returns. The first failure ends the work with a message for the
 * operator.
 */
#include "station/Setup.h"

#include <exception>

#include "station/records/Hash.h"

namespace station {

bool read_recipe_and_slots(const Settings& settings, const CheckContext& context, Setup& setup, std::string& error)
{
    RecipeError recipeError;
    if (!load_recipe(settings.recipe, context, setup.steps, recipeError)) {
        // A line of 0 means that no single line is at fault: the message is then "RECIPE: reason"
        // instead of "RECIPE:7: reason".
        error = settings.recipe + (recipeError.line > 0 ? ":" + std::to_string(recipeError.line) : std::string()) +
                ": " + recipeError.reason;
        return false;
    }
    // Cleared even when no slots file is set, so that a Setup used before does not keep its old
    // slots.
    setup.slots.clear();
    if (!settings.slotsFile.empty()) {
        SlotError slotError;
        if (!load_slots(settings.slotsFile, setup.slots, slotError)) {
            error = settings.slotsFile + (slotError.line > 0 ? ":" + std::to_string(slotError.line) : std::string()) +
                    ": " + slotError.reason;
            return false;
        }
    }
    return true;
}

bool prepare_images(const Settings& settings, const CheckContext& context,
                    const std::function<void(const std::string&)>& say, const FileDigest& digest, Setup& setup,
                    std::string& error)
{
    RecipeError cacheError;
    setup.cachedImages.clear();
    if (!cache_recipe_images(setup.steps, settings.cacheDir.empty() ? settings.opt.logDir + "/cache" : settings.cacheDir,
                             say, setup.cachedImages, cacheError, digest)) {
        error = settings.recipe + ":" + std::to_string(cacheError.line) + ": " + cacheError.reason;
        return false;
    }
    setup.inputs.clear();
    // A step with a placeholder adds none of its files, not even those with a fixed name. A file
    // that two steps read is listed twice.
    for (const Step& step : setup.steps)
        if (!has_placeholder(step))
            for (const std::string& file : step_input_files(step, context))
                setup.inputs.push_back(file);
    return true;
}

// On failure the result carries the error and the notes gathered so far, while its options and
// steps stay as constructed; the caller must look at the error first.
Reloaded reload_settings(const std::vector<std::string>& args, const Settings& running, const CheckContext& context)
{
    Reloaded out;
    Settings fresh;
    if (!read_settings(args, fresh, out.error))
        return out;
    if (fresh.opt.tool.empty())
        fresh.opt.tool = running.opt.tool;  // the default, found at the start
    // The comparison has to come before logDir is overwritten below, or a changed log directory
    // would look unchanged.
    for (const std::string& key : restart_only_changes(running, fresh))
        out.notes.push_back("zqstation: the new " + key + " of " + running.configFile +
                            " takes effect at the next start; until then the station keeps the one it started with");
    // What a reload does not change comes from the running settings: the new recipe's images go into
    // the cache of the new settings, beside the logs of the running ones.
    fresh.opt.logDir = running.opt.logDir;
    Setup setup;
    if (!read_recipe_and_slots(fresh, context, setup, out.error))
        return out;
    const auto say = [&out](const std::string& line) { out.notes.push_back(line); };
    // A hasher of its own: each file is read once here, and the records take the digests whole.
    records::FileHasher hasher;
    const auto digest = [&hasher](const std::string& path) { return hasher.hash(path).sha256; };
    if (!prepare_images(fresh, context, say, digest, setup, out.error))
        return out;
    for (const std::string& path : setup.inputs) {
        // A file that cannot be hashed is left out of the inputs and does not fail the reload.
        try {
            out.inputs.emplace_back(path, hasher.hash(path));
        } catch (const std::exception&) {
            // Named when a run reads it.
        }
    }
    // The whole options are assigned first; the recipe, slots and images set after this would
    // otherwise be overwritten.
    out.options = fresh.opt;
    out.options.recipe = fresh.recipe;
    out.options.slots = std::move(setup.slots);
    out.options.cachedImages = std::move(setup.cachedImages);
    out.steps = std::move(setup.steps);
    return out;
}

}  // namespace station

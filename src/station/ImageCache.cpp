/*
 * Expands compressed images into a cache folder, so that one expansion serves later runs and other
 * stations. cache_recipe_images goes through a recipe's WI and VI steps and calls cache_image once
 * for each pair of image and map; the result is stored under the step's line. cache_image names an
 * entry by the content of image and map, returns at once when the entry is there, and otherwise
 * fills it under a lock. Files are written under temporary names and renamed when complete, the
 * map before the image, because the image's presence marks the entry as usable.
 */
#include "station/ImageCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/Hex.h"
#include "station/records/Hash.h"
#include "stream/BlockMap.h"
#include "stream/ImageStream.h"
#include "stream/MapDiscovery.h"

namespace station {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Closes the descriptor held before taking the new one; without an argument it only closes.
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// A temporary file removed unless it was renamed into place.
class TempFile {
public:
    // Creates nothing yet. The order is create, write through fd(), commit; leaving the scope
    // without a successful commit removes the file.
    explicit TempFile(std::string final) : m_final(std::move(final)) {}
    ~TempFile()
    {
        if (!m_path.empty())
            unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool create()
    {
        // The temporary name extends the final one, so both are in the same folder and the rename
        // replaces the name in one step, with no copy between file systems.
        std::string name = m_final + ".tmp-XXXXXX";
        const int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return false;
        // mkostemp gives the file mode 0600; other users of a shared cache need to read it.
        fchmod(fd, 0644);
        m_fd.reset(fd);
        // Set only once the file exists, so that after a failed create the destructor has nothing
        // to unlink.
        m_path = name;
        return true;
    }
    int fd() const { return m_fd.get(); }
    // Flushed to the disk and renamed to its final name.
    bool commit()
    {
        // The data is flushed before the rename, or a crash could leave the final name on a file
        // with missing content. On failure m_path stays set and the destructor removes the file.
        if (fsync(m_fd.get()) != 0 || rename(m_path.c_str(), m_final.c_str()) != 0)
            return false;
        m_path.clear();
        m_fd.reset();
        return true;
    }

private:
    std::string m_final;
    std::string m_path;
    Fd m_fd;
};

std::string errno_text() { return std::strerror(errno); }

std::string quoted(const std::string& word) { return "\"" + word + "\""; }

bool has_braces(const std::string& word)
{
    return word.find("{location}") != std::string::npos || word.find("{serial}") != std::string::npos;
}

// pwrite may write less than asked, so the loop goes on from where it stopped: if 40960 of 65536
// bytes go out, the next call writes 24576 at offset + 40960. A result of 0 counts as failure,
// since repeating it might never end. Ranges no call writes to stay holes in the file.
bool write_at(int fd, const uint8_t* data, std::size_t length, uint64_t offset)
{
    while (length > 0) {
        const ssize_t n = pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool regular_file(const std::string& path)
{
    // stat follows symbolic links, so a link to a regular file counts, while a folder of that name
    // does not.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Temporary files of an entry left by a station that died while expanding it. Called under the
// entry's lock: no other station writes them then.
void remove_leftovers(const std::string& dir, const std::string& key)
{
    struct Closer {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, Closer> d(opendir(dir.c_str()));
    if (!d)
        return;
    while (const dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        // KEY.img.tmp-ab12Cd matches; KEY.img, KEY.bmap and KEY.lock lack ".tmp-" and stay.
        if (name.rfind(key + ".", 0) == 0 && name.find(".tmp-") != std::string::npos)
            unlink((dir + "/" + name).c_str());
    }
}

// Copies a file's bytes into a descriptor.
bool copy_into(const std::string& path, int out)
{
    Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return false;
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t offset = 0;
    for (;;) {
        const ssize_t n = read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!write_at(out, buffer.data(), static_cast<std::size_t>(n), offset))
            return false;
        offset += static_cast<uint64_t>(n);
    }
}

// Streams the image into fd: mapped ranges (or every byte without a map) at their offsets, what
// the map leaves out as holes. Empty on success.
std::string expand_into(zqstream::ImageSource& source, const zqstream::BlockMap* map, int fd, CacheOutcome& outcome)
{
    // The size is set first because blocks left out at the end of the image are not written:
    // without this the file would stop at its last data and be shorter than the image.
    if (map && ftruncate(fd, static_cast<off_t>(map->image_size)) != 0)
        return "can't size the cached image: " + errno_text();
    zqstream::MappedReader reader(source, map);
    uint64_t end = 0;
    for (;;) {
        zqstream::RunResult r = reader.next();
        if (!r.error.empty()) {
            if (r.mismatch)
                return "the range of blocks " + std::to_string(r.mismatch->first_block) + "-" +
                       std::to_string(r.mismatch->last_block) + " (from sector " +
                       std::to_string(r.mismatch->offset / 512) + ") does not match its checksum in the block map";
            return r.error;
        }
        if (r.run.kind == zqstream::Run::Kind::End)
            break;
        if (r.run.kind == zqstream::Run::Kind::Data) {
            if (!write_at(fd, r.run.data.data(), r.run.data.size(), r.run.offset))
                return "can't write the cached image: " + errno_text();
            outcome.dataBytes += r.run.length;
        }
        // Moves on for runs without data too. Without a map the end of the last run is the only
        // measure of the image's size.
        end = r.run.offset + r.run.length;
    }
    outcome.imageBytes = map ? map->image_size : end;
    return {};
}

}  // namespace

std::string cache_image(const std::string& image, const std::string* mapWord, const std::string& cacheDir,
                        CacheOutcome& outcome, const FileDigest& digest, const std::string& command)
{
    outcome = CacheOutcome {};
    outcome.files.userImage = image;
    zqstream::OpenOptions options;
    options.command = command;
    auto source = zqstream::open_image(image, options);
    if (!source) {
        // Marks a failure to open the image, as opposed to one of the cache, for
        // cache_recipe_images words the two differently.
        outcome.refused = true;
        return source.error();
    }
    const zqstream::ImageForm form = source->form();
    outcome.form = zqstream::form_name(form);
    outcome.notice = source->notice();
    // These forms are used as they are: compressed stays false and no entry is made.
    if (form == zqstream::ImageForm::Raw || form == zqstream::ImageForm::Sparse)
        return {};
    outcome.compressed = true;

    bool found = false;
    const std::string mapPath = zqstream::find_block_map(image, mapWord ? mapWord->c_str() : nullptr, found);
    outcome.files.userMap = mapPath;
    outcome.files.mapFound = found;
    std::optional<zqstream::BlockMap> map;
    if (!mapPath.empty()) {
        auto loaded = zqstream::load_block_map(mapPath, source->stated_size());
        if (!loaded)
            return "block map " + quoted(mapPath) + ": " + loaded.error();
        map = std::move(loaded.value());
    }

    // The key: the content of the image and of the map, each by its SHA-256.
    records::FileHasher ownHasher;
    const FileDigest sha256 =
        digest ? digest : [&ownHasher](const std::string& path) { return ownHasher.hash(path).sha256; };
    std::string imageSum;
    // Stands in the key for "no map", so the same image with and without a map gets two entries.
    // With a map, blocks it leaves out become holes, so the two files may differ.
    std::string mapSum = "-";
    try {
        imageSum = sha256(image);
        if (!mapPath.empty())
            mapSum = sha256(mapPath);
    } catch (const std::runtime_error& e) {
        // A file that cannot be hashed is reported as a reason like the other failures, and the
        // exception goes no further.
        return e.what();
    }
    // Paths are not part of the key: a copy of the same image under another name finds the same
    // entry, and a changed image gets a new one.
    const std::string key = digest_hex(EVP_sha256(), "image " + imageSum + "\nmap " + mapSum + "\n");

    const std::string base = cacheDir + "/" + key;
    outcome.files.image = base + ".img";
    outcome.files.map = map ? base + ".bmap" : "-";
    // The image is renamed into place last: once it is there, the entry is whole. A whole entry is
    // only read, so a cache prepared once and shared may be a folder this station cannot write.
    const auto whole = [&outcome, &map] {
        return regular_file(outcome.files.image) && (!map || regular_file(outcome.files.map));
    };
    if (whole())
        return {};

    std::error_code ec;
    std::filesystem::create_directories(cacheDir, ec);
    if (ec)
        return "can't create the cache folder " + quoted(cacheDir) + ": " + ec.message();

    // One station at a time fills an entry; the lock goes with the descriptor.
    Fd lock(open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.get() < 0)
        return "can't create the cache's lock " + quoted(base + ".lock") + ": " + errno_text();
    while (flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return "can't lock " + quoted(base + ".lock") + ": " + errno_text();
    // Another station may have filled it while this one waited.
    if (whole())
        return {};

    remove_leftovers(cacheDir, key);
    const auto start = std::chrono::steady_clock::now();
    // Holds the image until its commit at the end; each return before that removes the partial
    // file through the destructor.
    TempFile raw(outcome.files.image);
    if (!raw.create())
        return "can't create a file in the cache folder " + quoted(cacheDir) + ": " + errno_text();
    const std::string reason = expand_into(source.value(), map ? &*map : nullptr, raw.fd(), outcome);
    if (!reason.empty())
        return reason;
    // Stored before the image is renamed. If the image's commit then fails, the map stays alone,
    // whole() is still false, and the next attempt replaces it.
    if (map) {
        TempFile copy(outcome.files.map);
        if (!copy.create() || !copy_into(mapPath, copy.fd()) || !copy.commit())
            return "can't copy the block map into the cache folder: " + errno_text();
    }
    if (!raw.commit())
        return "can't store the cached image: " + errno_text();
    Fd dir(open(cacheDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Flushing the folder makes the renames themselves last through a power loss. The entry can be
    // used without it, so a failure here is not reported.
    if (dir.get() >= 0)
        fsync(dir.get());
    outcome.expanded = true;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {};
}

bool cache_recipe_images(const std::vector<Step>& steps, const std::string& cacheDir,
                         const std::function<void(const std::string&)>& say, std::map<int, CachedImage>& cached,
                         RecipeError& error, const FileDigest& digest)
{
    // Steps naming the same image and map share one entry, looked at once.
    std::map<std::string, std::optional<CachedImage>> done;
    for (const Step& step : steps) {
        if ((step.command != "WI" && step.command != "VI") || step.words.size() < 3)
            continue;
        const std::string& image = step.words[2];
        const std::string* mapWord = step.words.size() > 3 ? &step.words[3] : nullptr;
        // An image or map named per board is read by each board's step as it is.
        if (has_braces(image) || (mapWord && has_braces(*mapWord)))
            continue;
        // The prefix "word " keeps a map word that reads "none" apart from a step without one:
        // "img\nword none" against "img\nnone".
        const std::string words = image + '\n' + (mapWord ? "word " + *mapWord : std::string("none"));
        if (const auto it = done.find(words); it != done.end()) {
            if (it->second)
                cached[step.line] = *it->second;
            continue;
        }
        CacheOutcome outcome;
        const std::string reason = cache_image(image, mapWord, cacheDir, outcome, digest, step.command);
        if (!reason.empty()) {
            // The first failing step ends the whole pass. Entries already put in cached for
            // earlier steps stay there, so the caller has to go by the return value.
            error = {step.line, outcome.refused ? step.command + ": " + reason
                                                : "can't expand " + quoted(image) + " into the cache: " + reason};
            return false;
        }
        if (!outcome.compressed) {
            done[words] = std::nullopt;
            continue;
        }
        const std::string mapText = outcome.files.userMap.empty()
                                        ? std::string("no map")
                                        : "map " + outcome.files.userMap + (outcome.files.mapFound ? ", found beside it" : "");
        // The sizes and the time are filled in only by an expansion; for an entry found in the
        // cache they would be no figures of this image.
        if (outcome.expanded) {
            if (!outcome.notice.empty())
                say("zqstation: " + outcome.notice);
            char figures[160];
            std::snprintf(figures, sizeof figures, ": %llu bytes, %llu of them data, %.2f s",
                          static_cast<unsigned long long>(outcome.imageBytes),
                          static_cast<unsigned long long>(outcome.dataBytes), outcome.seconds);
            say("zqstation: expanded " + image + " (" + outcome.form + ", " + mapText + ") into " + outcome.files.image +
                figures);
        } else {
            say("zqstation: " + image + " (" + outcome.form + ", " + mapText + ") is in the cache as " +
                outcome.files.image);
        }
        // Stored by line, so each step finds its own files, even when several steps share one
        // entry.
        cached[step.line] = outcome.files;
        done[words] = outcome.files;
    }
    return true;
}

}  // namespace station

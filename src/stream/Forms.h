// What an image file is, from its first bytes: the forms the stream reads, the archives and the
// compressed forms it refuses. Used by the stream's opener and by WL's note on compressed files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "stream/ImageStream.h"

namespace zqstream::detail {

// The first bytes a form is decided from (or, after leading skippable frames, the bytes after them).
inline constexpr size_t kHeadBytes = 512;
// An Android sparse image's header; shorter files are raw, as WL decides.
inline constexpr size_t kSparseHeaderSize = 28;

inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// What the first bytes say: a form, an archive, or a compressed form not decoded.
struct Detection {
    ImageForm form = ImageForm::Raw;
    const char* archive = nullptr;    // "zip", "tar"
    const char* undecoded = nullptr;  // "lz4-compressed", ...
};

// From the first bytes of a file (head); skippable frames at its start are walked within head.
Detection detect_head(std::span<const uint8_t> head);
// The same for the file (fd) whose first bytes are head: skippable frames are walked through the
// file, however long they are.
Detection detect_file(int fd, std::span<const uint8_t> head);
// The form, or the line refusing the file for command ("WI" or "VI").
Result<ImageForm> form_or_refusal(const Detection& d, const std::string& command);
// The refusal of what a compressed stream holds (inner, its first image bytes) when it is an
// Android sparse image or an archive; empty otherwise.
std::string inner_refusal(std::span<const uint8_t> inner, ImageForm form);

}  // namespace zqstream::detail

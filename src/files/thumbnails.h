// The pictures of the item list: common picture files decoded and reduced by
// the program, everything else shown with the desktop's own icon for it.
//
// Rendering holds no lock. The parallel form runs on the calling pool thread
// and on pool tasks it submits; the calling thread renders too, so it never
// waits for a task the pool has not started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/raster.h"
#include "core/result.h"
#include "app/runtime.h"

namespace korvane::files {

// Side of the square every picture is fitted into.
inline constexpr std::uint32_t kPictureBox = 96;
// Larger files are not decoded; they get the desktop's icon. PNG, JPEG and
// GIF files are read as they are decoded, so their size costs time only;
// WebP files are decoded from memory and stop at kMaxHeldPictureBytes.
inline constexpr std::uint64_t kMaxDecodedFileBytes = 268'435'456;
inline constexpr std::uint64_t kMaxHeldPictureBytes = 67'108'864;
// Pictures larger than this at full size (width x height x bytes per pixel)
// get the desktop's icon too: it bounds the work of one decode. What a decode
// holds meanwhile is bounded apart, by the process's decoding budget
// (files/decode_budget.h).
inline constexpr std::uint64_t kDecoderMemoryLimit = 536'870'912;

enum class VisualKind : std::uint8_t { Thumbnail = 0, NativeIcon = 1 };

// "thumbnail" or "nativeIcon".
std::string_view visual_kind_name(VisualKind kind);

// One item to render: its stored display path and its id.
struct VisualTarget {
  std::string path;
  std::int64_t item_id = 0;
};

struct ItemVisualInfo {
  std::int64_t item_id = 0;
  std::string data_url;
  VisualKind kind = VisualKind::Thumbnail;
  bool operator==(const ItemVisualInfo&) const = default;
};

struct VisualImage {
  std::string data_url;
  VisualKind kind = VisualKind::Thumbnail;
};

// Why the program's own decoding gave no thumbnail; every case falls back to
// the native picture.
enum class ThumbnailFailure : std::uint8_t {
  NotAPicture,  // the extension is not png, jpg, jpeg, gif or webp
  Unreadable,   // missing, not a regular file, or a read error
  TooLarge,     // file above its limit, picture above kDecoderMemoryLimit, or decode above the budget
  Undecodable,  // the decoder refused the content
  EncodeFailed,
};

// "data:image/png;base64," and the Base64 text of the picture's PNG file, in
// the picture's own pixel format; nullopt when encoding fails.
std::optional<std::string> encode_png_data_url(const Raster& picture);

// The decoder path: the format comes from the extension, then from the first
// bytes when they are recognised (a JPEG named .png decodes as JPEG); the
// picture is reduced (or enlarged) into the 96 x 96 box.
//
// Each version of a file (its path, and the device, inode, size and times
// of what was opened) is decoded once: its thumbnail, or its failure, is
// remembered for the process (the most recent kMaxRememberedPictures, within
// kMaxRememberedBytes of thumbnails), so a picture that failed or was refused
// is not tried again until its file changes. Calls for a file being decoded
// wait for that decode rather than repeat it.
Result<VisualImage, ThumbnailFailure> render_thumbnail(const std::string& path);

inline constexpr std::size_t kMaxRememberedPictures = 4096;
inline constexpr std::size_t kMaxRememberedBytes = std::size_t{32} << 20;

// How many decodes render_thumbnail has started in this process.
std::uint64_t pictures_decoded();
// Forgets every remembered thumbnail and failure.
void forget_decoded_pictures();

// The desktop's icon for the item, kind nativeIcon; nullopt only when no
// picture at all could be made.
std::optional<VisualImage> render_native_picture(const std::string& path, bool is_folder);

// The picture of one existing item: a thumbnail where the decoder path
// succeeds, otherwise the native picture. Nothing for a path that does not
// exist.
std::optional<VisualImage> render_visual(const std::string& path);

// One entry per target that got a picture, in target order; never fails.
// Holds no lock and needs no database, so batches may render in parallel.
std::vector<ItemVisualInfo> render_item_visuals(const std::vector<VisualTarget>& targets);

// Pictures of one call rendered at the same time; also bounds how many are
// in memory at once (each within the file and decoder limits above).
inline constexpr std::size_t kMaxVisualWorkers = 8;
// The machine's cores, from 1 to kMaxVisualWorkers.
std::size_t default_visual_workers();

// The same answer as render_item_visuals, with the targets shared out among
// the calling thread and up to `workers` - 1 tasks on `runtime`, each taking
// the next target when it is done with one: at most `workers` pictures are
// decoded at once. A failure that escapes a render reaches the caller once
// every render in progress has ended.
std::vector<ItemVisualInfo> render_item_visuals(const std::vector<VisualTarget>& targets, TaskRuntime& runtime,
                                                std::size_t workers);

}  // namespace korvane::files

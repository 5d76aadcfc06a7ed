#include "files/thumbnails.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "files/image_decode.h"
#include "files/png_encode.h"
#include "platform/file_bytes.h"
#include "platform/native_icons.h"

namespace korvane::files {

std::string_view visual_kind_name(VisualKind kind) {
  return kind == VisualKind::Thumbnail ? "thumbnail" : "nativeIcon";
}

std::optional<std::string> encode_png_data_url(const Raster& picture) {
  std::optional<std::vector<std::uint8_t>> png = encode_png(picture);
  if (!png) return std::nullopt;
  static constexpr std::string_view kPrefix = "data:image/png;base64,";
  std::string url;
  url.reserve(kPrefix.size() + (png->size() + 2) / 3 * 4);
  url.append(kPrefix);
  base64_append(*png, url);
  return url;
}

Result<VisualImage, ThumbnailFailure> render_thumbnail(const std::string& path) {
  std::optional<ImageFormat> format = format_from_extension(path);
  if (!format) return Unexpected{ThumbnailFailure::NotAPicture};
  auto bytes = platform::read_regular_file(path, kMaxDecodedFileBytes);
  if (!bytes) {
    return Unexpected{bytes.error() == platform::FileReadError::TooLarge
                          ? ThumbnailFailure::TooLarge
                          : ThumbnailFailure::Unreadable};
  }
  if (std::optional<ImageFormat> sniffed = sniff_image_format(*bytes)) format = sniffed;
  ReduceOptions options;
  options.box = kPictureBox;
  options.max_decoded_bytes = kDecoderMemoryLimit;
  auto picture = decode_reduced(*bytes, *format, options);
  if (!picture) {
    return Unexpected{picture.error() == DecodeError::TooLarge ? ThumbnailFailure::TooLarge
                                                               : ThumbnailFailure::Undecodable};
  }
  std::optional<std::string> url = encode_png_data_url(*picture);
  if (!url) return Unexpected{ThumbnailFailure::EncodeFailed};
  return VisualImage{std::move(*url), VisualKind::Thumbnail};
}

std::optional<VisualImage> render_native_picture(const std::string& path, bool is_folder) {
  std::optional<platform::NativePicture> icon =
      platform::native_picture(path, is_folder, kPictureBox);
  if (!icon) return std::nullopt;
  Raster picture;
  picture.width = icon->width;
  picture.height = icon->height;
  picture.layout = ColorLayout::Rgba;
  picture.bit_depth = 8;
  picture.pixels = std::move(icon->rgba);
  std::optional<std::string> url = encode_png_data_url(picture);
  if (!url) return std::nullopt;
  return VisualImage{std::move(*url), VisualKind::NativeIcon};
}

std::optional<VisualImage> render_visual(const std::string& path) {
  std::optional<platform::PathInfo> info = platform::stat_path(path);
  if (!info) return std::nullopt;
  if (format_from_extension(path)) {
    auto thumbnail = render_thumbnail(path);
    if (thumbnail) return std::move(*thumbnail);
  }
  return render_native_picture(path, info->is_directory);
}

std::vector<ItemVisualInfo> render_item_visuals(const std::vector<VisualTarget>& targets) {
  std::vector<ItemVisualInfo> visuals;
  visuals.reserve(targets.size());
  for (const VisualTarget& target : targets) {
    std::optional<VisualImage> image = render_visual(target.path);
    if (!image) continue;
    visuals.push_back({target.item_id, std::move(image->data_url), image->kind});
  }
  return visuals;
}

namespace {

// What the threads of one parallel call share. Tasks hold it by reference
// count, so one that starts after the call has ended finds no target left
// and touches nothing else.
struct SharedRender {
  const std::vector<VisualTarget>* targets = nullptr;
  std::vector<std::optional<VisualImage>> images;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;  // under mutex
  std::exception_ptr failure;  // under mutex; the first one

  // Renders targets until none is left to take.
  void work() {
    const std::size_t count = images.size();
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      std::exception_ptr escaped;
      try {
        images[i] = render_visual((*targets)[i].path);
      } catch (...) {
        escaped = std::current_exception();
      }
      std::lock_guard lock(mutex);
      if (escaped && !failure) failure = escaped;
      if (++done == count) all_done.notify_all();
    }
  }
};

}  // namespace

std::size_t default_visual_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, kMaxVisualWorkers);
}

std::vector<ItemVisualInfo> render_item_visuals(const std::vector<VisualTarget>& targets, TaskRuntime& runtime,
                                                std::size_t workers) {
  workers = std::min(workers, targets.size());
  if (workers <= 1) return render_item_visuals(targets);

  auto shared = std::make_shared<SharedRender>();
  shared->targets = &targets;
  shared->images.resize(targets.size());
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      runtime.spawn_blocking([shared] { shared->work(); });
    } catch (...) {
      break;  // fewer helpers; the calling thread still renders everything left
    }
  }
  shared->work();
  {
    std::unique_lock lock(shared->mutex);
    shared->all_done.wait(lock, [&] { return shared->done == targets.size(); });
    if (shared->failure) std::rethrow_exception(shared->failure);
  }

  std::vector<ItemVisualInfo> visuals;
  visuals.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::optional<VisualImage>& image = shared->images[i];
    if (!image) continue;
    visuals.push_back({targets[i].item_id, std::move(image->data_url), image->kind});
  }
  return visuals;
}

}  // namespace korvane::files

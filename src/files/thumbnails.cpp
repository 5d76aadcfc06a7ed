/*
 * Turns paths into PNG data URLs, by decoding and reducing a picture file or by asking the desktop
 * for an icon. render_visual chooses: a path with a picture extension goes through
 * render_thumbnail, and a failure there falls through to the native picture. Thumbnails and
 * lasting failures sit in one process-wide memory whose mutex is released while a decode runs. The
 * batch form with workers hands out targets through a shared atomic index and stores each result
 * at its target's index, so the answer's order does not depend on which thread finished first.
 */
#include "files/thumbnails.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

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
  // Base64 writes four characters for every three bytes begun: a 100-byte PNG takes (100 + 2) / 3
  // * 4 = 136 characters after the prefix.
  url.reserve(kPrefix.size() + (png->size() + 2) / 3 * 4);
  url.append(kPrefix);
  base64_append(*png, url);
  return url;
}

namespace {

// Feeds the decoder from the open descriptor and keeps the stream's error state, which decode_file
// asks for once decoding has ended.
class FilePictureSource final : public PictureSource {
 public:
  explicit FilePictureSource(int fd) : stream_(fd) {}
  std::size_t read(std::uint8_t* out, std::size_t count) override { return stream_.read(out, count); }
  bool failed() const { return stream_.failed(); }

 private:
  platform::FileStream stream_;
};

using ThumbnailResult = Result<VisualImage, ThumbnailFailure>;

struct Decoded {
  ThumbnailResult result;
  bool lasting = true;  // false after a read error, which may not happen again
};

Decoded decode_file(const platform::OpenedFile& file, ImageFormat format) {
  const int fd = file.fd.get();
  if (file.stamp.size > kMaxDecodedFileBytes) return {Unexpected{ThumbnailFailure::TooLarge}};
  auto head = platform::read_at(fd, 0, 16);
  if (!head) return {Unexpected{ThumbnailFailure::Unreadable}, false};
  // Unrecognised first bytes leave the format taken from the extension in place.
  if (std::optional<ImageFormat> sniffed = sniff_image_format(*head)) format = *sniffed;
  ReduceOptions options;
  options.box = kPictureBox;
  options.max_decoded_bytes = kDecoderMemoryLimit;
  options.max_held_bytes = kMaxHeldPictureBytes;
  FilePictureSource source(fd);
  auto picture = decode_reduced(source, file.stamp.size, format, options);
  // Asked before the decoder's own verdict: a read that broke off can look like damaged content,
  // and that failure would be remembered as lasting.
  if (source.failed()) return {Unexpected{ThumbnailFailure::Unreadable}, false};
  if (!picture) {
    return {Unexpected{picture.error() == DecodeError::TooLarge ? ThumbnailFailure::TooLarge
                                                                : ThumbnailFailure::Undecodable}};
  }
  std::optional<std::string> url = encode_png_data_url(*picture);
  if (!url) return {Unexpected{ThumbnailFailure::EncodeFailed}};
  return {VisualImage{std::move(*url), VisualKind::Thumbnail}};
}

// The thumbnails and failures of the files decoded so far, the least
// recently used forgotten first.
class RememberedPictures {
 public:
  // Returns a remembered result when path and stamp both match. Otherwise it waits while another
  // thread decodes the same path, then looks again from the start, because that decode may have
  // been for another stamp or have left nothing behind.
  template <class Decode>
  ThumbnailResult get(const std::string& path, const platform::FileStamp& stamp, Decode&& decode) {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto found = entries_.find(path);
      if (found != entries_.end() && found->second.stamp == stamp) {
        // splice moves the list node without invalidating its iterator, so the entry's place stays
        // right.
        order_.splice(order_.begin(), order_, found->second.place);
        return found->second.result;
      }
      if (decoding_.count(path) == 0) break;
      done_.wait(lock);
    }
    // The path is claimed from here on. Both ways out, normal and by exception, must give it up
    // and wake the waiters, or they would wait for good.
    decoding_.insert(path);
    ++decodes_;
    lock.unlock();
    std::optional<Decoded> decoded;
    try {
      decoded.emplace(decode());
    } catch (...) {
      lock.lock();
      decoding_.erase(path);
      done_.notify_all();
      throw;
    }
    lock.lock();
    decoding_.erase(path);
    // A result that is not lasting goes to this caller only; a waiter then finds no entry and
    // decodes for itself.
    if (decoded->lasting) remember(path, stamp, decoded->result);
    done_.notify_all();
    return std::move(decoded->result);
  }

  std::uint64_t decodes() {
    std::lock_guard lock(mutex_);
    return decodes_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    order_.clear();
    bytes_ = 0;
  }

 private:
  struct Entry {
    platform::FileStamp stamp;
    ThumbnailResult result;
    std::list<std::string>::iterator place;
  };

  static std::size_t size_of(const ThumbnailResult& result) {
    // Failures count as no bytes, so only the number of entries limits them.
    return result ? result->data_url.size() : 0;
  }

  void forget(std::unordered_map<std::string, Entry>::iterator entry) {
    bytes_ -= size_of(entry->second.result);
    order_.erase(entry->second.place);
    entries_.erase(entry);
  }

  void remember(const std::string& path, const platform::FileStamp& stamp, const ThumbnailResult& result) {
    // An entry for an older stamp has to go first: emplace would leave it in place, while the list
    // and the byte count would grow for the new one.
    if (auto old = entries_.find(path); old != entries_.end()) forget(old);
    if (size_of(result) > kMaxRememberedBytes) return;
    order_.push_front(path);
    entries_.emplace(path, Entry{stamp, result, order_.begin()});
    bytes_ += size_of(result);
    // Ends before the new entry is reached, since that one alone is within both limits and sits at
    // the front.
    while (entries_.size() > kMaxRememberedPictures || bytes_ > kMaxRememberedBytes) {
      forget(entries_.find(order_.back()));
    }
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // most recently used first
  std::size_t bytes_ = 0;
  std::set<std::string> decoding_;
  std::uint64_t decodes_ = 0;
};

RememberedPictures& remembered_pictures() {
  static RememberedPictures pictures;
  return pictures;
}

}  // namespace

Result<VisualImage, ThumbnailFailure> render_thumbnail(const std::string& path) {
  std::optional<ImageFormat> format = format_from_extension(path);
  if (!format) return Unexpected{ThumbnailFailure::NotAPicture};
  // Opened before the memory is consulted, because the stamp of the opened file is part of the
  // match; a hit therefore costs an open but no decode.
  auto file = platform::open_regular_file(path);
  if (!file) return Unexpected{ThumbnailFailure::Unreadable};
  return remembered_pictures().get(path, file->stamp, [&] { return decode_file(*file, *format); });
}

std::uint64_t pictures_decoded() { return remembered_pictures().decodes(); }

void forget_decoded_pictures() { remembered_pictures().clear(); }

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
    // A target without a picture leaves no entry, so results are to be matched by item_id and not
    // by position.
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
  // Borrowed from the caller, and read only after taking an index below the count. The call does
  // not return before each such index is counted in done.
  const std::vector<VisualTarget>* targets = nullptr;
  std::vector<std::optional<VisualImage>> images;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;  // under mutex
  std::exception_ptr failure;  // under mutex; the first one

  // Renders targets until none is left to take.
  void work() {
    // Taken from images, which this object owns, because a late task may run when the targets are
    // gone.
    const std::size_t count = images.size();
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      std::exception_ptr escaped;
      try {
        images[i] = render_visual((*targets)[i].path);
      } catch (...) {
        escaped = std::current_exception();
      }
      // A failed render is counted too, or the caller would wait for good. The lock also makes
      // images[i] visible to the caller that later reads it.
      std::lock_guard lock(mutex);
      if (escaped && !failure) failure = escaped;
      if (++done == count) all_done.notify_all();
    }
  }
};

}  // namespace

std::size_t default_visual_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 when the number is unknown, which becomes 1; 16 cores become
  // 8.
  return std::clamp<std::size_t>(cores, 1, kMaxVisualWorkers);
}

std::vector<ItemVisualInfo> render_item_visuals(const std::vector<VisualTarget>& targets, TaskRuntime& runtime,
                                                std::size_t workers) {
  // Three targets with eight workers give 3: the calling thread and two helpers. With one target
  // or none the sequential form does the work.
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
    // The calling thread can run out of targets while helpers are still rendering theirs.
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

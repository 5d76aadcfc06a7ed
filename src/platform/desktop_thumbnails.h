// The desktop's own thumbnails, shared with the file manager through the
// freedesktop thumbnail cache.
//
// NOTES ON THE DESIGN
// 1. A cached thumbnail counts only when its Thumb::URI is the file's URI and
//    its Thumb::MTime the file's modification time; otherwise it is stale and
//    ignored, never removed (the file manager owns the cache as much as we do).
//    Only the user's own cache is read, never a folder's .sh_thumbnails: what
//    comes with the files can be planted with them.
// 2. Cache files are read only as regular files of the user's own, opened
//    without following a link below the cache folder. Their attributes are
//    read by walking the chunks, without inflating the picture; a picture
//    wider or taller than the largest standard size (1024) is refused, and a
//    refusal is remembered by the cache file's path and modification time.
// 3. A missing thumbnail is made by the installed thumbnailer for the content
//    type, into the "normal" size of the user's cache with the standard's
//    attributes. Only .thumbnailer files that root alone can change count
//    (thumbnailer_sandbox.h, is_system_owned), their command line runs
//    without a shell, confined (thumbnailer_sandbox.h), and the picture it
//    leaves is checked and encoded again before it is stored: the program
//    alone writes the cache. Where the sandbox cannot be set up, none runs.
// 4. Thumbnailers run on the process's one queue (thumbnailer_queue.h): a
//    call waits for one at most wait_limit, then answers without the picture
//    while the run goes on to time_limit; what it makes is in the cache for
//    the next call.
// 5. A failing or stopped thumbnailer leaves a failure record under
//    fail/korvane/; a valid record there or under the GNOME factory's folder
//    skips generation until the file changes.
// 6. Nothing is read or written for a file the user cannot read, a file inside
//    the cache itself or a shared repository, or a path that is not absolute.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/native_icons.h"
#include "platform/thumbnailer_sandbox.h"

namespace korvane::platform {

struct DesktopThumbnailConfig {
  std::string cache_dir;               // the "thumbnails" folder of the user's cache
  std::vector<std::string> data_dirs;  // searched in order for thumbnailers/*.thumbnailer
  std::chrono::milliseconds time_limit{3000};  // then the thumbnailer is stopped
  std::chrono::milliseconds wait_limit{1000};  // then the call answers without it
};

// $XDG_CACHE_HOME (or ~/.cache) and $XDG_DATA_DIRS (or /usr/local/share and
// /usr/share), read from the environment on every call.
DesktopThumbnailConfig desktop_thumbnail_config_from_environment();

// Side of the "normal" thumbnails, the ones made here.
inline constexpr std::uint32_t kNormalThumbnailSize = 128;

class DesktopThumbnails {
 public:
  // Indexes the installed thumbnailers once; the sandbox is looked for (in
  // PATH) when a thumbnailer is first needed.
  explicit DesktopThumbnails(DesktopThumbnailConfig config);
  ~DesktopThumbnails();
  DesktopThumbnails(const DesktopThumbnails&) = delete;
  DesktopThumbnails& operator=(const DesktopThumbnails&) = delete;

  // The file's thumbnail fitted into box x box: a valid cached one, or one
  // made now by the thumbnailer for `content_type`. nullopt when there is
  // none, so the caller shows the icon. Safe from any number of threads.
  std::optional<NativePicture> picture(const std::string& path, const std::string& content_type,
                                       std::uint32_t box) const;

  // The Exec line of the thumbnailer for a content type, if one is installed.
  std::optional<std::string> thumbnailer_for(const std::string& content_type) const;

  // Whether thumbnailers can run here at all.
  bool can_run_thumbnailers() const;

  const DesktopThumbnailConfig& config() const { return config_; }

 private:
  // A cache file as it was when refused, and what it was compared with.
  struct Refusal {
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::string expected;  // the file's URI and mtime
    bool operator==(const Refusal&) const = default;
  };

  std::optional<NativePicture> cached_picture(const std::string& uri, const std::string& md5,
                                              const std::string& mtime, std::uint32_t box) const;
  bool refused(const std::string& cache_file, const Refusal& seen) const;
  void remember_refusal(const std::string& cache_file, Refusal seen) const;
  const std::optional<ThumbnailerSandbox>& sandbox() const;

  DesktopThumbnailConfig config_;
  std::unordered_map<std::string, std::string> exec_by_type_;
  mutable std::once_flag sandbox_once_;
  mutable std::optional<ThumbnailerSandbox> sandbox_;  // set once, under sandbox_once_
  mutable std::mutex refusals_mutex_;
  mutable std::unordered_map<std::string, Refusal> refusals_;  // under refusals_mutex_
};

// The cache file of a path's thumbnail in one size folder ("normal", "large",
// ...): <cache_dir>/<size>/<MD5 of the file URI>.png; nullopt for a path that
// has no file URI.
std::optional<std::string> thumbnail_cache_file(const std::string& cache_dir,
                                                const std::string& path, const std::string& size);

// The instance for the current environment, made on first use of that
// environment and kept.
std::shared_ptr<const DesktopThumbnails> default_desktop_thumbnails();

}  // namespace korvane::platform

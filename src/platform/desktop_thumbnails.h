// The desktop's own thumbnails, shared with the file manager through the
// freedesktop thumbnail cache.
//
// NOTES ON THE DESIGN
// 1. A cached thumbnail counts only when its Thumb::URI is the file's URI and
//    its Thumb::MTime the file's modification time; otherwise it is stale and
//    ignored, never removed (the file manager owns the cache as much as we do).
// 2. The per-folder .sh_thumbnails repository is read, never written.
// 3. A missing thumbnail is made by the installed thumbnailer for the content
//    type (a .thumbnailer file under a data folder), into the "normal" size of
//    the user's cache with the standard's attributes. Its command line comes
//    from that file only, runs without a shell, and is stopped (its whole
//    process group) once it runs past the time limit.
// 4. A failing or stopped thumbnailer leaves a failure record under
//    fail/korvane/; a valid record there or under the GNOME factory's folder
//    skips generation until the file changes.
// 5. Nothing is read or written for a file the user cannot read, a file inside
//    the cache itself or a shared repository, or a path that is not absolute.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/native_icons.h"

namespace korvane::platform {

struct DesktopThumbnailConfig {
  std::string cache_dir;               // the "thumbnails" folder of the user's cache
  std::vector<std::string> data_dirs;  // searched in order for thumbnailers/*.thumbnailer
  std::chrono::milliseconds time_limit{3000};
};

// $XDG_CACHE_HOME (or ~/.cache) and $XDG_DATA_DIRS (or /usr/local/share and
// /usr/share), read from the environment on every call.
DesktopThumbnailConfig desktop_thumbnail_config_from_environment();

// Side of the "normal" thumbnails, the ones made here.
inline constexpr std::uint32_t kNormalThumbnailSize = 128;

class DesktopThumbnails {
 public:
  // Indexes the installed thumbnailers once.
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

  const DesktopThumbnailConfig& config() const { return config_; }

 private:
  DesktopThumbnailConfig config_;
  std::unordered_map<std::string, std::string> exec_by_type_;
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

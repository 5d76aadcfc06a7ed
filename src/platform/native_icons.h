// The picture the desktop shows for a file or folder. Linux has no shell image
// factory, so this follows the freedesktop conventions instead: the content
// type from GIO, its themed icon names, and the icon files of the installed
// icon themes, after the desktop's thumbnail for the file where it has or can
// make one (platform/desktop_thumbnails.h). The lookup is done here rather
// than by GTK because it runs on worker threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform {

// An 8-bit RGBA picture with straight (not premultiplied) alpha, rows top down.
struct NativePicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct IconThemeConfig {
  std::vector<std::string> base_dirs;  // folders holding themes, searched in order
  std::string theme;                   // followed by its Inherits chain, then hicolor
};

// The user's and the system's icon folders with the Adwaita theme.
IconThemeConfig default_icon_theme_config();

// The icon files of a theme chain, indexed once at construction. Lookups are
// safe from any number of threads and remember their answers.
class IconThemeIndex {
 public:
  explicit IconThemeIndex(const IconThemeConfig& config);
  ~IconThemeIndex();
  IconThemeIndex(const IconThemeIndex&) = delete;
  IconThemeIndex& operator=(const IconThemeIndex&) = delete;

  // The PNG or SVG file that best shows the first of `names` a theme knows:
  // themes in chain order, names in order within each theme. Among a name's
  // files, an exact size match wins, then the nearest larger size (shrinking
  // keeps an icon sharp), then the nearest smaller one.
  std::optional<std::string> find_icon(const std::vector<std::string>& names, int size) const;

  // The theme chain that was found on disk, in lookup order.
  const std::vector<std::string>& themes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The index of default_icon_theme_config(), built on first use.
const IconThemeIndex& default_icon_themes();

// The item's content type: "inode/directory" for a folder, otherwise guessed
// from the name and, when the name says too little, from the first bytes of
// a regular file (never from a FIFO or a device).
std::string content_type_of(const std::string& path, bool is_folder);

// The icon names GIO gives for a content type, most specific first.
std::vector<std::string> icon_names_for(const std::string& content_type);

// An icon file (PNG, or SVG through librsvg) drawn to fit box x box.
std::optional<NativePicture> load_icon_file(const std::string& file, std::uint32_t box);

// A PNG file's bytes drawn to fit box x box.
std::optional<NativePicture> png_picture(const std::uint8_t* data, std::size_t size,
                                         std::uint32_t box);

// The built-in page or folder picture fitted into box x box.
std::optional<NativePicture> builtin_icon(bool is_folder, std::uint32_t box);

class DesktopThumbnails;

// The item's themed icon fitted into box x box, or the built-in picture when
// no theme has one, so that every existing item gets a picture. Rendered
// icons are kept, since a batch usually shows the same few many times.
std::optional<NativePicture> native_picture(const IconThemeIndex& themes, const std::string& path,
                                            bool is_folder, std::uint32_t box);

// A file's desktop thumbnail (from `thumbnails` when given) and otherwise the
// same icon as above.
std::optional<NativePicture> native_picture(const IconThemeIndex& themes,
                                            const DesktopThumbnails* thumbnails,
                                            const std::string& path, bool is_folder,
                                            std::uint32_t box);

// The default themes and the environment's thumbnail cache.
std::optional<NativePicture> native_picture(const std::string& path, bool is_folder,
                                            std::uint32_t box);

}  // namespace korvane::platform

/*
 * Finds and draws the picture that stands for a file or folder, as straight RGBA pixels fitted
 * into a square box. A request turns the path into a content type, tries a thumbnail for files,
 * then turns the type into icon names, looks those up in the icon themes and draws the file found,
 * with a built-in icon as the last resort. The theme index scans the disk once, when it is
 * constructed, and afterwards only its table of remembered lookups changes, under a mutex. Drawn
 * icons are shared through one process-wide cache with its own mutex.
 */
#include "platform/native_icons.h"

#include <cairo.h>
#include <dirent.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/builtin_icon_data.h"
#include "platform/cairo_png.h"
#include "platform/descriptors.h"
#include "platform/desktop_thumbnails.h"
#include "platform/file_bytes.h"

namespace korvane::platform {
namespace {

constexpr std::uint64_t kMaxIconFileBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kMaxIndexFileBytes = std::uint64_t{1} << 20;
constexpr std::size_t kSniffBytes = 4096;
// Distinct icons seen by one process stay few; the bound only guards memory.
constexpr std::size_t kMaxCachedPictures = 512;

struct GFreeDelete {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDelete>;

struct GObjectDelete {
  void operator()(gpointer p) const { g_object_unref(p); }
};

struct KeyFileDelete {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

struct StrvDelete {
  void operator()(gchar** v) const { g_strfreev(v); }
};

struct CairoDelete {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

struct ErrorDelete {
  void operator()(GError* e) const { g_error_free(e); }
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Icons are fitted the way thumbnails are: proportions kept, each side at
// least one pixel.
std::pair<int, int> fit(double width, double height, std::uint32_t box) {
  // The smaller ratio wins, so both sides fit, and small sources are enlarged too. A 64x32 source
  // in a box of 48 gives r = 0.75 and 48x24; a 1000x1 source would round to a height of 0, which
  // the floor lifts to 1. Both sides must be above zero, since they are divisors.
  const double r = std::min(box / width, box / height);
  return {static_cast<int>(std::max(1.0, std::round(width * r))),
          static_cast<int>(std::max(1.0, std::round(height * r)))};
}

// Cairo keeps premultiplied native-endian ARGB words.
NativePicture from_surface(cairo_surface_t* surface) {
  // Drawing may still be pending in cairo; the flush completes it before the pixels are read
  // directly.
  cairo_surface_flush(surface);
  NativePicture picture;
  picture.width = static_cast<std::uint32_t>(cairo_image_surface_get_width(surface));
  picture.height = static_cast<std::uint32_t>(cairo_image_surface_get_height(surface));
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  picture.rgba.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
  std::uint8_t* out = picture.rgba.data();
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    // Rows are stepped by the stride, which can be larger than width * 4 because cairo may pad
    // them.
    const unsigned char* row = data + static_cast<std::size_t>(stride) * y;
    for (std::uint32_t x = 0; x < picture.width; ++x, out += 4) {
      std::uint32_t px;
      std::memcpy(&px, row + x * 4, 4);
      const unsigned a = px >> 24;
      // A fully transparent pixel has no colour to recover, and dividing by its alpha would be a
      // division by zero.
      if (a == 0) {
        std::memset(out, 0, 4);
        continue;
      }
      const unsigned channel[3] = {(px >> 16) & 0xFF, (px >> 8) & 0xFF, px & 0xFF};
      for (int c = 0; c < 3; ++c) {
        // Undoes the premultiplication, with a / 2 added to round to nearest: a channel of 64 at
        // alpha 128 gives (64 * 255 + 64) / 128 = 128. The cap covers a channel larger than its
        // alpha, which would otherwise overflow the byte.
        out[c] = static_cast<std::uint8_t>(std::min(255u, (channel[c] * 255 + a / 2) / a));
      }
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  return picture;
}

std::optional<NativePicture> render_png(const std::uint8_t* data, std::size_t size,
                                        std::uint32_t box) {
  const auto source = decode_png(data, size);
  if (!source) return std::nullopt;
  const auto [w, h] = fit(cairo_image_surface_get_width(source->get()),
                          cairo_image_surface_get_height(source->get()), box);
  const auto target = scaled_surface(source->get(), w, h);
  if (!target) return std::nullopt;
  return from_surface(target->get());
}

std::optional<NativePicture> render_svg(const std::uint8_t* data, std::size_t size,
                                        std::uint32_t box) {
  GError* raw_error = nullptr;
  // Without a base file, librsvg loads no outside resource the icon names.
  std::unique_ptr<RsvgHandle, GObjectDelete> handle(
      rsvg_handle_new_from_data(data, size, &raw_error));
  // Takes ownership of whatever error was set, so each return below frees it; a null pointer is
  // simply not deleted.
  std::unique_ptr<GError, ErrorDelete> error(raw_error);
  if (!handle) return std::nullopt;
  double width = 0;
  double height = 0;
  // An SVG may state no size in pixels, for instance when its width is a percentage. The viewBox
  // then supplies the proportions, so one of 24x12 in a box of 48 is drawn at 48x24; without a
  // usable viewBox the icon fills the square box.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &width, &height) || width <= 0 ||
      height <= 0) {
    gboolean has_width = FALSE;
    gboolean has_height = FALSE;
    gboolean has_viewbox = FALSE;
    RsvgLength lw{};
    RsvgLength lh{};
    RsvgRectangle viewbox{};
    rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_width, &lw, &has_height, &lh,
                                         &has_viewbox, &viewbox);
    if (has_viewbox && viewbox.width > 0 && viewbox.height > 0) {
      width = viewbox.width;
      height = viewbox.height;
    } else {
      width = height = box;
    }
  }
  const auto [w, h] = fit(width, height, box);
  CairoSurface target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (cairo_surface_status(target.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  {
    // The inner scope ends the drawing context before the surface's pixels are read.
    std::unique_ptr<cairo_t, CairoDelete> cr(cairo_create(target.get()));
    RsvgRectangle viewport{0, 0, static_cast<double>(w), static_cast<double>(h)};
    raw_error = nullptr;
    const gboolean ok = rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &raw_error);
    std::unique_ptr<GError, ErrorDelete> render_error(raw_error);
    if (!ok) return std::nullopt;
  }
  return from_surface(target.get());
}

// ---- theme index

enum class DirType : std::uint8_t { Fixed, Scalable, Threshold };

// One directory section of index.theme, with sizes in pixels. Sections whose size is not positive
// are dropped by load_theme, and score() uses the minimum, maximum and threshold only for the
// types they belong to.
struct ThemeDir {
  std::string name;  // relative to the theme folder, e.g. "48x48/mimetypes"
  int size = 0;
  int min_size = 0;
  int max_size = 0;
  int threshold = 2;
  DirType type = DirType::Threshold;
};

// Two indices and a flag stand for a full path, which find_icon rebuilds. They hold only as long
// as the two lists keep their order, and load_theme and index_files stop early enough for the
// indices to fit 16 bits.
struct IconFile {
  std::uint16_t dir;   // into Theme::dirs
  std::uint16_t base;  // into the base folder list
  bool svg;
};

struct Theme {
  std::string name;
  std::vector<std::string> inherits;
  std::vector<ThemeDir> dirs;
  // Keyed by file name without its extension. Each list runs by base folder, then by theme
  // directory, and find_icon settles ties by that order.
  std::unordered_map<std::string, std::vector<IconFile>> icons;
};

// A key that is missing and one that does not parse as an integer both give the fallback.
int key_int(GKeyFile* file, const char* group, const char* key, int fallback) {
  if (!g_key_file_has_key(file, group, key, nullptr)) return fallback;
  GError* error = nullptr;
  const int value = g_key_file_get_integer(file, group, key, &error);
  if (error != nullptr) {
    g_error_free(error);
    return fallback;
  }
  return value;
}

std::vector<std::string> key_list(GKeyFile* file, const char* group, const char* key) {
  std::vector<std::string> out;
  std::unique_ptr<gchar*, StrvDelete> list(
      g_key_file_get_string_list(file, group, key, nullptr, nullptr));
  if (!list) return out;
  for (gchar** p = list.get(); *p != nullptr; ++p) {
    std::string item = *p;
    // Blanks around the commas are trimmed. For an item of blanks alone the search returns npos,
    // so everything is erased and the item is dropped below.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

// Reads index.theme from the first base folder that has one.
std::optional<Theme> load_theme(const std::vector<std::string>& bases, const std::string& name) {
  // An index that cannot be read or parsed passes the turn to the next base folder. The first one
  // that parses decides the whole theme, even if it lists no usable directory, and its Inherits
  // still counts then.
  for (const std::string& base : bases) {
    auto text = read_regular_file(base + "/" + name + "/index.theme", kMaxIndexFileBytes);
    if (!text) continue;
    std::unique_ptr<GKeyFile, KeyFileDelete> file(g_key_file_new());
    g_key_file_set_list_separator(file.get(), ',');
    if (!g_key_file_load_from_data(file.get(), reinterpret_cast<const gchar*>(text->data()),
                                   text->size(), G_KEY_FILE_NONE, nullptr)) {
      continue;
    }
    Theme theme;
    theme.name = name;
    theme.inherits = key_list(file.get(), "Icon Theme", "Inherits");
    for (const std::string& dir : key_list(file.get(), "Icon Theme", "Directories")) {
      const char* group = dir.c_str();
      if (!g_key_file_has_group(file.get(), group)) continue;
      // Scaled directories serve HiDPI screens; the box is in plain pixels.
      if (key_int(file.get(), group, "Scale", 1) != 1) continue;
      ThemeDir entry;
      entry.name = dir;
      entry.size = key_int(file.get(), group, "Size", 0);
      if (entry.size <= 0) continue;
      entry.min_size = key_int(file.get(), group, "MinSize", entry.size);
      entry.max_size = key_int(file.get(), group, "MaxSize", entry.size);
      entry.threshold = key_int(file.get(), group, "Threshold", 2);
      GString_ type(g_key_file_get_string(file.get(), group, "Type", nullptr));
      std::string_view t = type ? std::string_view(type.get()) : std::string_view("Threshold");
      entry.type = t == "Fixed"      ? DirType::Fixed
                   : t == "Scalable" ? DirType::Scalable
                                     : DirType::Threshold;
      theme.dirs.push_back(std::move(entry));
      // Keeps the largest index at 65534, within the 16 bits of IconFile::dir.
      if (theme.dirs.size() == UINT16_MAX) break;
    }
    return theme;
  }
  return std::nullopt;
}

void index_files(Theme& theme, const std::vector<std::string>& bases) {
  // A theme's icons can be spread over several base folders even though its index comes from just
  // one, so each base is scanned for each listed directory. Combinations that do not exist are
  // skipped.
  for (std::size_t b = 0; b < bases.size() && b < UINT16_MAX; ++b) {
    for (std::size_t d = 0; d < theme.dirs.size(); ++d) {
      const std::string folder = bases[b] + "/" + theme.name + "/" + theme.dirs[d].name;
      UniqueDir dir(opendir(folder.c_str()));
      if (!dir) continue;
      while (dirent* entry = readdir(dir.get())) {
        std::string_view file = entry->d_name;
        const bool svg = ends_with(file, ".svg");
        if (!svg && !ends_with(file, ".png")) continue;
        // Both accepted extensions are four characters long. A name such as "edit.symbolic.png"
        // becomes "edit.symbolic" here and is then skipped.
        file.remove_suffix(4);
        // Recoloured glyphs are for GTK's symbolic rendering, not for us.
        if (file.empty() || ends_with(file, ".symbolic")) continue;
        theme.icons[std::string(file)].push_back(
            {static_cast<std::uint16_t>(d), static_cast<std::uint16_t>(b), svg});
      }
    }
  }
}

// Lower is better: 0 and 1 are exact matches (fixed before scalable), then
// larger sizes by distance, then smaller ones by distance.
long score(const ThemeDir& dir, int size, bool svg) {
  // For a wanted size of 48, a fixed 48 PNG scores 0 and the same as SVG 1. A fixed 64 scores 2 +
  // 16 = 18 and a fixed 32 scores 1,000,016, so shrinking a larger icon is preferred to enlarging
  // a smaller one.
  int low = dir.size;
  int high = dir.size;
  switch (dir.type) {
    case DirType::Fixed:
      break;
    case DirType::Scalable:
      low = dir.min_size;
      high = dir.max_size;
      break;
    case DirType::Threshold:
      low = dir.size - dir.threshold;
      high = dir.size + dir.threshold;
      break;
  }
  if (low <= size && size <= high) return (dir.type == DirType::Scalable || svg) ? 1 : 0;
  if (low > size) return 2 + (low - size);
  return 1'000'000L + (size - high);
}

}  // namespace

// The order of the base folders is what IconFile::base refers to, and the order of the chain is
// the search order. Both are fixed once the constructor ends, so the mutex guards only the
// remembered lookups.
struct IconThemeIndex::Impl {
  std::vector<std::string> bases;
  std::vector<Theme> chain;
  std::vector<std::string> names;
  mutable std::mutex mutex;
  // Misses are kept as well, as an empty optional, so an unknown icon is not searched for twice.
  // Entries stay for the life of the index.
  mutable std::unordered_map<std::string, std::optional<std::string>> found;
};

IconThemeIndex::IconThemeIndex(const IconThemeConfig& config) : impl_(std::make_unique<Impl>()) {
  impl_->bases = config.base_dirs;
  // Breadth first along Inherits; the freedesktop rules put hicolor last.
  std::vector<std::string> pending{config.theme};
  // Starting with hicolor marked as seen keeps it out of the walk even when a theme inherits it,
  // leaving the single add() after the loop to place it last. The set also stops themes that
  // inherit each other from looping.
  std::unordered_set<std::string> seen{"hicolor"};
  auto add = [this](const std::string& name) -> std::optional<std::vector<std::string>> {
    std::optional<Theme> theme = load_theme(impl_->bases, name);
    if (!theme) return std::nullopt;
    index_files(*theme, impl_->bases);
    // Copied before the theme is moved into the chain, because the caller still needs the parents.
    std::vector<std::string> parents = theme->inherits;
    impl_->names.push_back(theme->name);
    impl_->chain.push_back(std::move(*theme));
    return parents;
  };
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // A copy and not a reference, because the insert below can reallocate the vector. If A
    // inherits B and C, and B inherits D, the chain becomes A, B, C, D, then hicolor.
    const std::string name = pending[i];
    if (name.empty() || !seen.insert(name).second) continue;
    if (auto parents = add(name)) pending.insert(pending.end(), parents->begin(), parents->end());
  }
  add("hicolor");
}

IconThemeIndex::~IconThemeIndex() = default;

const std::vector<std::string>& IconThemeIndex::themes() const { return impl_->names; }

std::optional<std::string> IconThemeIndex::find_icon(const std::vector<std::string>& names,
                                                     int size) const {
  // The names are part of the key in their order, since a different order can lead to a different
  // icon.
  std::string key = std::to_string(size);
  for (const std::string& name : names) {
    key += '\n';
    key += name;
  }
  {
    // The lock is let go during the search, which reads only data that no longer changes. Two
    // threads may search for the same key; the first result stored stays.
    std::lock_guard lock(impl_->mutex);
    auto hit = impl_->found.find(key);
    if (hit != impl_->found.end()) return hit->second;
  }
  std::optional<std::string> result;
  // The theme outranks the name: a generic name found in the first theme wins over a more specific
  // one that only a later theme has. Within a theme the names are tried in the caller's order.
  for (const Theme& theme : impl_->chain) {
    for (const std::string& name : names) {
      auto files = theme.icons.find(name);
      if (files == theme.icons.end()) continue;
      const IconFile* best = nullptr;
      long best_score = LONG_MAX;
      for (const IconFile& file : files->second) {
        const long s = score(theme.dirs[file.dir], size, file.svg);
        // The strict comparison keeps the first of equal scores, so an icon in an earlier base
        // folder wins over its counterpart in a later one.
        if (s < best_score) {
          best_score = s;
          best = &file;
        }
      }
      if (best != nullptr) {
        result = impl_->bases[best->base] + "/" + theme.name + "/" + theme.dirs[best->dir].name +
                 "/" + name + (best->svg ? ".svg" : ".png");
        break;
      }
    }
    if (result) break;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->found.emplace(std::move(key), result);
  return result;
}

IconThemeConfig default_icon_theme_config() {
  IconThemeConfig config;
  config.theme = "Adwaita";
  // The order sets precedence: the user's own folders come before the system's, so a user's copy
  // of a theme supplies the index and wins ties between equal icons.
  if (const char* home = g_get_home_dir())
    config.base_dirs.push_back(std::string(home) + "/.icons");
  config.base_dirs.push_back(std::string(g_get_user_data_dir()) + "/icons");
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
    config.base_dirs.push_back(std::string(*dir) + "/icons");
  }
  return config;
}

const IconThemeIndex& default_icon_themes() {
  // Built by the first call, which pays for the disk scan; the language makes concurrent first
  // calls wait for it. Icons installed later are not noticed by this process.
  static const IconThemeIndex index(default_icon_theme_config());
  return index;
}

std::string content_type_of(const std::string& path, bool is_folder) {
  if (is_folder) return "inode/directory";
  gboolean uncertain = FALSE;
  // The name alone is tried first, which needs no file access. Only an uncertain guess leads to
  // reading the head of the file, and the second guess then weighs name and content together.
  GString_ type(g_content_type_guess(path.c_str(), nullptr, 0, &uncertain));
  if (uncertain) {
    // Only regular files are read, without blocking: a FIFO keeps the name's guess.
    auto head = read_regular_file_head(path, kSniffBytes);
    if (head && !head->empty()) {
      type.reset(g_content_type_guess(path.c_str(), head->data(), head->size(), &uncertain));
    }
  }
  return type ? std::string(type.get()) : std::string("application/octet-stream");
}

std::vector<std::string> icon_names_for(const std::string& content_type) {
  std::vector<std::string> names;
  std::unique_ptr<GIcon, GObjectDelete> icon(g_content_type_get_icon(content_type.c_str()));
  // The names keep the order GIO gives them, which find_icon treats as preference. An icon that is
  // not themed yields no names, and the caller ends at the built-in icon.
  if (icon && G_IS_THEMED_ICON(icon.get())) {
    for (const gchar* const* n = g_themed_icon_get_names(G_THEMED_ICON(icon.get())); *n != nullptr;
         ++n) {
      names.emplace_back(*n);
    }
  }
  return names;
}

std::optional<NativePicture> load_icon_file(const std::string& file, std::uint32_t box) {
  auto bytes = read_regular_file(file, kMaxIconFileBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  // The extension alone picks the renderer, and anything but .svg is decoded as PNG. An
  // unreadable, empty or undecodable file gives no picture, so the caller can fall back.
  if (ends_with(file, ".svg")) return render_svg(bytes->data(), bytes->size(), box);
  return render_png(bytes->data(), bytes->size(), box);
}

std::optional<NativePicture> png_picture(const std::uint8_t* data, std::size_t size,
                                         std::uint32_t box) {
  return render_png(data, size, box);
}

std::optional<NativePicture> builtin_icon(bool is_folder, std::uint32_t box) {
  if (is_folder) {
    return render_png(builtin_icons::kFolderPng, sizeof builtin_icons::kFolderPng, box);
  }
  return render_png(builtin_icons::kGenericFilePng, sizeof builtin_icons::kGenericFilePng, box);
}

namespace {

// Remembers drawn pictures by key. A failed draw is not stored, so it is tried again at the next
// request.
class PictureCache {
 public:
  template <class Make>
  std::optional<NativePicture> get(const std::string& key, Make make) {
    {
      std::lock_guard lock(mutex_);
      auto hit = pictures_.find(key);
      if (hit != pictures_.end()) return *hit->second;
    }
    // Drawn outside the lock: two threads may draw the same icon once each.
    std::optional<NativePicture> picture = make();
    if (picture) {
      std::lock_guard lock(mutex_);
      // A full cache is emptied outright instead of dropping single entries; checking before the
      // insert keeps it at 512 pictures or fewer. Callers hold copies, so clearing does not affect
      // them.
      if (pictures_.size() >= kMaxCachedPictures) pictures_.clear();
      pictures_.emplace(key, std::make_shared<const NativePicture>(*picture));
    }
    return picture;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const NativePicture>> pictures_;
};

PictureCache& picture_cache() {
  static PictureCache cache;
  return cache;
}

}  // namespace

std::optional<NativePicture> native_picture(const IconThemeIndex& themes,
                                            const DesktopThumbnails* thumbnails,
                                            const std::string& path, bool is_folder,
                                            std::uint32_t box) {
  const std::string content_type = content_type_of(path, is_folder);
  if (thumbnails != nullptr && !is_folder) {
    // A thumbnail is returned without passing through the picture cache, whose keys name icons and
    // not the user's files.
    if (auto picture = thumbnails->picture(path, content_type, box)) return picture;
  }
  const std::vector<std::string> names = icon_names_for(content_type);
  const std::string size = std::to_string(box);
  if (auto file = themes.find_icon(names, static_cast<int>(box))) {
    auto picture =
        picture_cache().get(size + ":" + *file, [&] { return load_icon_file(*file, box); });
    // The index may name a file that has since been removed or does not decode; the built-in icon
    // then takes over.
    if (picture) return picture;
  }
  return picture_cache().get(size + (is_folder ? ":builtin-folder" : ":builtin-file"),
                             [&] { return builtin_icon(is_folder, box); });
}

std::optional<NativePicture> native_picture(const IconThemeIndex& themes, const std::string& path,
                                            bool is_folder, std::uint32_t box) {
  return native_picture(themes, nullptr, path, is_folder, box);
}

std::optional<NativePicture> native_picture(const std::string& path, bool is_folder,
                                            std::uint32_t box) {
  // The local shared pointer keeps the thumbnails object alive while the call below uses the raw
  // pointer.
  const std::shared_ptr<const DesktopThumbnails> thumbnails = default_desktop_thumbnails();
  return native_picture(default_icon_themes(), thumbnails.get(), path, is_folder, box);
}

}  // namespace korvane::platform

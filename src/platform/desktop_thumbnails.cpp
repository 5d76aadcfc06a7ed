#include "platform/desktop_thumbnails.h"

#include <cairo.h>
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/cairo_png.h"
#include "platform/descriptors.h"
#include "platform/file_bytes.h"
#include "platform/png_chunks.h"
#include "platform/thumbnailer_queue.h"

namespace korvane::platform {
namespace {

// An xx-large thumbnail of 1024 x 1024 RGBA pixels stays well below these.
constexpr std::uint64_t kMaxThumbnailFileBytes = std::uint64_t{32} << 20;
constexpr std::uint32_t kMaxThumbnailSide = 1024;
constexpr std::size_t kMaxRememberedRefusals = 4096;
constexpr std::uint64_t kMaxThumbnailerFileBytes = std::uint64_t{1} << 20;
// The size folders, the one that fits the item list's box best first.
constexpr std::array<const char*, 4> kSizeFolders = {"normal", "large", "x-large", "xx-large"};
// Ours, and the GNOME factory's, which runs the same thumbnailers.
constexpr std::array<const char*, 2> kFailFolders = {"korvane", "gnome-thumbnail-factory"};

struct GFreeDelete {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDelete>;

struct ErrorDelete {
  void operator()(GError* e) const { g_error_free(e); }
};

struct KeyFileDelete {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

struct StrvDelete {
  void operator()(gchar** v) const { g_strfreev(v); }
};

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : fallback;
}

// ---- PNG files

using ThumbnailTexts = std::map<std::string, std::string, std::less<>>;

// A thumbnailer's PNG output brought within side x side (never enlarged) and
// encoded again, so that only the attributes written here travel with it.
std::optional<std::string> normalised_png(const std::vector<std::uint8_t>& bytes,
                                          std::uint32_t side, const PngTexts& texts) {
  const auto source = decode_png(bytes.data(), bytes.size());
  if (!source) return std::nullopt;
  const int width = cairo_image_surface_get_width(source->get());
  const int height = cairo_image_surface_get_height(source->get());
  const double r = std::min(1.0, std::min(static_cast<double>(side) / width,
                                          static_cast<double>(side) / height));
  const int w = std::max(1, static_cast<int>(width * r + 0.5));
  const int h = std::max(1, static_cast<int>(height * r + 0.5));
  const auto target = scaled_surface(source->get(), w, h);
  if (!target) return std::nullopt;
  return encode_png(target->get(), texts);
}

// A failure record: a 1 x 1 transparent picture.
std::optional<std::string> empty_png(const PngTexts& texts) {
  CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
  return encode_png(surface.get(), texts);
}

// ---- the file and its cache names

std::string md5_of(std::string_view text) {
  GText hex(g_compute_checksum_for_data(G_CHECKSUM_MD5,
                                        reinterpret_cast<const guchar*>(text.data()), text.size()));
  return hex.get();
}

std::optional<std::string> file_uri(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  GText uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return std::nullopt;
  return std::string(uri.get());
}

bool under(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  std::string_view f = folder;
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  return path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/';
}

bool in_shared_repository(const std::string& path) {
  return path.find("/.sh_thumbnails/") != std::string::npos;
}

bool matches(const ThumbnailTexts& texts, std::string_view key, std::string_view expected) {
  auto found = texts.find(key);
  return found != texts.end() && found->second == expected;
}

// Thumb::MTime is the integer modification time; "1700000000" and
// "1700000000.0" both name the same second.
bool same_mtime(const ThumbnailTexts& texts, const std::string& mtime) {
  auto found = texts.find("Thumb::MTime");
  if (found == texts.end()) return false;
  std::string_view text = found->second;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data()) return false;
  const std::string_view rest(end, text.data() + text.size() - end);
  if (!rest.empty() && rest.find_first_not_of(".0") != std::string_view::npos) return false;
  return std::to_string(value) == mtime;
}

// A file under the cache folder, opened without following a link at any step
// below it, and only when it is a regular file of the user's own of at most
// kMaxThumbnailFileBytes. The file manager and we write there; anyone else's
// file, or a link, was planted.
UniqueFd open_cache_file(const std::string& cache_dir, std::string_view relative, struct stat* st) {
  UniqueFd dir(::open(cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return dir;
  std::size_t start = 0;
  for (std::size_t slash; (slash = relative.find('/', start)) != std::string_view::npos; start = slash + 1) {
    const std::string folder(relative.substr(start, slash - start));
    dir = UniqueFd(::openat(dir.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return dir;
  }
  const std::string name(relative.substr(start));
  UniqueFd fd(::openat(dir.get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode) ||
      st->st_uid != ::geteuid() || static_cast<std::uint64_t>(st->st_size) > kMaxThumbnailFileBytes) {
    return UniqueFd();
  }
  return fd;
}

std::optional<std::vector<std::uint8_t>> read_whole(int fd, const struct stat& st) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

bool write_private_file(const std::string& folder, const std::string& name,
                        const std::string& bytes) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return false;
  GError* raw = nullptr;
  const std::string file = folder + "/" + name;
  // Written under a temporary name and renamed, so a reader never sees half.
  const gboolean ok = g_file_set_contents_full(file.c_str(), bytes.data(),
                                               static_cast<gssize>(bytes.size()),
                                               G_FILE_SET_CONTENTS_CONSISTENT, 0600, &raw);
  std::unique_ptr<GError, ErrorDelete> error(raw);
  return ok != FALSE;
}

// ---- running a thumbnailer

// argv from the Exec line, split the way the desktop splits it but never
// given to a shell: %i the path, %u its URI, %o the output, %s the size; the
// paths are the ones the sandbox shows.
std::optional<std::vector<std::string>> thumbnailer_argv(const std::string& exec,
                                                         const std::string& input,
                                                         const std::string& output) {
  gint argc = 0;
  gchar** raw = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), &argc, &raw, nullptr)) return std::nullopt;
  std::unique_ptr<gchar*, StrvDelete> parsed(raw);
  std::vector<std::string> argv;
  for (gint i = 0; i < argc; ++i) {
    std::string_view arg = parsed.get()[i];
    std::string out;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] != '%' || k + 1 == arg.size()) {
        out.push_back(arg[k]);
        continue;
      }
      switch (arg[++k]) {
        case 'i': out += input; break;
        case 'u': out += "file://" + input; break;
        case 'o': out += output; break;
        case 's': out += std::to_string(kNormalThumbnailSize); break;
        case '%': out.push_back('%'); break;
        default: break;  // an unknown field expands to nothing
      }
    }
    argv.push_back(std::move(out));
  }
  if (argv.empty()) return std::nullopt;
  return argv;
}

struct MakeRequest {
  std::vector<std::string> argv;  // program and arguments, paths as the sandbox shows them
  std::string path;               // the file, on the host
  std::string uri;
  std::string md5;
  std::string content_type;
  std::string cache_dir;
  SandboxLimits limits;
  ThumbnailerSandbox sandbox;
};

// Runs the thumbnailer on the file as it is now and stores its picture, or
// a failure record; answers the stored PNG. Nothing is recorded when it did
// not start.
std::optional<std::string> make_and_store(const MakeRequest& request) {
  UniqueFd input(::open(request.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!input.valid() || ::fstat(input.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The picture comes out through a file in memory of this run alone.
  UniqueFd made(memfd_create("korvane-thumbnail", MFD_CLOEXEC));
  if (!made.valid()) return std::nullopt;
  const SandboxOutcome outcome = request.sandbox.run(
      request.argv, input.get(), ThumbnailerSandbox::input_name(request.path), made.get(), request.limits);
  if (outcome == SandboxOutcome::NotStarted) return std::nullopt;

  // Attributes of the content that was drawn, from the descriptor it was read through.
  const PngTexts texts = {
      {"Thumb::URI", request.uri},
      {"Thumb::MTime", std::to_string(static_cast<long long>(st.st_mtime))},
      {"Thumb::Size", std::to_string(static_cast<long long>(st.st_size))},
      {"Thumb::Mimetype", request.content_type},
      {"Software", "Korvane"},
  };
  std::optional<std::string> stored;
  if (outcome == SandboxOutcome::Succeeded) {
    struct stat made_st {};
    if (::fstat(made.get(), &made_st) == 0 && S_ISREG(made_st.st_mode) &&
        made_st.st_size > 0 && static_cast<std::uint64_t>(made_st.st_size) <= kMaxThumbnailFileBytes) {
      // Its size is checked before its picture is decoded here, outside the sandbox.
      if (read_png_head(made.get(), kMaxThumbnailSide)) {
        if (auto png = read_whole(made.get(), made_st)) stored = normalised_png(*png, kNormalThumbnailSize, texts);
      }
    }
  }
  if (!stored) {
    if (auto record = empty_png(texts)) {
      write_private_file(request.cache_dir + "/fail/korvane", request.md5 + ".png", *record);
    }
    return std::nullopt;
  }
  write_private_file(request.cache_dir + "/normal", request.md5 + ".png", *stored);
  return stored;
}

// ---- the thumbnailer index

std::unordered_map<std::string, std::string> index_thumbnailers(
    const std::vector<std::string>& data_dirs) {
  std::unordered_map<std::string, std::string> by_type;
  std::unordered_map<std::string, bool> seen_files;
  for (const std::string& data_dir : data_dirs) {
    const std::string folder = data_dir + "/thumbnailers";
    UniqueDir dir(opendir(folder.c_str()));
    if (!dir) continue;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name.size() > 12 && name.substr(name.size() - 12) == ".thumbnailer") {
        names.emplace_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // A file that a user or an application can change would run whatever
      // they write; it neither runs nor hides a system one.
      if (!is_system_owned(folder + "/" + name)) continue;
      // An earlier data folder's file of the same name hides this one.
      if (!seen_files.emplace(name, true).second) continue;
      auto text = read_regular_file(folder + "/" + name, kMaxThumbnailerFileBytes);
      if (!text) continue;
      std::unique_ptr<GKeyFile, KeyFileDelete> file(g_key_file_new());
      if (!g_key_file_load_from_data(file.get(), reinterpret_cast<const gchar*>(text->data()),
                                     text->size(), G_KEY_FILE_NONE, nullptr)) {
        continue;
      }
      constexpr const char* kGroup = "Thumbnailer Entry";
      GText exec(g_key_file_get_string(file.get(), kGroup, "Exec", nullptr));
      if (!exec || exec.get()[0] == '\0') continue;
      GText try_exec(g_key_file_get_string(file.get(), kGroup, "TryExec", nullptr));
      if (try_exec && !sandbox_program(try_exec.get())) continue;
      std::unique_ptr<gchar*, StrvDelete> types(
          g_key_file_get_string_list(file.get(), kGroup, "MimeType", nullptr, nullptr));
      if (!types) continue;
      for (gchar** t = types.get(); *t != nullptr; ++t) {
        if (**t != '\0') by_type.emplace(*t, exec.get());
      }
    }
  }
  return by_type;
}

}  // namespace

DesktopThumbnailConfig desktop_thumbnail_config_from_environment() {
  DesktopThumbnailConfig config;
  const std::string home = env_or("HOME", g_get_home_dir());
  config.cache_dir = env_or("XDG_CACHE_HOME", home + "/.cache") + "/thumbnails";
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') config.data_dirs.push_back(std::move(dir));
    start = end + 1;
  }
  return config;
}

DesktopThumbnails::DesktopThumbnails(DesktopThumbnailConfig config)
    : config_(std::move(config)), exec_by_type_(index_thumbnailers(config_.data_dirs)) {}

DesktopThumbnails::~DesktopThumbnails() = default;

std::optional<std::string> DesktopThumbnails::thumbnailer_for(
    const std::string& content_type) const {
  auto found = exec_by_type_.find(content_type);
  if (found == exec_by_type_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> thumbnail_cache_file(const std::string& cache_dir,
                                                const std::string& path, const std::string& size) {
  auto uri = file_uri(path);
  if (!uri) return std::nullopt;
  return cache_dir + "/" + size + "/" + md5_of(*uri) + ".png";
}

bool DesktopThumbnails::refused(const std::string& cache_file, const Refusal& seen) const {
  std::lock_guard lock(refusals_mutex_);
  auto found = refusals_.find(cache_file);
  return found != refusals_.end() && found->second == seen;
}

void DesktopThumbnails::remember_refusal(const std::string& cache_file, Refusal seen) const {
  std::lock_guard lock(refusals_mutex_);
  if (refusals_.size() >= kMaxRememberedRefusals) refusals_.clear();
  refusals_.insert_or_assign(cache_file, std::move(seen));
}

std::optional<NativePicture> DesktopThumbnails::cached_picture(const std::string& uri,
                                                               const std::string& md5,
                                                               const std::string& mtime,
                                                               std::uint32_t box) const {
  for (const char* size : kSizeFolders) {
    const std::string relative = std::string(size) + "/" + md5 + ".png";
    struct stat st {};
    const UniqueFd fd = open_cache_file(config_.cache_dir, relative, &st);
    if (!fd.valid()) continue;
    Refusal seen{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                 static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
                 uri + "\n" + mtime};
    if (refused(relative, seen)) continue;
    auto head = read_png_head(fd.get(), kMaxThumbnailSide);
    if (head && matches(head->texts, "Thumb::URI", uri) && same_mtime(head->texts, mtime)) {
      // Only a picture that describes the file is inflated.
      if (auto bytes = read_whole(fd.get(), st)) {
        if (auto picture = png_picture(bytes->data(), bytes->size(), box)) return picture;
      }
    }
    if (!head && head.error() == PngHeadError::Io) continue;
    remember_refusal(relative, std::move(seen));
  }
  return std::nullopt;
}

const std::optional<ThumbnailerSandbox>& DesktopThumbnails::sandbox() const {
  std::call_once(sandbox_once_, [this] { sandbox_ = ThumbnailerSandbox::find(); });
  return sandbox_;
}

bool DesktopThumbnails::can_run_thumbnailers() const { return sandbox().has_value(); }

std::optional<NativePicture> DesktopThumbnails::picture(const std::string& path,
                                                        const std::string& content_type,
                                                        std::uint32_t box) const {
  if (config_.cache_dir.empty() || under(path, config_.cache_dir) || in_shared_repository(path)) {
    return std::nullopt;
  }
  auto uri = file_uri(path);
  if (!uri) return std::nullopt;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A file the user cannot read gets nothing from the cache and leaves nothing in it.
  if (access(path.c_str(), R_OK) != 0) return std::nullopt;
  const std::string md5 = md5_of(*uri);
  const std::string mtime = std::to_string(static_cast<long long>(st.st_mtime));
  if (auto picture = cached_picture(*uri, md5, mtime, box)) return picture;

  const std::optional<std::string> exec = thumbnailer_for(content_type);
  if (!exec) return std::nullopt;
  for (const char* owner : kFailFolders) {
    struct stat record_st {};
    const UniqueFd fd =
        open_cache_file(config_.cache_dir, std::string("fail/") + owner + "/" + md5 + ".png", &record_st);
    if (!fd.valid()) continue;
    auto head = read_png_head(fd.get(), kMaxThumbnailSide);
    if (head && matches(head->texts, "Thumb::URI", *uri) && same_mtime(head->texts, mtime)) {
      return std::nullopt;
    }
  }

  const std::optional<ThumbnailerSandbox>& confined = sandbox();
  if (!confined) return std::nullopt;
  auto argv = thumbnailer_argv(*exec, ThumbnailerSandbox::input_name(path), kSandboxOutput);
  if (!argv) return std::nullopt;
  const std::optional<std::string> program = sandbox_program((*argv)[0]);
  if (!program) return std::nullopt;
  (*argv)[0] = *program;

  auto request = std::make_shared<const MakeRequest>(MakeRequest{
      std::move(*argv), path, *uri, md5, content_type, config_.cache_dir,
      SandboxLimits{config_.time_limit}, *confined});
  auto made = std::make_shared<std::optional<std::string>>();
  const bool ended = run_thumbnailer_job(
      config_.cache_dir + "\n" + md5, [request, made] { *made = make_and_store(*request); },
      config_.wait_limit);
  if (!ended) return std::nullopt;
  // A run asked for by another call ended: its picture is in the cache.
  if (!*made) return cached_picture(*uri, md5, mtime, box);
  return png_picture(reinterpret_cast<const std::uint8_t*>((*made)->data()), (*made)->size(), box);
}

std::shared_ptr<const DesktopThumbnails> default_desktop_thumbnails() {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const DesktopThumbnails>> by_environment;
  DesktopThumbnailConfig config = desktop_thumbnail_config_from_environment();
  // PATH too: the sandbox is looked for there.
  const char* path = std::getenv("PATH");
  std::string key = config.cache_dir + "\n" + (path != nullptr ? path : "");
  for (const std::string& dir : config.data_dirs) key += "\n" + dir;
  std::lock_guard lock(mutex);
  auto found = by_environment.find(key);
  if (found != by_environment.end()) return found->second;
  auto made = std::make_shared<const DesktopThumbnails>(std::move(config));
  by_environment.emplace(std::move(key), made);
  return made;
}

}  // namespace korvane::platform

#include "platform/desktop_thumbnails.h"

#include <cairo.h>
#include <dirent.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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

namespace korvane::platform {
namespace {

// An xx-large thumbnail of 1024 x 1024 RGBA pixels stays well below these.
constexpr std::uint64_t kMaxThumbnailFileBytes = std::uint64_t{32} << 20;
constexpr std::uint32_t kMaxThumbnailSide = 4096;
constexpr std::uint64_t kMaxThumbnailerFileBytes = std::uint64_t{1} << 20;
// The size folders, the one that fits the item list's box best first.
constexpr std::array<const char*, 4> kSizeFolders = {"normal", "large", "x-large", "xx-large"};
// Ours, and the GNOME factory's, which runs the same thumbnailers.
constexpr std::array<const char*, 2> kFailFolders = {"korvane", "gnome-thumbnail-factory"};
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

struct GFreeDelete {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDelete>;

struct GObjectDelete {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDelete>;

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

// ---- PNG chunks

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void append_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// PNG chunks carry zlib's CRC-32 of their type and data.
std::uint32_t chunk_crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

using PngTexts = std::map<std::string, std::string, std::less<>>;

// The uncompressed text chunks (tEXt, and iTXt without compression) of a PNG
// file; empty when the bytes are not a PNG file.
PngTexts png_texts(const std::vector<std::uint8_t>& bytes) {
  PngTexts texts;
  if (bytes.size() < kPngSignature.size() ||
      std::memcmp(bytes.data(), kPngSignature.data(), kPngSignature.size()) != 0) {
    return texts;
  }
  std::size_t at = kPngSignature.size();
  while (bytes.size() - at >= 12) {
    const std::uint32_t length = read_be32(&bytes[at]);
    if (length > bytes.size() - at - 12) break;
    const std::string_view type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    const std::string_view data(reinterpret_cast<const char*>(&bytes[at + 8]), length);
    at += 12 + std::size_t{length};
    if (type == "IEND") break;
    const std::size_t nul = data.find('\0');
    if (nul == std::string_view::npos) continue;
    const std::string key(data.substr(0, nul));
    if (type == "tEXt") {
      texts.emplace(key, data.substr(nul + 1));
    } else if (type == "iTXt" && data.size() >= nul + 3 && data[nul + 1] == 0) {
      // keyword, compression flag and method, language tag, translated keyword, text
      const std::size_t lang_end = data.find('\0', nul + 3);
      if (lang_end == std::string_view::npos) continue;
      const std::size_t translated_end = data.find('\0', lang_end + 1);
      if (translated_end == std::string_view::npos) continue;
      texts.emplace(key, data.substr(translated_end + 1));
    }
  }
  return texts;
}

// The PNG file with tEXt chunks put right after its header chunk.
std::optional<std::string> with_texts(std::string png,
                                      const std::vector<std::pair<std::string, std::string>>& texts) {
  constexpr std::size_t kHeaderEnd = 8 + 4 + 4 + 13 + 4;
  if (png.size() < kHeaderEnd || png.compare(12, 4, "IHDR") != 0) return std::nullopt;
  std::string chunks;
  for (const auto& [key, value] : texts) {
    std::string body = "tEXt" + key;
    body.push_back('\0');
    body += value;
    append_be32(chunks, static_cast<std::uint32_t>(body.size() - 4));
    chunks += body;
    append_be32(chunks, chunk_crc(body));
  }
  png.insert(kHeaderEnd, chunks);
  return png;
}

// A thumbnailer's PNG output brought within side x side (never enlarged) and
// encoded again, so that only the attributes written here travel with it.
std::optional<std::string> normalised_png(const std::vector<std::uint8_t>& bytes,
                                          std::uint32_t side) {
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
  return encode_png(target->get());
}

// A 1 x 1 transparent picture, the body of a failure record.
std::optional<std::string> empty_png() {
  CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
  return encode_png(surface.get());
}

// ---- the file and its cache names

struct Original {
  std::string path;
  std::string uri;
  std::string md5;  // of the URI
  std::string mtime;
  std::uint64_t size = 0;
};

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

bool matches(const PngTexts& texts, std::string_view key, std::string_view expected) {
  auto found = texts.find(key);
  return found != texts.end() && found->second == expected;
}

// Thumb::MTime is the integer modification time; "1700000000" and
// "1700000000.0" both name the same second.
bool same_mtime(const PngTexts& texts, const std::string& mtime) {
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

// A thumbnail file's bytes, refused before decoding when its header claims
// more than a thumbnail's size: a shared repository comes with the files, and
// the files come from anywhere.
std::optional<std::vector<std::uint8_t>> read_png(const std::string& file) {
  auto bytes = read_regular_file(file, kMaxThumbnailFileBytes);
  if (!bytes || bytes->size() < 24 ||
      std::memcmp(bytes->data(), kPngSignature.data(), kPngSignature.size()) != 0 ||
      std::memcmp(bytes->data() + 12, "IHDR", 4) != 0) {
    return std::nullopt;
  }
  const std::uint32_t width = read_be32(bytes->data() + 16);
  const std::uint32_t height = read_be32(bytes->data() + 20);
  if (width == 0 || height == 0 || width > kMaxThumbnailSide || height > kMaxThumbnailSide) {
    return std::nullopt;
  }
  return std::move(*bytes);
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

enum class RunOutcome : std::uint8_t { Made, Failed, NotStarted };

struct RunResult {
  RunOutcome outcome = RunOutcome::NotStarted;
  std::vector<std::uint8_t> png;
};

// argv from the Exec line, split the way the desktop splits it but never
// given to a shell: %i the path, %u its URI, %o the output, %s the size.
std::optional<std::vector<std::string>> thumbnailer_argv(const std::string& exec,
                                                         const Original& file,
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
        case 'i': out += file.path; break;
        case 'u': out += file.uri; break;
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

// Its own process group, so that a stopped thumbnailer takes the programs it
// started along.
void own_process_group(gpointer) { setpgid(0, 0); }

struct WaitState {
  bool exited = false;
  bool timed_out = false;
};

void on_exit(GObject*, GAsyncResult*, gpointer data) { static_cast<WaitState*>(data)->exited = true; }

gboolean on_time_limit(gpointer data) {
  static_cast<WaitState*>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

struct TempDirRemove {
  void operator()(char* dir) const {
    if (DIR* d = opendir(dir)) {
      while (dirent* entry = readdir(d)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        unlinkat(dirfd(d), entry->d_name, 0);
      }
      closedir(d);
    }
    rmdir(dir);
    g_free(dir);
  }
};

RunResult run_thumbnailer(const std::string& exec, const Original& file,
                          std::chrono::milliseconds limit) {
  RunResult result;
  // The output goes to a private folder of our own, not into the cache: the
  // thumbnailer's file is checked and re-encoded before anything is stored.
  std::unique_ptr<char, TempDirRemove> folder(g_dir_make_tmp("korvane-thumbnail-XXXXXX", nullptr));
  if (!folder) return result;
  const std::string output = std::string(folder.get()) + "/out.png";
  auto argv = thumbnailer_argv(exec, file, output);
  if (!argv) {
    result.outcome = RunOutcome::Failed;
    return result;
  }
  std::vector<const gchar*> args;
  for (const std::string& a : *argv) args.push_back(a.c_str());
  args.push_back(nullptr);

  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                    G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
  g_subprocess_launcher_set_stdin_file_path(launcher.get(), "/dev/null");
  g_subprocess_launcher_set_child_setup(launcher.get(), own_process_group, nullptr, nullptr);
  GError* raw = nullptr;
  GObjectPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), args.data(), &raw));
  std::unique_ptr<GError, ErrorDelete> error(raw);
  if (!process) return result;  // not started: nothing to record against the file
  const char* id = g_subprocess_get_identifier(process.get());
  const pid_t pid = id != nullptr ? static_cast<pid_t>(std::atoi(id)) : 0;

  // A context of this thread's own: the wait neither needs nor disturbs
  // any main loop.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  WaitState state;
  g_subprocess_wait_async(process.get(), nullptr, on_exit, &state);
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(timer, on_time_limit, &state, nullptr);
  g_source_attach(timer, context);
  while (!state.exited && !state.timed_out) g_main_context_iteration(context, TRUE);
  if (!state.exited) {
    if (pid > 0) kill(-pid, SIGKILL);
    g_subprocess_force_exit(process.get());
    while (!state.exited) g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  result.outcome = RunOutcome::Failed;
  if (state.timed_out || !g_subprocess_get_successful(process.get())) return result;
  auto png = read_png(output);
  if (!png || png->empty()) return result;
  result.outcome = RunOutcome::Made;
  result.png = std::move(*png);
  return result;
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
      if (try_exec) {
        GText found(g_find_program_in_path(try_exec.get()));
        if (!found) continue;
      }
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
  const Original file{path, *uri, md5_of(*uri), std::to_string(static_cast<long long>(st.st_mtime)),
                      static_cast<std::uint64_t>(st.st_size)};

  for (const char* size : kSizeFolders) {
    auto png = read_png(config_.cache_dir + "/" + size + "/" + file.md5 + ".png");
    if (!png) continue;
    const PngTexts texts = png_texts(*png);
    if (!matches(texts, "Thumb::URI", file.uri) || !same_mtime(texts, file.mtime)) continue;
    if (auto picture = png_picture(png->data(), png->size(), box)) return picture;
  }

  // The shared repository names a file by its URI relative to the folder,
  // and may leave out either attribute.
  const std::size_t slash = path.rfind('/');
  const std::string shared = path.substr(0, slash) + "/.sh_thumbnails";
  struct stat shared_st {};
  if (stat(shared.c_str(), &shared_st) == 0 && S_ISDIR(shared_st.st_mode)) {
    auto name_uri = file_uri(path.substr(slash));  // "file:///name", escaped
    if (name_uri) {
      const std::string relative = "./" + name_uri->substr(std::strlen("file:///"));
      const std::string md5 = md5_of(relative);
      for (const char* size : kSizeFolders) {
        auto png = read_png(shared + "/" + size + "/" + md5 + ".png");
        if (!png) continue;
        const PngTexts texts = png_texts(*png);
        if (texts.count("Thumb::URI") != 0 && !matches(texts, "Thumb::URI", relative)) continue;
        if (texts.count("Thumb::MTime") != 0 && !same_mtime(texts, file.mtime)) continue;
        if (auto picture = png_picture(png->data(), png->size(), box)) return picture;
      }
    }
  }

  const std::optional<std::string> exec = thumbnailer_for(content_type);
  if (!exec) return std::nullopt;
  for (const char* owner : kFailFolders) {
    auto png = read_png(config_.cache_dir + "/fail/" + owner + "/" + file.md5 + ".png");
    if (!png) continue;
    const PngTexts texts = png_texts(*png);
    if (matches(texts, "Thumb::URI", file.uri) && same_mtime(texts, file.mtime)) {
      return std::nullopt;
    }
  }

  RunResult run = run_thumbnailer(*exec, file, config_.time_limit);
  if (run.outcome == RunOutcome::NotStarted) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> texts = {
      {"Thumb::URI", file.uri},
      {"Thumb::MTime", file.mtime},
      {"Thumb::Size", std::to_string(file.size)},
      {"Thumb::Mimetype", content_type},
      {"Software", "Korvane"},
  };
  std::optional<std::string> stored;
  if (run.outcome == RunOutcome::Made) {
    if (auto png = normalised_png(run.png, kNormalThumbnailSize)) stored = with_texts(*png, texts);
  }
  if (!stored) {
    if (auto png = empty_png()) {
      if (auto record = with_texts(*png, texts)) {
        write_private_file(config_.cache_dir + "/fail/korvane", file.md5 + ".png", *record);
      }
    }
    return std::nullopt;
  }
  write_private_file(config_.cache_dir + "/normal", file.md5 + ".png", *stored);
  return png_picture(reinterpret_cast<const std::uint8_t*>(stored->data()), stored->size(), box);
}

std::shared_ptr<const DesktopThumbnails> default_desktop_thumbnails() {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const DesktopThumbnails>> by_environment;
  DesktopThumbnailConfig config = desktop_thumbnail_config_from_environment();
  std::string key = config.cache_dir;
  for (const std::string& dir : config.data_dirs) key += "\n" + dir;
  std::lock_guard lock(mutex);
  auto found = by_environment.find(key);
  if (found != by_environment.end()) return found->second;
  auto made = std::make_shared<const DesktopThumbnails>(std::move(config));
  by_environment.emplace(std::move(key), made);
  return made;
}

}  // namespace korvane::platform

#include "platform/desktop_thumbnails.h"

#include <cairo.h>
#include <dirent.h>
#include <gio/gio.h>
#include <signal.h>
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
#include "platform/png_frames.h"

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

// ---- PNG files

// The text chunks of a thumbnail file, the first of each keyword.
using ThumbnailTexts = std::map<std::string, std::string, std::less<>>;

struct ThumbnailFile {
  std::vector<std::uint8_t> bytes;
  ThumbnailTexts texts;
};

struct PngReaderClose {
  void operator()(kv_png_reader* reader) const { kv_png_reader_close(reader); }
};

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

// A thumbnail file's bytes and texts, refused before decoding when its header
// claims more than a thumbnail's size: a shared repository comes with the
// files, and the files come from anywhere.
std::optional<ThumbnailFile> read_png(const std::string& file) {
  auto bytes = read_regular_file(file, kMaxThumbnailFileBytes);
  if (!bytes) return std::nullopt;
  std::unique_ptr<kv_png_reader, PngReaderClose> reader(
      kv_png_reader_open(bytes->data(), bytes->size()));
  kv_png_info info{};
  if (!reader || !kv_png_read_info(reader.get(), &info)) return std::nullopt;
  if (info.width > kMaxThumbnailSide || info.height > kMaxThumbnailSide) return std::nullopt;
  // Texts may follow the picture data. A file damaged past its texts keeps
  // them: whether its picture can be drawn is decided when it is drawn.
  (void)kv_png_read_to_end(reader.get());
  ThumbnailTexts texts;
  for (std::size_t i = 0, n = kv_png_text_count(reader.get()); i < n; ++i) {
    const kv_png_text text = kv_png_text_at(reader.get(), i);
    texts.emplace(text.key, text.text);
  }
  return ThumbnailFile{std::move(*bytes), std::move(texts)};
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
  if (!png || png->bytes.empty()) return result;
  result.outcome = RunOutcome::Made;
  result.png = std::move(png->bytes);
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
    const ThumbnailTexts& texts = png->texts;
    if (!matches(texts, "Thumb::URI", file.uri) || !same_mtime(texts, file.mtime)) continue;
    if (auto picture = png_picture(png->bytes.data(), png->bytes.size(), box)) return picture;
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
        const ThumbnailTexts& texts = png->texts;
        if (texts.count("Thumb::URI") != 0 && !matches(texts, "Thumb::URI", relative)) continue;
        if (texts.count("Thumb::MTime") != 0 && !same_mtime(texts, file.mtime)) continue;
        if (auto picture = png_picture(png->bytes.data(), png->bytes.size(), box)) return picture;
      }
    }
  }

  const std::optional<std::string> exec = thumbnailer_for(content_type);
  if (!exec) return std::nullopt;
  for (const char* owner : kFailFolders) {
    auto png = read_png(config_.cache_dir + "/fail/" + owner + "/" + file.md5 + ".png");
    if (!png) continue;
    if (matches(png->texts, "Thumb::URI", file.uri) && same_mtime(png->texts, file.mtime)) {
      return std::nullopt;
    }
  }

  RunResult run = run_thumbnailer(*exec, file, config_.time_limit);
  if (run.outcome == RunOutcome::NotStarted) return std::nullopt;
  const PngTexts texts = {
      {"Thumb::URI", file.uri},
      {"Thumb::MTime", file.mtime},
      {"Thumb::Size", std::to_string(file.size)},
      {"Thumb::Mimetype", content_type},
      {"Software", "Korvane"},
  };
  std::optional<std::string> stored;
  if (run.outcome == RunOutcome::Made) {
    stored = normalised_png(run.png, kNormalThumbnailSize, texts);
  }
  if (!stored) {
    if (auto record = empty_png(texts)) {
      write_private_file(config_.cache_dir + "/fail/korvane", file.md5 + ".png", *record);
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

#include "platform/desktop_thumbnails.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/image_files.h"
#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;
using korvane::testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kNoThumbnailer = "application/x-korvane-test-none";
constexpr long long kMtime = 1'700'000'000;

std::string solid_png(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                      std::uint8_t b,
                      const std::vector<std::pair<std::string, std::string>>& texts = {},
                      bool late_texts = false) {
  korvane::testing::PngSpec spec{w, h, korvane::testing::PngColor::Rgb, 8, false, {}, {}, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) spec.samples.insert(spec.samples.end(), {r, g, b});
  const auto png = korvane::testing::make_png(spec);
  return korvane::testing::as_string(late_texts ? korvane::testing::with_late_png_texts(png, texts)
                                                : korvane::testing::with_png_texts(png, texts));
}

// A 24-bit BMP, a type the program does not decode itself.
std::string solid_bmp(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                      std::uint8_t b) {
  const std::uint32_t row = (w * 3 + 3) / 4 * 4;
  const std::uint32_t pixels = row * h;
  std::string out;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  out += "BM";
  put(14 + 40 + pixels, 4);
  put(0, 4);
  put(14 + 40, 4);
  put(40, 4);
  put(w, 4);
  put(h, 4);
  put(1, 2);
  put(24, 2);
  put(0, 4);
  put(pixels, 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) out += {static_cast<char>(b), static_cast<char>(g),
                                                  static_cast<char>(r)};
    out.append(row - w * 3, '\0');
  }
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string uri_of(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri;
  g_free(uri);
  return out;
}

std::string md5_of(const std::string& text) {
  gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
  std::string out = hex;
  g_free(hex);
  return out;
}

std::string mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_mtime);
}

void set_mtime(const std::string& path, long long seconds) {
  const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

std::vector<std::uint8_t> centre_pixel(const NativePicture& picture) {
  const std::size_t at = (std::size_t{picture.height} / 2 * picture.width + picture.width / 2) * 4;
  return {picture.rgba.begin() + at, picture.rgba.begin() + at + 4};
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// XDG_CACHE_HOME and XDG_DATA_DIRS point into a temporary folder for each
// test; the system's data folder stays last, since thumbnailers need its MIME
// database.
class DesktopThumbnailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_CACHE_HOME", "XDG_DATA_DIRS"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_CACHE_HOME", dir_.join("cache").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_.join("data") + ":" + dir_.join("more-data") + ":/usr/share").c_str(), 1);
    dir_.make_dir("docs");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  std::unique_ptr<DesktopThumbnails> thumbnails(std::chrono::milliseconds limit = 3000ms) const {
    DesktopThumbnailConfig config = desktop_thumbnail_config_from_environment();
    config.time_limit = limit;
    return std::make_unique<DesktopThumbnails>(std::move(config));
  }
  // The same cache with no thumbnailer at all.
  std::unique_ptr<DesktopThumbnails> cache_only() const {
    DesktopThumbnailConfig config = desktop_thumbnail_config_from_environment();
    config.data_dirs.clear();
    return std::make_unique<DesktopThumbnails>(std::move(config));
  }
  std::string cache() const { return dir_.join("cache/thumbnails"); }
  std::string cache_file(const std::string& path, const std::string& size) const {
    return *thumbnail_cache_file(cache(), path, size);
  }
  void thumbnailer(const std::string& name, const std::string& exec, const std::string& types,
                   const std::string& data = "data") const {
    dir_.write(data + "/thumbnailers/" + name + ".thumbnailer",
               "[Thumbnailer Entry]\nExec=" + exec + "\nMimeType=" + types + ";\n");
  }
  std::string script(const std::string& name, const std::string& body) const {
    const std::string path = dir_.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DesktopThumbnailsTest, CachedThumbnailsCountOnlyWhenTheyDescribeTheFile) {
  const std::string mtime = std::to_string(kMtime);
  auto attributes = [&](const std::string& uri, const std::string& when) {
    std::vector<std::pair<std::string, std::string>> texts;
    if (!uri.empty()) texts.emplace_back("Thumb::URI", uri);
    if (!when.empty()) texts.emplace_back("Thumb::MTime", when);
    return texts;
  };
  struct Entry {
    std::string folder;  // "normal", "large", ... or "shared/normal", ...
    std::string uri;     // "=" for the file's own URI ("./name" in a shared repository)
    std::string mtime;
    bool late = false;  // the attributes follow the picture data
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool in_cache = false;  // the file itself lies inside the thumbnail cache
    bool used;
  };
  const Case cases[] = {
      {"valid normal entry", {{"normal", "=", mtime}}, false, true},
      {"valid large entry", {{"large", "=", mtime}}, false, true},
      {"integer mtime written as a decimal", {{"normal", "=", mtime + ".0"}}, false, true},
      {"attributes after the picture data", {{"normal", "=", mtime, true}}, false, true},
      {"stale mtime after the picture data",
       {{"normal", "=", std::to_string(kMtime - 1), true}},
       false,
       false},
      {"stale mtime", {{"normal", "=", std::to_string(kMtime - 1)}}, false, false},
      {"wrong URI", {{"normal", "file:///elsewhere/other.doc", mtime}}, false, false},
      {"no mtime", {{"normal", "=", ""}}, false, false},
      {"stale normal, valid xx-large",
       {{"normal", "=", "12"}, {"xx-large", "=", mtime}},
       false,
       true},
      {"shared repository entry", {{"shared/normal", "=", mtime}}, false, true},
      {"shared repository entry without attributes", {{"shared/large", "", ""}}, false, true},
      {"shared repository entry with a stale mtime", {{"shared/normal", "=", "12"}}, false, false},
      {"shared repository entry wider than any thumbnail", {{"shared/huge", "=", mtime}}, false, false},
      {"file inside the cache", {{"normal", "=", mtime}}, true, false},
      {"no entry", {}, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.in_cache ? "cache/thumbnails/inside" : "docs/case" + std::to_string(n);
    const std::string name = "report " + std::to_string(n++) + ".doc";
    const std::string path = dir_.write(folder + "/" + name, "content");
    set_mtime(path, kMtime);
    for (const Entry& e : c.entries) {
      if (e.folder.rfind("shared/", 0) == 0) {
        // The repository names an entry by the MD5 of its URI relative to the folder.
        const std::string relative = "./report%20" + std::to_string(n - 1) + ".doc";
        const bool huge = e.folder == "shared/huge";
        const auto texts = attributes(e.uri == "=" ? relative : e.uri, e.mtime);
        const std::string png = huge ? solid_png(5000, 1, 0, 200, 0, texts)
                                     : solid_png(128, 64, 0, 200, 0, texts);
        const std::string size = huge ? "normal" : e.folder.substr(7);
        dir_.write(folder + "/.sh_thumbnails/" + size + "/" + md5_of(relative) + ".png", png);
      } else {
        const std::string file = cache_file(path, e.folder);
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file, std::ios::binary)
            << solid_png(128, 64, 0, 200, 0, attributes(e.uri == "=" ? uri_of(path) : e.uri, e.mtime),
                         e.late);
      }
    }
    auto picture = thumbnails()->picture(path, kNoThumbnailer, 96);
    ASSERT_EQ(picture.has_value(), c.used);
    if (picture) {
      EXPECT_EQ(picture->width, 96u);
      EXPECT_EQ(picture->height, 48u);
      EXPECT_EQ(centre_pixel(*picture), (std::vector<std::uint8_t>{0, 200, 0, 255}));
    }
  }
}

TEST_F(DesktopThumbnailsTest, AnInstalledThumbnailerFillsTheCacheForTheNextCall) {
  struct Case {
    const char* name;
    std::string exec;
    std::string type;
    std::string file;
  };
  const std::string bmp = dir_.write("docs/picture.bmp", solid_bmp(200, 100, 220, 0, 0));
  const std::string video = dir_.join("docs/clip.mp4");
  const std::string make_video = "ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=320x160:d=1 "
                                 "-pix_fmt yuv420p '" + video + "'";
  ASSERT_EQ(std::system(make_video.c_str()), 0);
  const Case cases[] = {
      {"gdk-pixbuf", "/usr/bin/gdk-pixbuf-thumbnailer -s %s %u %o", "image/bmp", bmp},
      {"ffmpegthumbnailer", "ffmpegthumbnailer -i %i -o %o -s %s -f", "video/mp4", video},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thumbnailer(c.name, c.exec, c.type);
    // A generous limit: this case is about the cache, not the limit, and CI may be loaded.
    auto made = thumbnails(30s)->picture(c.file, c.type, 96);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->width, 96u);
    EXPECT_EQ(made->height, 48u);
    const std::vector<std::uint8_t> centre = centre_pixel(*made);
    EXPECT_GT(centre[0], 180);
    EXPECT_LT(centre[1], 60);

    // Stored the way the file manager stores it: normal size, private, with
    // the attributes that make it valid.
    const std::string file = cache_file(c.file, "normal");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = read_all(file);
    EXPECT_NE(bytes.find(std::string("Thumb::URI") + '\0' + uri_of(c.file)), std::string::npos);
    EXPECT_NE(bytes.find(std::string("Thumb::MTime") + '\0' + mtime_of(c.file)), std::string::npos);
    auto stored = korvane::testing::read_png({bytes.begin(), bytes.end()});
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->width, kNormalThumbnailSize);

    // The next call reads the entry: with no thumbnailer, the picture stays.
    auto again = cache_only()->picture(c.file, c.type, 96);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->rgba, made->rgba);
  }
  // Nothing was written beside the user's files.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.join("docs")))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"clip.mp4", "picture.bmp"}));
}

TEST_F(DesktopThumbnailsTest, AHangingThumbnailerIsStoppedAtTheLimitAndRecordedAsFailed) {
  const std::string pid_file = dir_.join("sleeper.pid");
  thumbnailer("hang", script("hang.sh", "sleep 60 &\necho $! > '" + pid_file + "'\nwait") + " %i %o",
              "application/x-korvane-hang");
  const std::string path = dir_.write("docs/slow.hang", "x");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(thumbnails(500ms)->picture(path, "application/x-korvane-hang", 96).has_value());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);

  // The program it started went down with it.
  const pid_t sleeper = std::stoi(read_all(pid_file));
  for (int i = 0; i < 100 && !process_gone(sleeper); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_gone(sleeper));

  const std::string record = cache() + "/fail/korvane/" +
                             fs::path(cache_file(path, "normal")).filename().string();
  EXPECT_NE(read_all(record).find(std::string("Thumb::URI") + '\0' + uri_of(path)),
            std::string::npos);

  // The record skips the thumbnailer until the file changes.
  fs::remove(pid_file);
  const auto second = std::chrono::steady_clock::now();
  EXPECT_FALSE(thumbnails(500ms)->picture(path, "application/x-korvane-hang", 96).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - second, 400ms);
  EXPECT_FALSE(fs::exists(pid_file));
  set_mtime(path, kMtime);
  EXPECT_FALSE(thumbnails(500ms)->picture(path, "application/x-korvane-hang", 96).has_value());
  EXPECT_TRUE(fs::exists(pid_file));
}

TEST_F(DesktopThumbnailsTest, FailuresAreRecordedAndRecordsAreRespected) {
  const std::string marker = dir_.join("ran");
  const std::string good = dir_.write("good.png", solid_png(64, 64, 0, 0, 250));
  struct Case {
    const char* name;
    std::string body;       // the thumbnailer script; $2 is the output
    bool foreign_record;    // a valid record of the GNOME factory is present
    bool picture;
    bool ran;
    bool recorded;
  };
  const Case cases[] = {
      {"exit status 1", "touch '" + marker + "'\nexit 1", false, false, true, true},
      {"output that is no picture", "touch '" + marker + "'\necho nope > \"$2\"", false, false,
       true, true},
      {"no output", "touch '" + marker + "'", false, false, true, true},
      {"a working thumbnailer", "touch '" + marker + "'\ncp '" + good + "' \"$2\"", false, true,
       true, false},
      {"a working thumbnailer behind a failure record",
       "touch '" + marker + "'\ncp '" + good + "' \"$2\"", true, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string type = "application/x-korvane-case" + std::to_string(n);
    thumbnailer("case" + std::to_string(n), script("case" + std::to_string(n) + ".sh", c.body) +
                                                " %i %o",
                type);
    const std::string path = dir_.write("docs/file" + std::to_string(n++), "x");
    const std::string md5_png = fs::path(cache_file(path, "normal")).filename().string();
    if (c.foreign_record) {
      const std::string record = cache() + "/fail/gnome-thumbnail-factory/" + md5_png;
      fs::create_directories(fs::path(record).parent_path());
      std::ofstream(record, std::ios::binary)
          << solid_png(1, 1, 0, 0, 0, {{"Thumb::URI", uri_of(path)}, {"Thumb::MTime", mtime_of(path)}});
    }
    fs::remove(marker);
    auto picture = thumbnails()->picture(path, type, 96);
    EXPECT_EQ(picture.has_value(), c.picture);
    EXPECT_EQ(fs::exists(marker), c.ran);
    EXPECT_EQ(fs::exists(cache() + "/fail/korvane/" + md5_png), c.recorded);
    EXPECT_EQ(fs::exists(cache() + "/normal/" + md5_png), c.picture);
  }
}

TEST_F(DesktopThumbnailsTest, AnEarlierDataFolderHidesALaterThumbnailerOfTheSameName) {
  thumbnailer("same", "first %i %o", "text/x-a");
  thumbnailer("same", "second %i %o", "text/x-a;text/x-b", "more-data");
  thumbnailer("other", "third %i %o", "text/x-a;text/x-c", "more-data");
  dir_.write("more-data/thumbnailers/absent.thumbnailer",
             "[Thumbnailer Entry]\nTryExec=korvane-no-such-program\nExec=absent %i %o\n"
             "MimeType=text/x-d;\n");
  auto index = thumbnails();
  EXPECT_EQ(index->thumbnailer_for("text/x-a"), "first %i %o");
  EXPECT_EQ(index->thumbnailer_for("text/x-b"), std::nullopt);
  EXPECT_EQ(index->thumbnailer_for("text/x-c"), "third %i %o");
  EXPECT_EQ(index->thumbnailer_for("text/x-d"), std::nullopt);
}

TEST_F(DesktopThumbnailsTest, AnUnknownTypeGetsTheIcon) {
  thumbnailer("gdk", "/usr/bin/gdk-pixbuf-thumbnailer -s %s %u %o", "image/bmp");
  const std::string unknown = dir_.write("docs/data.korvane-unknown", "\x01\x02\x03");
  const std::string bmp = dir_.write("docs/picture.bmp", solid_bmp(40, 40, 220, 0, 0));
  const IconThemeIndex& themes = default_icon_themes();
  auto desktop = thumbnails();
  auto icon = native_picture(themes, unknown, false, 96);
  auto with_desktop = native_picture(themes, desktop.get(), unknown, false, 96);
  ASSERT_TRUE(icon.has_value());
  ASSERT_TRUE(with_desktop.has_value());
  EXPECT_EQ(with_desktop->rgba, icon->rgba);
  EXPECT_FALSE(fs::exists(cache() + "/fail"));

  // The default form reads the environment: the BMP gets its thumbnail.
  auto thumbnail = native_picture(bmp, false, 96);
  ASSERT_TRUE(thumbnail.has_value());
  EXPECT_EQ(centre_pixel(*thumbnail), (std::vector<std::uint8_t>{220, 0, 0, 255}));
  EXPECT_TRUE(fs::exists(cache_file(bmp, "normal")));
}

}  // namespace
}  // namespace korvane::platform

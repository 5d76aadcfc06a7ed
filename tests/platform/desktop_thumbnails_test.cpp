/*
 * Exercises cached thumbnails, the running of thumbnailer programs and their sandbox, mostly with
 * small shell scripts in the thumbnailers' place. The fixture points the environment into a
 * temporary folder, and its factory methods read that environment each time they build an
 * instance, so a test changes variables first and asks for an instance afterwards. A run can
 * outlast the call that started it; tests therefore wait until no job is pending before they judge
 * what it left in the cache. The last two tests skip the fixture and drive the sandbox directly
 * with descriptors of their own.
 */
#include "platform/desktop_thumbnails.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/descriptors.h"
#include "platform/thumbnailer_queue.h"
#include "platform/thumbnailer_sandbox.h"
#include "support/image_files.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;
using korvane::testing::TempDir;
namespace fs = std::filesystem;

// No thumbnailer entry in these tests names this type, so a picture for it has to come from the
// cache.
constexpr const char* kNoThumbnailer = "application/x-korvane-test-none";
// A fixed whole second, so that the text of Thumb::MTime can be compared with a file's time
// exactly.
constexpr long long kMtime = 1'700'000'000;

// The texts become PNG text attributes. With late_texts they follow the picture data, a layout the
// cache lookup has to accept as well.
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
  // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes (15 +
  // 3) / 4 * 4 = 16, while a width of 200 needs 600 and takes no padding.
  const std::uint32_t row = (w * 3 + 3) / 4 * 4;
  const std::uint32_t pixels = row * h;
  std::string out;
  // Appends the low `bytes` bytes of v in little-endian order, as BMP headers want them:
  // put(0x1234, 2) adds 0x34 and then 0x12.
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  out += "BM";
  // The size of the whole file: for 200 x 100 pixels it is 14 + 40 + 60000 = 60054.
  put(14 + 40 + pixels, 4);
  put(0, 4);
  // Where the pixels begin, right after the 14-byte file header and the 40-byte picture header.
  put(14 + 40, 4);
  put(40, 4);
  put(w, 4);
  // A positive height means the rows run from bottom to top, which makes no difference in a
  // picture of one colour.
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
    // BMP stores a pixel as blue, green, red, the reverse of the parameters' order.
    for (std::uint32_t x = 0; x < w; ++x) out += {static_cast<char>(b), static_cast<char>(g),
                                                  static_cast<char>(r)};
    out.append(row - w * 3, '\0');
  }
  return out;
}

// A file that cannot be opened gives an empty string, so a later search for an attribute in it
// simply fails the expectation.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The path must be absolute: GLib returns null for a relative one, and a std::string cannot be
// built from null. Characters such as a space come out escaped, as %20. GLib allocates the result,
// so it is copied and then freed here.
std::string uri_of(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri;
  g_free(uri);
  return out;
}

// A length of -1 makes GLib hash up to the terminating zero. The result is lowercase hex, the form
// that thumbnail file names take.
std::string md5_of(const std::string& text) {
  gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
  std::string out = hex;
  g_free(hex);
  return out;
}

// Gives whole seconds as text, ready to compare with Thumb::MTime, or an empty string when the
// file cannot be examined.
std::string mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_mtime);
}

// Sets access and modification time alike, with no fraction of a second. A failed ASSERT leaves
// only this helper: the test is marked as failed but runs on.
void set_mtime(const std::string& path, long long seconds) {
  const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Rows are taken as tightly packed RGBA. For 96 x 48 the offset is (24 * 96 + 48) * 4 = 9408.
// Starting from a size_t keeps the product from being computed in 32 bits. The picture must not be
// empty.
std::vector<std::uint8_t> centre_pixel(const NativePicture& picture) {
  const std::size_t at = (std::size_t{picture.height} / 2 * picture.width + picture.width / 2) * 4;
  return {picture.rgba.begin() + at, picture.rgba.begin() + at + 4};
}

// Processes, in any pid namespace, whose command line starts with `mark`.
std::set<std::string> pids_marked(const std::string& mark) {
  std::set<std::string> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc have names made of digits alone; entries such as "self" or
    // "meminfo" are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: its line is then simply empty.
    gchar* text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents((entry.path().string() + "/cmdline").c_str(), &text, &length, nullptr)) continue;
    std::string line(text, length);
    g_free(text);
    // The kernel separates the arguments with zero bytes. With spaces in their place, a mark such
    // as "sleep 6000.4321" can be matched across two arguments.
    std::replace(line.begin(), line.end(), '\0', ' ');
    // The match must be at the very start, so a shell that merely carries the mark further along
    // in its own command line is not counted.
    if (line.rfind(mark, 0) == 0) pids.insert(name);
  }
  return pids;
}

int processes_marked(const std::string& mark) { return static_cast<int>(pids_marked(mark).size()); }

// Polls every 20 ms. The condition is tested before the clock, so it is tried at least once even
// with a limit of zero, and a slow check may run past the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The shell line a stand-in thumbnailer runs to leave `png` as its picture.
std::string write_png_line(const std::string& png) {
  // Base64 lets binary data travel inside a single-quoted shell word, since its alphabet holds no
  // quote. The script's second argument must be the output path, which is why the entries using
  // such scripts end in "%i %o".
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
  std::string line = "printf '%s' '" + std::string(text) + "' | base64 -d > \"$2\"";
  g_free(text);
  return line;
}

// XDG_CACHE_HOME and XDG_DATA_DIRS point into a temporary folder for each
// test; the system's data folder stays last, since thumbnailers need its MIME
// database.
class DesktopThumbnailsTest : public ::testing::Test {
 protected:
  // The old values are saved before the first change. PATH is not changed here but is saved too,
  // because one test replaces it and relies on TearDown to put it back.
  void SetUp() override {
    for (const char* name : {"XDG_CACHE_HOME", "XDG_DATA_DIRS", "HOME", "PATH"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_CACHE_HOME", dir_.join("cache").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_.join("data") + ":" + dir_.join("more-data") + ":/usr/share").c_str(), 1);
    ::setenv("HOME", dir_.make_dir("home").c_str(), 1);
    dir_.make_dir("docs");
  }
  void TearDown() override {
    // Runs a call left behind write into this test's cache.
    EXPECT_TRUE(eventually([] { return pending_thumbnailer_jobs() == 0; }, 60s));
    // A variable that was not set before is removed again, because a variable set to an empty
    // string is not the same as an absent one.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // By default the call waits for the whole run.
  std::unique_ptr<DesktopThumbnails> thumbnails(std::chrono::milliseconds limit = 3000ms,
                                                std::optional<std::chrono::milliseconds> wait = {}) const {
    DesktopThumbnailConfig config = desktop_thumbnail_config_from_environment();
    config.time_limit = limit;
    // Unless a test gives its own wait, the call waits 30 s longer than the run may take: with the
    // default limit, 33 s against 3 s. A run stopped at its limit then still ends before the call
    // gives up.
    config.wait_limit = wait.value_or(limit + 30s);
    return std::make_unique<DesktopThumbnails>(std::move(config));
  }
  // The same cache with no thumbnailer at all.
  std::unique_ptr<DesktopThumbnails> cache_only() const {
    DesktopThumbnailConfig config = desktop_thumbnail_config_from_environment();
    // With no data folder there are no thumbnailer entries to find, so whatever picture this
    // instance returns was read from the cache.
    config.data_dirs.clear();
    return std::make_unique<DesktopThumbnails>(std::move(config));
  }
  std::string cache() const { return dir_.join("cache/thumbnails"); }
  // The path and size must have a cache name, since the optional is dereferenced directly. For an
  // absolute path the result lies below cache(), in the folder of that size.
  std::string cache_file(const std::string& path, const std::string& size) const {
    return *thumbnail_cache_file(cache(), path, size);
  }
  // `types` may hold several types separated by semicolons; the last semicolon is added here.
  // `data` picks the data folder: "data" comes before "more-data" in XDG_DATA_DIRS, which decides
  // between entries of the same name.
  void thumbnailer(const std::string& name, const std::string& exec, const std::string& types,
                   const std::string& data = "data") const {
    dir_.write(data + "/thumbnailers/" + name + ".thumbnailer",
               "[Thumbnailer Entry]\nExec=" + exec + "\nMimeType=" + types + ";\n");
  }
  // Thumbnailer entries start the script by its path, which needs the execute permission set here.
  // The body sees whatever the entry's Exec line passes, usually the input as $1 and the output as
  // $2.
  std::string script(const std::string& name, const std::string& body) const {
    const std::string path = dir_.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  TempDir dir_;
  // An empty optional stands for a variable that was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each case plants its entries for a fresh file and then asks an instance without thumbnailers for
// the picture. The planted PNGs are plain green, so the colour, besides the size, shows that the
// entry itself was used.
TEST_F(DesktopThumbnailsTest, CachedThumbnailsCountOnlyWhenTheyDescribeTheFile) {
  const std::string mtime = std::to_string(kMtime);
  // An empty argument leaves its attribute out altogether, which is how the cases without a URI or
  // a time are made.
  auto attributes = [&](const std::string& uri, const std::string& when) {
    std::vector<std::pair<std::string, std::string>> texts;
    if (!uri.empty()) texts.emplace_back("Thumb::URI", uri);
    if (!when.empty()) texts.emplace_back("Thumb::MTime", when);
    return texts;
  };
  // How an entry is put in place.
  enum class Plant { File, Link, LinkedFolder, OtherOwner };
  struct Entry {
    std::string folder;  // "normal", "large", ... or "shared/normal", ...
    std::string uri;     // "=" for the file's own URI ("./name" in a shared repository)
    std::string mtime;
    bool late = false;  // the attributes follow the picture data
    std::uint32_t width = 128;
    Plant plant = Plant::File;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool in_cache = false;  // the file itself lies inside the thumbnail cache
    bool used;
  };
  // Most refused cases differ from a valid entry in a single respect, so a refusal points at that
  // rule. The stale ones are one second off, 1699999999 against 1700000000. The widths 1024 and
  // 1025 lie on either side of the limit. Where two entries are planted, the stale normal one must
  // not hide the valid larger one.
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
      {"the largest standard size", {{"xx-large", "=", mtime, false, 1024}}, false, true},
      {"wider than the largest standard size", {{"xx-large", "=", mtime, false, 1025}}, false, false},
      {"a link to a valid entry", {{"normal", "=", mtime, false, 128, Plant::Link}}, false, false},
      {"a size folder that is a link", {{"x-large", "=", mtime, false, 128, Plant::LinkedFolder}},
       false, false},
      {"an entry of another user", {{"normal", "=", mtime, false, 128, Plant::OtherOwner}}, false,
       false},
      // A folder's shared repository comes with the files, from anywhere.
      {"shared repository entry", {{"shared/normal", "=", mtime}}, false, false},
      {"shared repository entry without attributes", {{"shared/large", "", ""}}, false, false},
      {"file inside the cache", {{"normal", "=", mtime}}, true, false},
      {"no entry", {}, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first entry is looked at, here and in the clean-up below, so a case with a special
    // plant has to list it first.
    const bool needs_root = !c.entries.empty() && c.entries[0].plant == Plant::OtherOwner;
    if (needs_root && ::geteuid() != 0) continue;  // giving a file away takes root
    const std::string folder = c.in_cache ? "cache/thumbnails/inside" : "docs/case" + std::to_string(n);
    // n is raised here, after the folder name was made from it, so later lines that need this
    // file's number use n - 1. A new name for each case also gives it a cache file name that no
    // earlier case has used.
    const std::string name = "report " + std::to_string(n++) + ".doc";
    const std::string path = dir_.write(folder + "/" + name, "content");
    set_mtime(path, kMtime);
    for (const Entry& e : c.entries) {
      // Half as high as wide, so every used entry shows as 96 x 48.
      const std::uint32_t height = e.width / 2;
      if (e.folder.rfind("shared/", 0) == 0) {
        // The repository names an entry by the MD5 of its URI relative to the folder.
        const std::string relative = "./report%20" + std::to_string(n - 1) + ".doc";
        const auto texts = attributes(e.uri == "=" ? relative : e.uri, e.mtime);
        // substr(7) drops "shared/", turning "shared/normal" into "normal". The name hashed is the
        // relative URI, with the space written as %20, even when the case leaves the URI attribute
        // out.
        dir_.write(folder + "/.sh_thumbnails/" + e.folder.substr(7) + "/" + md5_of(relative) + ".png",
                   solid_png(e.width, height, 0, 200, 0, texts));
        continue;
      }
      const std::string png = solid_png(
          e.width, height, 0, 200, 0, attributes(e.uri == "=" ? uri_of(path) : e.uri, e.mtime), e.late);
      const std::string file = cache_file(path, e.folder);
      const fs::path size_folder = fs::path(file).parent_path();
      switch (e.plant) {
        // Both begin as an ordinary file with valid content; for OtherOwner it is then given away,
        // so the owner is the one thing that differs.
        case Plant::File:
        case Plant::OtherOwner:
          fs::create_directories(size_folder);
          std::ofstream(file, std::ios::binary) << png;
          if (e.plant == Plant::OtherOwner) {
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
          }
          break;
        case Plant::Link:
          fs::create_directories(size_folder);
          // The link leads to a PNG whose attributes are right, so it can be refused only for
          // being a link.
          fs::create_symlink(dir_.write("elsewhere/" + std::to_string(n) + ".png", png), file);
          break;
        // Creating the link would throw if the size folder already existed. The case uses x-large
        // because no other case plants anything there.
        case Plant::LinkedFolder: {
          const std::string real = dir_.make_dir("elsewhere/folder" + std::to_string(n));
          std::ofstream(real + "/" + fs::path(file).filename().string(), std::ios::binary) << png;
          fs::create_directories(size_folder.parent_path());
          fs::create_symlink(real, size_folder);
          break;
        }
      }
    }
    // A new instance for each case, so nothing remembered about an earlier entry can affect the
    // result.
    auto picture = cache_only()->picture(path, kNoThumbnailer, 96);
    ASSERT_EQ(picture.has_value(), c.used);
    // The entries are fitted to 96 pixels whatever their own size: 128 x 64 and 1024 x 512 both
    // come out as 96 x 48.
    if (picture) {
      EXPECT_EQ(picture->width, 96u);
      EXPECT_EQ(picture->height, 48u);
      EXPECT_EQ(centre_pixel(*picture), (std::vector<std::uint8_t>{0, 200, 0, 255}));
    }
    // The size folder made a link above stands in the way of the next cases.
    if (!c.entries.empty() && c.entries[0].plant == Plant::LinkedFolder) {
      // remove() on a symbolic link deletes the link and not the folder behind it.
      fs::remove(fs::path(cache_file(path, "x-large")).parent_path());
    }
  }
}

// A refused entry is not walked again until it changes: the cache file's path
// and modification time are remembered with what it was compared with.
TEST_F(DesktopThumbnailsTest, ARefusedEntryIsRememberedUntilItChanges) {
  const std::string path = dir_.write("docs/report.doc", "content");
  set_mtime(path, kMtime);
  const std::string uri = uri_of(path);
  // Of the same length, so that both files have the same size.
  const std::string wrong = uri.substr(0, uri.size() - 1) + "x";
  // The refused URI differs from the right one in its last letter only, "report.dox" for
  // "report.doc", so the two versions of this entry cannot be told apart by size.
  const std::string file = cache_file(path, "normal");
  fs::create_directories(fs::path(file).parent_path());
  // Rewrites the same cache file in place, so its path stays and its modification time moves on.
  // The tests below then put that time back or change it on purpose.
  auto plant = [&](const std::string& with_uri) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << solid_png(128, 64, 0, 200, 0, {{"Thumb::URI", with_uri}, {"Thumb::MTime", std::to_string(kMtime)}});
  };
  // The instance that refuses this entry must be kept for the later calls, since the memory under
  // test belongs to it.
  plant(wrong);
  auto thumbnails = cache_only();
  EXPECT_FALSE(thumbnails->picture(path, kNoThumbnailer, 96).has_value());

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  plant(uri);
  // The entry is now valid, but it gets back its old time down to the nanosecond. The old instance
  // must still refuse it, which shows that it went by what it remembered and did not read the file
  // again.
  const timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), same, 0), 0);
  EXPECT_FALSE(thumbnails->picture(path, kNoThumbnailer, 96).has_value());
  // A fresh instance remembers nothing.
  EXPECT_TRUE(cache_only()->picture(path, kNoThumbnailer, 96).has_value());

  // This is the time of the cache entry, not of the document. The document keeps kMtime, so its
  // Thumb::MTime still matches, and the new time alone makes the instance read the entry again.
  set_mtime(file, kMtime + 5);
  EXPECT_TRUE(thumbnails->picture(path, kNoThumbnailer, 96).has_value());
}

// Runs two real thumbnailers, looks at the stored entry, and then repeats the request with no
// thumbnailer available. Both sources are twice as wide as high, so a request for 96 pixels has to
// give 96 x 48.
TEST_F(DesktopThumbnailsTest, AnInstalledThumbnailerFillsTheCacheForTheNextCall) {
  if (!korvane::testing::test_thumbnailers_can_run()) GTEST_SKIP() << "thumbnailers cannot be confined here";
  struct Case {
    const char* name;
    std::string exec;
    std::string type;
    std::string file;
  };
  const std::string bmp = dir_.write("docs/picture.bmp", solid_bmp(200, 100, 220, 0, 0));
  const std::string video = dir_.join("docs/clip.mp4");
  // The command goes through a shell, hence the quotes around the path. The clip is 320 x 160, one
  // second of plain red.
  const std::string make_video = "ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=320x160:d=1 "
                                 "-pix_fmt yuv420p '" + video + "'";
  ASSERT_EQ(std::system(make_video.c_str()), 0);
  // One command names its input with %u, as a URI, and the other with %i, as a path, so both ways
  // of passing the input are run.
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
    // The bounds are loose because the video's red goes through a YUV conversion and does not come
    // back as exactly 255, 0, 0.
    EXPECT_GT(centre[0], 180);
    EXPECT_LT(centre[1], 60);

    // Stored the way the file manager stores it: normal size, private, with
    // the attributes that make it valid.
    const std::string file = cache_file(c.file, "normal");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The permission bits are compared as a whole: read and write for the owner, nothing for
    // anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = read_all(file);
    // Keyword and value are separated by a zero byte in the PNG, so finding the joined string
    // shows that this value belongs to this keyword.
    EXPECT_NE(bytes.find(std::string("Thumb::URI") + '\0' + uri_of(c.file)), std::string::npos);
    EXPECT_NE(bytes.find(std::string("Thumb::MTime") + '\0' + mtime_of(c.file)), std::string::npos);
    auto stored = korvane::testing::read_png({bytes.begin(), bytes.end()});
    ASSERT_TRUE(stored.has_value());
    // The stored width is the cache's own size and does not follow the 96 that was asked for.
    EXPECT_EQ(stored->width, kNormalThumbnailSize);

    // The next call reads the entry: with no thumbnailer, the picture stays.
    auto again = cache_only()->picture(c.file, c.type, 96);
    ASSERT_TRUE(again.has_value());
    // Equal bytes mean that the first call returned the same picture that a reader of the cache
    // gets later.
    EXPECT_EQ(again->rgba, made->rgba);
  }
  // Nothing was written beside the user's files.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.join("docs")))
    names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"clip.mp4", "picture.bmp"}));
}

// A thumbnailer that obeys the file it draws, asked to reach what a decoder
// should never reach. Each case draws its picture only if it succeeded (or
// always, where what it left behind is checked instead), beside cases that
// show the same script working where it is allowed to.
TEST_F(DesktopThumbnailsTest, AThumbnailerGetsNothingButItsInputAndItsOutputFolder) {
  if (!korvane::testing::test_thumbnailers_can_run()) GTEST_SKIP() << "thumbnailers cannot be confined here";
  const std::string draw = write_png_line(solid_png(64, 32, 0, 0, 250));
  const std::string secret = dir_.write("home/.ssh/id_test", "PRIVATE KEY");
  // The process id and a random number keep this run's marker apart from files that other runs may
  // have left in the shared temporary folder.
  const std::string mark = std::to_string(::getpid()) + "-" + std::to_string(std::rand());

  // A loopback port the test listens on.
  korvane::platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at zero, so the kernel picks a free one; getsockname() then tells which, for
  // the scripts to aim at.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  // A variable of this process that no program inside should read.
  ::setenv("KORVANE_TEST_SECRET", mark.c_str(), 1);
  // find() can be dereferenced because the check at the top has already skipped the test where
  // thumbnailers cannot be confined.
  const bool whole = ThumbnailerSandbox::find()->bounds_the_whole_sandbox();
  // 120 MB in files each below the file size limit.
  auto fill = [](const std::string& folder) {
    return "for i in 1 2 3 4; do head -c 30000000 /dev/zero > " + folder + "/x$i || exit 1; done && ";
  };
  const std::string escaped = dir_.join("docs/escaped");
  const std::string planted = cache() + "/normal/planted.png";
  // A duration that also serves as a mark: for process 4321 the command is "sleep 6000.4321",
  // which can be found in /proc. It is far longer than the test, so such a process does not
  // disappear by simply finishing.
  const std::string sleeper = "6000." + std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string body;  // $1 the input, $2 the output
    bool picture;
    bool whole_only = false;  // checks a bound of the whole sandbox
  };
  // Several refusals have a modest twin: 100 MB held against 1.5 GB, 4 MB in /tmp against 120 MB.
  // The twin shows that perl or head works inside, so the refusal is not just a missing program.
  // In the four-process case each holds 300 MB and the sum of 1.2 GB is what counts. The cases
  // that draw regardless are judged by the checks after the loop.
  const Case cases[] = {
      {"reads its input", "grep -q needle \"$1\" && " + draw, true},
      {"reads a file of the user's home", "cat '" + secret + "' >/dev/null && " + draw, false},
      {"reaches a loopback port", "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + port + "' && " + draw, false},
      {"opens a loopback socket of any kind",
       "perl -e 'use Socket; socket(my $s, PF_INET, SOCK_DGRAM, 0) or exit 1' && " + draw, false},
      {"makes a namespace of its own", "unshare -U true && " + draw, false},
      {"writes beside the files and into the cache",
       "echo x > '" + escaped + "'; mkdir -p \"$(dirname '" + planted + "')\"; echo x > '" + planted +
           "'; echo x > \"$HOME/x\"; " + draw,
       true},
      {"leaves programs running", "(sleep " + sleeper + " &)\nsetsid sleep " + sleeper + " &\n" + draw,
       true},
      {"leaves folders in its output folder",
       "mkdir -p \"$(dirname \"$2\")/kept/deeper\"; touch \"$(dirname \"$2\")/kept/deeper/" + mark +
           "\"; chmod 0 \"$(dirname \"$2\")/kept\"; " + draw,
       true},
      {"holds 100 MB", "perl -e '$x = \"a\" x 100_000_000' && " + draw, true},
      {"holds 1.5 GB", "perl -e '$x = \"a\" x 1_500_000_000' && " + draw, false},
      // Every writable place is small and in memory; / and /dev are not writable.
      {"uses a little shared memory and /tmp",
       "head -c 4000000 /dev/zero > /dev/shm/x && head -c 4000000 /dev/zero > /tmp/x && " + draw, true},
      {"fills /dev/shm", fill("/dev/shm") + draw, false},
      {"fills /tmp", fill("/tmp") + draw, false},
      {"fills its output folder", fill("\"$(dirname \"$2\")\"") + draw, false},
      {"writes into /", "echo x > /planted && " + draw, false},
      {"writes into /dev", "echo x > /dev/planted && " + draw, false},
      // The sandbox as a whole: processes and memory.
      {"starts 200 processes",
       "perl -e 'for (1..200) { my $p = fork; exit 1 unless defined $p; if (!$p) { sleep 20; exit 0 } }' && " +
           draw,
       false, true},
      {"holds 1.2 GB in four processes",
       "perl -e 'for (1..4) { if (!fork) { $x = \"a\" x 300_000_000; sleep 2; exit 0 } } "
       "for (1..4) { wait; exit 1 if $? } exit 0' && " + draw,
       false, true},
      // Nothing of the host shows inside: its environment, its folders.
      {"reads the program's environment",
       "cat /proc/[0-9]*/environ | tr '\\000' '\\n' | grep -q KORVANE_TEST_SECRET && " + draw, false},
      {"learns where its input and output are on the host",
       "grep -q -e crafted -e korvane-thumbnail -e \"$(basename '" + dir_.path() + "')/docs\" /proc/self/mountinfo && " +
           draw,
       false},
      {"finds its input and output at their fixed places",
       "grep -q ' /tmp/input.obey ' /proc/self/mountinfo && [ -d /tmp/output ] && " + draw, true},
      // What a decoder never needs.
      {"changes its personality", "setarch -R true && " + draw, false},
#if defined(__x86_64__)
      {"asks for its current personality", "perl -e 'exit(syscall(135, 0xffffffff) >= 0 ? 0 : 1)' && " + draw,
       true},
      // modify_ldt reading nothing: 0 where the call is allowed.
      {"reads its segment descriptors", "perl -e 'exit(syscall(154, 0, 0, 0) == 0 ? 0 : 1)' && " + draw, false},
#endif
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a cgroup only the count of processes bounds the sandbox, and
    // the kernel does not count root's.
    if (c.whole_only && !whole) {
      // The number moves on for a skipped case too, so a case keeps its file names whether or not
      // others are skipped.
      ++n;
      continue;
    }
    const std::string type = "application/x-korvane-obey" + std::to_string(n);
    // "%i %o" makes the input the script's $1 and the output its $2.
    thumbnailer("obey" + std::to_string(n), script("obey" + std::to_string(n) + ".sh", c.body) + " %i %o",
                type);
    // The content, the name and the ending all matter: one script searches its input for "needle",
    // another looks for "crafted" among the mounts, and a third expects the ending to be kept in
    // /tmp/input.obey.
    const std::string path = dir_.write("docs/crafted" + std::to_string(n++) + ".obey", "needle");
    // With 30 s for a run, a missing picture on a loaded machine is unlikely to be a mere timeout.
    auto picture = thumbnails(30s)->picture(path, type, 96);
    EXPECT_EQ(picture.has_value(), c.picture);
  }
  ::unsetenv("KORVANE_TEST_SECRET");
  // The script that writes to these places draws its picture either way, so only their absence
  // shows that the writes did not reach the host.
  EXPECT_FALSE(fs::exists(escaped));
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_FALSE(fs::exists(dir_.join("home/x")));
  // A connection made by a script would still be waiting in the listen queue, even if the script
  // failed afterwards. An error from accept() means the queue is empty.
  EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0);
  // The script started these in the background, one of them in a session of its own, so they do
  // not end with the shell. They get 5 s to disappear.
  EXPECT_TRUE(eventually([&] { return processes_marked("sleep " + sleeper) == 0; }, 5s))
      << processes_marked("sleep " + sleeper) << " left running";
  bool kept = false;
  // Looks through the temporary folder for run folders that still hold what the script made. The
  // marker is part of the path, so leftovers of other runs do not count.
  for (const auto& entry : fs::directory_iterator(g_get_tmp_dir())) {
    if (entry.path().filename().string().rfind("korvane-thumbnail-", 0) != 0) continue;
    kept = kept || fs::exists(entry.path() / "kept" / "deeper" / mark);
  }
  EXPECT_FALSE(kept);
}

// With bwrap out of reach, the request must fall back to the icon without starting anything. The
// same file is drawn with and without the desktop thumbnails, and equal pixels show that both
// calls gave the icon.
TEST_F(DesktopThumbnailsTest, WithoutTheSandboxNoThumbnailerRunsAndTheIconIsShown) {
  thumbnailer("draws", script("draws.sh", write_png_line(solid_png(64, 32, 0, 0, 250))) + " %i %o",
              "application/x-korvane-draws");
  const std::string path = dir_.write("docs/file.draws", "x");
  // bwrap is nowhere on this PATH.
  ::setenv("PATH", dir_.make_dir("empty-bin").c_str(), 1);
  // Built after PATH was changed, so that it meets the environment without bwrap.
  auto desktop = thumbnails(30s);
  EXPECT_FALSE(desktop->can_run_thumbnailers());
  EXPECT_FALSE(desktop->picture(path, "application/x-korvane-draws", 96).has_value());
  const IconThemeIndex& themes = default_icon_themes();
  auto shown = native_picture(themes, desktop.get(), path, false, 96);
  auto icon = native_picture(themes, path, false, 96);
  ASSERT_TRUE(shown.has_value());
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(shown->rgba, icon->rgba);
  // Not even a failure record may appear. The file itself did not fail, and a record would keep it
  // from being tried once thumbnailers can run.
  EXPECT_FALSE(fs::exists(cache() + "/normal"));
  EXPECT_FALSE(fs::exists(cache() + "/fail"));
}

// The entry's command is never run here: the test only asks whether the lookup finds it. Each case
// has a data folder of its own, so neither permissions nor entries carry over from the case
// before.
TEST_F(DesktopThumbnailsTest, OnlyThumbnailersThatRootAloneCanChangeCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away takes root";
  struct Case {
    const char* name;
    fs::perms folder;  // of data/thumbnailers
    fs::perms file;
    bool other_owner;
    bool counted;
  };
  using fs::perms;
  // 0755 for the folder and 0644 for the file, the usual modes of installed data. The cases add a
  // single permission to these or replace them.
  const perms kFolder = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                        perms::others_exec;
  const perms kFile = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  // In a folder that anyone can write, another user could put a different file in the entry's
  // place. The sticky bit prevents that, since only the owner of the file or folder, or root, may
  // then remove or rename it; hence that case counts.
  const Case cases[] = {
      {"root's, writable by root alone", kFolder, kFile, false, true},
      {"a folder anyone can write", perms::all, kFile, false, false},
      {"a sticky folder anyone can write", perms::all | perms::sticky_bit, kFile, false, true},
      {"a folder its group can write", kFolder | perms::group_write, kFile, false, false},
      {"a file anyone can write", kFolder, kFile | perms::others_write, false, false},
      {"a file of another user", kFolder, kFile, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = "case" + std::to_string(n++);
    thumbnailer("t", "/usr/bin/true %i %o", "text/x-a", data);
    const std::string file = dir_.join(data + "/thumbnailers/t.thumbnailer");
    fs::permissions(file, c.file);
    if (c.other_owner) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    fs::permissions(dir_.join(data + "/thumbnailers"), c.folder);
    // Filled in by hand and not from the environment, so the case's own folder is the only place
    // where an entry can be found.
    DesktopThumbnailConfig config;
    config.cache_dir = cache();
    config.data_dirs = {dir_.join(data)};
    EXPECT_EQ(DesktopThumbnails(config).thumbnailer_for("text/x-a").has_value(), c.counted);
  }
}

// The run may take 1500 ms while the call waits only 200 ms. The test follows both: the call
// returns early without a picture, and the run ends later with a failure record.
TEST_F(DesktopThumbnailsTest, AHangingThumbnailerIsStoppedAtTheLimitAndRecordedAsFailed) {
  if (!korvane::testing::test_thumbnailers_can_run()) GTEST_SKIP() << "thumbnailers cannot be confined here";
  const std::string sleeper = "6001." + std::to_string(::getpid());
  // The shell starts the sleep as a child and waits for it, so stopping the shell alone would
  // leave the sleep running.
  thumbnailer("hang", script("hang.sh", "sleep " + sleeper + " &\nwait") + " %i %o",
              "application/x-korvane-hang");
  const std::string path = dir_.write("docs/slow.hang", "x");
  // A failure record has the same MD5 file name as the thumbnail would have, but lies in the
  // program's own folder under "fail".
  const std::string record = cache() + "/fail/korvane/" +
                             fs::path(cache_file(path, "normal")).filename().string();
  // The call answers at its wait; the run goes on to the limit.
  const auto start = std::chrono::steady_clock::now();
  // The instance is a temporary that is gone after this statement, while its run goes on. Pending
  // jobs therefore have to be counted for the process and not for an instance.
  EXPECT_FALSE(thumbnails(1500ms, 200ms)->picture(path, "application/x-korvane-hang", 96).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // No record yet: giving up the wait is not a failure of the thumbnailer, which still has most of
  // its time left.
  EXPECT_FALSE(fs::exists(record));
  ASSERT_TRUE(eventually([] { return pending_thumbnailer_jobs() == 0; }));
  // Measured from the same start, this shows that the run got its full limit and was not cut off
  // together with the call.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);

  // The program it started went down with it.
  EXPECT_TRUE(eventually([&] { return processes_marked("sleep " + sleeper) == 0; }, 5s));
  EXPECT_NE(read_all(record).find(std::string("Thumb::URI") + '\0' + uri_of(path)), std::string::npos);

  // The record skips the thumbnailer until the file changes.
  EXPECT_FALSE(thumbnails(1500ms, 200ms)->picture(path, "application/x-korvane-hang", 96).has_value());
  // Asked right after the call returned, when a new run would still be hanging. Zero means that
  // none was started.
  EXPECT_EQ(pending_thumbnailer_jobs(), 0u);
  // The file's new time no longer agrees with the record, so the thumbnailer is started again.
  // That run is still going when the test ends, and TearDown waits for it.
  set_mtime(path, kMtime);
  EXPECT_FALSE(thumbnails(1500ms, 200ms)->picture(path, "application/x-korvane-hang", 96).has_value());
  EXPECT_EQ(pending_thumbnailer_jobs(), 1u);
}

// The script takes at least one second and the first call waits 100 ms, so that call must come
// back empty. The run still has 30 s and goes on to store its picture.
TEST_F(DesktopThumbnailsTest, ASlowThumbnailerLeavesItsPictureForTheNextCall) {
  if (!korvane::testing::test_thumbnailers_can_run()) GTEST_SKIP() << "thumbnailers cannot be confined here";
  thumbnailer("slow", script("slow.sh", "sleep 1\n" + write_png_line(solid_png(64, 32, 0, 0, 250))) + " %i %o",
              "application/x-korvane-slow");
  const std::string path = dir_.write("docs/file.slow", "x");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(thumbnails(30s, 100ms)->picture(path, "application/x-korvane-slow", 96).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(eventually([] { return pending_thumbnailer_jobs() == 0; }));
  // The same short wait is enough now, because the picture comes from the cache and no program has
  // to run.
  auto picture = thumbnails(30s, 100ms)->picture(path, "application/x-korvane-slow", 96);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(centre_pixel(*picture), (std::vector<std::uint8_t>{0, 0, 250, 255}));
}

// Calls on separate threads and instances, as two item lists asking at once.
TEST_F(DesktopThumbnailsTest, FewThumbnailersRunAtOnceForTheWholeProcess) {
  if (!korvane::testing::test_thumbnailers_can_run()) GTEST_SKIP() << "thumbnailers cannot be confined here";
  // Half a second of sleep makes the runs overlap, so that a missing bound would show in the
  // highest count.
  const std::string held = script("held.sh", "sleep 0.5\n" + write_png_line(solid_png(8, 8, 0, 0, 250)));
  thumbnailer("held", held + " %i %o", "application/x-korvane-held");
  constexpr int kCalls = 10;
  // The value is dropped on purpose: the one taken after the threads have ended is meant to cover
  // this test's runs and not those of earlier tests.
  take_most_running_thumbnailer_jobs();
  std::atomic<int> pictures{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    const std::string path = dir_.write("docs/file" + std::to_string(i) + ".held", "x");
    // The path is captured by value because it goes out of scope at the end of each turn, while
    // the thread may not have started yet.
    calls.emplace_back([&, path] {
      if (thumbnails(30s)->picture(path, "application/x-korvane-held", 96)) ++pictures;
    });
  }
  for (std::thread& t : calls) t.join();
  const std::size_t most = take_most_running_thumbnailer_jobs();
  // The bound must delay calls and not drop them: all ten still get their picture. The lower bound
  // of one shows that the counter was counting at all.
  EXPECT_EQ(pictures, kCalls);
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, kMaxRunningThumbnailers);
}

TEST_F(DesktopThumbnailsTest, FailuresAreRecordedAndRecordsAreRespected) {
  if (!korvane::testing::test_thumbnailers_can_run()) GTEST_SKIP() << "thumbnailers cannot be confined here";
  const std::string good_png = solid_png(64, 64, 0, 0, 250);
  // A valid picture, so the case that links to it can fail only because its output is a link.
  const std::string good = dir_.write("good.png", good_png);
  // A run shows in its picture or its record; one that never ran leaves neither.
  struct Case {
    const char* name;
    std::string body;       // the thumbnailer script; $2 is the output
    bool foreign_record;    // a valid record of the GNOME factory is present
    bool picture;
    bool recorded;
  };
  // A link is refused even though it leads to a good picture, and 2000 pixels are too wide though
  // the file is a sound PNG. The last two cases run the same script and differ only in the record
  // that was there beforehand.
  const Case cases[] = {
      {"exit status 1", "exit 1", false, false, true},
      {"output that is no picture", "echo nope > \"$2\"", false, false, true},
      {"no output", "true", false, false, true},
      {"output that is a link to a picture", "ln -s '" + good + "' \"$2\"", false, false, true},
      {"output wider than the largest thumbnail", write_png_line(solid_png(2000, 1, 0, 0, 250)), false, false,
       true},
      {"a working thumbnailer", write_png_line(good_png), false, true, false},
      {"a working thumbnailer behind a failure record", write_png_line(good_png), true, false, false},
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
    // The record counts through its attributes, which match the file; the single pixel in it is
    // just a carrier. It has to be in place before the picture is asked for.
    if (c.foreign_record) {
      const std::string record = cache() + "/fail/gnome-thumbnail-factory/" + md5_png;
      fs::create_directories(fs::path(record).parent_path());
      std::ofstream(record, std::ios::binary)
          << solid_png(1, 1, 0, 0, 0, {{"Thumb::URI", uri_of(path)}, {"Thumb::MTime", mtime_of(path)}});
    }
    auto picture = thumbnails()->picture(path, type, 96);
    EXPECT_EQ(picture.has_value(), c.picture);
    // For the case with the other program's record, neither file may exist, which shows that the
    // thumbnailer was not started: a run would have left one of them.
    EXPECT_EQ(fs::exists(cache() + "/fail/korvane/" + md5_png), c.recorded);
    EXPECT_EQ(fs::exists(cache() + "/normal/" + md5_png), c.picture);
  }
}

// "same" exists in both folders, and the later one is hidden as a whole: text/x-b, which only it
// offers, finds nothing. "other" is not hidden and serves text/x-c, but for text/x-a the earlier
// folder's entry comes first. The entry for text/x-d is dropped because its TryExec program does
// not exist.
TEST_F(DesktopThumbnailsTest, AnEarlierDataFolderHidesALaterThumbnailerOfTheSameName) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test's data folders count only when root's";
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

// A type without a thumbnailer has to look the same with and without the desktop thumbnails, and
// must leave no failure record, since nothing was run for it. The BMP then shows that the default
// form does use an installed thumbnailer.
TEST_F(DesktopThumbnailsTest, AnUnknownTypeGetsTheIcon) {
  if (!korvane::testing::test_thumbnailers_can_run()) GTEST_SKIP() << "thumbnailers cannot be confined here";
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

  // The default form reads the environment: the BMP gets its thumbnail, now
  // or, where the machine is slow, once its run has ended.
  (void)native_picture(bmp, false, 96);
  ASSERT_TRUE(eventually([] { return pending_thumbnailer_jobs() == 0; }));
  auto thumbnail = native_picture(bmp, false, 96);
  ASSERT_TRUE(thumbnail.has_value());
  EXPECT_EQ(centre_pixel(*thumbnail), (std::vector<std::uint8_t>{220, 0, 0, 255}));
  EXPECT_TRUE(fs::exists(cache_file(bmp, "normal")));
}

// Runs on several threads at once while other threads open and close
// descriptors, as the item lists and the watcher do: each run gives back what
// its own program wrote from its own input, whatever numbers its descriptors
// happened to get.
TEST(ThumbnailerSandboxTest, RunsAtOnceEachGiveTheirOwnPictureWhileDescriptorsComeAndGo) {
  const std::optional<ThumbnailerSandbox> sandbox = ThumbnailerSandbox::find();
  if (!sandbox) GTEST_SKIP() << "thumbnailers cannot be confined here";
  TempDir dir;
  // Four threads with 16 runs each make 64 runs, up to four of them at a time.
  constexpr int kThreads = 4;
  constexpr int kRunsEach = 16;
  std::atomic<bool> stop{false};
  // Each takes the lowest free numbers again and again, freeing them a moment later.
  std::vector<std::thread> churn;
  for (int c = 0; c < 2; ++c) {
    churn.emplace_back([&] {
      while (!stop) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    });
  }
  SandboxLimits limits;
  limits.time = 30s;  // a loaded machine starts bwrap slowly; no run here hangs
  // Sized before the threads start and never resized, so each thread can write to its own element
  // without a lock. The expectations on them wait until the threads have been joined.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> runners;
  for (int t = 0; t < kThreads; ++t) {
    runners.emplace_back([&, t] {
      for (int r = 0; r < kRunsEach; ++r) {
        // Thread and run number, such as "3-15", go into both the input file and the argument, so
        // a mix-up between two runs shows in the text.
        const std::string tag = std::to_string(t) + "-" + std::to_string(r);
        const std::string path = dir.write("input" + tag + ".txt", "input " + tag + ";");
        const UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // The output is an anonymous file in memory, so it has no path that another run could
        // share.
        const UniqueFd output(memfd_create("test-output", MFD_CLOEXEC));
        const std::string inside = ThumbnailerSandbox::input_name(path);
        // After the script text, "sh" becomes $0, the input's name inside becomes $1 and the
        // output text $2. The program copies its input and adds that text, which proves both
        // descriptors at once.
        const SandboxOutcome outcome = sandbox->run(
            {"/bin/sh", "-c", std::string("{ cat \"$1\"; printf %s \"$2\"; } > ") + kSandboxOutput, "sh", inside,
             " output " + tag},
            input.get(), inside, output.get(), limits);
        // pread() reads from offset 0, wherever the writing left the file position. The longest
        // expected text, "input 3-15; output 3-15", has 23 characters, so 256 bytes also leave
        // room to show unexpected extra output.
        std::string got(256, '\0');
        const ssize_t n = ::pread(output.get(), got.data(), got.size(), 0);
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        const std::string expected = "input " + tag + "; output " + tag;
        if (outcome != SandboxOutcome::Succeeded || got != expected) {
          failures[t] += "run " + tag + ": outcome " + std::to_string(static_cast<int>(outcome)) + ", picture \"" +
                         got + "\"\n";
        }
      }
    });
  }
  for (std::thread& t : runners) t.join();
  // The churn threads are stopped only after the last runner has ended, so descriptor numbers keep
  // changing during all the runs.
  stop = true;
  for (std::thread& t : churn) t.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

// An ordinary user has no cgroup of their own to make: the count of processes
// set inside is then the sandbox's only bound on them, and it must count the
// sandbox's own alone, not every process the user has running elsewhere.
TEST(ThumbnailerSandboxTest, AnOrdinaryUsersOtherProcessesDoNotCountAgainstTheSandboxsBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user takes root";
  const std::optional<ThumbnailerSandbox> sandbox = ThumbnailerSandbox::find();
  if (!sandbox) GTEST_SKIP() << "thumbnailers cannot be confined here";
  TempDir dir;
  const std::string path = dir.write("input.txt", "x");
  const UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(input.valid());
  SandboxLimits limits;
  limits.time = 30s;
  // The limit that the numbers below are chosen around: 2 processes left running stay under it, 12
  // go over it, and 16 of the same user run outside.
  limits.processes = 8;
  struct Case {
    const char* name;
    int forks;  // processes the program starts and leaves running to the sandbox's end
    bool succeeds;
  };
  const Case cases[] = {
      {"a few processes of its own", 2, true},
      {"more processes than its bound", 12, false},
  };
  std::string setup_failure;
  std::vector<SandboxOutcome> outcomes;
  // Only this thread becomes the user: the C library's calls would change every thread.
  std::thread as_user([&] {
    // The order matters: groups and group id go first, because after giving up root's user id the
    // thread could no longer change them.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      setup_failure = "cannot become user 65534";
      return;
    }
    // More processes of the user alive elsewhere than the sandbox may have.
    std::vector<pid_t> others;
    // 8 * 2 = 16 sleeping processes. If they counted against the sandbox, even the case with 2
    // processes would already be over its bound.
    for (unsigned i = 0; i < limits.processes * 2; ++i) {
      const char* argv[] = {"sleep", "60", nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
        others.push_back(pid);
      }
    }
    // With fewer than all 16 the cases would prove less, so the test stops with a message instead.
    if (others.size() != limits.processes * 2) setup_failure = "cannot start the user's other processes";
    for (const Case& c : cases) {
      if (!setup_failure.empty()) break;
      // The sleeps last 60 s and the run may take 30 s, so a run can succeed only if it ends with
      // the shell and does not wait for them.
      const std::string program = "i=0; while [ $i -lt " + std::to_string(c.forks) +
                                  " ]; do sleep 60 & i=$((i+1)); done; echo done > " + kSandboxOutput;
      const UniqueFd output(memfd_create("test-output", MFD_CLOEXEC));
      outcomes.push_back(
          sandbox->run({"/bin/sh", "-c", program}, input.get(), ThumbnailerSandbox::input_name(path), output.get(),
                       limits));
    }
    // Runs after a failed setup as well, so the processes that did start are ended. waitpid() then
    // collects them, which leaves no zombies behind.
    for (const pid_t pid : others) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  });
  // The thread writes the message and the outcomes without a lock; they may be read only after
  // this join.
  as_user.join();
  ASSERT_EQ(setup_failure, "");
  // Checked before the loop, which uses the index of a case for its outcome.
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outcomes[i] == SandboxOutcome::Succeeded, cases[i].succeeds);
  }
}

}  // namespace
}  // namespace korvane::platform

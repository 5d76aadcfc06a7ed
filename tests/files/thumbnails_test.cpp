/*
 * Checks how files become small PNG pictures in data URLs, through three layers. render_thumbnail
 * decodes one file or gives the reason it could not, render_visual turns such a failure into a
 * native icon and answers nothing for a missing file, and render_item_visuals does this for a list
 * of targets, alone or with helpers from a pool. Decoded results are remembered per version of a
 * file, which the tests measure through the pictures_decoded counter. The later tests compare
 * parallel answers with plain ones and use the desktop's own thumbnailers, with a private cache
 * folder set up before the tests run.
 */
#include "files/thumbnails.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <webp/encode.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "app/runtime.h"
#include "platform/thumbnailer_queue.h"
#include "support/image_files.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace korvane::files {
namespace {

// These tests read and fill a desktop thumbnail cache of their own, never the user's.
class PrivateThumbnailCache : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/korvane-thumbnail-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    folder_ = name;
    ::setenv("XDG_CACHE_HOME", folder_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

 private:
  std::string folder_;
};
// Registered while globals are initialised, so it is in place before the tests start. GoogleTest
// takes ownership of the object and deletes it, so it must not be deleted here.
const ::testing::Environment* const kPrivateThumbnailCache =
    ::testing::AddGlobalTestEnvironment(new PrivateThumbnailCache);

using testing::PngColor;
using testing::PngSpec;
using testing::TempDir;

std::vector<std::uint8_t> small_jpeg() {
  return testing::make_jpeg(400, 300, 3, testing::photo_pixels(400, 300));
}

std::vector<std::uint8_t> rgb_png(std::uint32_t w, std::uint32_t h) {
  PngSpec spec{w, h, PngColor::Rgb, 8, false, {}, {}, {}};
  // The width is widened before the product, so the multiplication is done in size_t and not in 32
  // bits.
  spec.samples.assign(static_cast<std::size_t>(w) * h * 3, 77);
  return testing::make_png(spec);
}

// Unpacks the PNG in the data URL. ASSERT cannot be used in a function that returns a value, so a
// failure is recorded and an empty picture returned, which lets the caller go on without reading a
// missing value.
testing::DecodedPng decoded(const VisualImage& image) {
  auto png = testing::png_from_data_url(image.data_url);
  EXPECT_TRUE(png.has_value());
  auto picture = testing::read_png(png.value_or(std::vector<std::uint8_t>{}));
  EXPECT_TRUE(picture.has_value());
  return picture.value_or(testing::DecodedPng{});
}

// The extension decides whether decoding is tried at all, then the content picks the decoder. A
// JPEG called .png is therefore drawn, while the same bytes called .jpe or .bmp get the native
// icon.
TEST(RenderVisual, ChoosesTheDecoderByExtensionThenByContent) {
  TempDir dir;
  const auto jpeg = testing::as_string(small_jpeg());
  struct Case {
    std::string path;
    std::optional<VisualKind> want;
    // Zero means the size is not fixed: a native icon only has to fit the box and not be empty.
    std::uint32_t width = 0, height = 0;
  };
  // Pictures are scaled to a longest side of 96, small ones upwards as well: 10x40 grows by 2.4 to
  // 24x96. For 1x1000 the width would come to about 0.1 and is held at 1. A file named just ".png"
  // has no extension, and a missing file gives no picture at all.
  const Case cases[] = {
      {dir.write("Photo.JPG", jpeg), VisualKind::Thumbnail, 96, 72},
      {dir.write("really-a-jpeg.png", jpeg), VisualKind::Thumbnail, 96, 72},
      {dir.write("wide.png", testing::as_string(rgb_png(10, 40))), VisualKind::Thumbnail, 24, 96},
      {dir.write("thin.png", testing::as_string(rgb_png(1, 1000))), VisualKind::Thumbnail, 1, 96},
      {dir.write("icon.png", testing::as_string(rgb_png(16, 16))), VisualKind::Thumbnail, 96, 96},
      {dir.write("corrupt.png", "\x89PNG\r\n\x1a\nthis is no picture"), VisualKind::NativeIcon},
      {dir.write("empty.jpg", ""), VisualKind::NativeIcon},
      {dir.write("photo.jpe", jpeg), VisualKind::NativeIcon},
      {dir.write("photo.bmp", jpeg), VisualKind::NativeIcon},
      {dir.write(".png", jpeg), VisualKind::NativeIcon},
      {dir.write("notes.txt", "hello"), VisualKind::NativeIcon},
      {dir.make_dir("folder"), VisualKind::NativeIcon},
      {dir.make_dir("album.png"), VisualKind::NativeIcon},
      {dir.join("gone.png"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<VisualImage> image = render_visual(c.path);
    ASSERT_EQ(image.has_value(), c.want.has_value());
    if (!image) continue;
    EXPECT_EQ(image->kind, *c.want);
    const testing::DecodedPng png = decoded(*image);
    if (c.width != 0) {
      EXPECT_EQ(png.width, c.width);
      EXPECT_EQ(png.height, c.height);
    } else {
      EXPECT_LE(png.width, kPictureBox);
      EXPECT_LE(png.height, kPictureBox);
      EXPECT_GT(png.width * png.height, 0u);
    }
  }
}

// A picture of one flat colour keeps its values when scaled, so samples can be compared exactly. A
// detour through 8 bits would show: 0x1234 cut to 0x12 and widened again gives 0x1212.
TEST(RenderThumbnail, KeepsSixteenBitAndGreyPicturesAsTheyAre) {
  TempDir dir;
  struct Case {
    PngColor color;
    int depth;
    std::vector<std::uint16_t> pixel;
  };
  const Case cases[] = {
      {PngColor::Grey, 16, {0x1234}},
      {PngColor::Grey, 8, {0x56}},
      {PngColor::GreyAlpha, 16, {0x0F0F, 0xF0F0}},
      {PngColor::Rgba, 16, {0x0102, 0x0304, 0x0506, 0xFFFF}},
  };
  for (const Case& c : cases) {
    // Puts colour type and depth in one number for the failure message.
    SCOPED_TRACE(static_cast<int>(c.color) * 100 + c.depth);
    PngSpec spec{200, 100, c.color, c.depth, false, {}, {}, {}};
    for (int i = 0; i < 200 * 100; ++i) {
      spec.samples.insert(spec.samples.end(), c.pixel.begin(), c.pixel.end());
    }
    // The cases share one file name, so each must be drawn from the new content and not from the
    // picture remembered for the previous case.
    const std::string path = dir.write("deep.png", testing::as_string(testing::make_png(spec)));
    auto image = render_thumbnail(path);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->kind, VisualKind::Thumbnail);
    const testing::DecodedPng png = decoded(*image);
    EXPECT_EQ(png.color, c.color);
    EXPECT_EQ(png.bit_depth, c.depth);
    // 200x100 is scaled by 0.48 to 96x48, which keeps the sample at (50, 20) well inside.
    EXPECT_EQ(png.width, 96u);
    EXPECT_EQ(png.height, 48u);
    for (std::size_t k = 0; k < c.pixel.size(); ++k) EXPECT_EQ(png.sample(50, 20, k), c.pixel[k]);
  }
}

// PNG, JPEG and GIF files are read as they decode, up to kMaxDecodedFileBytes;
// WebP files are held whole, up to kMaxHeldPictureBytes.
TEST(RenderThumbnail, DecodesUpToEachFormatsFileLimitAndSendsLargerFilesToTheNativePicture) {
  TempDir dir;
  std::uint8_t* webp = nullptr;
  const auto small = testing::photo_pixels(64, 64);
  // The stride is 64 pixels of 3 bytes. The encoder allocates the output itself, so it is copied
  // into a vector and then released with WebPFree.
  const std::size_t webp_size = WebPEncodeRGB(small.data(), 64, 64, 64 * 3, 80, &webp);
  const std::vector<std::uint8_t> webp_file(webp, webp + webp_size);
  WebPFree(webp);
  // Sparse files: a valid picture followed by zeros up to the wanted size.
  auto padded = [&](const std::string& name, const std::vector<std::uint8_t>& picture, off_t size) {
    const std::string path = dir.write(name, testing::as_string(picture));
    const int fd = ::open(path.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    // Growing a file this way adds a hole that reads as zeros, so a file at the limit takes little
    // disk space. The picture at its start is still complete, which leaves the size as the only
    // reason to refuse it.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  struct Case {
    std::string path;
    bool decodes;
  };
  const auto png = rgb_png(64, 64);
  const auto jpeg = small_jpeg();
  const auto limit = static_cast<off_t>(kMaxDecodedFileBytes);
  const auto held = static_cast<off_t>(kMaxHeldPictureBytes);
  // The limits are inclusive: a file of exactly the limit decodes and one more byte makes it
  // TooLarge.
  const Case cases[] = {
      {padded("at-limit.png", png, limit), true},
      {padded("over-limit.png", png, limit + 1), false},
      {padded("at-limit.jpg", jpeg, limit), true},
      {padded("over-limit.jpg", jpeg, limit + 1), false},
      {padded("at-limit.webp", webp_file, held), true},
      {padded("over-limit.webp", webp_file, held + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto thumbnail = render_thumbnail(c.path);
    ASSERT_EQ(thumbnail.has_value(), c.decodes);
    if (!c.decodes) {
      EXPECT_EQ(thumbnail.error(), ThumbnailFailure::TooLarge);
    }
    // A file that is too large still gets a visual. The failure seen by render_thumbnail becomes a
    // native icon here, not an empty answer.
    std::optional<VisualImage> visual = render_visual(c.path);
    ASSERT_TRUE(visual.has_value());
    EXPECT_EQ(visual->kind, c.decodes ? VisualKind::Thumbnail : VisualKind::NativeIcon);
  }
}

// A file is decoded once per version: its thumbnail, or its failure, comes
// back without decoding again until the file changes, also for calls at once.
TEST(RenderThumbnail, DecodesEachVersionOfAFileOnce) {
  TempDir dir;
  const std::string photo = dir.write("photo.png", testing::as_string(rgb_png(200, 100)));
  const std::string broken = dir.write("broken.png", "\x89PNG\r\n\x1a\nno picture");
  // The header announces a canvas of 65535 by 65535 pixels in a small file. Refusing it counts as
  // one decode, and that refusal is remembered like a thumbnail.
  const std::string huge = dir.write("huge.gif", testing::as_string(testing::make_gif_bomb(65535, 65535, 1, 1)));

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string path;
    std::uint64_t decodes;  // decodes the render costs
    std::optional<std::uint32_t> width;  // of the thumbnail; none for a failure
  };
  // The steps run in order and build on each other: "again" costs nothing only because the step
  // before it filled the memory. Widths show which version was drawn: 200x100 gives 96, 100x300
  // gives 32 and 30x60 gives 48. A rename over the path counts as a change just as a rewrite does.
  const Step steps[] = {
      {"first look", [] {}, photo, 1, 96},
      {"again", [] {}, photo, 0, 96},
      {"broken", [] {}, broken, 1, std::nullopt},
      {"broken again", [] {}, broken, 0, std::nullopt},
      {"refused", [] {}, huge, 1, std::nullopt},
      {"refused again", [] {}, huge, 0, std::nullopt},
      {"rewritten in place", [&] { dir.write("photo.png", testing::as_string(rgb_png(100, 300))); }, photo, 1, 32},
      {"rewritten, again", [] {}, photo, 0, 32},
      {"repaired", [&] { dir.write("broken.png", testing::as_string(rgb_png(50, 50))); }, broken, 1, 96},
      {"replaced by a rename",
       [&] {
         const std::string other = dir.write("other.png", testing::as_string(rgb_png(30, 60)));
         std::filesystem::rename(other, photo);
       },
       photo, 1, 48},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // The counter also holds decodes from earlier steps and tests, so only the difference across
    // one render has a meaning.
    const std::uint64_t before = pictures_decoded();
    auto thumbnail = render_thumbnail(step.path);
    EXPECT_EQ(pictures_decoded() - before, step.decodes);
    ASSERT_EQ(thumbnail.has_value(), step.width.has_value());
    if (thumbnail) {
      EXPECT_EQ(decoded(*thumbnail).width, *step.width);
    }
  }

  // Sixteen renders of one new file at once: one decode, sixteen answers.
  const std::string fresh = dir.write("fresh.jpg", testing::as_string(small_jpeg()));
  // All sixteen targets name the same unseen file. Renders that arrive while the first is still
  // decoding have to share its result, or the count below would exceed one.
  const std::vector<VisualTarget> same(16, VisualTarget{fresh, 5});
  ThreadPoolRuntime pool;
  const std::uint64_t before = pictures_decoded();
  const std::vector<ItemVisualInfo> visuals = render_item_visuals(same, pool, kMaxVisualWorkers);
  EXPECT_EQ(pictures_decoded() - before, 1u);
  ASSERT_EQ(visuals.size(), same.size());
  for (const ItemVisualInfo& visual : visuals) {
    EXPECT_EQ(visual.kind, VisualKind::Thumbnail);
    EXPECT_EQ(visual, visuals.front());
  }
}

TEST(RenderVisual, RefusesAFifoWithoutBlocking) {
  TempDir dir;
  const std::string path = dir.join("pipe.png");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Run on a thread of its own: a blocking open would otherwise hang the suite.
  auto result = std::make_shared<std::promise<std::optional<VisualImage>>>();
  // The promise is held by a shared pointer that the thread copies. If the open blocks, the test
  // ends first and the detached thread must still own what it writes to.
  std::future<std::optional<VisualImage>> done = result->get_future();
  std::thread([result, path] { result->set_value(render_visual(path)); }).detach();
  // A FIFO without a writer blocks an ordinary open for reading. The timeout turns that into a
  // failed test.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "opening the FIFO blocked";
  std::optional<VisualImage> image = done.get();
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->kind, VisualKind::NativeIcon);
  EXPECT_EQ(render_thumbnail(path).error(), ThumbnailFailure::Unreadable);
}

// A missing file leaves no gap or placeholder, so four targets give three answers. Callers must
// match answers by item id and not by position.
TEST(RenderItemVisuals, KeepsTargetOrderRepeatsDuplicatesAndSkipsMissingFiles) {
  TempDir dir;
  const std::string photo = dir.write("a.jpg", testing::as_string(small_jpeg()));
  const std::string text = dir.write("b.txt", "text");
  const std::vector<VisualTarget> targets = {
      {photo, 7}, {dir.join("missing.jpg"), 8}, {photo, 7}, {text, 9}};
  const std::vector<ItemVisualInfo> visuals = render_item_visuals(targets);
  ASSERT_EQ(visuals.size(), 3u);
  EXPECT_EQ(visuals[0].item_id, 7);
  EXPECT_EQ(visuals[1].item_id, 7);
  EXPECT_EQ(visuals[2].item_id, 9);
  EXPECT_EQ(visuals[0], visuals[1]);
  EXPECT_EQ(visual_kind_name(visuals[0].kind), "thumbnail");
  EXPECT_EQ(visual_kind_name(visuals[2].kind), "nativeIcon");
  // rfind with start 0 can only match at the beginning, so this checks the prefix.
  EXPECT_EQ(visuals[0].data_url.rfind("data:image/png;base64,", 0), 0u);
}

// A pool that keeps its tasks and runs them only when asked, after the call
// that submitted them may have ended, or never.
class HeldRuntime final : public TaskRuntime {
 public:
  // Keeps the task without running it, so the caller gets no help unless the test asks for it
  // later.
  void spawn_blocking(std::function<void()> task) override { held_.push_back(std::move(task)); }
  std::size_t run_held() {
    for (auto& task : held_) task();
    // Empties the list and answers how many tasks had been waiting, so a second call runs none of
    // them again.
    return std::exchange(held_, {}).size();
  }

 private:
  std::vector<std::function<void()>> held_;
};

// The parallel form must answer exactly what the plain one does, target for
// target, whatever the pool does with the work it is offered.
TEST(RenderItemVisuals, RenderingSideBySideGivesThePlainAnswer) {
  TempDir dir;
  std::vector<VisualTarget> targets;
  // Beside the 24 pictures come four missing files (5, 10, 15, 20), four text files (6, 12, 18,
  // 24) and three repeats (8, 16, 24). With the corrupt file that makes 36 targets and 32 answers.
  for (std::int64_t i = 1; i <= 24; ++i) {
    // Pictures of distinct shapes, so that one landing in another's place shows.
    const std::uint32_t w = 60 + 13 * static_cast<std::uint32_t>(i), h = 50 + 5 * static_cast<std::uint32_t>(i % 7);
    const std::string path = dir.write("p" + std::to_string(i) + ".jpg",
                                       testing::as_string(testing::make_jpeg(w, h, 3, testing::photo_pixels(w, h))));
    targets.push_back({path, i});
    if (i % 5 == 0) targets.push_back({dir.join("gone" + std::to_string(i) + ".png"), 100 + i});
    if (i % 6 == 0) targets.push_back({dir.write("n" + std::to_string(i) + ".txt", "x"), 200 + i});
    if (i % 8 == 0) targets.push_back({path, i});
  }
  targets.push_back({dir.write("corrupt.png", "\x89PNG\r\n\x1a\nno picture"), 300});
  const std::vector<ItemVisualInfo> plain = render_item_visuals(targets);
  ASSERT_EQ(plain.size(), targets.size() - 4);  // the four missing files

  ThreadPoolRuntime pool;
  // The worker count is free for the caller to choose: 0 must still give the full answer, and a
  // number beyond the targets must not change it.
  for (std::size_t workers : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, kMaxVisualWorkers,
                              std::size_t{500}}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(render_item_visuals(targets, pool, workers), plain);
  }
  // Tasks that never run, or start after the answer: the calling thread
  // renders everything itself and the late tasks find nothing to do.
  HeldRuntime held;
  EXPECT_EQ(render_item_visuals(targets, held, kMaxVisualWorkers), plain);
  // The calling thread is one of the workers, so only kMaxVisualWorkers - 1 tasks are handed to
  // the pool. Running them now, after the answer was returned, must be harmless.
  EXPECT_EQ(held.run_held(), kMaxVisualWorkers - 1);
  const std::vector<VisualTarget> one = {targets.front()};
  EXPECT_EQ(render_item_visuals(one, held, kMaxVisualWorkers), std::vector<ItemVisualInfo>{plain.front()});
  EXPECT_EQ(held.run_held(), 0u);  // one target asks for no helper
  EXPECT_TRUE(render_item_visuals({}, held, kMaxVisualWorkers).empty());
  EXPECT_GE(default_visual_workers(), 1u);
  EXPECT_LE(default_visual_workers(), kMaxVisualWorkers);
}

// A 24-bit BMP: a type only the desktop's thumbnailer draws.
std::string solid_bmp(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // BMP rows are padded to a multiple of four bytes: 50 pixels take 150 bytes and are stored in
  // 152.
  const std::uint32_t row = (w * 3 + 3) / 4 * 4;
  std::string out = "BM";
  // Writes the lowest byte first, as BMP requires.
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // Value and byte count of each header field after "BM". The file header has 14 bytes and the
  // picture header 40, so the pixels start at 54. Order and sizes must stay as they are, since
  // readers find the fields by position.
  for (auto [v, bytes] : std::initializer_list<std::pair<std::uint32_t, int>>{
           {54 + row * h, 4}, {0, 4}, {54, 4}, {40, 4}, {w, 4}, {h, 4}, {1, 2}, {24, 2},
           {0, 4}, {row * h, 4}, {2835, 4}, {2835, 4}, {0, 4}, {0, 4}}) {
    put(v, bytes);
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    // BMP stores the channels as blue, green, red.
    for (std::uint32_t x = 0; x < w; ++x) out += {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r)};
    out.append(row - w * 3, '\0');
  }
  return out;
}

// Thumbnailers run side by side on the pool, and each answer stays with its
// target; the next call finds the same pictures in the cache.
TEST(RenderItemVisuals, DesktopThumbnailsAreNativePicturesInTargetOrder) {
  if (!testing::test_thumbnailers_can_run()) GTEST_SKIP() << "thumbnailers cannot be confined here";
  TempDir dir;
  const char* saved = std::getenv("XDG_DATA_DIRS");
  // The value is copied before the variable is changed, because setenv may invalidate the pointer
  // from getenv. After that, saved only tells whether the variable was set.
  const std::string old_dirs = saved ? saved : "";
  // Declares a thumbnailer for BMP files in the test's own data folder, which the search path
  // below puts first. The tool receives the size, the URI of the source and the path of the
  // output.
  dir.write("data/thumbnailers/bmp.thumbnailer",
            "[Thumbnailer Entry]\nExec=/usr/bin/gdk-pixbuf-thumbnailer -s %s %u %o\nMimeType=image/bmp;\n");
  ::setenv("XDG_DATA_DIRS", (dir.join("data") + ":/usr/share").c_str(), 1);
  std::vector<VisualTarget> targets;
  for (std::int64_t i = 1; i <= 12; ++i) {
    // Each picture gets its own shade, from 20 to 240, so one placed at the wrong target shows.
    // Twelve is the most that fits: 20 x 13 would pass 255.
    const auto shade = static_cast<std::uint8_t>(20 * i);
    targets.push_back({dir.write("p" + std::to_string(i) + ".bmp",
                                 solid_bmp(40 + 10 * static_cast<std::uint32_t>(i), 40, shade, 255 - shade, 0)),
                       i});
    // A type without a thumbnailer is mixed in every fourth time. Its ids start above 100, which
    // is how the checks below tell it from the pictures.
    if (i % 4 == 0) targets.push_back({dir.write("n" + std::to_string(i) + ".korvane-none", "x"), 100 + i});
  }
  ThreadPoolRuntime pool;
  // A call waits for a thumbnailer only so long; what it did not wait for
  // is in the cache once the runs have ended.
  const std::vector<ItemVisualInfo> cold = render_item_visuals(targets, pool, kMaxVisualWorkers);
  ASSERT_EQ(cold.size(), targets.size());
  // Polls every 20 ms until the queue is empty, for about a minute at most, so a stuck thumbnailer
  // fails the checks below and does not hang the test.
  for (std::int64_t waited = 0; platform::pending_thumbnailer_jobs() != 0 && waited < 60'000; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<ItemVisualInfo> made = render_item_visuals(targets, pool, kMaxVisualWorkers);
  ASSERT_EQ(made.size(), targets.size());
  for (std::size_t k = 0; k < made.size(); ++k) {
    SCOPED_TRACE(targets[k].path);
    // In the first round only the order is checked, since its pictures may not have been ready in
    // time.
    EXPECT_EQ(cold[k].item_id, targets[k].item_id);
    EXPECT_EQ(made[k].item_id, targets[k].item_id);
    EXPECT_EQ(made[k].kind, VisualKind::NativeIcon);
    if (targets[k].item_id > 100) continue;
    const testing::DecodedPng picture = decoded({made[k].data_url, made[k].kind});
    const auto shade = static_cast<std::uint16_t>(20 * targets[k].item_id);
    // The pictures are 50 to 160 wide and 40 high, so the width is the longest side and becomes
    // 96.
    EXPECT_EQ(picture.width, 96u);
    // Red carries the shade and green its complement: picture 1 expects 20 and 235. The margin of
    // 2 leaves room for rounding in the thumbnailer and in scaling.
    EXPECT_NEAR(picture.sample(48, picture.height / 2, 0), shade, 2);
    EXPECT_NEAR(picture.sample(48, picture.height / 2, 1), 255 - shade, 2);
  }
  // The form without a pool must give the same answers, native pictures included.
  EXPECT_EQ(render_item_visuals(targets), made);
  ::setenv("XDG_DATA_DIRS", old_dirs.c_str(), 1);
  // A variable set to an empty string is not the same as one that is unset, so the original
  // absence is restored too.
  if (!saved) ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace korvane::files

/*
 * Icon lookup, icon drawing, content type detection and the picture made for an item are tested on
 * real files in temporary folders. The fixture writes three small themes, and its tests ask an
 * index for names at size 96 or load the written files directly. The remaining tests need no
 * theme: they check types found by name, by content and for a pipe, and that a picture comes back
 * when no theme is found. Pictures are compared by size and by raw RGBA bytes.
 */
#include "platform/native_icons.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/image_files.h"
#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

using korvane::testing::TempDir;

// Builds an opaque square of a single colour, so that a pixel can be predicted after scaling. Each
// pixel takes four samples: side 16 gives 16 * 16 * 4 = 1024.
std::string square_png(std::uint32_t side, std::uint8_t red) {
  korvane::testing::PngSpec spec{side, side, korvane::testing::PngColor::Rgba, 8, false, {},
                                 {},   {}};
  for (std::uint32_t i = 0; i < side * side; ++i) {
    spec.samples.insert(spec.samples.end(), {red, 0, 0, 255});
  }
  return korvane::testing::as_string(korvane::testing::make_png(spec));
}

// Twice as wide as high, so that a loader which stretched icons to a square box would be noticed.
constexpr const char* kRedSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='10'>"
    "<rect width='20' height='10' fill='#ff0000'/></svg>";

// A theme "Testy" inheriting "Parent", and hicolor, under one base folder.
class IconThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("icons/Testy/index.theme",
               "[Icon Theme]\nName=Testy\nInherits=Parent\n"
               "Directories=16x16/mimetypes,48x48/mimetypes,96x96/mimetypes,"
               "128x128/mimetypes,scalable/mimetypes,192x192@2/mimetypes\n\n"
               "[16x16/mimetypes]\nSize=16\nType=Fixed\n\n"
               "[48x48/mimetypes]\nSize=48\nType=Fixed\n\n"
               "[96x96/mimetypes]\nSize=96\nType=Fixed\n\n"
               "[128x128/mimetypes]\nSize=128\nType=Fixed\n\n"
               "[scalable/mimetypes]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n\n"
               "[192x192@2/mimetypes]\nSize=96\nScale=2\nType=Fixed\n");
    dir_.write("icons/Parent/index.theme",
               "[Icon Theme]\nName=Parent\nDirectories=48x48/mimetypes\n\n"
               "[48x48/mimetypes]\nSize=48\nType=Fixed\n");
    // Neither theme above names hicolor in Inherits; it still has to end the chain, as the icon
    // theme specification makes it the last fallback.
    dir_.write("icons/hicolor/index.theme",
               "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n"
               "[48x48/apps]\nSize=48\nType=Fixed\n");
    // Size 96 is left out on purpose: a request for 96 then has to choose between smaller and
    // larger folders. Each file is really 16 pixels wide, whatever its folder says.
    for (const char* size : {"16x16", "48x48", "128x128"}) {
      dir_.write(std::string("icons/Testy/") + size + "/mimetypes/text-plain.png",
                 square_png(16, 200));
    }
    dir_.write("icons/Testy/16x16/mimetypes/small-only.png", square_png(16, 1));
    dir_.write("icons/Testy/48x48/mimetypes/small-only.png", square_png(48, 1));
    dir_.write("icons/Testy/96x96/mimetypes/exact.png", square_png(96, 1));
    // The same name also exists as a 96 pixel PNG, and this folder's range of 8 to 512 covers 96
    // too, so both files qualify.
    dir_.write("icons/Testy/scalable/mimetypes/exact.svg", kRedSvg);
    dir_.write("icons/Testy/scalable/mimetypes/vector.svg", kRedSvg);
    // The only file of this name lies in a folder with Scale=2, so finding nothing proves that the
    // folder was passed over.
    dir_.write("icons/Testy/192x192@2/mimetypes/hidpi.png", square_png(192, 1));
    dir_.write("icons/Testy/16x16/mimetypes/glyph.symbolic.png", square_png(16, 1));
    dir_.write("icons/Parent/48x48/mimetypes/parent-only.png", square_png(48, 1));
    dir_.write("icons/Parent/48x48/mimetypes/text-plain.png", square_png(48, 1));
    dir_.write("icons/hicolor/48x48/apps/hicolor-only.png", square_png(48, 1));
  }

  // The first base folder does not exist, so each lookup also shows that a missing one does not
  // stop the search.
  IconThemeConfig config() const { return {{dir_.join("missing"), dir_.join("icons")}, "Testy"}; }
  std::string icon(const std::string& relative) const { return dir_.join("icons/" + relative); }

  TempDir dir_;
};

TEST_F(IconThemeTest, FollowsTheChainAndPicksTheBestSize) {
  IconThemeIndex index(config());
  EXPECT_EQ(index.themes(), (std::vector<std::string>{"Testy", "Parent", "hicolor"}));
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // No exact size: the nearest larger one, shrunk later.
      {{"text-plain"}, icon("Testy/128x128/mimetypes/text-plain.png")},
      // Only smaller sizes: the largest of them.
      {{"small-only"}, icon("Testy/48x48/mimetypes/small-only.png")},
      // An exact fixed size beats a scalable file that would fit too.
      {{"exact"}, icon("Testy/96x96/mimetypes/exact.png")},
      {{"vector"}, icon("Testy/scalable/mimetypes/vector.svg")},
      // Names in order within a theme; the theme comes first.
      {{"unknown", "parent-only", "text-plain"}, icon("Testy/128x128/mimetypes/text-plain.png")},
      {{"parent-only"}, icon("Parent/48x48/mimetypes/parent-only.png")},
      {{"hicolor-only"}, icon("hicolor/48x48/apps/hicolor-only.png")},
      // HiDPI folders and GTK's symbolic glyphs are not used.
      {{"hidpi"}, std::nullopt},
      {{"glyph.symbolic"}, std::nullopt},
      {{"glyph"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // One case has no names, and front() on an empty vector is undefined.
    SCOPED_TRACE(c.names.empty() ? "(none)" : c.names.front());
    EXPECT_EQ(index.find_icon(c.names, 96), c.want);
    EXPECT_EQ(index.find_icon(c.names, 96), c.want);  // the remembered answer
  }
}

TEST_F(IconThemeTest, DrawsPngAndSvgIconsIntoTheBox) {
  // The file holds 16 by 16 pixels despite its folder, so this also checks that a small icon is
  // enlarged to fill the box.
  auto png = load_icon_file(icon("Testy/128x128/mimetypes/text-plain.png"), 96);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, 96u);
  EXPECT_EQ(png->height, 96u);
  // Straight alpha: an opaque red square stays exactly that colour.
  const std::size_t centre = (48 * 96 + 48) * 4;
  // Row 48, column 48 of a 96 pixel wide image: (48 * 96 + 48) * 4 = byte 18624, where the pixel's
  // four bytes start.
  EXPECT_EQ(std::vector<std::uint8_t>(png->rgba.begin() + centre, png->rgba.begin() + centre + 4),
            (std::vector<std::uint8_t>{200, 0, 0, 255}));

  auto svg = load_icon_file(icon("Testy/scalable/mimetypes/vector.svg"), 96);
  ASSERT_TRUE(svg.has_value());
  // 20 by 10 grows by 4.8 until the width meets the box, giving 96 by 48.
  EXPECT_EQ(svg->width, 96u);
  EXPECT_EQ(svg->height, 48u);
  // The image is only 48 rows high, so its middle row is 24, while a row is still 96 pixels long:
  // (24 * 96 + 48) * 4 = 9408.
  const std::size_t middle = (24 * 96 + 48) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(svg->rgba.begin() + middle, svg->rgba.begin() + middle + 4),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));

  // No such file was written: a failed load gives an empty result.
  EXPECT_FALSE(load_icon_file(icon("Testy/index.theme.png"), 96).has_value());
}

TEST(ContentType, ComesFromTheNameThenFromTheFirstBytesOfRegularFiles) {
  TempDir dir;
  EXPECT_EQ(content_type_of(dir.write("notes.txt", "hello"), false), "text/plain");
  EXPECT_EQ(content_type_of(dir.path(), true), "inode/directory");
  // The name has no extension, so only the PNG signature in the content can give the type.
  EXPECT_EQ(content_type_of(dir.write("blob", square_png(2, 9)), false), "image/png");
  const std::string fifo = dir.join("pipe");
  // Opening a pipe for reading blocks until a writer comes, and none does here, so the type has to
  // be found without such an open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // On a thread of its own, so that the wait below can report a failure after ten seconds if the
  // call blocks.
  auto guessed = std::async(std::launch::async, [&] { return content_type_of(fifo, false); });
  ASSERT_EQ(guessed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(guessed.get().empty());
  const std::vector<std::string> names = icon_names_for("application/pdf");
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "application-pdf");
}

TEST(NativePicture, EveryItemGetsAPictureEvenWithoutThemes) {
  TempDir dir;
  // With no base folder to read, the chain stays empty and not even hicolor is listed.
  IconThemeIndex none({{dir.join("no-icons")}, "Adwaita"});
  EXPECT_TRUE(none.themes().empty());
  const std::string file = dir.write("report.pdf", "%PDF-1.4");
  auto page = native_picture(none, file, false, 96);
  auto folder = native_picture(none, dir.path(), true, 96);
  ASSERT_TRUE(page.has_value());
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(page->width, 96u);
  EXPECT_EQ(folder->height, 96u);
  EXPECT_NE(page->rgba, folder->rgba);
  // Without themes the PDF gets exactly the built-in page, byte for byte.
  EXPECT_EQ(page->rgba, builtin_icon(false, 96)->rgba);

  // The installed themes, looked up from several threads at once.
  std::vector<std::future<std::optional<NativePicture>>> runs;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop changes it while the tasks run; the index and the paths are
    // shared by reference and outlive them. Path and folder flag must agree: 0 asks for the folder
    // with true, 1 for the file with false.
    runs.push_back(std::async(std::launch::async, [&, i] {
      return native_picture(i % 2 ? file : dir.path(), i % 2 == 0, 96);
    }));
  }
  for (auto& run : runs) {
    std::optional<NativePicture> picture = run.get();
    ASSERT_TRUE(picture.has_value());
    EXPECT_LE(picture->width, 96u);
    EXPECT_LE(picture->height, 96u);
    // A themed icon may be smaller than the box, so the buffer is checked against the picture's
    // own size; 96 by 96 would need 36864 bytes.
    EXPECT_EQ(picture->rgba.size(), std::size_t{picture->width} * picture->height * 4);
  }
}

}  // namespace
}  // namespace korvane::platform

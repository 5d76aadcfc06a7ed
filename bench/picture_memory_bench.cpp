// What pictures cost the process in memory and time through the program's
// own decoder path, above all crafted ones: files of tens of bytes whose
// headers announce an 11585 x 11585 picture (536 MB at full size), one of
// each kind, beside an ordinary photograph; a folder of 16 such GIFs through
// render_item_visuals on the worker pool as get_item_visuals renders it, and
// the same 16 three times at once; a 6000 x 6000 PNG of about 177 MB and a
// 100-megapixel JPEG beside libvips' vipsthumbnail on the same file (a
// process of its own: its peak resident size and time, the floor); and 250
// photographs asked twice, the second call against the first.
//
// Every case runs once, after the pictures remembered so far are forgotten,
// with the process's peak resident size reset (/proc/self/clear_refs) just
// before it: `peak_MiB` is the peak of the whole process during the case,
// `above_idle_MiB` that peak less the resident size just before it, and `s`
// the case's wall time.
//
//   picture_memory_bench              the pictures above, made once under
//                                     $TMPDIR/korvane-picture-memory-bench
//   picture_memory_bench --smoke      the bombs and small stand-ins, for CI
//   picture_memory_bench --dir=PATH   where the pictures are made and kept

#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "files/png_encode.h"
#include "files/thumbnails.h"
#include "app/runtime.h"
#include "support/image_files.h"

namespace fs = std::filesystem;
namespace files = korvane::files;
namespace testing = korvane::testing;

namespace {

// A value in kB from /proc/self/status ("VmRSS", "VmHWM"), in MiB.
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::strtod(line.c_str() + n + 1, nullptr) / 1024.0;
    }
  }
  return 0;
}

// Runs `work` as one measured case: memory and time counters on `state`.
template <class Work>
void measure(benchmark::State& state, Work&& work) {
  for (auto _ : state) {
    files::forget_decoded_pictures();
    std::ofstream("/proc/self/clear_refs") << "5";
    const double idle = status_mib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    work();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double peak = status_mib("VmHWM");
    state.counters["peak_MiB"] = peak;
    state.counters["above_idle_MiB"] = peak - idle;
    state.counters["s"] = seconds;
  }
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

std::vector<std::uint8_t> lossy_webp(std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint8_t> pixels = testing::photo_pixels(width, height);
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeRGB(pixels.data(), static_cast<int>(width), static_cast<int>(height),
                                         static_cast<int>(width * 3), 80, &data);
  std::vector<std::uint8_t> out(data, data + size);
  WebPFree(data);
  return out;
}

struct Bomb {
  std::string name;
  fs::path path;
};

// One file of each crafted kind, and an ordinary photograph as the floor.
std::vector<Bomb> make_bombs(const fs::path& dir) {
  fs::create_directories(dir / "bombs");
  std::vector<Bomb> bombs = {
      {"gif/screen_11585_frame_1", dir / "bombs" / "screen.gif"},
      {"gif/frame_11585_cut_short", dir / "bombs" / "frame.gif"},
      {"webp/lossy_header_11585", dir / "bombs" / "lossy.webp"},
      {"webp/lossless_header_11585", dir / "bombs" / "lossless.webp"},
      {"webp/animated_canvas_11585", dir / "bombs" / "animated.webp"},
      {"png/interlaced_11585_rgba", dir / "bombs" / "interlaced.png"},
      {"gif/frame_11585_encoded_whole", dir / "bombs" / "solid.gif"},
      {"floor/photo_4000x3000_jpeg", dir / "bombs" / "photo.jpg"},
  };
  write_file(bombs[0].path, testing::make_gif_bomb(11585, 11585, 1, 1));
  write_file(bombs[1].path, testing::make_gif_bomb(11585, 11585, 11585, 11585));
  write_file(bombs[2].path, testing::with_webp_size(lossy_webp(16, 16), 11585, 11585));
  write_file(bombs[3].path,
             testing::with_webp_size(testing::make_webp_lossless(2, 2, std::vector<std::uint8_t>(16, 7)), 11585, 11585));
  testing::WebpFrame frame{0, 0, 1, 1, {255, 0, 0, 255}};
  write_file(bombs[4].path, testing::make_animated_webp(11585, 11585, {frame, frame}));
  if (!fs::exists(bombs[5].path)) {
    testing::write_blank_png(bombs[5].path.string(), 11585, 11585, testing::PngColor::Rgba, 8, true);
  }
  if (!fs::exists(bombs[6].path)) write_file(bombs[6].path, testing::make_solid_gif(11585, 11585));
  if (!fs::exists(bombs[7].path)) {
    write_file(bombs[7].path, testing::make_jpeg(4000, 3000, 3, testing::photo_pixels(4000, 3000)));
  }
  return bombs;
}

// The decoder path alone for one file; `kind` says what it answered.
void run_one(benchmark::State& state, const fs::path* path) {
  bool thumbnail = false;
  measure(state, [&] { thumbnail = files::render_thumbnail(path->string()).has_value(); });
  state.counters["thumbnail"] = thumbnail ? 1 : 0;
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(*path));
}

// The floor of a GIF: giflib decoding every line of the first frame into one
// line buffer, nothing else.
void run_giflib_lines(benchmark::State& state, const fs::path* path) {
  for (auto _ : state) {
    std::ifstream in(*path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    struct Source {
      const std::vector<std::uint8_t>* bytes;
      std::size_t at = 0;
      static int read(GifFileType* gif, GifByteType* out, int n) {
        auto* s = static_cast<Source*>(gif->UserData);
        const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), s->bytes->size() - s->at);
        std::memcpy(out, s->bytes->data() + s->at, k);
        s->at += k;
        return static_cast<int>(k);
      }
    } source{&bytes};
    const auto start = std::chrono::steady_clock::now();
    int error = 0;
    GifFileType* gif = DGifOpen(&source, Source::read, &error);
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    while (gif != nullptr && DGifGetRecordType(gif, &type) == GIF_OK && type != IMAGE_DESC_RECORD_TYPE) {
    }
    if (gif != nullptr && type == IMAGE_DESC_RECORD_TYPE && DGifGetImageDesc(gif) == GIF_OK) {
      std::vector<GifPixelType> line(static_cast<std::size_t>(gif->Image.Width));
      for (int y = 0; y < gif->Image.Height; ++y) {
        if (DGifGetLine(gif, line.data(), gif->Image.Width) != GIF_OK) break;
      }
    }
    if (gif != nullptr) DGifCloseFile(gif, &error);
    state.counters["s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

// `calls` calls at once, each of the targets, on the worker pool.
void run_calls(benchmark::State& state, const std::vector<files::VisualTarget>* targets, int calls) {
  korvane::ThreadPoolRuntime pool;
  std::size_t answered = 0;
  measure(state, [&] {
    std::vector<std::thread> threads;
    std::vector<std::size_t> sizes(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
      threads.emplace_back([&, i] {
        sizes[static_cast<std::size_t>(i)] =
            files::render_item_visuals(*targets, pool, files::default_visual_workers()).size();
      });
    }
    for (auto& t : threads) t.join();
    answered = 0;
    for (std::size_t n : sizes) answered += n;
  });
  state.counters["answers"] = static_cast<double>(answered);
}

// The same targets asked twice: the second call's time against the first's.
void run_repeat(benchmark::State& state, const std::vector<files::VisualTarget>* targets) {
  korvane::ThreadPoolRuntime pool;
  double first = 0;
  double second = 0;
  measure(state, [&] {
    auto start = std::chrono::steady_clock::now();
    const auto a = files::render_item_visuals(*targets, pool, files::default_visual_workers());
    first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    const auto b = files::render_item_visuals(*targets, pool, files::default_visual_workers());
    second = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (a != b || a.size() != targets->size()) state.SkipWithError("the second call answered otherwise");
  });
  state.counters["first_s"] = first;
  state.counters["second_s"] = second;
  state.counters["ratio"] = second / first;
}

// vipsthumbnail on one file in a process of its own: its peak resident size
// and wall time, from GNU time.
void run_vips(benchmark::State& state, const fs::path* path) {
  for (auto _ : state) {
    const std::string out = (fs::temp_directory_path() / "korvane-vips-%s.png").string();
    const std::string report = (fs::temp_directory_path() / "korvane-vips-time.txt").string();
    const std::string command = "VIPS_CONCURRENCY=1 /usr/bin/time -o '" + report + "' -f '%M %e' vipsthumbnail --size=96 -o '" +
                                out + "' '" + path->string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
      return;
    }
    std::ifstream in(report);
    double kib = 0;
    double seconds = 0;
    in >> kib >> seconds;
    state.counters["peak_MiB"] = kib / 1024.0;
    state.counters["s"] = seconds;
  }
}

// The large pictures, made once.
void make_large(const fs::path& dir, bool smoke, fs::path* png, fs::path* jpeg) {
  const std::uint32_t side = smoke ? 1500 : 6000;
  const std::uint32_t jw = smoke ? 3000 : 11547;
  const std::uint32_t jh = smoke ? 2250 : 8660;
  *png = dir / ("large-" + std::to_string(side) + ".png");
  *jpeg = dir / ("large-" + std::to_string(jw) + "x" + std::to_string(jh) + ".jpg");
  if (!fs::exists(*png)) {
    std::fprintf(stderr, "making %s...\n", png->c_str());
    // 16-bit colour whose low bytes are noise, as a scanner's raw output:
    // little of it compresses.
    const std::vector<std::uint8_t> base = testing::photo_pixels(side, side);
    files::Raster raster{side, side, files::ColorLayout::Rgb, 16, std::vector<std::uint8_t>(base.size() * 2)};
    std::uint32_t state = 7;
    for (std::size_t i = 0; i < base.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      const auto v = static_cast<std::uint16_t>(base[i] << 8 | (state >> 24));
      std::memcpy(raster.pixels.data() + 2 * i, &v, 2);
    }
    write_file(*png, files::encode_png(raster).value());
  }
  if (!fs::exists(*jpeg)) {
    std::fprintf(stderr, "making %s...\n", jpeg->c_str());
    write_file(*jpeg, testing::make_jpeg(jw, jh, 3, testing::photo_pixels(jw, jh), 90));
  }
}

std::vector<files::VisualTarget> make_photos(const fs::path& dir, std::uint32_t count, std::uint32_t width,
                                             std::uint32_t height) {
  fs::create_directories(dir);
  std::vector<files::VisualTarget> targets;
  std::vector<std::uint8_t> base;
  for (std::uint32_t i = 0; i < count; ++i) {
    const fs::path p = dir / ("photo-" + std::to_string(i) + ".jpg");
    if (!fs::exists(p)) {
      if (base.empty()) base = testing::photo_pixels(width, height);
      std::vector<std::uint8_t> pixels = base;
      for (std::size_t k = i; k < pixels.size(); k += 97) pixels[k] ^= 3;  // each file its own
      write_file(p, testing::make_jpeg(width, height, 3, pixels, 90));
    }
    targets.push_back({p.string(), static_cast<std::int64_t>(i + 1)});
  }
  return targets;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "korvane-picture-memory-bench";
  const bool smoke = korvane::bench::take_smoke_flag(argc, argv);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      dir = argv[i] + 6;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (smoke) dir += "-smoke";
  korvane::bench::BenchmarkArguments args(static_cast<int>(rest.size()), rest.data(), smoke);
  benchmark::Initialize(&args.argc(), args.argv());
  fs::create_directories(dir);
  // A desktop thumbnail cache of the bench's own, never the user's.
  ::setenv("XDG_CACHE_HOME", (dir / "xdg-cache").c_str(), 1);

  static std::vector<Bomb> bombs = make_bombs(dir);
  static fs::path png;
  static fs::path jpeg;
  make_large(dir, smoke, &png, &jpeg);
  // 16 GIF bombs, and 48 for three calls at once, each a file of its own.
  static std::vector<files::VisualTarget> gifs;
  static std::vector<std::vector<files::VisualTarget>> gif_calls(3);
  fs::create_directories(dir / "gifs");
  const std::vector<std::uint8_t> gif = testing::make_gif_bomb(11585, 11585, 1, 1);
  for (int i = 0; i < 48; ++i) {
    const fs::path p = dir / "gifs" / ("bomb-" + std::to_string(i) + ".gif");
    if (!fs::exists(p)) write_file(p, gif);
    if (i < 16) gifs.push_back({p.string(), i + 1});
    gif_calls[static_cast<std::size_t>(i / 16)].push_back({p.string(), i + 1});
  }
  static std::vector<files::VisualTarget> photos =
      make_photos(dir / "photos", smoke ? 20 : 250, smoke ? 800 : 4000, smoke ? 600 : 3000);

  for (const Bomb& bomb : bombs) {
    benchmark::RegisterBenchmark(("one/" + bomb.name).c_str(), run_one, &bomb.path)->Iterations(1);
  }
  benchmark::RegisterBenchmark("one/gif/frame_11585_encoded_whole/giflib_lines_alone", run_giflib_lines,
                               &bombs[6].path)
      ->Iterations(1);
  benchmark::RegisterBenchmark("folder/16_gif_bombs/one_call", run_calls, &gifs, 1)->Iterations(1);
  benchmark::RegisterBenchmark("folder/16_gif_bombs/three_calls_at_once",
                               [](benchmark::State& state) {
                                 // Three calls of three different folders of 16.
                                 korvane::ThreadPoolRuntime pool;
                                 measure(state, [&] {
                                   std::vector<std::thread> threads;
                                   for (auto& call : gif_calls) {
                                     threads.emplace_back([&] {
                                       files::render_item_visuals(call, pool, files::default_visual_workers());
                                     });
                                   }
                                   for (auto& t : threads) t.join();
                                 });
                               })
      ->Iterations(1);
  benchmark::RegisterBenchmark("large/png", run_one, &png)->Iterations(1);
  benchmark::RegisterBenchmark("large/png/vipsthumbnail", run_vips, &png)->Iterations(1);
  benchmark::RegisterBenchmark("large/jpeg", run_one, &jpeg)->Iterations(1);
  benchmark::RegisterBenchmark("large/jpeg/vipsthumbnail", run_vips, &jpeg)->Iterations(1);
  benchmark::RegisterBenchmark("repeat/photos", run_repeat, &photos)->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

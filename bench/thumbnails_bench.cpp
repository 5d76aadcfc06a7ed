// Thumbnails of camera-sized pictures through the program's own pipeline
// (read, decode, reduce to 96 px, PNG, Base64), one batch of 250 targets per
// iteration as get_item_visuals sends them: on one thread (the floor), then
// shared out on the worker pool as the command renders them
// (`parallel/...`, default_visual_workers() pictures at once; compare the
// real-time columns; their CPU column is the whole process's, so CPU per
// picture shows what sharing out costs, whatever else loads the machine).
//
// The `desktop/...` cases time the native picture of files the program does
// not decode: 250 short videos (made with ffmpeg) thumbnailed by the system's
// ffmpegthumbnailer into a cache of the bench's own (XDG_CACHE_HOME is set to
// DIR/xdg-cache), read back warm, beside 250 files that only get an icon;
// `desktop/cold/...` empties that cache before each batch and waits for the
// thumbnailers the call left running, and `desktop/cold/hanging` gives 16
// files a thumbnailer that never ends, to show the bound the time limit and
// the process's few thumbnailers at once put on a first call.
//
//   thumbnails_bench              250 JPEGs and 25 PNGs of 12 MP (4000 x 3000)
//   thumbnails_bench --smoke      10 JPEGs and 2 PNGs of 2 MP, for CI
//   thumbnails_bench --dir=PATH   where the pictures are made and kept
// Google Benchmark flags (--benchmark_filter...) apply.
//
// The pictures are made once under $TMPDIR/korvane-thumbnails-bench (about
// 1.5 GB) and reused by later runs. To compare with libvips on the very same
// files and the same single thread, run after this bench:
//
//   bench/thumbnails_vips.sh [DIR]
//
// which times, with a warm page cache,
//   VIPS_CONCURRENCY=1 vipsthumbnail --size=96 -o OUT/%s.png DIR/jpeg/*.jpg
// (and the same for DIR/png/*.png); pictures per second = files / seconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "files/image_decode.h"
#include "files/png_encode.h"
#include "files/thumbnails.h"
#include "platform/desktop_thumbnails.h"
#include "platform/file_bytes.h"
#include "platform/thumbnailer_queue.h"
#include "app/runtime.h"
#include "support/image_files.h"

namespace fs = std::filesystem;
namespace files = korvane::files;

namespace {

struct Shape {
  std::uint32_t jpegs = 250;
  std::uint32_t pngs = 25;
  std::uint32_t width = 4000;
  std::uint32_t height = 3000;
};

// A photograph-like picture per file: a few costly base pictures, each file
// shifted and re-noised so that no two files are alike.
std::vector<std::uint8_t> picture_for(const std::vector<std::vector<std::uint8_t>>& bases,
                                      const Shape& shape, std::uint32_t index) {
  const std::vector<std::uint8_t>& base = bases[index % bases.size()];
  std::vector<std::uint8_t> out(base.size());
  const std::size_t stride = static_cast<std::size_t>(shape.width) * 3;
  const std::size_t shift = (index * 37 % shape.width) * 3;
  std::uint32_t state = index * 2246822519u + 3266489917u;
  for (std::uint32_t y = 0; y < shape.height; ++y) {
    const std::uint8_t* in = base.data() + stride * y;
    std::uint8_t* row = out.data() + stride * y;
    std::memcpy(row, in + shift, stride - shift);
    std::memcpy(row + stride - shift, in, shift);
    for (std::size_t x = 0; x < stride; x += 7) {
      state = state * 1664525u + 1013904223u;
      row[x] ^= static_cast<std::uint8_t>((state >> 28) & 3);
    }
  }
  return out;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Makes the pictures unless a finished set of this shape is already there.
void prepare(const fs::path& dir, const Shape& shape) {
  const fs::path stamp = dir / "complete";
  const std::string wanted = std::to_string(shape.jpegs) + " " + std::to_string(shape.pngs) + " " +
                             std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                             " v1\n";
  {
    std::ifstream in(stamp);
    std::string line;
    if (std::getline(in, line) && line + "\n" == wanted) return;
  }
  std::fprintf(stderr, "making %u JPEGs and %u PNGs of %ux%u in %s...\n", shape.jpegs, shape.pngs,
               shape.width, shape.height, dir.c_str());
  fs::remove_all(dir);
  fs::create_directories(dir / "jpeg");
  fs::create_directories(dir / "png");
  std::vector<std::vector<std::uint8_t>> bases;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    bases.push_back(korvane::testing::photo_pixels(shape.width, shape.height, seed));
  }
  char name[64];
  for (std::uint32_t i = 0; i < shape.jpegs; ++i) {
    std::snprintf(name, sizeof name, "photo-%03u.jpg", i);
    write_file(dir / "jpeg" / name, korvane::testing::make_jpeg(shape.width, shape.height, 3,
                                                                picture_for(bases, shape, i), 90));
  }
  for (std::uint32_t i = 0; i < shape.pngs; ++i) {
    files::Raster raster{shape.width, shape.height, files::ColorLayout::Rgb, 8,
                         picture_for(bases, shape, 1000 + i)};
    std::snprintf(name, sizeof name, "scan-%03u.png", i);
    write_file(dir / "png" / name, files::encode_png(raster).value());
  }
  std::ofstream(stamp) << wanted;
}

std::vector<files::VisualTarget> targets_in(const fs::path& dir) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(dir)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<files::VisualTarget> targets;
  std::int64_t id = 1;
  for (const fs::path& p : paths) targets.push_back({p.string(), id++});
  return targets;
}

// Each batch decodes its pictures anew: the program remembers what it
// decoded, which would otherwise answer every batch after the first.
void forget_untimed(benchmark::State& state) {
  state.PauseTiming();
  files::forget_decoded_pictures();
  state.ResumeTiming();
}

// The whole batch through render_item_visuals, as the command runs it.
void run_batch(benchmark::State& state, const std::vector<files::VisualTarget>* targets,
               files::VisualKind expected) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    forget_untimed(state);
    std::vector<files::ItemVisualInfo> visuals = files::render_item_visuals(*targets);
    if (visuals.size() != targets->size()) state.SkipWithError("a target got no picture");
    for (const auto& v : visuals) {
      if (v.kind != expected) state.SkipWithError("unexpected picture kind");
      bytes += v.data_url.size();
    }
    benchmark::DoNotOptimize(visuals.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * targets->size()));
  state.counters["url_bytes"] = benchmark::Counter(
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * targets->size()));
}

// The whole batch as get_item_visuals renders it, on the worker pool.
void run_parallel_batch(benchmark::State& state, const std::vector<files::VisualTarget>* targets,
                        files::VisualKind expected) {
  korvane::ThreadPoolRuntime pool;
  const std::size_t workers = files::default_visual_workers();
  for (auto _ : state) {
    forget_untimed(state);
    std::vector<files::ItemVisualInfo> visuals = files::render_item_visuals(*targets, pool, workers);
    if (visuals.size() != targets->size()) state.SkipWithError("a target got no picture");
    for (const auto& v : visuals)
      if (v.kind != expected) state.SkipWithError("unexpected picture kind");
    benchmark::DoNotOptimize(visuals.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * targets->size()));
  state.counters["workers"] = static_cast<double>(workers);
}

// The list's three pages of 100 rows as the command receives them: `prefixes`
// asks for the first 100, 200 and 250 listed items again at each page,
// `new_rows` for the rows of each page that have no picture yet; beside one
// call of the 250.
void run_list_pages(benchmark::State& state, const std::vector<files::VisualTarget>* targets, bool prefixes) {
  korvane::ThreadPoolRuntime pool;
  const std::size_t workers = files::default_visual_workers();
  const std::size_t total = std::min<std::size_t>(250, targets->size());
  std::size_t pictures = 0;
  const std::uint64_t decodes_before = files::pictures_decoded();
  for (auto _ : state) {
    forget_untimed(state);
    for (std::size_t end = std::min<std::size_t>(100, total), begin = 0; begin < total;
         begin = end, end = std::min(total, end + 100)) {
      const std::vector<files::VisualTarget> call(targets->begin() + (prefixes ? 0 : begin),
                                                  targets->begin() + end);
      std::vector<files::ItemVisualInfo> visuals = files::render_item_visuals(call, pool, workers);
      if (visuals.size() != call.size()) state.SkipWithError("a target got no picture");
      pictures += call.size();
      benchmark::DoNotOptimize(visuals.data());
    }
  }
  state.counters["asked"] = benchmark::Counter(static_cast<double>(pictures) /
                                               static_cast<double>(state.iterations()));
  state.counters["decoded"] = benchmark::Counter(static_cast<double>(files::pictures_decoded() - decodes_before) /
                                                 static_cast<double>(state.iterations()));
}

// The same JPEGs decoded at full size before the reduction, to show what the
// scaled decode saves.
void run_full_jpeg(benchmark::State& state, const std::vector<files::VisualTarget>* targets) {
  files::ReduceOptions options;
  options.scaled_jpeg_decode = false;
  for (auto _ : state) {
    for (const auto& target : *targets) {
      auto bytes = korvane::platform::read_regular_file(target.path, files::kMaxDecodedFileBytes);
      auto picture = files::decode_reduced(bytes.value(), files::ImageFormat::Jpeg, options);
      auto url = files::encode_png_data_url(picture.value());
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * targets->size()));
}

// Short videos, one per target: copies of one clip under distinct names, as
// distinct files to the cache.
std::vector<files::VisualTarget> prepare_videos(const fs::path& dir, std::uint32_t count) {
  fs::create_directories(dir);
  const fs::path clip = dir / "base.mp4";
  if (!fs::exists(clip)) {
    const std::string make = "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=2:size=640x360:rate=25 "
                             "-pix_fmt yuv420p '" + clip.string() + "'";
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "ffmpeg could not make %s\n", clip.c_str());
      std::exit(1);
    }
  }
  std::vector<files::VisualTarget> targets;
  char name[64];
  for (std::uint32_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "clip-%03u.mp4", i);
    const fs::path p = dir / name;
    if (!fs::exists(p)) fs::copy_file(clip, p);
    targets.push_back({p.string(), static_cast<std::int64_t>(i + 1)});
  }
  return targets;
}

const fs::path& thumbnail_cache() {
  static const fs::path path =
      korvane::platform::desktop_thumbnail_config_from_environment().cache_dir;
  return path;
}

// Until the thumbnailers a call left running have ended.
void wait_for_thumbnailers() {
  while (korvane::platform::pending_thumbnailer_jobs() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The batch through the command's path, each file's picture the thumbnail;
// `cold` empties the cache (untimed) before each batch and times it until
// the thumbnailers it started have ended, otherwise one untimed batch fills
// it first.
void run_desktop_batch(benchmark::State& state, const std::vector<files::VisualTarget>* targets,
                       bool cold, bool parallel) {
  korvane::ThreadPoolRuntime pool;
  const std::size_t workers = parallel ? files::default_visual_workers() : 1;
  if (!cold) {
    files::render_item_visuals(*targets, pool, workers);
    wait_for_thumbnailers();
  }
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      fs::remove_all(thumbnail_cache());
      state.ResumeTiming();
    }
    std::vector<files::ItemVisualInfo> visuals = files::render_item_visuals(*targets, pool, workers);
    if (visuals.size() != targets->size()) state.SkipWithError("a target got no picture");
    benchmark::DoNotOptimize(visuals.data());
    if (cold) wait_for_thumbnailers();
  }
  // A thumbnail, not an icon: its cache entry is there.
  auto entry = korvane::platform::thumbnail_cache_file(thumbnail_cache(), targets->front().path, "normal");
  if (!entry || !fs::exists(*entry)) state.SkipWithError("no thumbnail was made");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * targets->size()));
  state.counters["workers"] = static_cast<double>(workers);
}

// The same command's path for files that only get an icon.
void run_icon_batch(benchmark::State& state, const std::vector<files::VisualTarget>* targets,
                    bool parallel) {
  korvane::ThreadPoolRuntime pool;
  const std::size_t workers = parallel ? files::default_visual_workers() : 1;
  for (auto _ : state) {
    std::vector<files::ItemVisualInfo> visuals = files::render_item_visuals(*targets, pool, workers);
    if (visuals.size() != targets->size()) state.SkipWithError("a target got no picture");
    benchmark::DoNotOptimize(visuals.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * targets->size()));
  state.counters["workers"] = static_cast<double>(workers);
}

// Files whose thumbnailer never ends: every one is stopped at the time limit,
// so the call takes about ceil(files / workers) limits.
void run_hanging_batch(benchmark::State& state, const std::vector<files::VisualTarget>* targets,
                       const std::string* data_dirs) {
  const char* saved = std::getenv("XDG_DATA_DIRS");
  const std::string old = saved != nullptr ? saved : "";
  ::setenv("XDG_DATA_DIRS", data_dirs->c_str(), 1);
  korvane::ThreadPoolRuntime pool;
  const std::size_t workers = files::default_visual_workers();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(thumbnail_cache());
    state.ResumeTiming();
    std::vector<files::ItemVisualInfo> visuals = files::render_item_visuals(*targets, pool, workers);
    if (visuals.size() != targets->size()) state.SkipWithError("a target got no picture");
    wait_for_thumbnailers();
  }
  if (saved != nullptr) {
    ::setenv("XDG_DATA_DIRS", old.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_DIRS");
  }
  // Until the last one is stopped: the process runs a few at once.
  const double limits = std::ceil(static_cast<double>(targets->size()) /
                                  static_cast<double>(korvane::platform::kMaxRunningThumbnailers));
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["bound_s"] = limits * 3.0;
}

}  // namespace

int main(int argc, char** argv) {
  Shape shape;
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir =
      fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "korvane-thumbnails-bench";
  bool smoke = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      dir = argv[i] + 6;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (smoke) {
    shape = Shape{10, 2, 1600, 1200};
    dir += "-smoke";
  }
  korvane::bench::BenchmarkArguments args(static_cast<int>(rest.size()), rest.data(), smoke, "Smoke");
  benchmark::Initialize(&args.argc(), args.argv());
  // A desktop thumbnail cache of the bench's own, never the user's.
  ::setenv("XDG_CACHE_HOME", (dir / "xdg-cache").c_str(), 1);
  prepare(dir, shape);

  static std::vector<files::VisualTarget> jpegs = targets_in(dir / "jpeg");
  static std::vector<files::VisualTarget> pngs = targets_in(dir / "png");
  static std::vector<files::VisualTarget> jpeg_sample(
      jpegs.begin(), jpegs.begin() + std::min<std::size_t>(25, jpegs.size()));
  // Non-picture items of a few types: the themed-icon path.
  static std::vector<files::VisualTarget> others;
  fs::create_directories(dir / "other");
  const char* kinds[] = {".pdf", ".txt", ".docx", ".zip", ".mp3", ".odt", ".csv", ""};
  for (std::uint32_t i = 0; i < 250; ++i) {
    const fs::path p = dir / "other" / ("item-" + std::to_string(i) + kinds[i % 8]);
    if (!fs::exists(p)) std::ofstream(p) << "content " << i;
    others.push_back({p.string(), static_cast<std::int64_t>(i + 1)});
  }

  static std::vector<files::VisualTarget> videos = prepare_videos(dir / "video", smoke ? 10 : 250);
  // 16 files for a thumbnailer that sleeps far past the limit.
  static std::vector<files::VisualTarget> hanging;
  static std::string hang_dirs = (dir / "hang-data").string() + ":/usr/share";
  {
    fs::create_directories(dir / "hang-data" / "thumbnailers");
    fs::create_directories(dir / "hang");
    const fs::path script = dir / "hang-data" / "sleep.sh";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(dir / "hang-data" / "thumbnailers" / "sleep.thumbnailer")
        << "[Thumbnailer Entry]\nExec=" << script.string() << " %i %o\nMimeType=text/csv;\n";
    for (std::uint32_t i = 0; i < 16; ++i) {
      const fs::path p = dir / "hang" / ("table-" + std::to_string(i) + ".csv");
      if (!fs::exists(p)) std::ofstream(p) << "a,b\n" << i << ",2\n";
      hanging.push_back({p.string(), static_cast<std::int64_t>(i + 1)});
    }
  }

  const std::string size = std::to_string(shape.width) + "x" + std::to_string(shape.height);
  benchmark::RegisterBenchmark(("thumbnails/jpeg/" + size).c_str(), run_batch, &jpegs,
                               files::VisualKind::Thumbnail)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark(("thumbnails/png/" + size).c_str(), run_batch, &pngs,
                               files::VisualKind::Thumbnail)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark(("parallel/jpeg/" + size).c_str(), run_parallel_batch, &jpegs,
                               files::VisualKind::Thumbnail)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MeasureProcessCPUTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark(("parallel/png/" + size).c_str(), run_parallel_batch, &pngs,
                               files::VisualKind::Thumbnail)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MeasureProcessCPUTime()
      ->MinTime(2.0);
  for (const bool prefixes : {true, false}) {
    benchmark::RegisterBenchmark(("pages/" + std::string(prefixes ? "prefixes" : "new_rows") + "/jpeg/" + size).c_str(),
                                 run_list_pages, &jpegs, prefixes)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Iterations(1)
        ->Repetitions(3);
  }
  benchmark::RegisterBenchmark(("full_decode/jpeg/" + size).c_str(), run_full_jpeg, &jpeg_sample)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("native_icons/mixed", run_batch, &others,
                               files::VisualKind::NativeIcon)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  const std::string batch = std::to_string(videos.size());
  benchmark::RegisterBenchmark(("desktop/warm/video/" + batch).c_str(), run_desktop_batch, &videos, false, true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(1.0);
  benchmark::RegisterBenchmark("desktop/icons/mixed/250", run_icon_batch, &others, true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(1.0);
  benchmark::RegisterBenchmark(("desktop/warm/video/" + batch + "/one_thread").c_str(), run_desktop_batch,
                               &videos, false, false)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(1.0);
  benchmark::RegisterBenchmark("desktop/icons/mixed/250/one_thread", run_icon_batch, &others, false)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(1.0);
  benchmark::RegisterBenchmark(("desktop/cold/video/" + batch).c_str(), run_desktop_batch, &videos, true, true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("desktop/cold/hanging/16", run_hanging_batch, &hanging, &hang_dirs)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  if (smoke) {
    benchmark::RegisterBenchmark("desktop/warm/Smoke", run_desktop_batch, &videos, false, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    // The check that CI runs: the side-by-side path on the small pictures.
    benchmark::RegisterBenchmark("thumbnails/Smoke", run_parallel_batch, &jpegs, files::VisualKind::Thumbnail)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The desktop's thumbnails of files the program does not decode, through
// render_item_visuals as get_item_visuals runs it, beside their floors.
//
// planted/...: 40 text files (no thumbnailer, so each ends on its icon), one
// thread, warm page cache. `none` has no cache entry; `wrong_uri_4096` has,
// for each file, four 4096 x 4096 16-bit PNGs in the size folders whose
// attributes, after the picture data, name another file; `wrong_uri_1024`
// the same at 1024 x 1024. All three should cost about the same.
//
// cold/...: short PDFs (one page drawn with cairo, thumbnailed by a
// .thumbnailer running poppler's pdftoppm) and short videos (made with
// ffmpeg, thumbnailed by Debian's ffmpegthumbnailer), alternating by name,
// cache emptied first. `list` asks as the item list does, for the first 100,
// 200 and then 250 listed items, and is timed until every asked file has its
// thumbnail or failure record in the cache (call_*_s: each call's answer).
// `direct/N` runs the same commands straight, N at once: the decoders'
// floor. `sandboxed/N` runs them through the sandbox the program uses (where
// the build has one), and `sandbox_alone/N` runs /usr/bin/true in it: the
// sandbox's own cost per file beside the decoder's.
//
//   desktop_thumbnails_bench                            200 PDFs, 200 videos
//   desktop_thumbnails_bench --smoke   12 and 12, asked 10, 20, 24
//
// Files are kept under $TMPDIR/korvane-desktop-bench; XDG_CACHE_HOME and
// XDG_DATA_DIRS point there, never at the user's.

#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "app/runtime.h"
#include "files/thumbnails.h"
#include "platform/desktop_thumbnails.h"
#include "support/image_files.h"
#if __has_include("platform/thumbnailer_sandbox.h")
#include "platform/thumbnailer_queue.h"
#include "platform/thumbnailer_sandbox.h"
#define KORVANE_BENCH_SANDBOX 1
#endif

extern char** environ;

namespace fs = std::filesystem;
namespace files = korvane::files;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_dir;

// The PDF thumbnailer: pdftoppm writes OUTPUT.png for the root OUTPUT.
constexpr const char* kPdfExec =
    "/bin/sh -c 'exec /usr/bin/pdftoppm -png -singlefile -scale-to \"$3\" \"$1\" \"${2%%.png}\"' pdf %i %o %s";

fs::path cache_dir() { return g_dir / "xdg-cache" / "thumbnails"; }

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void make_pdf(const fs::path& path) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.1, 0.3, 0.8);
  cairo_rectangle(cr, 60, 60, 475, 200);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 14);
  for (int line = 0; line < 30; ++line) {
    cairo_move_to(cr, 60, 300 + line * 18);
    cairo_show_text(cr, "Rapport trimestriel : chiffres, tableaux et commentaires.");
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

struct Media {
  std::vector<files::VisualTarget> targets;  // alternating PDF and video
  std::vector<std::size_t> pages;            // how many the list asks, call by call
};

// `count` PDFs and `count` videos, copies of one each under distinct names.
Media prepare_media(const std::string& name, std::size_t count, std::vector<std::size_t> pages) {
  const fs::path dir = g_dir / name;
  fs::create_directories(dir);
  const fs::path pdf = g_dir / "base.pdf";
  const fs::path clip = g_dir / "base.mp4";
  if (!fs::exists(pdf)) make_pdf(pdf);
  if (!fs::exists(clip)) {
    run_or_die("ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=2:size=640x360:rate=25 "
               "-pix_fmt yuv420p '" + clip.string() + "'");
  }
  Media media;
  char file[64];
  for (std::size_t i = 0; i < 2 * count; ++i) {
    std::snprintf(file, sizeof file, "item-%03zu.%s", i, i % 2 == 0 ? "pdf" : "mp4");
    const fs::path p = dir / file;
    if (!fs::exists(p)) fs::copy_file(i % 2 == 0 ? pdf : clip, p);
    media.targets.push_back({p.string(), static_cast<std::int64_t>(i + 1)});
  }
  media.pages = std::move(pages);
  return media;
}

bool is_pdf(const std::string& path) { return path.size() > 4 && path.substr(path.size() - 4) == ".pdf"; }

// The command line the .thumbnailer gives, for `input` and `output`.
std::vector<std::string> command_for(const std::string& input, const std::string& output) {
  if (is_pdf(input)) {
    return {"/bin/sh", "-c", "exec /usr/bin/pdftoppm -png -singlefile -scale-to \"$3\" \"$1\" \"${2%.png}\"",
            "pdf", input, output, "128"};
  }
  return {"/usr/bin/ffmpegthumbnailer", "-i", input, "-o", output, "-s", "128", "-f"};
}

// False when some file still has neither after a few minutes.
bool wait_until_cached(const std::vector<files::VisualTarget>& asked) {
  const auto end = Clock::now() + std::chrono::minutes(3);
  for (const auto& target : asked) {
    const std::string name =
        fs::path(*korvane::platform::thumbnail_cache_file(cache_dir(), target.path, "normal")).filename();
    while (!fs::exists(cache_dir() / "normal" / name) && !fs::exists(cache_dir() / "fail" / "korvane" / name)) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

void empty_cache() {
#ifdef KORVANE_BENCH_SANDBOX
  while (korvane::platform::pending_thumbnailer_jobs() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
#endif
  fs::remove_all(cache_dir());
}

// Milliseconds of wall time per file, over every iteration.
void per_file(benchmark::State& state, std::size_t files, double seconds) {
  state.counters["files"] = static_cast<double>(files);
  state.counters["ms_per_file"] =
      seconds * 1000.0 / static_cast<double>(std::max<std::int64_t>(1, state.iterations()) * files);
}

void cold_list(benchmark::State& state, Media* media) {
#ifdef KORVANE_BENCH_SANDBOX
  // The bench's own .thumbnailer counts only when root alone can change it.
  if (::geteuid() != 0 || !korvane::platform::ThumbnailerSandbox::find()) {
    state.SkipWithError("thumbnailers cannot run confined here");
    return;
  }
#endif
  korvane::ThreadPoolRuntime pool;
  const std::size_t asked = media->pages.back();
  const std::vector<files::VisualTarget> all(media->targets.begin(), media->targets.begin() + asked);
  std::vector<double> calls(media->pages.size());
  double total = 0;
  for (auto _ : state) {
    empty_cache();
    const auto start = Clock::now();
    for (std::size_t k = 0; k < media->pages.size(); ++k) {
      const std::vector<files::VisualTarget> page(media->targets.begin(),
                                                  media->targets.begin() + media->pages[k]);
      const auto call = Clock::now();
      auto visuals = files::render_item_visuals(page, pool, files::default_visual_workers());
      benchmark::DoNotOptimize(visuals.data());
      calls[k] += std::chrono::duration<double>(Clock::now() - call).count();
    }
    if (!wait_until_cached(all)) state.SkipWithError("a thumbnail was never made");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    total += seconds;
    state.SetIterationTime(seconds);
  }
  for (std::size_t k = 0; k < calls.size(); ++k) {
    state.counters["call_" + std::to_string(k + 1) + "_s"] = calls[k] / static_cast<double>(state.iterations());
  }
  per_file(state, asked, total);
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// `run` for each asked target, `at_once` threads taking the next one.
template <class Run>
void each_at_once(std::size_t count, std::size_t at_once, Run run) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < at_once; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) run(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

void cold_direct(benchmark::State& state, Media* media, std::size_t at_once) {
  const std::size_t asked = media->pages.back();
  const fs::path out = g_dir / "direct-out";
  double total = 0;
  for (auto _ : state) {
    fs::remove_all(out);
    fs::create_directories(out);
    const auto start = Clock::now();
    each_at_once(asked, at_once, [&](std::size_t i) {
      const pid_t pid = spawn(command_for(media->targets[i].path, (out / (std::to_string(i) + ".png")).string()));
      int status = 0;
      if (pid > 0) waitpid(pid, &status, 0);
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    total += seconds;
    state.SetIterationTime(seconds);
  }
  per_file(state, asked, total);
}

#ifdef KORVANE_BENCH_SANDBOX
// `trivial`: /usr/bin/true in place of the decoder, the sandbox's own cost.
void cold_sandboxed(benchmark::State& state, Media* media, std::size_t at_once, bool trivial) {
  namespace platform = korvane::platform;
  const auto sandbox = platform::ThumbnailerSandbox::find();
  if (!sandbox) {
    state.SkipWithError("no sandbox here");
    return;
  }
  const std::size_t asked = media->pages.back();
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    each_at_once(asked, at_once, [&](std::size_t i) {
      const std::string& path = media->targets[i].path;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const int out = memfd_create("bench-thumbnail", MFD_CLOEXEC);
      const std::string input = platform::ThumbnailerSandbox::input_name(path);
      const std::vector<std::string> command =
          trivial ? std::vector<std::string>{"/usr/bin/true"} : command_for(input, platform::kSandboxOutput);
      sandbox->run(command, fd, input, out, platform::SandboxLimits{});
      ::close(out);
      ::close(fd);
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    total += seconds;
    state.SetIterationTime(seconds);
  }
  per_file(state, asked, total);
}
#endif

// 40 text files, with `side` x `side` planted pictures naming another file
// in all four size folders (side 0: none).
std::vector<files::VisualTarget> prepare_planted(const std::string& name, std::uint32_t count, std::uint32_t side) {
  const fs::path dir = g_dir / name;
  fs::create_directories(dir);
  std::string planted;
  if (side != 0) {
    const fs::path stored = g_dir / ("planted-" + std::to_string(side) + ".png");
    if (!fs::exists(stored)) {
      korvane::testing::PngSpec spec{side, side, korvane::testing::PngColor::Rgb, 16, false, {}, {}, {}};
      // One colour: a small file that inflates to 6 bytes a pixel.
      spec.samples.assign(std::size_t{side} * side * 3, 0x4000);
      const auto png = korvane::testing::with_late_png_texts(
          korvane::testing::make_png(spec), {{"Thumb::URI", "file:///elsewhere/other.txt"}, {"Thumb::MTime", "1"}});
      std::ofstream(stored, std::ios::binary) << korvane::testing::as_string(png);
    }
    planted = stored.string();
  }
  std::vector<files::VisualTarget> targets;
  for (std::uint32_t i = 0; i < count; ++i) {
    const fs::path p = dir / ("note-" + std::to_string(i) + ".txt");
    if (!fs::exists(p)) std::ofstream(p) << "note " << i << "\n";
    targets.push_back({p.string(), static_cast<std::int64_t>(i + 1)});
    if (planted.empty()) continue;
    for (const char* size : {"normal", "large", "x-large", "xx-large"}) {
      const fs::path entry = *korvane::platform::thumbnail_cache_file(cache_dir(), p.string(), size);
      fs::create_directories(entry.parent_path());
      if (!fs::exists(entry)) fs::create_hard_link(planted, entry);
    }
  }
  return targets;
}

void planted(benchmark::State& state, std::uint32_t side, std::uint32_t count) {
  const std::string name = "planted-" + std::to_string(side) + "-" + std::to_string(count);
  static std::map<std::string, std::vector<files::VisualTarget>> sets;
  std::vector<files::VisualTarget>& targets = sets[name];
  if (targets.empty()) targets = prepare_planted(name, count, side);
  for (auto _ : state) {
    auto visuals = files::render_item_visuals(targets);
    if (visuals.size() != targets.size()) state.SkipWithError("a target got no picture");
    for (const auto& v : visuals)
      if (v.kind != files::VisualKind::NativeIcon) state.SkipWithError("a planted picture was believed");
    benchmark::DoNotOptimize(visuals.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * targets.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  g_dir = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "korvane-desktop-bench";
  fs::create_directories(g_dir / "data" / "thumbnailers");
  std::ofstream(g_dir / "data" / "thumbnailers" / "korvane-bench-pdf.thumbnailer")
      << "[Thumbnailer Entry]\nExec=" << kPdfExec << "\nMimeType=application/pdf;\n";
  ::setenv("XDG_CACHE_HOME", (g_dir / "xdg-cache").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", ((g_dir / "data").string() + ":/usr/share").c_str(), 1);
  const bool smoke_run = korvane::bench::take_smoke_flag(argc, argv);
  korvane::bench::BenchmarkArguments args(argc, argv, smoke_run, "Smoke");
  benchmark::Initialize(&args.argc(), args.argv());

  static Media full;
  static Media smoke;
  static bool full_made = false;
  static bool smoke_made = false;
  auto media = [](bool small) -> Media* {
    if (small) {
      if (!smoke_made) smoke = prepare_media("smoke", 12, {10, 20, 24});
      smoke_made = true;
      return &smoke;
    }
    if (!full_made) full = prepare_media("full", 200, {100, 200, 250});
    full_made = true;
    return &full;
  };
  for (const std::uint32_t side : {0u, 1024u, 4096u}) {
    const std::string name = side == 0 ? "none" : "wrong_uri_" + std::to_string(side);
    benchmark::RegisterBenchmark(("planted/" + name + "/40").c_str(), planted, side, 40)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
  }
  benchmark::RegisterBenchmark("planted/wrong_uri_4096/Smoke", planted, 4096, 10)
      ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  for (const bool small : {false, true}) {
    const std::string suffix = small ? "Smoke" : "250";
    const int repeats = small ? 1 : 3;
    benchmark::RegisterBenchmark(("cold/list/" + suffix).c_str(),
                                 [=](benchmark::State& s) { cold_list(s, media(small)); })
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(repeats);
    for (const std::size_t at_once : {std::size_t{4}, std::size_t{8}}) {
      benchmark::RegisterBenchmark(("cold/direct/" + std::to_string(at_once) + "/" + suffix).c_str(),
                                   [=](benchmark::State& s) { cold_direct(s, media(small), at_once); })
          ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(repeats);
#ifdef KORVANE_BENCH_SANDBOX
      benchmark::RegisterBenchmark(("cold/sandboxed/" + std::to_string(at_once) + "/" + suffix).c_str(),
                                   [=](benchmark::State& s) { cold_sandboxed(s, media(small), at_once, false); })
          ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(repeats);
      benchmark::RegisterBenchmark(("cold/sandbox_alone/" + std::to_string(at_once) + "/" + suffix).c_str(),
                                   [=](benchmark::State& s) { cold_sandboxed(s, media(small), at_once, true); })
          ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(repeats);
#endif
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

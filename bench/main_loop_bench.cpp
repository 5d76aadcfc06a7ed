// How late the main loop gets while the back end works: a GLib timeout every
// 10 ms on the loop that the commands arrive on, as the window's and the
// harness's do, records how late it fires. The real dispatcher answers on
// that loop; the loop itself invokes the commands.
//
// idle:            nothing runs; the timer's own floor.
// scan_with_reads: initialize_app, add_folder of the tree, and a stream of
//                  list_tags and query_items calls (one in flight at a time)
//                  until the scan completes. Also records how long each of
//                  those reads took to answer, the longest of them being the
//                  read that met the scan's batch write.
//
// The tree: $KORVANE_MAIN_LOOP_TREE when set, else a generated tree of
// --files=N files (100,000 by default).
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_files.h"
#include "app/app_handle.h"
#include "app/events.h"
#include "ipc/dispatcher.h"
#include "platform/recording_launcher.h"
#include "app/runtime.h"
#include "app/state.h"
#include "watcher/watcher_service.h"

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;

std::int64_t g_files = 100000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class CompletionSink final : public EventSink {
 public:
  Status emit(std::string_view event, std::string) override {
    if (event == events::kScanCompleted) completed.store(true);
    return {};
  }
  std::atomic<bool> completed{false};
};

// The lateness of every tick of a 10 ms timeout on `context`.
struct Ticker {
  static constexpr auto kPeriod = std::chrono::milliseconds(10);
  explicit Ticker(GMainContext* context) {
    source = g_timeout_source_new(10);
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Ticker*>(data);
          const auto now = Clock::now();
          if (self->last) self->late_ms.push_back(std::max(0.0, ms(now - *self->last - kPeriod)));
          self->last = now;
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(source, context);
  }
  ~Ticker() {
    g_source_destroy(source);
    g_source_unref(source);
  }
  GSource* source;
  std::optional<Clock::time_point> last;
  std::vector<double> late_ms;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

struct App {
  explicit App(EventSink& events)
      : handle{state, watcher, events, runtime, launcher}, dispatcher(ipc::make_dispatcher(handle)) {}
  ~App() {
    dispatcher.reset();
    (void)watcher::stop_watcher(watcher);
  }
  state::AppState state;
  watcher::WatcherService watcher;
  ThreadPoolRuntime runtime;
  platform::RecordingLauncher launcher;
  app::AppHandle handle;
  std::unique_ptr<ipc::CommandHandler> dispatcher;
};

// Invokes from the loop's thread and answers on the loop, as the harness does.
void invoke_on_loop(App& app, GMainContext* context, const std::string& command, const std::string& args,
                    std::function<void(ipc::Answer)> done) {
  auto shared_done = std::make_shared<std::function<void(ipc::Answer)>>(std::move(done));
  app.dispatcher->invoke(command, args, [context, shared_done](ipc::Answer answer) {
    auto* task = new std::function<void()>([shared_done, answer = std::move(answer)] { (*shared_done)(answer); });
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  });
}

void run_until(GMainContext* context, const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(context, TRUE);
}

void BM_MainLoopIdle(benchmark::State& state) {
  GMainContext* context = g_main_context_default();
  for (auto _ : state) {
    Ticker ticker(context);
    const auto end = Clock::now() + std::chrono::seconds(3);
    run_until(context, [&] { return Clock::now() >= end; });
    state.counters["late_max_ms"] = percentile(ticker.late_ms, 1.0);
    state.counters["late_p99_ms"] = percentile(ticker.late_ms, 0.99);
  }
}

void scan_with_reads(benchmark::State& state, std::int64_t files) {
  GMainContext* context = g_main_context_default();
  const char* given = std::getenv("KORVANE_MAIN_LOOP_TREE");
  const std::string tree = given != nullptr ? std::string(given) : bench::ensure_file_tree("main-loop", files);
  for (auto _ : state) {
    bench::ScratchFolder data("main-loop-data");
    ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    CompletionSink sink;
    App app(sink);
    bool initialised = false;
    invoke_on_loop(app, context, "initialize_app", "{}", [&](ipc::Answer a) { initialised = a.ok; });
    run_until(context, [&] { return initialised; });

    Ticker ticker(context);
    const auto start = Clock::now();
    bool added = false;
    bool refused = false;
    invoke_on_loop(app, context, "add_folder", R"({"input": {"path": ")" + tree +
                       R"(", "virtualFolderId": null, "recursive": true, "includeHiddenFiles": false, )"
                       R"("includeSystemFiles": false, "followReparsePoints": false}})",
                   [&](ipc::Answer a) {
                     added = true;
                     refused = !a.ok;
                     if (refused) state.SkipWithError(a.json.c_str());
                   });
    std::vector<double> tags_ms;
    std::vector<double> query_ms;
    std::size_t failures = 0;
    bool in_flight = false;
    int next = 0;
    const std::string query =
        R"({"input": {"query": "rapport", "scope": {"kind": "all"}, "sort": {"field": "name", "direction": "asc"}, "limit": 100}})";
    auto send_read = [&] {
      in_flight = true;
      const bool tags = (next++ % 2) == 0;
      const auto sent = Clock::now();
      invoke_on_loop(app, context, tags ? "list_tags" : "query_items", tags ? "{}" : query, [&, tags, sent](ipc::Answer a) {
        (tags ? tags_ms : query_ms).push_back(ms(Clock::now() - sent));
        if (!a.ok) ++failures;
        in_flight = false;
      });
    };
    run_until(context, [&] {
      const bool over = refused || sink.completed.load();
      if (!in_flight && !over) send_read();
      return added && over && !in_flight;
    });
    const double scan_s = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["scan_s"] = scan_s;
    state.counters["late_max_ms"] = percentile(ticker.late_ms, 1.0);
    state.counters["late_p99_ms"] = percentile(ticker.late_ms, 0.99);
    state.counters["reads"] = static_cast<double>(tags_ms.size() + query_ms.size());
    state.counters["read_fail"] = static_cast<double>(failures);
    state.counters["tags_p50_ms"] = percentile(tags_ms, 0.5);
    state.counters["tags_max_ms"] = percentile(tags_ms, 1.0);
    state.counters["query_p50_ms"] = percentile(query_ms, 0.5);
    state.counters["query_max_ms"] = percentile(query_ms, 1.0);
  }
}

void BM_MainLoopScanWithReads(benchmark::State& state) { scan_with_reads(state, g_files); }

// The check that CI runs: a 200-file tree.
void BM_MainLoopSmoke(benchmark::State& state) { scan_with_reads(state, 200); }

}  // namespace

BENCHMARK(BM_MainLoopIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MainLoopScanWithReads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MainLoopSmoke)->Name("main_loop/Smoke")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  const bool smoke = bench::take_smoke_flag(argc, argv);
  g_files = bench::take_count_flag(argc, argv, "--files", g_files);
  bench::BenchmarkArguments args(argc, argv, smoke, "Smoke");
  benchmark::Initialize(&args.argc(), args.argv());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#include "watcher/watcher_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include "app/app_handle.h"
#include "db/sqlite.h"
#include "db/write_failure_messages.h"
#include "db/item_sets.h"
#include "platform/recording_launcher.h"
#include "app/runtime.h"
#include "support/fake_notifier.h"
#include "support/gated_notifier.h"
#include "support/faulty_file_system.h"
#include "support/library.h"
#include "support/library_fixture.h"
#include "support/library_rows.h"
#include "support/manual_clock.h"
#include "support/recording_sink.h"
#include "support/scan_events.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"
#include "watcher/entry.h"
#include "watcher/reconcile.h"
#include "watcher/scan_engine.h"
#include "watcher/watch_roots.h"

namespace korvane::watcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ModifyKind;
using platform::NotifyEvent;
using platform::NotifyKind;
using testing::FakeNotifierHub;
using testing::ManualClock;
using testing::RecordedEvent;
using testing::TempDir;

// Generous: only a failing test waits this long.
constexpr std::chrono::seconds kWait{10};

// Everything the watcher reaches, with the service built from `options`.
struct Harness {
  explicit Harness(WatcherOptions options, std::string db_path = {})
      : library(std::move(db_path)), service(std::move(options)), app{library.state(), service, events, runtime, launcher} {}
  ~Harness() { (void)hold.stop(); }

  testing::TempLibrary library;
  testing::RecordingEventSink events;
  platform::RecordingLauncher launcher;
  WatcherService service;
  // Stopped from the destructor's start until the workers are joined: a scan
  // ending meanwhile would start the watcher again.
  WatcherHold hold{service};
  ThreadPoolRuntime runtime;
  app::AppHandle app;
};

std::optional<std::int64_t> item_at(state::AppState& state, const std::string& path) {
  auto id = state.library.with_connection([&](db::LibraryDatabase& db) -> Result<std::optional<std::int64_t>> {
    const std::string key = KV_TRY(normalize_db_path(path));
    return db::queries::find_item_id_by_path(db, key);
  });
  EXPECT_TRUE(id.has_value());
  return id ? *id : std::nullopt;
}

std::string status_of(state::AppState& state, std::int64_t id) {
  auto status = state.library.with_connection([&](db::LibraryDatabase& db) -> Result<std::string> {
    auto stmt = KV_TRY(db.connection.prepare("SELECT status FROM items WHERE id = ?1"));
    stmt.bind(1, id);
    KV_CHECK(stmt.step_row());
    return KV_TRY(stmt.text(0));
  });
  return status ? *status : "?";
}

using testing::payloads;

std::vector<std::string> names(const testing::RecordingEventSink& events) {
  std::vector<std::string> out;
  for (const RecordedEvent& e : events.events()) out.push_back(e.name);
  return out;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::multiset<std::string> thread_names() {
  std::multiset<std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.insert(name);
  }
  return out;
}

// How many watcher threads are listed once the count is `expected` or a while
// has passed: a thread just joined can stay listed a moment after its join.
std::size_t watcher_threads(std::size_t expected) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  std::size_t count = thread_names().count("korvane-watcher");
  while (count != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = thread_names().count("korvane-watcher");
  }
  return count;
}

// Whether every path is indexed before long.
bool indexed_soon(state::AppState& state, const std::vector<std::string>& paths) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (true) {
    const bool all = std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return item_at(state, p); });
    if (all || std::chrono::steady_clock::now() > until) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Polls `done` until it holds or the wait runs out.
bool within_wait(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// ---------------------------------------------------------------------------
// A batch's kind and paths, one notifier result at a time.

TEST(CollectWatchEvent, KindIsThatOfTheLastChangeAndPathsAreMerged) {
  struct Case {
    const char* name;
    std::vector<NotifyEvent> events;
    ChangeKind kind;
    std::set<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"create", {{NotifyKind::Create, ModifyKind::Any, {"/r/a"}}}, ChangeKind::Created, {"/r/a"}},
      {"rename as two name events",
       {{NotifyKind::Modify, ModifyKind::Name, {"/r/old"}}, {NotifyKind::Modify, ModifyKind::Name, {"/r/new"}}},
       ChangeKind::Renamed,
       {"/r/new", "/r/old"}},
      {"create then modify the same file",
       {{NotifyKind::Create, ModifyKind::Any, {"/r/a"}}, {NotifyKind::Modify, ModifyKind::Data, {"/r/a"}}},
       ChangeKind::Updated,
       {"/r/a"}},
      {"metadata", {{NotifyKind::Modify, ModifyKind::Metadata, {"/r/a"}}}, ChangeKind::Updated, {"/r/a"}},
      {"remove", {{NotifyKind::Remove, ModifyKind::Any, {"/r/a", "/r/b"}}}, ChangeKind::Removed, {"/r/a", "/r/b"}},
      {"access", {{NotifyKind::Access, ModifyKind::Any, {"/r/a"}}}, ChangeKind::Updated, {"/r/a"}},
      {"other after remove",
       {{NotifyKind::Remove, ModifyKind::Any, {"/r/a"}}, {NotifyKind::Other, ModifyKind::Any, {}}},
       ChangeKind::Updated,
       {"/r/a"}},
      {"a name that is not UTF-8", {{NotifyKind::Create, ModifyKind::Any, {"/r/\xff"}}}, ChangeKind::Created,
       {"/r/\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    testing::RecordingEventSink events;
    PendingChanges pending;
    ChangeKind kind = ChangeKind::Updated;
    for (const NotifyEvent& event : c.events) collect_watch_event(events, event, pending, kind);
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(pending, c.paths) << c.name;
    EXPECT_TRUE(events.events().empty()) << c.name;
  }
}

TEST(CollectWatchEvent, NotifierErrorIsABackgroundErrorAndLeavesTheBatch) {
  testing::RecordingEventSink events;
  PendingChanges pending{"/r/a"};
  ChangeKind kind = ChangeKind::Removed;
  collect_watch_event(events, platform::NotifyError{io_error(), "/r"}, pending, kind);
  EXPECT_EQ(kind, ChangeKind::Removed);
  EXPECT_EQ(pending, PendingChanges{"/r/a"});
  auto errors = payloads(events, events::kBackgroundError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["operation"], "watcher-event");
  EXPECT_EQ(errors[0]["error"]["code"], "io");
  EXPECT_EQ(errors[0]["error"]["message"], "L’opération locale n’a pas pu être effectuée.");
  EXPECT_TRUE(errors[0]["error"]["context"].is_null());
}

// ---------------------------------------------------------------------------
// The real notifier on temporary trees.

class InotifyWatcherTest : public ::testing::Test {
 protected:
  InotifyWatcherTest() {
    WatcherOptions options;
    options.notifier_factory = [this](platform::NotifyHandler handler) -> Result<std::unique_ptr<platform::ChangeNotifier>> {
      auto notifier = KV_TRY(platform::InotifyNotifier::create(std::move(handler)));
      live_ = notifier.get();
      return std::unique_ptr<platform::ChangeNotifier>(std::move(notifier));
    };
    harness_ = std::make_unique<Harness>(std::move(options));
    root_ = tree_.make_dir("root");
    outside_ = tree_.make_dir("outside");
    testing::LibraryFixture(harness_->library).root(root_);
  }

  state::AppState& state() { return harness_->library.state(); }
  testing::RecordingEventSink& events() { return harness_->events; }

  // Indexes existing paths as the watcher would, before it starts.
  std::int64_t seed(const std::string& path) {
    auto ids = reconcile_watch_batch(state(), {path});
    EXPECT_TRUE(ids.has_value()) << (ids ? "" : ids.error().message);
    auto id = item_at(state(), path);
    EXPECT_TRUE(id.has_value()) << path;
    return id.value_or(0);
  }

  void start() {
    ASSERT_TRUE(restart_watcher(harness_->service, harness_->app));
    ASSERT_NE(live_.load(), nullptr);
    ASSERT_TRUE(live_.load()->wait_until_idle(kWait));
    events().clear();
  }

  // Waits until the changes reported so far name every id of `expected`,
  // then answers the kind of the last report.
  std::string wait_for_ids(const std::set<std::int64_t>& expected) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    std::set<std::int64_t> seen;
    std::string kind;
    for (std::size_t count = 1; std::chrono::steady_clock::now() < until; ++count) {
      if (!events().wait_for(events::kExternalChangesDetected, count, kWait)) break;
      auto reports = payloads(events(), events::kExternalChangesDetected);
      for (std::size_t i = count - 1; i < reports.size(); ++i) {
        for (const auto& id : reports[i]["affectedItemIds"]) seen.insert(id.get<std::int64_t>());
        kind = reports[i]["kind"];
      }
      count = reports.size();
      if (std::includes(seen.begin(), seen.end(), expected.begin(), expected.end())) return kind;
    }
    ADD_FAILURE() << "changes never named every expected item";
    return kind;
  }

  TempDir tree_;
  std::string root_;
  std::string outside_;
  std::atomic<platform::InotifyNotifier*> live_{nullptr};
  std::unique_ptr<Harness> harness_;
};

TEST_F(InotifyWatcherTest, NewFileIsIndexedAndReportedCreatedThenTheStatusFollows) {
  start();
  // An empty file: created and nothing else, so the batch's kind is plain.
  const std::string path = root_ + "/note.txt";
  write_file(path, "");
  ASSERT_TRUE(events().wait_for(events::kWatcherStatusChanged, 1, kWait));
  auto id = item_at(state(), path);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(wait_for_ids({*id}), "created");

  // Each reconciliation: the changes first, then the status, watching and
  // settled.
  const auto order = names(events());
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], events::kExternalChangesDetected);
  EXPECT_EQ(order[1], events::kWatcherStatusChanged);
  auto status = payloads(events(), events::kWatcherStatusChanged).back()["status"];
  EXPECT_EQ(status["state"], "watching");
  EXPECT_EQ(status["pendingChanges"], 0);
  EXPECT_TRUE(status["message"].is_null());
  EXPECT_TRUE(status["lastReconciledAt"].is_number_integer());
}

TEST_F(InotifyWatcherTest, ModifiedFileIsReportedUpdated) {
  const std::string path = root_ + "/doc.txt";
  write_file(path, "one");
  const std::int64_t id = seed(path);
  start();
  std::ofstream(path, std::ios::app) << " two";
  EXPECT_EQ(wait_for_ids({id}), "updated");
}

TEST_F(InotifyWatcherTest, RenameInsideARootKeepsTheItemAndMovesIt) {
  const std::string from = root_ + "/before.txt";
  const std::string to = root_ + "/after.txt";
  write_file(from, "content");
  const std::int64_t id = seed(from);
  start();
  fs::rename(from, to);
  EXPECT_EQ(wait_for_ids({id}), "renamed");
  EXPECT_EQ(item_at(state(), to), id);
  EXPECT_EQ(item_at(state(), from), std::nullopt);
  EXPECT_EQ(status_of(state(), id), "available");
}

// A file's first name removed while another name still holds it: the item
// moves to that name, whether the two changes come in one batch, the second
// name was met by an earlier batch, or by the scan before the watcher began.
TEST_F(InotifyWatcherTest, HardLinkedFileKeepsItsItemWhenItsFirstNameIsRemoved) {
  const std::string docs = tree_.make_dir("root/docs");
  enum class Linked { AtOnce, BatchBefore, BeforeTheScan };
  struct Case {
    const char* name;
    Linked linked;
  };
  const Case cases[] = {{"at-once", Linked::AtOnce}, {"batch-before", Linked::BatchBefore},
                        {"before-the-scan", Linked::BeforeTheScan}};
  auto first_of = [&](const Case& c) { return root_ + "/" + c.name + ".txt"; };
  auto other_of = [&](const Case& c) { return docs + "/" + c.name + "-lien.txt"; };
  for (const Case& c : cases) {
    write_file(first_of(c), c.name);
    if (c.linked == Linked::BeforeTheScan) fs::create_hard_link(first_of(c), other_of(c));
  }
  // The scan a start runs; its end starts the watcher.
  auto handle = state::start_scan_job(state());
  ASSERT_TRUE(handle);
  ScanJob job;
  job.source = ScanSource::Roots;
  auto root = ensure_watch_root(state(), root_, true);
  ASSERT_TRUE(root);
  job.roots = {ScanRoot{.path = root_, .watch_root_id = root->id}};
  ASSERT_TRUE(launch_scan(harness_->app, std::move(*handle), std::move(job)));
  ASSERT_TRUE(events().wait_for(events::kScanCompleted, 1, kWait));
  ASSERT_TRUE(events().wait_for(events::kWatcherStatusChanged, 1, kWait));
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::int64_t> id = item_at(state(), first_of(c));
    ASSERT_TRUE(id);
    if (c.linked != Linked::BeforeTheScan) fs::create_hard_link(first_of(c), other_of(c));
    // The second name's batch is done before the first name goes.
    if (c.linked == Linked::BatchBefore) wait_for_ids({*id});
    ASSERT_EQ(item_at(state(), first_of(c)), id);
    fs::remove(first_of(c));
    EXPECT_TRUE(within_wait([&] { return item_at(state(), other_of(c)) == id; })) << "the item did not follow the file";
    EXPECT_EQ(status_of(state(), *id), "available");
    EXPECT_EQ(item_at(state(), first_of(c)), std::nullopt);
  }
}

TEST_F(InotifyWatcherTest, MoveOutMarksTheItemMissingAndMoveInIndexesIt) {
  const std::string inside = root_ + "/travel.txt";
  const std::string away = outside_ + "/travel.txt";
  write_file(inside, "content");
  const std::int64_t id = seed(inside);
  start();

  fs::rename(inside, away);
  EXPECT_EQ(wait_for_ids({id}), "removed");
  EXPECT_EQ(status_of(state(), id), "missing");

  const std::string arrival = outside_ + "/arrival.txt";
  write_file(arrival, "new");
  fs::rename(arrival, root_ + "/arrival.txt");
  const auto reports = payloads(events(), events::kExternalChangesDetected).size();
  ASSERT_TRUE(events().wait_for(events::kExternalChangesDetected, reports + 1, kWait));
  auto arrived = item_at(state(), root_ + "/arrival.txt");
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(wait_for_ids({*arrived}), "created");
}

TEST_F(InotifyWatcherTest, DeletedFolderMarksItselfAndTheReportedContentsMissing) {
  const std::string folder = tree_.make_dir("root/album");
  write_file(folder + "/a.jpg", "a");
  write_file(folder + "/b.jpg", "b");
  const std::int64_t folder_id = seed(folder);
  const std::int64_t a = seed(folder + "/a.jpg");
  const std::int64_t b = seed(folder + "/b.jpg");
  start();
  fs::remove_all(folder);
  EXPECT_EQ(wait_for_ids({folder_id, a, b}), "removed");
  for (std::int64_t id : {folder_id, a, b}) EXPECT_EQ(status_of(state(), id), "missing") << id;
}

TEST_F(InotifyWatcherTest, FolderCreatedWithFilesAtOnceIndexesThemAll) {
  start();
  const std::string folder = root_ + "/fresh";
  fs::create_directory(folder);
  write_file(folder + "/one.txt", "1");
  write_file(folder + "/two.txt", "2");
  const auto until = std::chrono::steady_clock::now() + kWait;
  std::set<std::int64_t> ids;
  while (std::chrono::steady_clock::now() < until) {
    ids.clear();
    for (const std::string& path : {folder, folder + "/one.txt", folder + "/two.txt"})
      if (auto id = item_at(state(), path)) ids.insert(*id);
    if (ids.size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(ids.size(), 3u);
  const std::string kind = wait_for_ids(ids);
  EXPECT_TRUE(kind == "created" || kind == "updated") << kind;
}

// Waits until the watcher has indexed `path`, written after everything else.
bool indexed_within(state::AppState& state, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!item_at(state, path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The watcher skips what the scans skip: git's folder and vim's swap file
// never become items (nor, once gone, missing ones), while an item indexed
// earlier at a hidden path is still kept in step.
TEST_F(InotifyWatcherTest, HiddenEntriesStayOutAndIndexedOnesAreStillReconciled) {
  const std::string hidden = root_ + "/.kept.txt";
  write_file(hidden, "h");
  const std::int64_t hidden_id = seed(hidden);
  start();

  write_file(root_ + "/notes.txt", "n");
  const std::string git = "git -C '" + root_ + "' -c user.name=t -c user.email=t@example.org ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add notes.txt && " + git + "commit -qm one").c_str()), 0);
  fs::remove(hidden);
  write_file(root_ + "/probe-1", "p");
  ASSERT_TRUE(indexed_within(state(), root_ + "/probe-1"));
  EXPECT_TRUE(item_at(state(), root_ + "/notes.txt"));
  EXPECT_EQ(status_of(state(), hidden_id), "missing");

  // vim holds its swap file open until the batch that saw it appear is done.
  const std::string release = outside_ + "/release";
  std::thread editor([&] {
    const std::string pause = "!touch '" + root_ + "/probe-2'; until [ -e '" + release + "' ]; do sleep 0.02; done";
    EXPECT_EQ(std::system(("cd '" + root_ + "' && vim -u NONE -i NONE -N -es -c 'normal! Aedit' -c \"" + pause +
                           "\" -c wq notes.txt")
                              .c_str()),
              0);
  });
  const bool paused = indexed_within(state(), root_ + "/probe-2");
  write_file(release, "");
  editor.join();
  ASSERT_TRUE(paused);
  write_file(root_ + "/probe-3", "p");
  ASSERT_TRUE(indexed_within(state(), root_ + "/probe-3"));

  auto hidden_rows = state().library.with_connection([&](db::LibraryDatabase& db) -> Result<std::int64_t> {
    auto stmt = KV_TRY(db.connection.prepare("SELECT COUNT(*) FROM items WHERE path LIKE '%/.%' AND id <> ?1"));
    stmt.bind(1, hidden_id);
    KV_CHECK(stmt.step_row());
    return KV_TRY(stmt.int64(0));
  });
  ASSERT_TRUE(hidden_rows.has_value());
  EXPECT_EQ(*hidden_rows, 0);
  EXPECT_EQ(status_of(state(), *item_at(state(), root_ + "/notes.txt")), "available");
}

// What the user attached stays with the file through a safe save, and a
// folder's contents follow it when only the folder is reported.
TEST_F(InotifyWatcherTest, SafeSavesAndFolderMovesKeepItemsInStep) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below the root; folders end with "/"
    std::function<void(const std::string& root, const std::string& outside)> act;
    std::vector<std::string> reported;  // seeded paths whose ids the changes must name
    // Seeded path, where its item is afterwards, and its status.
    std::vector<std::tuple<std::string, std::string, std::string>> after;
  };
  const std::vector<Case> cases = {
      {"safe save", {"c1/doc.txt"},
       [](const std::string& root, const std::string&) {
         write_file(root + "/c1/.doc.txt.swp", "saved again");
         fs::rename(root + "/c1/.doc.txt.swp", root + "/c1/doc.txt");
       },
       {"c1/doc.txt"}, {{"c1/doc.txt", "c1/doc.txt", "available"}}},
      {"folder renamed", {"c2/d/", "c2/d/x.txt"},
       [](const std::string& root, const std::string&) { fs::rename(root + "/c2/d", root + "/c2/e"); },
       {"c2/d"}, {{"c2/d", "c2/e", "available"}, {"c2/d/x.txt", "c2/e/x.txt", "available"}}},
      {"folder moved out of the tree", {"c3/d/", "c3/d/x.txt"},
       [](const std::string& root, const std::string& outside) { fs::rename(root + "/c3/d", outside + "/d"); },
       {"c3/d", "c3/d/x.txt"}, {{"c3/d", "c3/d", "missing"}, {"c3/d/x.txt", "c3/d/x.txt", "missing"}}},
  };
  testing::LibraryFixture rows(harness_->library);
  const std::int64_t tag = rows.tag("Gardé");
  std::map<std::string, std::int64_t> seeded;
  for (const Case& c : cases) {
    for (const std::string& f : c.files) {
      const std::string relative = f.ends_with('/') ? f.substr(0, f.size() - 1) : f;
      if (f.ends_with('/')) {
        fs::create_directories(root_ + "/" + relative);
      } else {
        fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
        write_file(root_ + "/" + relative, "first");
      }
      seeded[relative] = seed(root_ + "/" + relative);
      rows.link(seeded[relative], tag);
    }
  }
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act(root_, outside_);
    std::set<std::int64_t> expected;
    for (const std::string& r : c.reported) expected.insert(seeded.at(r));
    wait_for_ids(expected);
    for (const auto& [from, to, status] : c.after) {
      SCOPED_TRACE(from);
      const std::int64_t id = seeded.at(from);
      EXPECT_EQ(item_at(state(), root_ + "/" + to), id);
      EXPECT_EQ(status_of(state(), id), status);
      EXPECT_EQ(testing::query_int(harness_->library, "SELECT COUNT(*) FROM item_tags WHERE item_id = " +
                                                          std::to_string(id)),
                1);
    }
  }
}

TEST_F(InotifyWatcherTest, WatcherThreadIsNamedAndEndsWithStop) {
  start();
  EXPECT_EQ(watcher_threads(1), 1u);
  ASSERT_TRUE(stop_watcher(harness_->service));
  EXPECT_EQ(watcher_threads(0), 0u);
  ASSERT_TRUE(stop_watcher(harness_->service));  // nothing running: fine
}

// ---------------------------------------------------------------------------
// What a restart publishes, on the real notifier.

TEST(RestartWatcher, PublishesTheStatusOfWhatCouldBeWatched) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, bool>> roots;  // (folder below the tree, enabled); "!" prefix: absent
    bool watch_changes;
    const char* state;
    const char* message;
    std::size_t watch_root_errors;
    bool running;
  };
  const std::vector<Case> cases = {
      {"one of two roots unreachable", {{"present", true}, {"!gone", true}}, true, "watching", "Surveillance active.",
       1, true},
      // Still running: it looks for the roots again.
      {"every root unreachable", {{"!gone", true}, {"!lost", true}}, true, "error",
       "Aucune racine n’est accessible.", 2, true},
      {"only a disabled root", {{"present", false}}, true, "idle", "Aucune racine à surveiller.", 0, false},
      {"no root", {}, true, "idle", "Aucune racine à surveiller.", 0, false},
      {"watching off", {{"present", true}}, false, "paused", "Surveillance désactivée.", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness{WatcherOptions{}};
    TempDir tree;
    for (const auto& [folder, enabled] : c.roots) {
      std::string path = folder[0] == '!' ? tree.join(folder + 1) : tree.make_dir(folder);
      const std::int64_t id = testing::LibraryFixture(harness.library).root(path);
      if (!enabled) harness.library.exec("UPDATE watch_roots SET enabled = 0 WHERE id = " + std::to_string(id));
    }
    if (!c.watch_changes) harness.library.exec("UPDATE settings SET watch_changes = 0");

    ASSERT_TRUE(restart_watcher(harness.service, harness.app));

    const auto all = harness.events.events();
    ASSERT_EQ(all.size(), c.watch_root_errors + 1);
    for (std::size_t i = 0; i < c.watch_root_errors; ++i) {
      EXPECT_EQ(all[i].name, events::kBackgroundError);
      auto error = json::parse(all[i].payload);
      EXPECT_EQ(error["operation"], "watch-root");
      EXPECT_EQ(error["error"]["code"], "io");
    }
    EXPECT_EQ(all.back().name, events::kWatcherStatusChanged);
    auto status = json::parse(all.back().payload)["status"];
    EXPECT_EQ(status["state"], c.state);
    EXPECT_EQ(status["message"], c.message);
    EXPECT_EQ(status["pendingChanges"], 0);
    auto snapshot = harness.library.state().indexer_status_snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(indexer_state_name(snapshot->state), c.state);
    EXPECT_EQ(static_cast<bool>(**harness.service.running.lock()), c.running);
  }
}

// The real notifier, with a hook run once it has stopped.
class HookedNotifier final : public platform::ChangeNotifier {
 public:
  HookedNotifier(std::unique_ptr<platform::InotifyNotifier> inner, std::function<void()> after_stop)
      : inner_(std::move(inner)), after_stop_(std::move(after_stop)) {}
  ~HookedNotifier() override {
    inner_.reset();
    after_stop_();
  }
  Status watch(const std::string& path, bool recursive) override { return inner_->watch(path, recursive); }
  void unwatch(const std::string& path) override { inner_->unwatch(path); }
  std::vector<platform::WatchedFolder> watched_folders() override { return inner_->watched_folders(); }
  void take_over(std::vector<platform::WatchedFolder> known) override { inner_->take_over(std::move(known)); }
  void end_take_over() override { inner_->end_take_over(); }
  bool wait_until_idle(std::chrono::milliseconds timeout) override { return inner_->wait_until_idle(timeout); }
  void watches_freed() override { inner_->watches_freed(); }

 private:
  std::unique_ptr<platform::InotifyNotifier> inner_;
  std::function<void()> after_stop_;
};

// Every scan's end restarts the watcher. What is written just as the old
// notifier stops, deep in a tree the new one is still setting its watches
// up in, reaches the library all the same, with rescans started back to back.
TEST(RestartWatcher, EntriesWrittenAsTheOldNotifierStopsAreIndexed) {
  TempDir tree;
  const std::string root = tree.make_dir("root");
  for (int i = 0; i < 1500; ++i) tree.make_dir("root/d" + std::to_string(i));
  const std::string deep = tree.make_dir("root/a/b/c/d");
  std::mutex mutex;  // the hook runs on the scans' threads
  std::vector<std::string> written;
  bool writing = true;
  int stops = 0;
  auto write_late = [&] {
    std::lock_guard lock(mutex);
    if (!writing) return;
    const std::string folder = deep + "/late-" + std::to_string(++stops);
    fs::create_directories(folder + "/sub");
    for (const std::string& path : {folder + "/f.txt", folder + "/sub/g.txt", deep + "/file-" +
                                                                               std::to_string(stops) + ".txt"}) {
      write_file(path, "x");
      written.push_back(path);
    }
    written.push_back(folder);
    written.push_back(folder + "/sub");
  };
  WatcherOptions options;
  options.notifier_factory = [&](platform::NotifyHandler handler) -> Result<std::unique_ptr<platform::ChangeNotifier>> {
    auto inner = KV_TRY(platform::InotifyNotifier::create(std::move(handler)));
    return std::unique_ptr<platform::ChangeNotifier>(std::make_unique<HookedNotifier>(std::move(inner), write_late));
  };
  Harness harness{std::move(options)};
  const std::int64_t root_id = testing::LibraryFixture(harness.library).root(root);
  ASSERT_TRUE(restart_watcher(harness.service, harness.app));
  constexpr int kRescans = 5;
  for (int rescan = 1; rescan <= kRescans; ++rescan) {
    auto registered = state::start_scan_job(harness.library.state());
    ASSERT_TRUE(registered.has_value());
    ScanJob job;
    job.roots.push_back(ScanRoot{root, kScanBatchSize, true, true, false, false, false, root_id});
    ASSERT_TRUE(launch_scan(harness.app, std::move(*registered), std::move(job)).has_value());
    ASSERT_TRUE(harness.events.wait_for(events::kScanCompleted, static_cast<std::size_t>(rescan), kWait));
  }

  std::vector<std::string> absent;
  const auto until = std::chrono::steady_clock::now() + 2 * kWait;
  bool settled = false;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mutex);
    absent.clear();
    for (const std::string& path : written)
      if (!item_at(harness.library.state(), path)) absent.push_back(path);
    settled = stops == kRescans && absent.empty();
    if (settled || std::chrono::steady_clock::now() > until) writing = false;
  } while (!settled && std::chrono::steady_clock::now() < until);
  std::lock_guard lock(mutex);
  EXPECT_EQ(stops, kRescans);
  EXPECT_TRUE(absent.empty()) << absent.size() << " of " << written.size() << " absent, first " << absent.front();
}

// A tree with more folders than the system lets a user watch: the root and
// the shallowest folders are watched, the error says how many are not, and a
// restart (whose old notifier still holds its watches when the new one
// starts) still watches them rather than nothing.
TEST(RestartWatcher, PastTheWatchLimitWatchesWhatItAllows) {
  TempDir tree;
  const std::string root = tree.make_dir("root");
  for (int i = 0; i < 299; ++i) tree.make_dir("root/d" + std::to_string(i));
  tree.make_dir("root/d0/deep");  // 301 folders
  auto budget = std::make_shared<platform::WatchBudget>(300);
  WatcherOptions options;
  options.notifier_factory =
      [budget](platform::NotifyHandler handler) -> Result<std::unique_ptr<platform::ChangeNotifier>> {
    platform::InotifyOptions inotify;
    inotify.budget = budget;
    auto notifier = KV_TRY(platform::InotifyNotifier::create(std::move(handler), inotify));
    return std::unique_ptr<platform::ChangeNotifier>(std::move(notifier));
  };
  Harness harness{std::move(options)};
  testing::LibraryFixture(harness.library).root(root);
  const std::string message = platform::notify_messages::watch_limit(1);
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    harness.events.clear();
    ASSERT_TRUE(restart_watcher(harness.service, harness.app));
    auto status = payloads(harness.events, events::kWatcherStatusChanged).back()["status"];
    EXPECT_EQ(status["message"], "Surveillance active.");
    ASSERT_TRUE(harness.events.wait_for(events::kBackgroundError, 1, kWait));
    auto error = payloads(harness.events, events::kBackgroundError).front();
    EXPECT_EQ(error["operation"], "watcher-event");
    EXPECT_EQ(error["error"]["message"], message);

    const std::string in_root = root + "/file-" + std::to_string(start);
    const std::string below = root + "/d298/file-" + std::to_string(start);
    write_file(in_root, "r");
    write_file(below, "b");
    const auto until = std::chrono::steady_clock::now() + kWait;
    while ((!item_at(harness.library.state(), in_root) || !item_at(harness.library.state(), below)) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(item_at(harness.library.state(), in_root));
    EXPECT_TRUE(item_at(harness.library.state(), below));
  }
  EXPECT_EQ(budget->used, 300u);
}

TEST(RestartWatcher, WhileLockedStopsTheOldWatcherAndRefuses) {
  Harness harness{WatcherOptions{}};
  TempDir tree;
  testing::LibraryFixture(harness.library).root(tree.make_dir("root"));
  ASSERT_TRUE(restart_watcher(harness.service, harness.app));
  ASSERT_TRUE(**harness.service.running.lock());

  harness.library.exec("UPDATE settings SET password_hash = 'x'");
  harness.library.state().library.set_unlocked(false);
  auto restarted = restart_watcher(harness.service, harness.app);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().code, ErrorCode::AuthenticationRequired);
  EXPECT_FALSE(**harness.service.running.lock());
}

// A restart (a scan's end) waits, unlocked, for its new notifier to watch the
// trees while the old watcher still runs. What is asked meanwhile is asked
// last and wins when the restart ends: watching turned off or the library
// locked leave no watcher running and nothing says it watches; a later
// restart runs on the later settings. What the overtaken notifier alone saw
// (a file in the root it added) still reaches the library, by the next
// watcher that runs.
TEST(RestartWatcher, WhatIsAskedWhileARestartWaitsWins) {
  struct Case {
    const char* name;
    std::function<void(Harness&, const std::string& third_root)> request;
    bool watching_after;
    // Brings watching back, when the request ended it.
    std::function<void(Harness&)> resume;
  };
  const Case cases[] = {
      {"watching turned off",
       [](Harness& h, const std::string&) {
         h.library.exec("UPDATE settings SET watch_changes = 0");
         EXPECT_TRUE(restart_watcher(h.service, h.app));
       },
       false,
       [](Harness& h) { h.library.exec("UPDATE settings SET watch_changes = 1"); }},
      {"locked",
       [](Harness& h, const std::string&) {
         h.library.exec("UPDATE settings SET password_hash = 'x'");
         h.library.state().library.set_unlocked(false);
         EXPECT_TRUE(stop_watcher(h.service));
       },
       false, [](Harness& h) { h.library.state().library.set_unlocked(true); }},
      {"a root added",
       [](Harness& h, const std::string& third_root) {
         testing::LibraryFixture(h.library).root(third_root);
         EXPECT_TRUE(restart_watcher(h.service, h.app));
       },
       true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::GatedNotifier::Gate gate;
    gate.only = 1;  // the restart's; the first watcher's passes
    Harness harness{WatcherOptions{testing::GatedNotifier::factory(gate), nullptr}};
    TempDir tree;
    testing::LibraryFixture(harness.library).root(tree.make_dir("first"));
    ASSERT_TRUE(restart_watcher(harness.service, harness.app));
    const std::string added = tree.make_dir("added");
    const std::string third = tree.make_dir("third");
    testing::LibraryFixture(harness.library).root(added);

    auto restart = std::async(std::launch::async, [&] { return restart_watcher(harness.service, harness.app); });
    ASSERT_TRUE(gate.wait_until(gate.waits, 1, kWait));
    const std::string seen = added + "/seen-by-the-restart.txt";
    write_file(seen, "s");
    ASSERT_TRUE(gate.wait_until(gate.delivered, 1, kWait));
    const std::size_t before = payloads(harness.events, events::kWatcherStatusChanged).size();
    c.request(harness, third);
    gate.open();
    EXPECT_TRUE(restart.get());

    EXPECT_EQ(static_cast<bool>(**harness.service.running.lock()), c.watching_after);
    EXPECT_EQ(watcher_threads(c.watching_after ? 1u : 0u), c.watching_after ? 1u : 0u);
    const std::vector<json> statuses = payloads(harness.events, events::kWatcherStatusChanged);
    for (std::size_t i = before; i < statuses.size(); ++i) {
      if (!c.watching_after) {
        EXPECT_NE(statuses[i]["status"]["message"], "Surveillance active.") << i;
      }
    }
    if (c.resume) {
      c.resume(harness);
      ASSERT_TRUE(restart_watcher(harness.service, harness.app));
    }
    const std::string later = third + "/after-the-requests.txt";
    write_file(later, "l");
    EXPECT_TRUE(indexed_soon(harness.library.state(), {seen}));
    if (c.watching_after) {
      EXPECT_TRUE(indexed_soon(harness.library.state(), {later}));
    }
  }
}

TEST(RestartWatcher, DuringAScanKeepsTheScanStateButStillTellsTheFrontEnd) {
  Harness harness{WatcherOptions{}};
  TempDir tree;
  testing::LibraryFixture(harness.library).root(tree.make_dir("root"));
  ASSERT_TRUE(harness.library.state().begin_scan("scan-1"));
  ASSERT_TRUE(restart_watcher(harness.service, harness.app));
  auto statuses = payloads(harness.events, events::kWatcherStatusChanged);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["status"]["state"], "scanning");
  EXPECT_EQ(statuses[0]["status"]["activeScanId"], "scan-1");
}

// Roots exist and nothing watches them: the status must not say otherwise.
TEST(RestartWatcher, NotifierThatCannotStartPublishesItsCauseAsAnError) {
  FakeNotifierHub hub;
  Harness harness{WatcherOptions{hub.factory(), nullptr}};
  TempDir tree;
  testing::LibraryFixture(harness.library).root(tree.make_dir("root"));
  hub.fail_next_create(new_app_error(ErrorCode::Io, platform::notify_messages::kInstanceLimit, true));
  ASSERT_TRUE(restart_watcher(harness.service, harness.app));
  EXPECT_EQ(names(harness.events), (std::vector<std::string>{std::string(events::kBackgroundError),
                                                             std::string(events::kWatcherStatusChanged)}));
  const json error = payloads(harness.events, events::kBackgroundError)[0];
  EXPECT_EQ(error["operation"], "watch-root");
  EXPECT_EQ(error["error"]["message"], platform::notify_messages::kInstanceLimit);
  const json status = payloads(harness.events, events::kWatcherStatusChanged)[0]["status"];
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["message"], platform::notify_messages::kInstanceLimit);
}

TEST(StopWatcher, PoisonedServiceLockIsUnknown) {
  Harness harness{WatcherOptions{}};
  harness.service.running.mark_poisoned();
  for (auto status : {stop_watcher(harness.service), restart_watcher(harness.service, harness.app)}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, ErrorCode::Unknown);
    EXPECT_EQ(status.error().message, "L’état local de l’application est momentanément indisponible.");
  }
}

// ---------------------------------------------------------------------------
// Debounce and scan wait, on a clock moved by hand and a notifier driven by
// hand; the files are real so each batch names the items it indexed.

class ManualWatcherTest : public ::testing::Test {
 protected:
  ManualWatcherTest() : harness_(std::make_unique<Harness>(WatcherOptions{hub_.factory(), &clock_})) {
    root_ = tree_.make_dir("root");
    testing::LibraryFixture(harness_->library).root(root_);
    EXPECT_TRUE(restart_watcher(harness_->service, harness_->app));
    events().clear();
  }
  ~ManualWatcherTest() override {
    clock_.release();
    harness_.reset();
  }

  state::AppState& state() { return harness_->library.state(); }
  testing::RecordingEventSink& events() { return harness_->events; }

  // A real file, reported created; answers its path.
  std::string create(const std::string& name) {
    const std::string path = tree_.write("root/" + name, name);
    EXPECT_TRUE(hub_.deliver_change(NotifyKind::Create, {path}));
    return path;
  }

  std::set<std::int64_t> ids_of(std::initializer_list<std::string> paths) {
    std::set<std::int64_t> ids;
    for (const std::string& path : paths)
      if (auto id = item_at(state(), path)) ids.insert(*id);
    return ids;
  }

  static std::set<std::int64_t> affected(const json& report) {
    std::set<std::int64_t> ids;
    for (const auto& id : report["affectedItemIds"]) ids.insert(id.get<std::int64_t>());
    return ids;
  }

  ManualClock clock_;
  FakeNotifierHub hub_;
  TempDir tree_;
  std::string root_;
  std::unique_ptr<Harness> harness_;
};

TEST_F(ManualWatcherTest, DeadlineIsTakenAtTheFirstChangeAndNotMovedByLaterOnes) {
  using std::chrono::milliseconds;
  const std::string a = create("a.txt");
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(milliseconds(300));
  const std::string b = create("b.txt");
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  EXPECT_TRUE(events().events().empty()) << "the batch closed before its deadline";

  clock_.advance(milliseconds(100));  // 400 ms: past the first deadline
  ASSERT_TRUE(events().wait_for(events::kWatcherStatusChanged, 1, kWait));
  const std::string c = create("c.txt");
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(milliseconds(349));
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  EXPECT_EQ(events().named(events::kExternalChangesDetected).size(), 1u);
  clock_.advance(milliseconds(1));
  ASSERT_TRUE(events().wait_for(events::kWatcherStatusChanged, 2, kWait));

  auto reports = payloads(events(), events::kExternalChangesDetected);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(affected(reports[0]), ids_of({a, b}));
  EXPECT_EQ(affected(reports[1]), ids_of({c}));
  EXPECT_EQ(reports[0]["kind"], "created");
}

TEST_F(ManualWatcherTest, BurstOnThreeFilesIsOneReconciliation) {
  const std::string paths[] = {tree_.write("root/x", "x"), tree_.write("root/y", "y"), tree_.write("root/z", "z")};
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(hub_.deliver_change(NotifyKind::Modify, {paths[i % 3]}, ModifyKind::Data));
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kDebounceWindow);
  ASSERT_TRUE(events().wait_for(events::kWatcherStatusChanged, 1, kWait));

  auto reports = payloads(events(), events::kExternalChangesDetected);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(affected(reports[0]), ids_of({paths[0], paths[1], paths[2]}));
  EXPECT_EQ(reports[0]["kind"], "updated");
}

// A new folder's entries are read by one walk: a change reported before the
// walk read the file is in what it read and is not looked at again, one
// reported after it is.
TEST_F(ManualWatcherTest, ChangeReportedBeforeANewFolderIsWalkedIsReadOnceAndOneAfterIsApplied) {
  const std::string folder = tree_.make_dir("root/fresh");
  const std::string file = tree_.write("root/fresh/a.txt", "a");
  ASSERT_TRUE(hub_.deliver_change(NotifyKind::Create, {folder}));
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  auto size_of = [&](const std::string& path) {
    return testing::query_int(harness_->library,
                              "SELECT size_bytes FROM items WHERE id = " + std::to_string(item_at(state(), path).value_or(0)));
  };
  {
    // The batch closes and waits for the library while the file changes.
    auto held = state().library.lock_slot();
    ASSERT_TRUE(held);
    clock_.advance(kDebounceWindow);
    std::ofstream(file, std::ios::app) << "bc";
    ASSERT_TRUE(hub_.deliver_change(NotifyKind::Modify, {file}, ModifyKind::Data));
  }
  ASSERT_TRUE(events().wait_for(events::kWatcherStatusChanged, 1, kWait));
  EXPECT_EQ(affected(payloads(events(), events::kExternalChangesDetected)[0]), ids_of({folder, file}));
  EXPECT_EQ(size_of(file), 3);

  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kDebounceWindow);
  std::ofstream(file, std::ios::app) << "de";
  ASSERT_TRUE(hub_.deliver_change(NotifyKind::Modify, {file}, ModifyKind::Data));
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  EXPECT_EQ(events().named(events::kExternalChangesDetected).size(), 1u) << "the walked file was looked at again";
  clock_.advance(kDebounceWindow);
  ASSERT_TRUE(events().wait_for(events::kWatcherStatusChanged, 2, kWait));
  auto reports = payloads(events(), events::kExternalChangesDetected);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(affected(reports[1]), ids_of({file}));
  EXPECT_EQ(size_of(file), 5);
}

// A rename and then a save at the new name inside one window: the disk,
// read when the window closes, shows another file at the new name, but the
// rename was reported, so the item follows it and the save is its change.
// Each case acts on the real tree and reports what inotify would, in order.
TEST_F(ManualWatcherTest, RenameThenSaveAtTheNewNameInOneWindowKeepsTheItem) {
  struct Step {
    enum { Rename, Write, Remove, MakeDir } op;
    std::string from;  // below the root
    std::string to;    // Rename only
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string item_at;                  // where the seeded item must be
    std::string item_status;              // and its status
    std::optional<std::string> bare_at;   // a new, bare item expected there
  };
  using S = Step;
  const std::vector<Case> cases = {
      {"rename, then a temporary renamed over the new name (sed -i)",
       {{S::Rename, "a1.txt", "b1.txt"}, {S::Write, "sedXy12", ""}, {S::Rename, "sedXy12", "b1.txt"}},
       "b1.txt", "available", std::nullopt},
      {"rename, then an editor's hidden temporary renamed over it",
       {{S::Rename, "a2.txt", "b2.txt"}, {S::Write, ".b2.txt.swp", ""}, {S::Rename, ".b2.txt.swp", "b2.txt"}},
       "b2.txt", "available", std::nullopt},
      {"rename, then a save that renames the file aside as a backup (vim)",
       {{S::Rename, "a3.txt", "b3.txt"}, {S::Rename, "b3.txt", "b3.txt~"}, {S::Write, "b3.txt", ""}},
       "b3.txt", "available", "b3.txt~"},
      {"rename, then the new name deleted and made a folder",
       {{S::Rename, "a4.txt", "b4"}, {S::Remove, "b4", ""}, {S::MakeDir, "b4", ""}},
       "b4", "missing", std::nullopt},
  };
  testing::LibraryFixture rows(harness_->library);
  const std::int64_t tag = rows.tag("Suivi");
  std::vector<std::int64_t> seeded;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = tree_.write("root/a" + std::to_string(i + 1) + ".txt", "premier");
    ASSERT_TRUE(reconcile_watch_batch(state(), {path}));
    seeded.push_back(item_at(state(), path).value_or(0));
    ASSERT_NE(seeded.back(), 0);
    rows.link(seeded.back(), tag);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::size_t before = events().named(events::kWatcherStatusChanged).size();
    for (const Step& step : c.steps) {
      const std::string from = root_ + "/" + step.from;
      const std::string to = root_ + "/" + step.to;
      switch (step.op) {
        case Step::Rename:
          fs::rename(from, to);
          ASSERT_TRUE(hub_.deliver_change(NotifyKind::Modify, {from, to}, ModifyKind::Name));
          break;
        case Step::Write:
          write_file(from, "enregistré de nouveau");
          ASSERT_TRUE(hub_.deliver_change(NotifyKind::Create, {from}));
          break;
        case Step::Remove:
          fs::remove(from);
          ASSERT_TRUE(hub_.deliver_change(NotifyKind::Remove, {from}));
          break;
        case Step::MakeDir:
          fs::create_directory(from);
          ASSERT_TRUE(hub_.deliver_change(NotifyKind::Create, {from}));
          break;
      }
    }
    ASSERT_TRUE(clock_.wait_for_timed_wait());
    clock_.advance(kDebounceWindow);
    ASSERT_TRUE(events().wait_for(events::kWatcherStatusChanged, before + 1, kWait));

    const std::string target = root_ + "/" + c.item_at;
    const std::int64_t id = seeded[i];
    EXPECT_EQ(status_of(state(), id), c.item_status);
    if (c.item_status == "available") {
      EXPECT_EQ(item_at(state(), target), id);
    } else {
      EXPECT_NE(item_at(state(), target), id) << "the item went onto an entry of another kind";
    }
    EXPECT_EQ(testing::query_int(harness_->library,
                                 "SELECT COUNT(*) FROM item_tags WHERE item_id = " + std::to_string(id)),
              1);
    if (c.bare_at) {
      const auto other = item_at(state(), root_ + "/" + *c.bare_at);
      ASSERT_TRUE(other.has_value());
      EXPECT_NE(*other, id);
      EXPECT_EQ(testing::query_int(harness_->library,
                                   "SELECT COUNT(*) FROM item_tags WHERE item_id = " + std::to_string(*other)),
                0);
    }
  }
}

TEST_F(ManualWatcherTest, WindowWithOnlyANotifierErrorReconcilesNothing) {
  ASSERT_TRUE(hub_.deliver(platform::NotifyError{
      new_app_error(ErrorCode::Io, platform::notify_messages::kWatchLimit, true), std::nullopt}));
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kDebounceWindow);
  // The next batch shows that the first one ended without a report.
  const std::string a = create("a.txt");
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kDebounceWindow);
  ASSERT_TRUE(events().wait_for(events::kWatcherStatusChanged, 1, kWait));

  EXPECT_EQ(names(events()), (std::vector<std::string>{std::string(events::kBackgroundError),
                                                       std::string(events::kExternalChangesDetected),
                                                       std::string(events::kWatcherStatusChanged)}));
  auto error = payloads(events(), events::kBackgroundError)[0];
  EXPECT_EQ(error["operation"], "watcher-event");
  // The notifier's own text reaches the user.
  EXPECT_EQ(error["error"]["message"], platform::notify_messages::kWatchLimit);
  EXPECT_EQ(affected(payloads(events(), events::kExternalChangesDetected)[0]), ids_of({a}));
}

// The program's own restarts lose nothing: a batch cut short by a stop is
// reconciled by the next watcher.
TEST_F(ManualWatcherTest, StopDuringAWindowKeepsTheBatchForTheNextWatcher) {
  const std::string a = create("a.txt");
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  ASSERT_TRUE(stop_watcher(harness_->service));
  EXPECT_TRUE(events().events().empty());
  EXPECT_EQ(item_at(state(), a), std::nullopt);
  EXPECT_FALSE(hub_.has_live());

  ASSERT_TRUE(restart_watcher(harness_->service, harness_->app));
  ASSERT_TRUE(events().wait_for(events::kExternalChangesDetected, 1, kWait));
  EXPECT_EQ(affected(payloads(events(), events::kExternalChangesDetected)[0]), ids_of({a}));
  EXPECT_EQ(payloads(events(), events::kExternalChangesDetected)[0]["kind"], "created");
}

TEST_F(ManualWatcherTest, BatchWaitsForTheScanThenReconciles) {
  ASSERT_TRUE(state().begin_scan("scan-1"));
  const std::string a = create("a.txt");
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kDebounceWindow);
  for (std::size_t sleep = 1; sleep <= 3; ++sleep) {
    ASSERT_TRUE(clock_.wait_for_sleep(sleep));
    EXPECT_TRUE(events().named(events::kExternalChangesDetected).empty());
    if (sleep == 3) {
      ASSERT_TRUE(state().finish_scan("scan-1", ScanEnd::Completed, 0));
    }
    clock_.advance(kScanWaitInterval);
  }
  ASSERT_TRUE(events().wait_for(events::kWatcherStatusChanged, 1, kWait));
  EXPECT_EQ(clock_.sleeps(), 3u);
  EXPECT_EQ(affected(payloads(events(), events::kExternalChangesDetected)[0]), ids_of({a}));
}

// A batch that outwaits the wait is kept, not refused: it is applied once
// the scan has ended and its end has restarted the watcher. The user is told
// once that the changes will follow.
TEST_F(ManualWatcherTest, BatchThatOutwaitsAScanIsAppliedAfterIt) {
  ASSERT_TRUE(state().begin_scan("scan-1"));
  const std::string a = create("a.txt");
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kDebounceWindow);
  ASSERT_TRUE(clock_.wait_for_sleep(1));
  auto waiting = state().indexer_status_snapshot();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->state, IndexerState::Scanning);  // the scan's state stays
  EXPECT_EQ(waiting->pending_changes, 1u);
  for (std::size_t sleep = 1; sleep <= 20; ++sleep) {
    ASSERT_TRUE(clock_.wait_for_sleep(sleep)) << sleep;
    clock_.advance(kScanWaitInterval);
  }
  ASSERT_TRUE(events().wait_for(events::kBackgroundError, 1, kWait));
  EXPECT_EQ(clock_.sleeps(), 20u);
  auto error = payloads(events(), events::kBackgroundError)[0];
  EXPECT_EQ(error["operation"], "watcher-reconcile");
  EXPECT_EQ(error["error"]["code"], "scanInProgress");
  EXPECT_EQ(error["error"]["message"], kChangesAfterScanMessage);
  EXPECT_EQ(item_at(state(), a), std::nullopt);

  // A second batch during the same scan joins the first without a second notice.
  const std::string b = create("b.txt");
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kDebounceWindow);
  for (std::size_t sleep = 21; sleep <= 40; ++sleep) {
    ASSERT_TRUE(clock_.wait_for_sleep(sleep)) << sleep;
    clock_.advance(kScanWaitInterval);
  }

  ASSERT_TRUE(state().finish_scan("scan-1", ScanEnd::Completed, 0));
  ASSERT_TRUE(restart_watcher(harness_->service, harness_->app));
  ASSERT_TRUE(events().wait_for(events::kExternalChangesDetected, 1, kWait));
  EXPECT_EQ(affected(payloads(events(), events::kExternalChangesDetected)[0]), ids_of({a, b}));
  EXPECT_EQ(events().named(events::kBackgroundError).size(), 1u);
}

// A rename and the save after it that wait for a scan's end keep the
// rename with them: the item is carried once the batch lands.
TEST_F(ManualWatcherTest, RenameThenSaveThatWaitForAScanStillCarryTheItem) {
  const std::string a = tree_.write("root/a.txt", "premier");
  ASSERT_TRUE(reconcile_watch_batch(state(), {a}));
  const std::optional<std::int64_t> id = item_at(state(), a);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(state().begin_scan("scan-1"));
  const std::string b = root_ + "/b.txt";
  const std::string temporary = root_ + "/b.txt.tmp";
  fs::rename(a, b);
  ASSERT_TRUE(hub_.deliver_change(NotifyKind::Modify, {a, b}, ModifyKind::Name));
  write_file(temporary, "enregistré de nouveau");
  ASSERT_TRUE(hub_.deliver_change(NotifyKind::Create, {temporary}));
  fs::rename(temporary, b);
  ASSERT_TRUE(hub_.deliver_change(NotifyKind::Modify, {temporary, b}, ModifyKind::Name));
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kDebounceWindow);
  for (std::size_t sleep = 1; sleep <= 20; ++sleep) {
    ASSERT_TRUE(clock_.wait_for_sleep(sleep)) << sleep;
    clock_.advance(kScanWaitInterval);
  }
  ASSERT_TRUE(events().wait_for(events::kBackgroundError, 1, kWait));
  EXPECT_EQ(item_at(state(), b), std::nullopt);

  ASSERT_TRUE(state().finish_scan("scan-1", ScanEnd::Completed, 0));
  ASSERT_TRUE(restart_watcher(harness_->service, harness_->app));
  ASSERT_TRUE(events().wait_for(events::kExternalChangesDetected, 1, kWait));
  EXPECT_EQ(item_at(state(), b), id);
  EXPECT_EQ(status_of(state(), *id), "available");
}

// A batch whose write fails for a passing cause is kept: it is tried again on
// a timer that backs off, the user is told once, the status says what waits
// and why, and it lands once the cause is gone with no further change.
TEST_F(ManualWatcherTest, BatchRefusedByTheWriteLockLandsOnARetry) {
  auto other = db::Connection::open(harness_->library.db_path(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());
  const std::string a = create("a.txt");
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kDebounceWindow);
  // The busy timeout runs in real time.
  ASSERT_TRUE(events().wait_for(events::kWatcherStatusChanged, 1, kWait));
  auto errors = payloads(events(), events::kBackgroundError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["operation"], "watcher-reconcile");
  EXPECT_EQ(errors[0]["error"]["code"], "databaseBusy");
  const json waiting = payloads(events(), events::kWatcherStatusChanged)[0]["status"];
  EXPECT_EQ(waiting["state"], "error");
  EXPECT_EQ(waiting["pendingChanges"], 1);
  EXPECT_EQ(waiting["message"], std::string(kChangesWaitingMessage) + " " + std::string(messages::kDatabaseBusy));
  EXPECT_EQ(item_at(state(), a), std::nullopt);

  // Still held at the first retry: tried, refused, not told again.
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kWriteRetryFirstWait);
  ASSERT_TRUE(events().wait_for(events::kWatcherStatusChanged, 2, kWait));
  EXPECT_EQ(events().named(events::kBackgroundError).size(), 1u);

  // The next try comes twice as late.
  ASSERT_TRUE(other->exec("ROLLBACK").has_value());
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kWriteRetryFirstWait);
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  EXPECT_TRUE(events().named(events::kExternalChangesDetected).empty());
  clock_.advance(kWriteRetryFirstWait);
  ASSERT_TRUE(events().wait_for(events::kExternalChangesDetected, 1, kWait));
  EXPECT_EQ(affected(payloads(events(), events::kExternalChangesDetected)[0]), ids_of({a}));
  auto status = state().indexer_status_snapshot();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, IndexerState::Watching);
  EXPECT_EQ(status->pending_changes, 0u);
}

// A real full disk under the library: the text names it, and the batch,
// kept meanwhile, lands with the next change once there is room again.
TEST(WatcherWriteFaults, FullDiskIsNamedAndTheKeptBatchLandsWithTheNext) {
  TempDir tree;
  const std::string disk = tree.make_dir("disk");
  testing::TmpfsMount volume(disk, 8 << 20);
  if (!volume.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ManualClock clock;
  FakeNotifierHub hub;
  auto harness = std::make_unique<Harness>(WatcherOptions{hub.factory(), &clock}, disk + "/korvane.sqlite3");
  const std::string root = tree.make_dir("root");
  testing::LibraryFixture(harness->library).root(root);
  ASSERT_TRUE(restart_watcher(harness->service, harness->app));
  // An empty journal: the next write must find room on the disk.
  harness->library.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string filler = testing::fill_volume(disk);
  harness->events.clear();

  const std::string a = tree.write("root/a.txt", "a");
  ASSERT_TRUE(hub.deliver_change(NotifyKind::Create, {a}));
  ASSERT_TRUE(clock.wait_for_timed_wait());
  clock.advance(kDebounceWindow);
  ASSERT_TRUE(harness->events.wait_for(events::kWatcherStatusChanged, 1, kWait));
  auto errors = payloads(harness->events, events::kBackgroundError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"]["code"], "databaseUnavailable");
  EXPECT_EQ(errors[0]["error"]["message"], db::kDatabaseDiskFullMessage);
  EXPECT_EQ(payloads(harness->events, events::kWatcherStatusChanged)[0]["status"]["message"],
            std::string(kChangesWaitingMessage) + " " + std::string(db::kDatabaseDiskFullMessage));

  ASSERT_EQ(std::remove(filler.c_str()), 0);
  const std::string b = tree.write("root/b.txt", "b");
  ASSERT_TRUE(hub.deliver_change(NotifyKind::Create, {b}));
  ASSERT_TRUE(clock.wait_for_timed_wait());
  clock.advance(kDebounceWindow);
  ASSERT_TRUE(harness->events.wait_for(events::kExternalChangesDetected, 1, kWait));
  for (const std::string& path : {a, b}) {
    const auto id = item_at(harness->library.state(), path);
    ASSERT_TRUE(id) << path;
    EXPECT_EQ(status_of(harness->library.state(), *id), "available") << path;
  }
  clock.release();
  harness.reset();
}

// Whether a status with `later` was published after one with `first`.
bool status_follows(const testing::RecordingEventSink& events, std::string_view first, std::string_view later) {
  bool seen_first = false;
  for (const json& event : payloads(events, events::kWatcherStatusChanged)) {
    const json& message = event["status"]["message"];
    if (!message.is_string()) continue;
    if (message == first) seen_first = true;
    if (seen_first && message == later) return true;
  }
  return false;
}

// Changes the system dropped are caught up without the user: the watcher
// rescans its roots, says so, and watches again once the scan has ended.
TEST_F(ManualWatcherTest, OverflowIsFollowedByARescanOfTheRoots) {
  const std::string missed = tree_.write("root/missed.txt", "never reported");
  ASSERT_TRUE(hub_.deliver(platform::NotifyError{
      new_app_error(ErrorCode::Io, platform::notify_messages::kOverflow, true), std::nullopt}));
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kDebounceWindow);

  EXPECT_TRUE(indexed_within(state(), missed));
  ASSERT_TRUE(within_wait([&] { return hub_.created() >= 2; })) << "the scan's end did not restart the watcher";
  ASSERT_TRUE(within_wait([&] {
    auto status = state().indexer_status_snapshot();
    return status && !status->active_scan_id && status->message == std::string(kWatchingActiveMessage);
  }));
  auto errors = payloads(events(), events::kBackgroundError);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0]["operation"], "watcher-event");
  EXPECT_EQ(errors[0]["error"]["message"], kOverflowRescanMessage);
  EXPECT_EQ(hub_.watched(), (std::vector<testing::FakeWatch>{{root_, true}}));
}

// A removable volume: the root on it is unmounted (its rows go missing, ids
// kept) and mounted again with the same files. The watcher finds it back,
// rescans it (rows available again under the same ids),
// says so, and watches it again: a file written afterwards is indexed.
TEST(WatcherMounts, RootUnmountedThenMountedAgainIsReconciledAndWatched) {
  TempDir tree;
  const std::string disk = tree.make_dir("usb");
  testing::TmpfsMount volume(disk, 1 << 20);
  if (!volume.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  auto harness = std::make_unique<Harness>(WatcherOptions{});
  state::AppState& state = harness->library.state();
  const std::string root = tree.make_dir("usb/photos");
  testing::LibraryFixture(harness->library).root(root);
  const std::string a = tree.write("usb/photos/a.txt", "a");
  ASSERT_TRUE(reconcile_watch_batch(state, {root, a}));
  const auto id = item_at(state, a);
  ASSERT_TRUE(id);
  ASSERT_TRUE(restart_watcher(harness->service, harness->app));

  ASSERT_TRUE(volume.unmount());
  ASSERT_TRUE(within_wait([&] { return status_of(state, *id) != "available"; })) << [&] {
    std::string all;
    for (const auto& e : harness->events.events()) all += e.name + " " + e.payload + "\n";
    return all;
  }();
  ASSERT_TRUE(within_wait([&] { return harness->events.named(events::kWatcherStatusChanged).size() >= 1; }));

  ASSERT_TRUE(volume.mount());
  (void)tree.write("usb/photos/a.txt", "a");
  ASSERT_TRUE(within_wait([&] { return status_follows(harness->events, kRootBackMessage, kWatchingActiveMessage); }))
      << "the root was not found back, or not watched again";
  EXPECT_EQ(status_of(state, *id), "available");
  EXPECT_EQ(item_at(state, a), id);

  const std::string b = tree.write("usb/photos/b.txt", "b");
  EXPECT_TRUE(indexed_within(state, b));
  harness.reset();
}

// The same volume absent when the watcher starts, its root the only one:
// nothing can be watched, and still the root is looked for; once the volume
// is back it is scanned and watched.
TEST(WatcherMounts, OnlyRootAbsentAtTheStartIsWatchedOnceItsVolumeIsBack) {
  TempDir tree;
  const std::string disk = tree.make_dir("usb");
  testing::TmpfsMount volume(disk, 1 << 20);
  if (!volume.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_TRUE(volume.unmount());
  auto harness = std::make_unique<Harness>(WatcherOptions{});
  state::AppState& state = harness->library.state();
  const std::string root = disk + "/photos";
  testing::LibraryFixture(harness->library).root(root);
  ASSERT_TRUE(restart_watcher(harness->service, harness->app));
  ASSERT_EQ(state.indexer_status_snapshot()->message.value_or(""), kNoRootAccessibleMessage);

  ASSERT_TRUE(volume.mount());
  const std::string a = tree.write("usb/photos/a.txt", "a");
  ASSERT_TRUE(within_wait([&] { return status_follows(harness->events, kRootBackMessage, kWatchingActiveMessage); }))
      << [&] {
           std::string all;
           for (const auto& e : harness->events.events()) all += e.name + " " + e.payload + "\n";
           return all;
         }();
  EXPECT_TRUE(item_at(state, a));
  const std::string b = tree.write("usb/photos/b.txt", "b");
  EXPECT_TRUE(indexed_within(state, b));
  harness.reset();
}

// A mount table the test changes by hand.
class SettableMountTable final : public platform::MountTable {
 public:
  explicit SettableMountTable(std::vector<std::string> points) : points_(std::move(points)) {}
  std::vector<std::string> mount_points() const override {
    std::lock_guard lock(mutex_);
    return points_;
  }
  void set(std::vector<std::string> points) {
    std::lock_guard lock(mutex_);
    points_ = std::move(points);
  }
  void add(std::string point) {
    std::lock_guard lock(mutex_);
    points_.push_back(std::move(point));
  }
  void remove(const std::string& point) {
    std::lock_guard lock(mutex_);
    std::erase(points_, point);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> points_;
};

// A root lost while watched comes back without any change of the mounts: it
// is looked for on the timer, rescanned and watched again. The folder a
// volume covered, left at the path when the volume went, is not the root.
TEST(WatcherLostRoots, RootBackWithoutAMountIsFoundOnTheTimer) {
  using Step = std::function<void(const std::string& root, SettableMountTable& mounts)>;
  struct Case {
    const char* name;
    Step before_loss;  // run before the notifier reports the loss
    Step back;         // none: the root is back before the loss is noted
  };
  auto move = [](const std::string& from, const std::string& to) { fs::rename(from, to); };
  auto copy = [](const std::string& from, const std::string& to) { fs::copy(from, to, fs::copy_options::recursive); };
  const std::vector<Case> cases = {
      {"renamed away and back", [&](const std::string& root, SettableMountTable&) { move(root, root + ".away"); },
       [&](const std::string& root, SettableMountTable&) { move(root + ".away", root); }},
      {"replaced by a copy", [&](const std::string& root, SettableMountTable&) { move(root, root + ".old"); },
       [&](const std::string& root, SettableMountTable&) { copy(root + ".old", root); }},
      {"replaced before the loss is noted",
       [&](const std::string& root, SettableMountTable&) {
         move(root, root + ".old");
         copy(root + ".old", root);
       },
       nullptr},
      {"its volume goes, leaving the empty folder it covered, then comes back",
       [&](const std::string& root, SettableMountTable& mounts) {
         move(root, root + ".volume");
         fs::create_directory(root);
         mounts.set({"/"});
       },
       [&](const std::string& root, SettableMountTable& mounts) {
         move(root, root + ".covered");
         move(root + ".volume", root);
         mounts.set({"/", root});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    const std::string root = tree.make_dir("root");
    SettableMountTable mounts({"/", root});
    ManualClock clock;
    FakeNotifierHub hub;
    auto harness = std::make_unique<Harness>(WatcherOptions{hub.factory(), &clock, &mounts});
    state::AppState& state = harness->library.state();
    testing::LibraryFixture(harness->library).root(root);
    // Only a rescan of the root that came back can index it.
    const std::string kept = tree.write("root/kept.txt", "kept");
    ASSERT_TRUE(restart_watcher(harness->service, harness->app));
    harness->events.clear();

    c.before_loss(root, mounts);
    ASSERT_TRUE(hub.deliver_change(NotifyKind::Remove, {root}));
    ASSERT_TRUE(hub.deliver(platform::NotifyError{
        new_app_error(ErrorCode::Io, platform::notify_messages::kRootLost, true), root}));
    ASSERT_TRUE(clock.wait_for_timed_wait());
    clock.advance(kDebounceWindow);
    ASSERT_TRUE(within_wait([&] {
      auto status = state.indexer_status_snapshot();
      return status && status->message == std::string(kRootAwaitedMessage);
    }));

    if (c.back) {
      // Looked for twice while away, or while only the covered folder is there.
      for (int look = 0; look < 2; ++look) {
        ASSERT_TRUE(clock.wait_for_timed_wait());
        clock.advance(kLostRootPollInterval);
        ASSERT_TRUE(clock.wait_for_timed_wait());
      }
      EXPECT_FALSE(status_follows(harness->events, kRootAwaitedMessage, kRootBackMessage)) << "found back too soon";
      EXPECT_EQ(item_at(state, kept), std::nullopt);
      c.back(root, mounts);
    }
    ASSERT_TRUE(clock.wait_for_timed_wait());
    clock.advance(kLostRootPollInterval);
    ASSERT_TRUE(within_wait([&] { return status_follows(harness->events, kRootBackMessage, kWatchingActiveMessage); }))
        << "the root was not found back, or not watched again";
    EXPECT_TRUE(item_at(state, kept));
    EXPECT_EQ(hub.created(), 2) << "the rescan's end did not restart the watcher";
    EXPECT_EQ(hub.watched(), (std::vector<testing::FakeWatch>{{root, true}}));
    clock.release();
    harness.reset();
  }
}


// ---------------------------------------------------------------------------
// Turns, owed rescans, retries and lost roots, where a scan or a request
// comes at the moment that decides.

// A notifier of the hub whose end of take-over waits for the test: the
// restart that made it holds its turn there, past its last look at later
// requests.
class HeldTakeOver final : public platform::ChangeNotifier {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool opened = false;
  };
  HeldTakeOver(std::unique_ptr<platform::ChangeNotifier> inner, Gate& gate) : inner_(std::move(inner)), gate_(gate) {}
  static platform::NotifierFactory factory(const FakeNotifierHub& hub, Gate& gate) {
    return [inner = hub.factory(), &gate](platform::NotifyHandler handler)
               -> Result<std::unique_ptr<platform::ChangeNotifier>> {
      auto made = KV_TRY(inner(std::move(handler)));
      return std::unique_ptr<platform::ChangeNotifier>(std::make_unique<HeldTakeOver>(std::move(made), gate));
    };
  }
  Status watch(const std::string& path, bool recursive) override { return inner_->watch(path, recursive); }
  void unwatch(const std::string& path) override { inner_->unwatch(path); }
  void end_take_over() override {
    std::unique_lock lock(gate_.mutex);
    gate_.reached = true;
    gate_.changed.notify_all();
    gate_.changed.wait(lock, [&] { return gate_.opened; });
    inner_->end_take_over();
  }

 private:
  std::unique_ptr<platform::ChangeNotifier> inner_;
  Gate& gate_;
};

// A stop asked while a restart is under way waits for the restart's end,
// then stops what it started: once the stop has returned nothing runs.
TEST(WatcherTurns, AStopWaitsForTheRestartUnderWayAndLeavesNothingRunning) {
  FakeNotifierHub hub;
  HeldTakeOver::Gate gate;
  Harness harness(WatcherOptions{HeldTakeOver::factory(hub, gate), nullptr});
  TempDir tree;
  testing::LibraryFixture(harness.library).root(tree.make_dir("root"));
  std::thread restart([&] { EXPECT_TRUE(restart_watcher(harness.service, harness.app)); });
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, kWait, [&] { return gate.reached; }));
  }
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    EXPECT_TRUE(stop_watcher(harness.service));
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bool stopped_during_restart = stopped;
  {
    std::lock_guard lock(gate.mutex);
    gate.opened = true;
  }
  gate.changed.notify_all();
  restart.join();
  stop.join();
  EXPECT_FALSE(stopped_during_restart) << "the stop did not wait for its turn";
  EXPECT_FALSE(hub.has_live()) << "a watcher runs after the stop";
  EXPECT_EQ(watcher_threads(0), 0u);
}

// A rescan owed when a scan begins at the moment it was to start stays owed,
// and runs after that scan, once its end has restarted the watcher.
TEST_F(ManualWatcherTest, ARescanOwedWhenAScanBeginsMeanwhileRunsAfterIt) {
  const std::string missed = tree_.write("root/missed.txt", "never reported");
  {
    // The owed rescan reads its roots from the library: it waits here, past
    // its look at the scans, while a scan begins.
    auto held = state().library.lock_slot();
    ASSERT_TRUE(held);
    ASSERT_TRUE(hub_.deliver(platform::NotifyError{
        new_app_error(ErrorCode::Io, platform::notify_messages::kOverflow, true), std::nullopt}));
    ASSERT_TRUE(clock_.wait_for_timed_wait());
    clock_.advance(kDebounceWindow);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(state().begin_scan("scan-1"));
  }
  // Time for the rescan to meet the scan and give way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(item_at(state(), missed), std::nullopt);
  ASSERT_TRUE(state().finish_scan("scan-1", ScanEnd::Completed, 0));
  ASSERT_TRUE(restart_watcher(harness_->service, harness_->app));
  EXPECT_TRUE(indexed_soon(state(), {missed})) << "the owed rescan was forgotten";
}

// A batch kept after a failed write is not tried again while a scan runs:
// the scan's end restarts the watcher, which lands it.
TEST_F(ManualWatcherTest, AKeptBatchWaitsForTheScanInsteadOfRetrying) {
  auto other = db::Connection::open(harness_->library.db_path(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());
  const std::string a = create("a.txt");
  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kDebounceWindow);
  ASSERT_TRUE(events().wait_for(events::kWatcherStatusChanged, 1, kWait));
  ASSERT_TRUE(other->exec("ROLLBACK").has_value());
  ASSERT_TRUE(state().begin_scan("scan-1"));

  ASSERT_TRUE(clock_.wait_for_timed_wait());
  clock_.advance(kWriteRetryFirstWait);
  if (clock_.wait_for_sleep(1, std::chrono::seconds(2))) {
    ADD_FAILURE() << "the kept batch was tried again while the scan runs";
    clock_.release();
  }
  EXPECT_EQ(item_at(state(), a), std::nullopt);

  ASSERT_TRUE(state().finish_scan("scan-1", ScanEnd::Completed, 0));
  ASSERT_TRUE(restart_watcher(harness_->service, harness_->app));
  EXPECT_TRUE(indexed_soon(state(), {a}));
}

// A lost root whose volume went is back only once a volume is mounted on it
// again: its folder on the device it was lost on is the empty folder the
// volume covered, and the watcher keeps waiting.
TEST(WatcherMounts, ALostRootStillOnItsOldDeviceIsNotBack) {
  TempDir tree;
  const std::string root = tree.make_dir("usb");
  ManualClock clock;
  FakeNotifierHub hub;
  SettableMountTable mounts({"/"});
  mounts.add(root);
  auto harness = std::make_unique<Harness>(WatcherOptions{hub.factory(), &clock, &mounts});
  testing::LibraryFixture(harness->library).root(root);
  ASSERT_TRUE(restart_watcher(harness->service, harness->app));
  auto back = [&] {
    for (const json& event : payloads(harness->events, events::kWatcherStatusChanged))
      if (event["status"]["message"] == kRootBackMessage) return true;
    return false;
  };
  // The volume the root was on goes.
  mounts.remove(root);
  ASSERT_TRUE(hub.deliver(platform::NotifyError{
      new_app_error(ErrorCode::Io, platform::notify_messages::kRootLost, true), root}));
  ASSERT_TRUE(clock.wait_for_timed_wait());
  clock.advance(kDebounceWindow);
  ASSERT_TRUE(clock.wait_for_timed_wait());

  mounts.add("/media/other");
  clock.advance(kLostRootPollInterval);
  ASSERT_TRUE(clock.wait_for_timed_wait());
  EXPECT_FALSE(back()) << "counted as back on the device it was lost on";

  // A volume mounted on it: now it is back.
  testing::TmpfsMount volume(root, 1 << 20);
  if (volume.mounted()) {
    mounts.add(root);
    clock.advance(kLostRootPollInterval);
    EXPECT_TRUE(within_wait(back));
  }
  clock.release();
  harness.reset();
}


// A change reported after a file was read, numbered at the mark that read
// took, while later reads of the same batch took later marks, is applied by
// the next batch: only changes reported before a read are known to be in it.
TEST(WatcherReads, AChangeNumberedAtAReadsMarkIsStillApplied) {
  TempDir tree;
  const std::string root = tree.make_dir("root");
  const std::string first = tree.make_dir("root/n1");
  const std::string g = tree.write("root/n1/g.txt", "g");
  const std::string second = tree.make_dir("root/n2");
  (void)tree.write("root/n2/sub/h.txt", "h");
  ManualClock clock;
  FakeNotifierHub hub;
  testing::FaultyFileSystem disk;
  auto harness = std::make_unique<Harness>(WatcherOptions{hub.factory(), &clock, nullptr, &disk});
  state::AppState& state = harness->library.state();
  testing::LibraryFixture(harness->library).root(root);
  ASSERT_TRUE(restart_watcher(harness->service, harness->app));
  harness->events.clear();
  // While the second new folder is listed, after the first was read and
  // before its own subfolder is: g changes and says so.
  bool changed = false;
  disk.on_listed([&](const std::string& folder, std::string_view) {
    if (changed || folder != second) return;
    changed = true;
    write_file(g, "g grown");
    EXPECT_TRUE(hub.deliver_change(NotifyKind::Modify, {g}, ModifyKind::Data));
  });
  ASSERT_TRUE(hub.deliver_change(NotifyKind::Create, {first, second}));
  ASSERT_TRUE(clock.wait_for_timed_wait());
  clock.advance(kDebounceWindow);
  ASSERT_TRUE(harness->events.wait_for(events::kExternalChangesDetected, 1, kWait));
  ASSERT_TRUE(changed);

  ASSERT_TRUE(clock.wait_for_timed_wait());
  clock.advance(kDebounceWindow);
  EXPECT_TRUE(harness->events.wait_for(events::kExternalChangesDetected, 2, kWait)) << "the change to g was dropped";
  const auto id = item_at(state, g);
  ASSERT_TRUE(id);
  EXPECT_EQ(testing::query_int(harness->library, "SELECT size_bytes FROM items WHERE id = " + std::to_string(*id)), 7);
  clock.release();
  harness.reset();
}

}  // namespace
}  // namespace korvane::watcher

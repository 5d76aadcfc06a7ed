#include "platform/notifier.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "support/fake_notifier.h"
#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;
using Results = std::vector<NotifyResult>;

// Generous: only a failing test waits this long, and CI machines are loaded.
constexpr std::chrono::seconds kWait{10};

NotifyEvent created(std::string path) { return {NotifyKind::Create, ModifyKind::Any, {std::move(path)}}; }
NotifyEvent removed(std::string path) { return {NotifyKind::Remove, ModifyKind::Any, {std::move(path)}}; }
NotifyEvent written(std::string path) { return {NotifyKind::Modify, ModifyKind::Data, {std::move(path)}}; }
NotifyEvent touched(std::string path) { return {NotifyKind::Modify, ModifyKind::Metadata, {std::move(path)}}; }
NotifyEvent renamed(std::string from, std::string to) {
  return {NotifyKind::Modify, ModifyKind::Name, {std::move(from), std::move(to)}};
}

// Keeps what the notifier delivers; can hold the notifier's thread in the
// handler to let the system's queue fill up.
class Recorder {
 public:
  NotifyHandler handler() {
    return [this](NotifyResult result) {
      std::unique_lock lock(mutex_);
      results_.push_back(std::move(result));
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    };
  }

  bool wait_for(const std::function<bool(const Results&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return done(results_); });
  }
  bool wait_for_event(const NotifyEvent& expected) {
    return wait_for([&](const Results& results) { return contains(results, expected); });
  }
  // Every path reported by some event of `kind`.
  bool wait_for_paths(NotifyKind kind, const std::vector<std::string>& paths) {
    return wait_for([&](const Results& results) {
      const std::set<std::string> seen = reported(results, kind);
      return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return seen.count(p) != 0; });
    });
  }
  bool wait_for_error(std::string_view message) {
    return wait_for([&](const Results& results) { return count_errors(results, message) > 0; });
  }

  Results snapshot() const {
    std::lock_guard lock(mutex_);
    return results_;
  }
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }

  static bool contains(const Results& results, const NotifyEvent& expected) {
    return std::any_of(results.begin(), results.end(), [&](const NotifyResult& r) {
      const auto* event = std::get_if<NotifyEvent>(&r);
      return event != nullptr && *event == expected;
    });
  }
  static std::set<std::string> reported(const Results& results, std::optional<NotifyKind> kind = std::nullopt) {
    std::set<std::string> paths;
    for (const NotifyResult& r : results) {
      const auto* event = std::get_if<NotifyEvent>(&r);
      if (event != nullptr && (!kind || event->kind == *kind)) paths.insert(event->paths.begin(), event->paths.end());
    }
    return paths;
  }
  static int count_errors(const Results& results, std::string_view message) {
    return static_cast<int>(std::count_if(results.begin(), results.end(), [&](const NotifyResult& r) {
      const auto* error = std::get_if<NotifyError>(&r);
      return error != nullptr && error->error.message == message;
    }));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Results results_;
  bool held_ = false;
};

bool has_path_below(const std::set<std::string>& paths, const std::string& prefix) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return p.rfind(prefix, 0) == 0; });
}

class NotifierTest : public ::testing::Test {
 protected:
  void start(bool recursive = true, InotifyOptions options = {}) {
    auto made = InotifyNotifier::create(recorder.handler(), options);
    ASSERT_TRUE(made.has_value());
    notifier = std::move(*made);
    ASSERT_TRUE(notifier->watch(root, recursive).has_value());
    ASSERT_TRUE(notifier->wait_until_idle(kWait));
  }

  // Holds the notifier's thread in the handler and overfills the system's
  // queue with changes in the root; false when the queue has no usable limit.
  bool overflow_the_queue() {
    int queue_limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
    if (queue_limit <= 0 || queue_limit > 1'000'000) return false;
    const std::size_t before = recorder.snapshot().size();
    recorder.hold(true);
    dir.write("root/trigger.txt");
    EXPECT_TRUE(recorder.wait_for([&](const Results& r) { return r.size() > before; }));
    const int a = ::open((root + "/a").c_str(), O_CREAT | O_WRONLY, 0600);
    const int b = ::open((root + "/b").c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    // Alternating files, so that the system cannot merge repeated events.
    for (int i = 0; i < queue_limit / 2 + 100; ++i) {
      EXPECT_EQ(::write(a, "x", 1), 1);
      EXPECT_EQ(::write(b, "x", 1), 1);
    }
    ::close(a);
    ::close(b);
    recorder.hold(false);
    return true;
  }

  // A probe written last: once it is reported, whatever came before it was too.
  void write_probe_and_wait(const std::string& path) {
    dir.write(path.substr(dir.path().size() + 1), "p");
    ASSERT_TRUE(recorder.wait_for_event(created(path)));
  }

  // Destroyed in reverse: the notifier first, then what it calls and watches.
  TempDir dir;
  std::string root = dir.make_dir("root");
  Recorder recorder;
  std::unique_ptr<InotifyNotifier> notifier;
};

TEST_F(NotifierTest, FileChangesInTheRootCarryTheirKinds) {
  start();
  const std::string file = root + "/a.txt";
  struct Step {
    const char* what;
    std::function<void()> act;
    NotifyEvent expected;
  };
  const Step steps[] = {
      {"create", [&] { dir.write("root/a.txt"); }, created(file)},
      {"write", [&] { std::ofstream(file, std::ios::app) << "more"; }, written(file)},
      {"chmod", [&] { ASSERT_EQ(::chmod(file.c_str(), 0600), 0); }, touched(file)},
      {"unlink", [&] { fs::remove(file); }, removed(file)},
      {"mkdir", [&] { fs::create_directory(root + "/d"); }, created(root + "/d")},
      {"rmdir", [&] { fs::remove(root + "/d"); }, removed(root + "/d")},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_TRUE(recorder.wait_for_event(step.expected));
  }
}

TEST_F(NotifierTest, MovesInsideTheTreeAreOneNameEventWithBothPaths) {
  dir.write("root/sub/inner.txt");
  dir.write("root/top.txt");
  dir.make_dir("root/folder/below");
  dir.make_dir("root/other");
  start();
  struct Case {
    std::string from, to;
  };
  const Case cases[] = {
      {root + "/top.txt", root + "/renamed.txt"},
      {root + "/sub/inner.txt", root + "/inner.txt"},
      {root + "/renamed.txt", root + "/sub/deeper.txt"},
      {root + "/folder", root + "/other/folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    fs::rename(c.from, c.to);
    EXPECT_TRUE(recorder.wait_for_event(renamed(c.from, c.to)));
  }
  // Paired by the system's cookie: neither end looks like a removal or a creation.
  const std::set<std::string> removed_or_created = [&] {
    const Results results = recorder.snapshot();
    std::set<std::string> paths = Recorder::reported(results, NotifyKind::Remove);
    paths.merge(Recorder::reported(results, NotifyKind::Create));
    return paths;
  }();
  EXPECT_TRUE(removed_or_created.empty());
}

TEST_F(NotifierTest, ChangesBelowARenamedFolderCarryTheNewPath) {
  dir.write("root/a/b/c/old.txt");
  dir.make_dir("root/q");
  start();
  fs::rename(root + "/a", root + "/z");
  ASSERT_TRUE(recorder.wait_for_event(renamed(root + "/a", root + "/z")));
  dir.write("root/z/b/c/new.txt");
  EXPECT_TRUE(recorder.wait_for_event(created(root + "/z/b/c/new.txt")));

  // Into another folder of the tree, then a change two levels below.
  fs::rename(root + "/z/b", root + "/q/b");
  ASSERT_TRUE(recorder.wait_for_event(renamed(root + "/z/b", root + "/q/b")));
  const std::size_t moved_at = recorder.snapshot().size();
  std::ofstream(root + "/q/b/c/old.txt", std::ios::app) << "x";
  EXPECT_TRUE(recorder.wait_for_event(written(root + "/q/b/c/old.txt")));
  fs::create_directory(root + "/q/b/c/fresh");
  dir.write("root/q/b/c/fresh/f.txt");
  EXPECT_TRUE(recorder.wait_for_paths(NotifyKind::Create, {root + "/q/b/c/fresh/f.txt"}));

  const Results results = recorder.snapshot();
  EXPECT_FALSE(has_path_below(Recorder::reported(results), root + "/a/"));
  const Results after_move(results.begin() + static_cast<std::ptrdiff_t>(moved_at), results.end());
  EXPECT_FALSE(has_path_below(Recorder::reported(after_move), root + "/z/"));
}

TEST_F(NotifierTest, FolderMovedOutIsRemovedAndNoLongerFollowed) {
  dir.write("root/out/x/y.txt");
  const std::string elsewhere = dir.make_dir("elsewhere");
  start();
  fs::rename(root + "/out", elsewhere + "/out");
  ASSERT_TRUE(recorder.wait_for_event(removed(root + "/out")));
  ASSERT_TRUE(notifier->wait_until_idle(kWait));

  std::ofstream(elsewhere + "/out/x/y.txt", std::ios::app) << "x";
  dir.write("elsewhere/out/x/z.txt");
  write_probe_and_wait(root + "/probe.txt");
  const std::set<std::string> paths = Recorder::reported(recorder.snapshot());
  EXPECT_FALSE(has_path_below(paths, root + "/out/"));
  EXPECT_FALSE(has_path_below(paths, elsewhere));
}

TEST_F(NotifierTest, FolderMovedInIsReportedWithItsContentsAndFollowed) {
  dir.write("elsewhere/in/x/y.txt");
  dir.write("elsewhere/in/z.txt");
  start();
  fs::rename(dir.join("elsewhere/in"), root + "/in");
  EXPECT_TRUE(recorder.wait_for_paths(
      NotifyKind::Create, {root + "/in", root + "/in/z.txt", root + "/in/x", root + "/in/x/y.txt"}));
  ASSERT_TRUE(notifier->wait_until_idle(kWait));
  std::ofstream(root + "/in/x/y.txt", std::ios::app) << "x";
  EXPECT_TRUE(recorder.wait_for_event(written(root + "/in/x/y.txt")));
}

TEST_F(NotifierTest, FolderDeletedWithItsContentsReportsEveryEntryAndCanComeBack) {
  dir.write("root/d/e/f.txt");
  dir.write("root/d/g.txt");
  start();
  fs::remove_all(root + "/d");
  EXPECT_TRUE(recorder.wait_for_paths(NotifyKind::Remove,
                                      {root + "/d", root + "/d/e", root + "/d/e/f.txt", root + "/d/g.txt"}));
  dir.write("root/d/e/h.txt");
  EXPECT_TRUE(recorder.wait_for_paths(NotifyKind::Create, {root + "/d", root + "/d/e", root + "/d/e/h.txt"}));
}

// The folder's own watch is added only after the system reported the folder,
// so what is made in it right away must come from listing it.
TEST_F(NotifierTest, FilesMadeRightAfterTheirFolderAreReported) {
  start();
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string base = "root/n" + std::to_string(i);
    expected.push_back(dir.write(base + "/deep/er/f.txt", "x"));
    expected.push_back(dir.write(base + "/g.txt", "x"));
    expected.push_back(dir.join(base + "/deep"));
  }
  EXPECT_TRUE(recorder.wait_for_paths(NotifyKind::Create, expected));
  // And the new folders are watched from then on.
  ASSERT_TRUE(notifier->wait_until_idle(kWait));
  fs::remove(root + "/n7/deep/er/f.txt");
  EXPECT_TRUE(recorder.wait_for_event(removed(root + "/n7/deep/er/f.txt")));

  // Renamed at once, perhaps before its watch exists: followed under its new name.
  expected.clear();
  for (int i = 0; i < 40; ++i) {
    const std::string from = root + "/m" + std::to_string(i);
    const std::string to = root + "/r" + std::to_string(i);
    fs::create_directories(from + "/sub");
    fs::rename(from, to);
    expected.push_back(dir.write("root/r" + std::to_string(i) + "/sub/f.txt", "x"));
  }
  EXPECT_TRUE(recorder.wait_for_paths(NotifyKind::Create, expected));
}

TEST_F(NotifierTest, NonRecursiveWatchReportsOnlyTheFolderItsOwnEntries) {
  dir.make_dir("root/sub");
  start(/*recursive=*/false);
  dir.write("root/sub/inner.txt");
  fs::create_directory(root + "/new");
  dir.write("root/new/x.txt");
  fs::rename(root + "/sub", root + "/sub2");
  dir.write("root/sub2/later.txt");
  write_probe_and_wait(root + "/probe.txt");

  const Results results = recorder.snapshot();
  EXPECT_TRUE(Recorder::contains(results, created(root + "/new")));
  EXPECT_TRUE(Recorder::contains(results, renamed(root + "/sub", root + "/sub2")));
  const std::set<std::string> paths = Recorder::reported(results);
  EXPECT_FALSE(has_path_below(paths, root + "/sub/"));
  EXPECT_FALSE(has_path_below(paths, root + "/sub2/"));
  EXPECT_FALSE(has_path_below(paths, root + "/new/"));
}

// The program's own folder below a watched root: its writes never come back.
TEST_F(NotifierTest, SkippedFoldersAreNeverWatchedAtAnyDepth) {
  dir.write("root/.local/share/own/library.sqlite3");
  dir.write("root/.local/share/own/backups/old.bak");
  auto made = InotifyNotifier::create(recorder.handler());
  ASSERT_TRUE(made.has_value());
  notifier = std::move(*made);
  struct stat own {};
  ASSERT_EQ(::stat((root + "/.local/share/own").c_str(), &own), 0);
  notifier->skip_folders({WatchedFolder{own.st_dev, own.st_ino}});
  ASSERT_TRUE(notifier->watch(root, true).has_value());
  ASSERT_TRUE(notifier->wait_until_idle(kWait));
  const std::vector<WatchedFolder> watched = notifier->watched_folders();
  EXPECT_FALSE(std::binary_search(watched.begin(), watched.end(), WatchedFolder{own.st_dev, own.st_ino}));

  std::ofstream(root + "/.local/share/own/library.sqlite3", std::ios::app) << "write";
  dir.write("root/.local/share/own/library.sqlite3-wal", "wal");
  dir.write("root/.local/share/own/backups/new.bak");
  write_probe_and_wait(root + "/.local/share/probe.txt");
  EXPECT_FALSE(has_path_below(Recorder::reported(recorder.snapshot()), root + "/.local/share/own/"));
}

TEST_F(NotifierTest, OnlyAnAbsoluteFolderCanBeARoot) {
  auto made = InotifyNotifier::create(recorder.handler());
  ASSERT_TRUE(made.has_value());
  notifier = std::move(*made);
  const std::string file = dir.write("plain.txt");
  const std::string cases[] = {"", "relative/path", dir.join("missing"), file};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    const Status status = notifier->watch(path, true);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code, ErrorCode::Io);
  }
  // A trailing separator names the same root and does not double in paths.
  ASSERT_TRUE(notifier->watch(root + "/", true).has_value());
  dir.write("root/a.txt");
  EXPECT_TRUE(recorder.wait_for_event(created(root + "/a.txt")));
}

TEST_F(NotifierTest, NamesThatAreNotUtf8PassThroughAsBytes) {
  start();
  const std::string name = root + "/caf\xe9-\xff\xfe.txt";
  ASSERT_GE(::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  EXPECT_TRUE(recorder.wait_for_event(created(name)));
  fs::rename(name, root + "/\x80.txt");
  EXPECT_TRUE(recorder.wait_for_event(renamed(name, root + "/\x80.txt")));
}

TEST_F(NotifierTest, RootThatDisappearsIsReportedAsLost) {
  dir.write("root/a/b.txt");
  start();
  fs::remove_all(root);
  ASSERT_TRUE(recorder.wait_for_error(notify_messages::kRootLost));
  const Results results = recorder.snapshot();
  EXPECT_TRUE(Recorder::contains(results, removed(root)));
  EXPECT_TRUE(Recorder::contains(results, removed(root + "/a/b.txt")));
  for (const NotifyResult& r : results) {
    if (const auto* error = std::get_if<NotifyError>(&r)) {
      EXPECT_EQ(error->path, root);
    }
  }
}

TEST_F(NotifierTest, WatchBudgetRunningOutIsOneClearError) {
  for (int i = 0; i < 6; ++i) dir.make_dir("root/d" + std::to_string(i));
  dir.make_dir("root/d0/below");
  InotifyOptions options;
  options.budget = std::make_shared<WatchBudget>(3);  // the root and two of its six folders
  start(true, options);
  const std::string message = notify_messages::watch_limit(5);  // four folders and one below them
  ASSERT_TRUE(recorder.wait_for_error(message));
  ASSERT_TRUE(notifier->wait_until_idle(kWait));
  const Results results = recorder.snapshot();
  EXPECT_EQ(Recorder::count_errors(results, message), 1);
  const auto error = std::find_if(results.begin(), results.end(),
                                  [](const NotifyResult& r) { return std::holds_alternative<NotifyError>(r); });
  const NotifyError& first = std::get<NotifyError>(*error);
  EXPECT_EQ(first.error.code, ErrorCode::Io);
  ASSERT_TRUE(first.path.has_value());
  EXPECT_EQ(first.path->rfind(root + "/d", 0), 0u);
  EXPECT_EQ(options.budget->used, 3u);

  // A root past the limit is refused at once, with the same sentence.
  auto other = InotifyNotifier::create(recorder.handler(), InotifyOptions{std::make_shared<WatchBudget>(0)});
  ASSERT_TRUE(other.has_value());
  const Status refused = (*other)->watch(root, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, notify_messages::kWatchLimit);
  notifier.reset();
  EXPECT_EQ(options.budget->used, 0u);
}

// Roots first, then the shallowest folders: a second root and its folder
// take the watches of the first root's deepest folders, and the folders
// refused are tried again once watches are freed elsewhere.
TEST_F(NotifierTest, PastTheLimitRootsAndShallowFoldersGoFirst) {
  dir.make_dir("root/a/b/c");
  const std::string second = dir.make_dir("second");
  dir.make_dir("second/s");
  InotifyOptions options;
  options.budget = std::make_shared<WatchBudget>(4);
  start(true, options);  // root, a, b, c
  ASSERT_TRUE(notifier->watch(second, true).has_value());
  ASSERT_TRUE(notifier->wait_until_idle(kWait));
  ASSERT_TRUE(recorder.wait_for_error(notify_messages::watch_limit(2)));  // b and c
  dir.write("root/a/b/c/unseen", "u");
  write_probe_and_wait(second + "/s/probe");
  write_probe_and_wait(root + "/a/probe");

  --options.budget->used;  // another program let a watch go: room for b
  notifier->watches_freed();
  ASSERT_TRUE(recorder.wait_for_error(notify_messages::watch_limit(1)));
  write_probe_and_wait(root + "/a/b/probe");
  EXPECT_FALSE(Recorder::reported(recorder.snapshot()).contains(root + "/a/b/c/unseen"));
}

TEST_F(NotifierTest, LostNotificationsAreReportedAndWatchingGoesOn) {
  dir.make_dir("root/sub/deeper");
  start();
  if (!overflow_the_queue()) GTEST_SKIP() << "no usable inotify queue limit";

  ASSERT_TRUE(recorder.wait_for_error(notify_messages::kOverflow));
  ASSERT_TRUE(notifier->wait_until_idle(kWait));
  dir.write("root/sub/deeper/after.txt");
  EXPECT_TRUE(recorder.wait_for_event(created(root + "/sub/deeper/after.txt")));
}

// The rebuild after an overflow meets the folders past the limit again: they
// are counted once more from zero, not on top of the first count.
TEST_F(NotifierTest, LostNotificationsPastTheLimitKeepTheUnwatchedCount) {
  for (int i = 0; i < 6; ++i) dir.make_dir("root/d" + std::to_string(i));
  dir.make_dir("root/d0/below");
  InotifyOptions options;
  options.budget = std::make_shared<WatchBudget>(3);
  start(true, options);
  const std::string five = notify_messages::watch_limit(5);
  ASSERT_TRUE(recorder.wait_for_error(five));
  if (!overflow_the_queue()) GTEST_SKIP() << "no usable inotify queue limit";

  ASSERT_TRUE(recorder.wait_for_error(notify_messages::kOverflow));
  const bool counted_again =
      recorder.wait_for([&](const Results& r) { return Recorder::count_errors(r, five) == 2; });
  ASSERT_TRUE(notifier->wait_until_idle(kWait));
  std::vector<std::string> errors;
  for (const NotifyResult& r : recorder.snapshot()) {
    if (const auto* error = std::get_if<NotifyError>(&r)) errors.push_back(error->error.message);
  }
  EXPECT_TRUE(counted_again);
  EXPECT_EQ(errors, (std::vector<std::string>{five, std::string(notify_messages::kOverflow), five}));
  EXPECT_EQ(options.budget->used, 3u);
}

TEST_F(NotifierTest, UnwatchedRootIsSilentWhileANestedRootGoesOn) {
  dir.make_dir("root/inner/below");
  const std::string inner = root + "/inner";
  start();
  ASSERT_TRUE(notifier->watch(inner, /*recursive=*/false).has_value());
  dir.write("root/inner/one.txt");
  // Seen by both roots under one path: one event.
  ASSERT_TRUE(recorder.wait_for_event(created(inner + "/one.txt")));

  notifier->unwatch(root);
  ASSERT_TRUE(notifier->wait_until_idle(kWait));
  dir.write("root/outside.txt");
  dir.write("root/inner/below/deep.txt");
  write_probe_and_wait(inner + "/two.txt");

  const Results results = recorder.snapshot();
  const std::set<std::string> paths = Recorder::reported(results);
  EXPECT_FALSE(paths.count(root + "/outside.txt"));
  EXPECT_FALSE(paths.count(inner + "/below/deep.txt"));
  EXPECT_EQ(std::count_if(results.begin(), results.end(),
                          [&](const NotifyResult& r) {
                            const auto* event = std::get_if<NotifyEvent>(&r);
                            return event != nullptr && *event == created(inner + "/one.txt");
                          }),
            1);
}

// What happened just before the stop still reaches the handler, and a move
// out that had no time to meet its other end is reported as a removal.
TEST_F(NotifierTest, ChangesMadeJustBeforeTheStopAreDelivered) {
  dir.write("root/leaving.txt");
  const std::string outside = dir.make_dir("outside");
  start();
  dir.write("root/last.txt");
  fs::rename(root + "/leaving.txt", outside + "/leaving.txt");
  notifier.reset();
  const Results results = recorder.snapshot();
  EXPECT_TRUE(Recorder::contains(results, created(root + "/last.txt")));
  EXPECT_TRUE(Recorder::contains(results, removed(root + "/leaving.txt")));
}

// A successor lists silently only the folders its predecessor watched: a
// folder that appeared unwatched by it has its entries reported, and once the
// predecessor is stopping every folder listed is.
TEST_F(NotifierTest, TakingOverReportsWhatThePredecessorDidNotWatch) {
  dir.write("root/kept/old.txt", "o");
  start();
  const std::vector<WatchedFolder> known = notifier->watched_folders();
  ASSERT_EQ(known.size(), 2u);  // the root and kept
  notifier.reset();
  const std::string fresh = dir.write("root/kept/fresh/new.txt", "n");
  dir.write("root/kept/fresh/deeper/more.txt", "m");

  Recorder successor;
  auto made = InotifyNotifier::create(successor.handler());
  ASSERT_TRUE(made.has_value());
  (*made)->take_over(known);
  ASSERT_TRUE((*made)->watch(root, true).has_value());
  ASSERT_TRUE((*made)->wait_until_idle(kWait));
  EXPECT_EQ(Recorder::reported(successor.snapshot(), NotifyKind::Create),
            (std::set<std::string>{fresh, root + "/kept/fresh/deeper", root + "/kept/fresh/deeper/more.txt"}));

  (*made)->end_take_over();
  ASSERT_TRUE((*made)->watch(root, true).has_value());  // watched again: listed anew
  ASSERT_TRUE(successor.wait_for_paths(NotifyKind::Create, {root + "/kept/old.txt", root + "/kept/fresh"}));
}

TEST_F(NotifierTest, StopsCleanlyWhileAddingALargeTree) {
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 20; ++j) dir.make_dir("root/" + std::to_string(i) + "/" + std::to_string(j));
  }
  for (int round = 0; round < 3; ++round) {
    auto made = InotifyNotifier::create(recorder.handler());
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE((*made)->watch(root, true).has_value());
    // Destroyed at once, with most of the tree still to add.
  }
  SUCCEED();
}

// The status then tells the user which limit stopped the watching.
// In a child process, with the system's own watch limit lowered to `limit` in
// a user namespace of its own, so that nothing else on the machine feels it.
// Answers the child's exit code: 0 when `root` ends watched as the limit
// allows, kNoNamespace when no such namespace can be had here.
constexpr int kNoNamespace = 77;

int watch_under_system_limit(const std::string& root, std::size_t limit, std::size_t unwatched) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const auto put = [](const char* path, const std::string& text) {
      std::ofstream file(path);
      file << text;
      file.flush();
      return file.good();
    };
    const std::string uid = std::to_string(::getuid());
    const std::string gid = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER) != 0 || !put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", "0 " + uid + " 1") || !put("/proc/self/gid_map", "0 " + gid + " 1") ||
        !put("/proc/sys/user/max_inotify_watches", std::to_string(limit))) {
      ::_exit(kNoNamespace);
    }
    Recorder recorder;
    auto notifier = InotifyNotifier::create(recorder.handler());
    if (!notifier || !(*notifier)->watch(root, true) || !(*notifier)->wait_until_idle(kWait)) ::_exit(1);
    const bool counted = recorder.wait_for_error(notify_messages::watch_limit(unwatched));
    // The root itself and the first level are watched: what is made there is reported.
    const bool watched = counted && ::mkdir((root + "/made").c_str(), 0755) == 0 &&
                         recorder.wait_for_event(created(root + "/made"));
    notifier->reset();
    ::_exit(watched ? 0 : 2);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(InotifyNotifierSystemLimit, PastTheLimitTheRootAndTheShallowestFoldersAreWatched) {
  TempDir dir;
  const std::string root = dir.make_dir("root");
  for (int i = 0; i < 20; ++i) dir.make_dir("root/d" + std::to_string(i) + "/below");
  // 41 folders, 11 watches: the root and ten of the first level.
  const int outcome = watch_under_system_limit(root, 11, 30);
  if (outcome == kNoNamespace) GTEST_SKIP() << "no user namespace with its own watch limit here";
  EXPECT_EQ(outcome, 0);
}

TEST(InotifyNotifierCreate, ALimitReachedIsNamedInTheError) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // no further descriptor
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto made = InotifyNotifier::create([](NotifyResult) {});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code, ErrorCode::Io);
  EXPECT_EQ(made.error().message, notify_messages::kInstanceLimit);
  EXPECT_TRUE(made.error().internal_cause.has_value());
}

TEST(FakeNotifier, DeliversToTheLiveNotifierOnly) {
  korvane::testing::FakeNotifierHub hub;
  std::vector<NotifyResult> seen;
  auto first = hub.factory()([&](NotifyResult r) { seen.push_back(std::move(r)); });
  ASSERT_TRUE(first.has_value());
  hub.fail_watch("/offline", io_error());
  EXPECT_FALSE((*first)->watch("/offline", true).has_value());
  EXPECT_TRUE((*first)->watch("/data", false).has_value());
  EXPECT_EQ(hub.watched(), (std::vector<korvane::testing::FakeWatch>{{"/data", false}}));
  EXPECT_TRUE(hub.deliver_change(NotifyKind::Create, {"/data/a"}));
  first->reset();
  EXPECT_FALSE(hub.deliver_change(NotifyKind::Create, {"/data/b"}));
  hub.fail_next_create(io_error());
  EXPECT_FALSE(hub.factory()([](NotifyResult) {}).has_value());
  EXPECT_EQ(seen, (std::vector<NotifyResult>{created("/data/a")}));
  EXPECT_EQ(hub.created(), 1);
  EXPECT_EQ(hub.destroyed(), 1);
}

}  // namespace
}  // namespace korvane::platform

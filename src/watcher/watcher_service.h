// The watcher folder: scans, the walker, reconciliation and the file-system watcher.
//
// The watcher service: one notifier over the enabled watch roots and the
// "korvane-watcher" thread that debounces and reconciles outside changes.
//
// No change is lost to the program's own interruptions: a batch cut short by
// a stop, or still waiting when a scan outlasts the wait, is kept in the
// service's backlog and reconciled by the next watcher thread once no scan
// runs. Nor to a write that fails for a passing cause (a full disk, a
// read-only library, the write lock held elsewhere): the batch stays in the
// backlog, goes with the next batch and is tried again on a timer. Nor to
// the system: after an overflow of its event queue the watched roots are
// rescanned, and a root lost (unmounted, removed, moved away, or absent at
// the start) is looked for again on a timer, then rescanned, which watches it
// again. A restart watches the roots with its new notifier
// before the old one stops, so there is no moment in which nothing watches.
// What is kept belongs to the library it was kept for: replacing the library
// forgets it.
//
// The notifier's thread only posts into an unbounded channel, so it never
// waits for the watcher thread; the watcher thread takes the locks of
// AppState (scan registry, library, indexer status) one at a time and never
// the service's own lock (a rescan it starts runs on the worker pool, whose
// end restarts the watcher from there); the backlog's lock is held only to add or take
// paths, with no other lock taken inside it. Stopping joins that thread while holding the
// service's lock, so no caller may hold the library lock while it stops or
// restarts the watcher: the join may wait for a reconciliation that needs it.
//
// Restarts and stops are carried out one at a time, in the order of the
// service's turn lock (`turn`), which is taken before every other; each is numbered as
// it is asked for, and the last asked wins, not the last to finish. A restart
// reads the settings in its turn. While it waits for its new notifier, it
// gives way to a later stop, and to a later restart as long as the old watcher
// still runs (the later one takes over from it): its notifier stops, and what
// it delivered waits in the backlog for the thread that runs next.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app/events.h"
#include "app/indexer_status.h"
#include "platform/file_system.h"
#include "platform/mounts.h"
#include "platform/notifier.h"
#include "core/result.h"
#include "core/sync.h"
#include "core/thread_annotations.h"
#include "watcher/reconcile.h"
#include "watcher/recent_moves.h"
#include "watcher/watcher_clock.h"

namespace korvane::app {
struct AppHandle;
}

namespace korvane::watcher {

// The watcher's status messages.
inline constexpr std::string_view kWatchingDisabledMessage = "Surveillance désactivée.";
inline constexpr std::string_view kNoRootToWatchMessage = "Aucune racine à surveiller.";
inline constexpr std::string_view kNoRootAccessibleMessage = "Aucune racine n’est accessible.";
inline constexpr std::string_view kWatchingActiveMessage = "Surveillance active.";
inline constexpr std::string_view kReconcilingMessage = "Réconciliation des changements externes…";
// Sent once when changes start waiting for a scan beyond the wait.
inline constexpr std::string_view kChangesAfterScanMessage =
    "Les changements externes seront appliqués à la fin du scan en cours.";

// Leads the status while changes wait for a write that failed; the failure's
// own text follows.
inline constexpr std::string_view kChangesWaitingMessage = "Des changements externes attendent d’être enregistrés.";

// Said instead of the notifier's advice to rescan after an overflow: the
// watcher rescans the roots itself.
inline constexpr std::string_view kOverflowRescanMessage =
    "La surveillance des fichiers a perdu des notifications. Les dossiers surveillés sont analysés de nouveau.";
// A lost root: looked for again on a timer.
inline constexpr std::string_view kRootAwaitedMessage =
    "Un dossier surveillé est inaccessible. Il sera de nouveau surveillé dès son retour.";
inline constexpr std::string_view kRootBackMessage =
    "Un dossier surveillé est de nouveau accessible. Il est analysé et surveillé de nouveau.";

// Background operations under which this service reports failures.
inline constexpr std::string_view kWatchRootOperation = "watch-root";
inline constexpr std::string_view kWatcherEventOperation = "watcher-event";
inline constexpr std::string_view kWatcherReconcileOperation = "watcher-reconcile";

// A batch closes this long after its first change; later changes do not move
// the deadline, so a steady trickle still gets reconciled.
inline constexpr std::chrono::milliseconds kDebounceWindow{350};
// While a scan runs a batch waits, asking this many times at most, this far
// apart (about 7 s), then is tried anyway.
inline constexpr int kScanWaitChecks = 21;
inline constexpr std::chrono::milliseconds kScanWaitInterval{350};
// A batch that could not be written is tried again with the next batch, and
// on its own this long after the failure, the wait doubling up to the longest.
inline constexpr std::chrono::milliseconds kWriteRetryFirstWait{2000};
inline constexpr std::chrono::milliseconds kWriteRetryLongestWait{60000};
// While a root is lost, its path is looked at this often.
inline constexpr std::chrono::milliseconds kLostRootPollInterval{2000};

struct WatcherOptions {
  // Empty: the platform's notifier.
  platform::NotifierFactory notifier_factory;
  // None: the monotonic clock. Must outlive the service.
  WatcherClock* clock = nullptr;
  // None: the system's. Must outlive the service.
  const platform::MountTable* mounts = nullptr;
  // Where a batch's paths are read on disk. None: the system's. Must outlive
  // the service.
  platform::FileSystem* file_system = nullptr;
};

struct RunningWatcher;

// The changed paths of one batch, byte-wise ascending, each once.
using PendingChanges = std::set<std::string>;

// Changes collected and not yet reconciled, kept from one watcher thread to
// the next. Any thread; its own lock only, taken innermost.
class ChangeBacklog {
 public:
  // Adds the paths, and the renames after those kept; answers whether the
  // backlog was empty before.
  bool keep(const PendingChanges& paths, ChangeKind kind, const SeenRenames& renames = {});
  // Takes everything kept (the kind of the last batch kept with it), and
  // into `renames` the renames kept, oldest first.
  PendingChanges take(ChangeKind& kind, SeenRenames* renames = nullptr);
  bool empty() const;
  std::size_t size() const;

  // Roots to walk again once no scan runs (changes were missed below them):
  // the stored paths, or every enabled root.
  struct Rescan {
    bool all_roots = false;
    std::set<std::string> roots;
    bool empty() const { return !all_roots && roots.empty(); }
  };
  void owe_rescan(const Rescan& rescan);
  Rescan take_rescan();
  // Forgets the changes and the rescan kept.
  void clear();

 private:
  mutable Mutex mutex_;
  PendingChanges paths_ KV_GUARDED_BY(mutex_);
  SeenRenames renames_ KV_GUARDED_BY(mutex_);
  ChangeKind kind_ KV_GUARDED_BY(mutex_) = ChangeKind::Updated;
  Rescan rescan_ KV_GUARDED_BY(mutex_);
};

// Restarts and stops as they are asked for, numbered in that order. Any
// thread; its own lock only, taken innermost.
class WatcherRequests {
 public:
  enum class Kind { Restart, Stop };
  // Numbers a new request.
  std::uint64_t ask(Kind kind);
  // Whether a request, or a stop, was asked after `request`.
  bool asked_since(std::uint64_t request) const;
  bool stopped_since(std::uint64_t request) const;
  // While held (see WatcherHold), a restart asked changes nothing.
  void hold();
  void release();
  bool held() const;

 private:
  mutable Mutex mutex_;
  std::uint64_t latest_ KV_GUARDED_BY(mutex_) = 0;
  std::uint64_t latest_stop_ KV_GUARDED_BY(mutex_) = 0;
  int holds_ KV_GUARDED_BY(mutex_) = 0;
};

class WatcherService {
 public:
  WatcherService();
  explicit WatcherService(WatcherOptions options);
  // Stops a watcher still running, so its thread is never left joinable.
  ~WatcherService();
  WatcherService(const WatcherService&) = delete;
  WatcherService& operator=(const WatcherService&) = delete;

  const platform::NotifierFactory& notifier_factory() const { return factory_; }
  WatcherClock& clock() const { return *clock_; }
  const platform::MountTable& mounts() const { return *mounts_; }
  platform::FileSystem& file_system() const { return *file_system_; }

  // The library was replaced: what was kept for the previous one (changes
  // not yet written, rescans owed, recent moves by item id) must not reach
  // the new one.
  void forget_library();

  // Declared first so that they outlive the running watcher's thread.
  ChangeBacklog backlog;
  // Kept across batches and restarts, like the backlog.
  RecentMoves recent_moves;
  WatcherRequests requests;
  // Held by a restart or a stop from start to end, before `running`; what
  // stops or replaces the running watcher requires it.
  Mutex turn;
  // The running watcher, or none; guarded by the service's own lock.
  PoisonMutex<std::unique_ptr<RunningWatcher>> running;

 private:
  platform::NotifierFactory factory_;
  WatcherClock* clock_;
  const platform::MountTable* mounts_;
  platform::FileSystem* file_system_;
};

// Stops and joins the running watcher, if any; publishes no status. A batch
// it was collecting goes to the backlog. A restart asked earlier gives way or
// has ended before it stops: once it returns, nothing runs until a restart
// asked later.
Status stop_watcher(WatcherService& service);

// Keeps the watcher stopped while its holder replaces the library: from
// `stop` until `restart` or the hold's end, a restart asked by anyone else (a
// scan's end) changes nothing and succeeds, as one that gives way does; the
// holder's own restart, asked after it, reads the new library.
class WatcherHold {
 public:
  explicit WatcherHold(WatcherService& service) : service_(service) {}
  ~WatcherHold() { release(); }
  WatcherHold(const WatcherHold&) = delete;
  WatcherHold& operator=(const WatcherHold&) = delete;

  Status stop();
  Status restart(app::AppHandle& app);

 private:
  void release();

  WatcherService& service_;
  bool held_ = false;
};

// Starts a new watcher from the stored settings and enabled roots, stops the
// running one once the new notifier watches, then publishes the resulting
// status. A root that cannot be watched, or a notifier that cannot be had,
// is a "watch-root" background error, not a failure; the others are watched.
// With none watched the thread still runs, to look for them again.
// A restart that gives way to a later request (see above) changes nothing,
// publishes nothing and succeeds.
//
// Unless a running watcher hands its trees over, `WatchWait::Later` leaves
// the new notifier to finish watching the folders under the roots after the
// call returns; `wait_until_watching` then waits for it, as a caller that
// walks the trees next must.
enum class WatchWait { UntilWatching, Later };
Status restart_watcher(WatcherService& service, app::AppHandle& app,
                       WatchWait wait = WatchWait::UntilWatching);

// Waits until the running watcher, if any, watches every folder under its
// roots (as long as a restart waits at most); the service's lock is held
// meanwhile.
void wait_until_watching(WatcherService& service);

// Records the watcher's status (a running scan keeps its own) and tells the
// front end; a failed send is `io`, the recorded status stays.
Status publish_watcher_status(app::AppHandle& app, IndexerState state, std::string_view message);

// Adds one notifier result to the batch: a change's paths join the set and
// its kind becomes the batch's; a notifier error is reported as a
// "watcher-event" background error and leaves the batch as it was.
// With `renames`, a rename's two paths are also added there, in order.
void collect_watch_event(EventSink& events, platform::NotifyResult result, PendingChanges& pending, ChangeKind& kind,
                         SeenRenames* renames = nullptr);

}  // namespace korvane::watcher

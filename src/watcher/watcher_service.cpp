#include "watcher/watcher_service.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "app/app_handle.h"
#include "platform/threads.h"
#include "core/utf8.h"
#include "platform/file_system.h"
#include "watcher/reconcile.h"
#include "watcher/scan_engine.h"
#include "watcher/watch_filters.h"
#include "watcher/watch_roots.h"

namespace korvane::watcher {

namespace {

// How long a restart lets the new notifier set its watches up before the old
// one stops, and how often meanwhile it looks whether it should give way.
constexpr std::chrono::seconds kTakeOverWait{3};
constexpr std::chrono::milliseconds kGiveWayCheck{20};

struct StopMarker {};
using WatcherMessage = std::variant<platform::NotifyResult, StopMarker>;

// Unbounded, several senders, one receiver. A send never blocks; a send after
// the receiver went is dropped. Messages are numbered in the order sent.
class Channel {
 public:
  enum class Outcome { Message, TimedOut, Closed };

  void send(WatcherMessage message) {
    std::lock_guard lock(mutex_);
    if (!receiver_open_) return;
    queue_.push_back({sent_++, std::move(message)});
    wake_.notify_one();
  }

  // The number the next message sent will carry.
  std::uint64_t next_number() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The number of the message the last receive gave.
  std::uint64_t last_number() const { return last_number_; }
  // Whether a message numbered below `number` is still queued.
  bool holds_below(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    return !queue_.empty() && queue_.front().first < number;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) wake_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_open_ = false;
    queue_.clear();
  }

  // Everything queued, without waiting.
  std::vector<WatcherMessage> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<WatcherMessage> out;
    out.reserve(queue_.size());
    for (auto& queued : queue_) out.push_back(std::move(queued.second));
    queue_.clear();
    return out;
  }

  // Waits without limit; Closed once the queue is empty and every sender gone.
  Outcome receive(WatcherMessage& out) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    return pop(out);
  }

  // Waits until `deadline` on `clock` at most. Messages still queued when
  // the deadline has passed are left for the next batch.
  Outcome receive_until(WatcherMessage& out, WatcherClock& clock, WatcherClock::TimePoint deadline) {
    std::unique_lock lock(mutex_);
    while (true) {
      if (clock.now() >= deadline) return Outcome::TimedOut;
      if (!queue_.empty() || senders_ == 0) return pop(out);
      clock.wait_until(wake_, lock, deadline);
    }
  }

 private:
  Outcome pop(WatcherMessage& out) {
    if (queue_.empty()) return Outcome::Closed;
    last_number_ = queue_.front().first;
    out = std::move(queue_.front().second);
    queue_.pop_front();
    return Outcome::Message;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::uint64_t, WatcherMessage>> queue_;
  std::uint64_t sent_ = 0;
  std::uint64_t last_number_ = 0;  // the receiver's own
  std::size_t senders_ = 0;
  bool receiver_open_ = true;
};

// A sending end; copies are further sending ends.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) { channel_->add_sender(); }
  Sender(const Sender& other) : channel_(other.channel_) { channel_->add_sender(); }
  Sender(Sender&& other) noexcept : channel_(std::move(other.channel_)) {}
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (channel_) channel_->drop_sender();
  }
  void send(WatcherMessage message) const { channel_->send(std::move(message)); }

 private:
  std::shared_ptr<Channel> channel_;
};

// The receiving end; when it goes, later sends are dropped.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&& other) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (channel_) channel_->close_receiver();
  }
  Channel& operator*() const { return *channel_; }
  Channel* operator->() const { return channel_.get(); }

 private:
  std::shared_ptr<Channel> channel_;
};

ChangeKind batch_kind_of(const platform::NotifyEvent& event) {
  using platform::NotifyKind;
  switch (event.kind) {
    case NotifyKind::Create: return ChangeKind::Created;
    case NotifyKind::Modify:
      return event.modify == platform::ModifyKind::Name ? ChangeKind::Renamed : ChangeKind::Updated;
    case NotifyKind::Remove: return ChangeKind::Removed;
    case NotifyKind::Any:
    case NotifyKind::Access:
    case NotifyKind::Other: return ChangeKind::Updated;
  }
  return ChangeKind::Updated;
}

// The notifier's own strings are kept: a path already pending costs no allocation.
void collect_event_paths(platform::NotifyEvent& event, PendingChanges& pending, ChangeKind& kind,
                         SeenRenames* renames = nullptr) {
  kind = batch_kind_of(event);
  if (renames != nullptr && event.kind == platform::NotifyKind::Modify && event.modify == platform::ModifyKind::Name &&
      event.paths.size() == 2) {
    renames->emplace_back(to_valid_utf8(event.paths[0]), to_valid_utf8(event.paths[1]));
  }
  for (std::string& path : event.paths) pending.insert(is_valid_utf8(path) ? std::move(path) : to_valid_utf8(path));
}

// Keeps a batch for after the scan; the first batch kept says so once.
void defer_batch(app::AppHandle& app, ChangeBacklog& backlog, const PendingChanges& pending, ChangeKind kind,
                 const SeenRenames& renames) {
  if (backlog.keep(pending, kind, renames)) {
    emit_background_error(app.events, kWatcherReconcileOperation,
                          new_app_error(ErrorCode::ScanInProgress, kChangesAfterScanMessage, true));
  }
}

bool scan_running(state::AppState& state) {
  auto active = state.is_scan_active();
  return active && *active;
}

// A write refused for a cause that passes (a full disk, a read-only library,
// the write lock held elsewhere): the batch is worth trying again.
bool write_may_succeed_later(const AppError& error) {
  return error.code == ErrorCode::DatabaseBusy || error.code == ErrorCode::DatabaseUnavailable;
}

// What became of a closed batch.
struct BatchOutcome {
  // Set when the batch could not be written and was kept to be tried again.
  std::optional<AppError> kept_after;
};

// One batch after it closed: the scan wait, the reconciliation and its events.
// A batch that still finds a scan running after the wait joins the backlog;
// one that finds none takes the backlog along. A batch whose write failed for
// a passing cause goes back to the backlog with what it took along.
BatchOutcome reconcile_batch(app::AppHandle& app, WatcherClock& clock, ChangeBacklog& backlog, PendingChanges pending,
                             ChangeKind kind, ReadLog* log = nullptr, SeenRenames renames = {}) {
  // What the scans of its root would skip is not made an item here either; a
  // failed question leaves the batch whole, for reconciliation to report.
  (void)keep_indexable_paths(app.state, pending);
  if (pending.empty()) return {};
  (void)app.state.set_watcher_status(IndexerState::Watching, pending.size(), std::string(kReconcilingMessage));

  // A question that fails does not hold the batch back: reconciliation asks
  // again and reports what it finds.
  bool waiting = false;
  for (int check = 1; check <= kScanWaitChecks; ++check) {
    waiting = scan_running(app.state);
    if (!waiting || check == kScanWaitChecks) break;
    clock.sleep_for(kScanWaitInterval);
  }
  if (waiting) {
    defer_batch(app, backlog, pending, kind, renames);
    return {};
  }
  if (!backlog.empty()) {
    ChangeKind kept_kind = kind;
    SeenRenames kept_renames;
    PendingChanges kept = backlog.take(kept_kind, &kept_renames);
    pending.merge(kept);
    kept_renames.insert(kept_renames.end(), renames.begin(), renames.end());
    renames = std::move(kept_renames);
  }

  auto affected = reconcile_watch_batch(app.state, pending, DiskView{.fs = app.watcher.file_system()},
                                        &app.watcher.recent_moves, log, renames);
  if (!affected) {
    // A scan that started since the question: the batch waits for its end.
    if (affected.error().message == kReconcileWaitsForScanMessage) {
      defer_batch(app, backlog, pending, kind, renames);
      return {};
    }
    if (write_may_succeed_later(affected.error())) {
      (void)backlog.keep(pending, kind, renames);
      return {std::move(affected).error()};
    }
    emit_background_error(app.events, kWatcherReconcileOperation, affected.error());
    return {};
  }
  ExternalChangesEvent changes{kind, std::move(*affected), now_unix_seconds_or_zero()};
  (void)app.events.emit(events::kExternalChangesDetected, external_changes_to_json(changes));
  if (auto status = app.state.indexer_status_snapshot())
    (void)app.events.emit(events::kWatcherStatusChanged, watcher_status_to_json(*status));
  return {};
}

// When the backlog is next tried after failed writes: soon after the first,
// then less and less often while the cause lasts.
class WriteRetry {
 public:
  bool pending() const { return at_.has_value(); }
  WatcherClock::TimePoint at() const { return *at_; }

  // Schedules the next try; answers whether this failure starts a run.
  bool failed(WatcherClock& clock) {
    const bool first = !at_;
    delay_ = first ? kWriteRetryFirstWait : std::min(delay_ * 2, kWriteRetryLongestWait);
    at_ = clock.now() + delay_;
    return first;
  }
  void clear() { at_.reset(); }

 private:
  std::optional<WatcherClock::TimePoint> at_;
  std::chrono::milliseconds delay_{0};
};

// The status while changes wait for a write that failed: how many and why.
void publish_waiting_changes(app::AppHandle& app, std::size_t count, const AppError& cause) {
  std::string message(kChangesWaitingMessage);
  message += ' ';
  message += cause.message;
  if (auto status = app.state.set_watcher_status(IndexerState::Error, count, std::move(message)))
    (void)app.events.emit(events::kWatcherStatusChanged, watcher_status_to_json(*status));
}

// Follows a batch's outcome: a failed write is reported once per run of
// failures and tried again later; a batch that went through ends the run.
void follow_outcome(app::AppHandle& app, WatcherClock& clock, ChangeBacklog& backlog, WriteRetry& retry,
                    const BatchOutcome& outcome) {
  if (!outcome.kept_after) {
    retry.clear();
    return;
  }
  if (retry.failed(clock)) emit_background_error(app.events, kWatcherReconcileOperation, *outcome.kept_after);
  publish_waiting_changes(app, backlog.size(), *outcome.kept_after);
}

// Tries the backlog again, unless a scan runs (its end restarts the watcher,
// whose new thread tries it first).
void retry_backlog(app::AppHandle& app, WatcherClock& clock, ChangeBacklog& backlog, WriteRetry& retry) {
  if (backlog.empty() || scan_running(app.state)) {
    retry.clear();
    return;
  }
  ChangeKind kind = ChangeKind::Updated;
  SeenRenames renames;
  PendingChanges kept = backlog.take(kind, &renames);
  follow_outcome(app, clock, backlog, retry,
                 reconcile_batch(app, clock, backlog, std::move(kept), kind, nullptr, std::move(renames)));
}

// Roots lost while watched (or refused at the start), looked for again on a
// timer: a root can come back without any mount (renamed back, replaced by a
// copy, a snapshot rolled back). A root is back once its path holds a folder
// other than the one there when it went, so the empty folder a volume was
// mounted on does not count. A folder already at the path when the loss is
// noted is the root back, unless a volume at or above the path has gone
// since the watch began: then it is the folder that volume covered.
class LostRoots {
 public:
  LostRoots(const platform::MountTable& mounts, WatcherClock& clock)
      : mounts_(mounts), clock_(clock), mount_points_(mounts.mount_points()) {}

  bool empty() const { return roots_.empty(); }
  WatcherClock::TimePoint poll_at() const { return poll_at_; }

  // The root at `path` is watched: what a later loss is judged against.
  void watching(const std::string& path) { watched_.insert(path); }

  void add(const std::string& path) {
    if (roots_.empty()) poll_at_ = clock_.now() + kLostRootPollInterval;
    std::optional<Folder> there = folder_at(path);
    if (there && watched_.contains(path) && !volume_gone_at(path)) there.reset();
    roots_.try_emplace(path, there);
  }

  // The roots found again; they leave the set.
  std::vector<std::string> poll() {
    poll_at_ = clock_.now() + kLostRootPollInterval;
    std::vector<std::string> back;
    for (auto it = roots_.begin(); it != roots_.end();) {
      const std::optional<Folder> there = folder_at(it->first);
      if (there && there != it->second) {
        back.push_back(it->first);
        it = roots_.erase(it);
      } else {
        ++it;
      }
    }
    return back;
  }

 private:
  struct Folder {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Folder&) const = default;
  };

  // The folder at `path` (links followed, as the watch does); none when
  // there is no folder there.
  static std::optional<Folder> folder_at(const std::string& path) {
    auto metadata = platform::default_file_system().metadata(path, /*follow=*/true);
    if (!metadata || metadata->type != platform::FileType::Directory) return std::nullopt;
    return Folder{metadata->device, metadata->inode};
  }

  // Whether a mount point at or above `path` when the watch began is gone.
  bool volume_gone_at(const std::string& path) const {
    const std::vector<std::string> now = mounts_.mount_points();
    for (const std::string& point : mount_points_) {
      const bool holds = path == point || point == "/" ||
                         (path.starts_with(point) && path.size() > point.size() && path[point.size()] == '/');
      if (holds && std::find(now.begin(), now.end(), point) == now.end()) return true;
    }
    return false;
  }

  const platform::MountTable& mounts_;
  WatcherClock& clock_;
  std::vector<std::string> mount_points_;  // when the watch began
  std::set<std::string> watched_;
  WatcherClock::TimePoint poll_at_{};
  // Each lost root with the folder at its path when it went, if any.
  std::map<std::string, std::optional<Folder>> roots_;
};

// The paths the last reconciliation read on disk and wrote, each with the
// number of the first message sent after it was read: a change reported
// before that was on disk when it was read, so it needs no second look (a
// folder's entries, walked while the notifier still reports them, are
// written once).
class ReadAlready {
 public:
  void keep(std::vector<ReadPath> read) {
    std::sort(read.begin(), read.end(), [](const ReadPath& a, const ReadPath& b) { return a.path < b.path; });
    last_ = 0;
    for (const ReadPath& one : read) last_ = std::max(last_, one.reported_before);
    read_ = std::move(read);
  }

  // The paths are needed only while a message sent before one of their
  // reads is still queued: then they go.
  void forget_unless_queued(Channel& channel) {
    if (!read_.empty() && !channel.holds_below(last_)) read_ = {};
  }

  // Drops from the message numbered `number` the paths read after it.
  void drop_from(std::uint64_t number, platform::NotifyResult& result) {
    if (read_.empty()) return;
    if (number >= last_) {
      read_ = {};
      return;
    }
    auto* event = std::get_if<platform::NotifyEvent>(&result);
    if (event == nullptr) return;
    std::erase_if(event->paths, [&](const std::string& path) {
      auto at = std::lower_bound(read_.begin(), read_.end(), path,
                                 [](const ReadPath& one, const std::string& key) { return one.path < key; });
      return at != read_.end() && at->path == path && number < at->reported_before;
    });
  }

 private:
  std::vector<ReadPath> read_;  // by path
  std::uint64_t last_ = 0;      // the highest number among them
};

// What the notifier said it missed in one message.
void note_losses(const platform::NotifyResult& result, bool& overflow, LostRoots& lost) {
  const auto* error = std::get_if<platform::NotifyError>(&result);
  if (error == nullptr) return;
  if (error->error.message == platform::notify_messages::kOverflow) overflow = true;
  if (error->error.message == platform::notify_messages::kRootLost && error->path) lost.add(*error->path);
}

// Starts the rescan owed, once no scan runs; one that cannot start for a scan
// begun meanwhile stays owed, and that scan's end restarts the watcher, whose
// thread starts it.
void start_owed_rescan(app::AppHandle& app, ChangeBacklog& backlog) {
  if (scan_running(app.state)) return;
  ChangeBacklog::Rescan owed = backlog.take_rescan();
  if (owed.empty()) return;
  auto config = load_watcher_config(app.state);
  if (!config) {
    emit_background_error(app.events, kWatcherEventOperation, config.error());
    return;
  }
  std::vector<WatchRoot> roots;
  for (WatchRoot& root : config->roots)
    if (root.enabled && (owed.all_roots || owed.roots.contains(root.path))) roots.push_back(std::move(root));
  if (roots.empty()) return;
  auto handle = state::start_scan_job(app.state);
  if (!handle) {
    if (handle.error().code == ErrorCode::ScanInProgress) {
      backlog.owe_rescan(owed);
    } else {
      emit_background_error(app.events, kWatcherEventOperation, handle.error());
    }
    return;
  }
  const IndexingSettings& indexing = config->settings.indexing;
  ScanJob job;
  job.source = ScanSource::Roots;
  job.roots = scan_roots_from_watch_roots(std::move(roots), indexing.include_hidden_files,
                                          indexing.include_system_files, indexing.follow_reparse_points);
  // The launch reports its own failure, as the scan's events do.
  (void)launch_scan(app, std::move(*handle), std::move(job));
}

// Lost roots found again are rescanned: the scan brings their rows back and
// its end restarts the watcher, which watches them again.
void look_for_lost_roots(app::AppHandle& app, ChangeBacklog& backlog, LostRoots& lost) {
  std::vector<std::string> back = lost.poll();
  if (back.empty()) return;
  ChangeBacklog::Rescan rescan;
  rescan.roots.insert(back.begin(), back.end());
  backlog.owe_rescan(rescan);
  (void)publish_watcher_status(app, IndexerState::Watching, kRootBackMessage);
  start_owed_rescan(app, backlog);
}

// The batch cycle, until the stop marker or until every sender is gone. What
// an earlier watcher left is reconciled first, unless a scan runs (its end
// restarts the watcher); a batch still collecting when the stop comes is kept.
void run_watcher_loop(app::AppHandle app, WatcherClock& clock, ChangeBacklog& backlog, Receiver receiver,
                      LostRoots lost) {
  WriteRetry retry;
  retry_backlog(app, clock, backlog, retry);
  start_owed_rescan(app, backlog);
  WatcherMessage message;
  ReadAlready read;
  while (true) {
    read.forget_unless_queued(*receiver);
    Channel::Outcome outcome;
    if (retry.pending() || !lost.empty()) {
      auto wake = retry.pending() ? retry.at() : lost.poll_at();
      if (!lost.empty()) wake = std::min(wake, lost.poll_at());
      outcome = receiver->receive_until(message, clock, wake);
    } else {
      outcome = receiver->receive(message);
    }
    if (outcome == Channel::Outcome::TimedOut) {
      if (retry.pending() && clock.now() >= retry.at()) retry_backlog(app, clock, backlog, retry);
      if (!lost.empty() && clock.now() >= lost.poll_at()) look_for_lost_roots(app, backlog, lost);
      continue;
    }
    if (outcome == Channel::Outcome::Closed) return;
    if (std::holds_alternative<StopMarker>(message)) return;

    PendingChanges pending;
    SeenRenames renames;
    ChangeKind kind = ChangeKind::Updated;
    bool overflow = false;
    const bool had_lost = !lost.empty();
    auto collect = [&] {
      auto& result = std::get<platform::NotifyResult>(message);
      note_losses(result, overflow, lost);
      read.drop_from(receiver->last_number(), result);
      collect_watch_event(app.events, std::move(result), pending, kind, &renames);
    };
    collect();
    const auto deadline = clock.now() + kDebounceWindow;
    bool stopped = false;
    while (true) {
      const auto outcome = receiver->receive_until(message, clock, deadline);
      if (outcome == Channel::Outcome::TimedOut) break;
      if (outcome == Channel::Outcome::Closed || std::holds_alternative<StopMarker>(message)) {
        stopped = true;
        break;
      }
      collect();
    }
    if (overflow) backlog.owe_rescan({.all_roots = true, .roots = {}});
    if (stopped) {
      if (!pending.empty()) (void)backlog.keep(pending, kind, renames);
      return;
    }

    if (!pending.empty()) {
      ReadLog log{[&receiver] { return receiver->next_number(); }, {}};
      follow_outcome(app, clock, backlog, retry,
                     reconcile_batch(app, clock, backlog, std::move(pending), kind, &log, std::move(renames)));
      read.keep(std::move(log.written));
    }
    if (!had_lost && !lost.empty()) (void)publish_watcher_status(app, IndexerState::Watching, kRootAwaitedMessage);
    // Changes that never pause still let the lost roots be looked for.
    if (had_lost && clock.now() >= lost.poll_at()) look_for_lost_roots(app, backlog, lost);
    start_owed_rescan(app, backlog);
  }
}

}  // namespace

namespace {

// The notifier, then the stop marker, then the join: every change the
// notifier delivered is queued before the marker, so the thread keeps it in
// the backlog rather than leaving it behind in the channel. The thread ends
// between two batches, never in the middle of a reconciliation.
template <class Watcher>
void shut_down(Watcher& watcher) {
  watcher.notifier.reset();
  if (watcher.stop_sender) watcher.stop_sender->send(StopMarker{});
  if (watcher.thread && watcher.thread->joinable()) watcher.thread->join();
  watcher.thread.reset();
  watcher.stop_sender.reset();
}

}  // namespace

namespace {

// Stops the running watcher; the caller has the turn.
Status stop_running(WatcherService& service) KV_REQUIRES(service.turn) {
  auto guard = KV_TRY(service.running.lock());
  std::unique_ptr<RunningWatcher> watcher = std::move(*guard);
  if (watcher) shut_down(*watcher);
  return {};
}

// Waits, as long as a restart does, for the new notifier to watch every
// folder, or until the restart should give way, which it looks at between
// short waits.
template <class GivesWay>
void wait_for_watches(platform::ChangeNotifier& notifier, const GivesWay& gives_way) {
  const auto until = std::chrono::steady_clock::now() + kTakeOverWait;
  while (!gives_way()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || notifier.wait_until_idle(std::min(left, kGiveWayCheck))) return;
  }
}

// A restart that gives way: its notifier stops, and the changes it delivered
// wait in the backlog for the next watcher thread (an overflow, as a rescan
// owed). The watcher still running saw them too, unless they lie in a tree
// it did not watch.
void give_way(ChangeBacklog& backlog, std::unique_ptr<platform::ChangeNotifier> notifier, Channel& channel) {
  notifier.reset();
  PendingChanges pending;
  SeenRenames renames;
  ChangeKind kind = ChangeKind::Updated;
  for (WatcherMessage& message : channel.take_all()) {
    auto* result = std::get_if<platform::NotifyResult>(&message);
    if (result == nullptr) continue;
    if (auto* event = std::get_if<platform::NotifyEvent>(result)) {
      collect_event_paths(*event, pending, kind, &renames);
    } else if (std::get<platform::NotifyError>(*result).error.message == platform::notify_messages::kOverflow) {
      backlog.owe_rescan({.all_roots = true, .roots = {}});
    }
  }
  if (!pending.empty()) (void)backlog.keep(pending, kind, renames);
}

}  // namespace

struct RunningWatcher {
  std::unique_ptr<platform::ChangeNotifier> notifier;
  std::optional<Sender> stop_sender;
  std::optional<std::thread> thread;

  // Whatever path drops a watcher (a poisoned lock, the service's own end),
  // its thread is stopped and joined rather than left running.
  ~RunningWatcher() { shut_down(*this); }
};

std::uint64_t WatcherRequests::ask(Kind kind) {
  MutexLock lock(mutex_);
  ++latest_;
  if (kind == Kind::Stop) latest_stop_ = latest_;
  return latest_;
}

bool WatcherRequests::asked_since(std::uint64_t request) const {
  MutexLock lock(mutex_);
  return latest_ > request;
}

bool WatcherRequests::stopped_since(std::uint64_t request) const {
  MutexLock lock(mutex_);
  return latest_stop_ > request;
}

void WatcherRequests::hold() {
  MutexLock lock(mutex_);
  ++holds_;
}

void WatcherRequests::release() {
  MutexLock lock(mutex_);
  --holds_;
}

bool WatcherRequests::held() const {
  MutexLock lock(mutex_);
  return holds_ > 0;
}

Status WatcherHold::stop() {
  if (!held_) {
    service_.requests.hold();
    held_ = true;
  }
  return stop_watcher(service_);
}

Status WatcherHold::restart(app::AppHandle& app) {
  release();
  return restart_watcher(service_, app);
}

void WatcherHold::release() {
  if (!held_) return;
  service_.requests.release();
  held_ = false;
}

WatcherService::WatcherService() : WatcherService(WatcherOptions{}) {}

WatcherService::WatcherService(WatcherOptions options)
    : factory_(options.notifier_factory ? std::move(options.notifier_factory)
                                        : platform::NotifierFactory(platform::create_change_notifier)),
      clock_(options.clock != nullptr ? options.clock : &steady_watcher_clock()),
      mounts_(options.mounts != nullptr ? options.mounts : &platform::system_mount_table()),
      file_system_(options.file_system != nullptr ? options.file_system : &platform::default_file_system()) {}

WatcherService::~WatcherService() = default;

void WatcherService::forget_library() {
  backlog.clear();
  recent_moves.clear();
}

bool ChangeBacklog::keep(const PendingChanges& paths, ChangeKind kind, const SeenRenames& renames) {
  MutexLock lock(mutex_);
  const bool was_empty = paths_.empty();
  paths_.insert(paths.begin(), paths.end());
  renames_.insert(renames_.end(), renames.begin(), renames.end());
  kind_ = kind;
  return was_empty;
}

PendingChanges ChangeBacklog::take(ChangeKind& kind, SeenRenames* renames) {
  MutexLock lock(mutex_);
  kind = kind_;
  if (renames != nullptr) *renames = std::move(renames_);
  renames_.clear();
  return std::exchange(paths_, {});
}

bool ChangeBacklog::empty() const {
  MutexLock lock(mutex_);
  return paths_.empty();
}

std::size_t ChangeBacklog::size() const {
  MutexLock lock(mutex_);
  return paths_.size();
}

void ChangeBacklog::owe_rescan(const Rescan& rescan) {
  MutexLock lock(mutex_);
  rescan_.all_roots = rescan_.all_roots || rescan.all_roots;
  rescan_.roots.insert(rescan.roots.begin(), rescan.roots.end());
}

ChangeBacklog::Rescan ChangeBacklog::take_rescan() {
  MutexLock lock(mutex_);
  return std::exchange(rescan_, {});
}

void ChangeBacklog::clear() {
  MutexLock lock(mutex_);
  paths_.clear();
  renames_.clear();
  kind_ = ChangeKind::Updated;
  rescan_ = {};
}

void collect_watch_event(EventSink& events, platform::NotifyResult result, PendingChanges& pending, ChangeKind& kind,
                         SeenRenames* renames) {
  if (auto* event = std::get_if<platform::NotifyEvent>(&result)) {
    collect_event_paths(*event, pending, kind, renames);
    return;
  }
  // The notifier's own text says what was lost (the watch budget, a vanished
  // root); after an overflow the watcher rescans by itself and says so.
  AppError error = std::get<platform::NotifyError>(result).error;
  if (error.message == platform::notify_messages::kOverflow) error.message = kOverflowRescanMessage;
  emit_background_error(events, kWatcherEventOperation, error);
}

Status publish_watcher_status(app::AppHandle& app, IndexerState state, std::string_view message) {
  IndexerStatus status = KV_TRY(app.state.set_watcher_status(state, 0, std::string(message)));
  if (!app.events.emit(events::kWatcherStatusChanged, watcher_status_to_json(status))) return io_error();
  return {};
}

Status stop_watcher(WatcherService& service) {
  (void)service.requests.ask(WatcherRequests::Kind::Stop);
  MutexLock turn(service.turn);
  return stop_running(service);
}

void wait_until_watching(WatcherService& service) {
  auto guard = service.running.lock();
  if (guard && **guard && (**guard)->notifier) (void)(**guard)->notifier->wait_until_idle(kTakeOverWait);
}

Status restart_watcher(WatcherService& service, app::AppHandle& app, WatchWait wait) {
  const std::uint64_t request = service.requests.ask(WatcherRequests::Kind::Restart);
  MutexLock turn(service.turn);
  // A stop asked since has already left nothing running, as was asked last;
  // while the watcher is held, its holder restarts it.
  if (service.requests.stopped_since(request) || service.requests.held()) return {};
  auto config = load_watcher_config(app.state);
  if (!config) {
    KV_CHECK(stop_running(service));
    return std::move(config).error();
  }
  if (!config->settings.indexing.watch_changes) {
    KV_CHECK(stop_running(service));
    return publish_watcher_status(app, IndexerState::Paused, kWatchingDisabledMessage);
  }

  std::vector<const WatchRoot*> enabled;
  for (const WatchRoot& root : config->roots)
    if (root.enabled && !refuse_as_root(root.path, config->own)) enabled.push_back(&root);
  if (enabled.empty()) {
    KV_CHECK(stop_running(service));
    return publish_watcher_status(app, IndexerState::Idle, kNoRootToWatchMessage);
  }

  // What the running notifier watches, for the new one to take over.
  std::vector<platform::WatchedFolder> known;
  bool had_old = false;
  if (auto guard = service.running.lock(); guard && **guard && (**guard)->notifier) {
    had_old = true;
    known = (**guard)->notifier->watched_folders();
  }

  // The new notifier watches before the old one stops: a change made during
  // the restart reaches one of them (both, at worst, and the batch merges it).
  auto channel = std::make_shared<Channel>();
  auto notifier = service.notifier_factory()(
      [sender = Sender(channel)](platform::NotifyResult result) { sender.send(std::move(result)); });
  if (!notifier) {
    // Roots exist and nothing watches them: the status says why.
    KV_CHECK(stop_running(service));
    emit_background_error(app.events, kWatchRootOperation, notifier.error());
    return publish_watcher_status(app, IndexerState::Error, notifier.error().message);
  }
  std::vector<platform::WatchedFolder> skipped;
  for (const platform::FileKey& key : config->own.identities()) skipped.push_back({key.device, key.inode});
  (*notifier)->skip_folders(std::move(skipped));
  if (!known.empty()) (*notifier)->take_over(std::move(known));

  std::size_t watched = 0;
  std::vector<const WatchRoot*> refused;
  for (const WatchRoot* root : enabled) {
    if ((*notifier)->watch(root->path, root->recursive)) {
      ++watched;
    } else {
      refused.push_back(root);
    }
  }
  // A later restart takes over from the old watcher as this one would have;
  // with none running, this one goes on, for the later one to take over from
  // it: giving way would leave nothing watching in between.
  const auto gives_way = [&] {
    return service.requests.stopped_since(request) || (had_old && service.requests.asked_since(request));
  };
  // The old notifier keeps watching until the new one watches every folder
  // (or a while at most); a folder the new one lists after that has what it
  // holds reported, so nothing written meanwhile goes unseen.
  if (watched > 0 && (had_old || wait == WatchWait::UntilWatching)) wait_for_watches(**notifier, gives_way);
  if (gives_way()) {
    give_way(service.backlog, std::move(*notifier), *channel);
    return {};
  }
  (*notifier)->end_take_over();

  // The old thread leaves what it was collecting in the backlog, which the
  // new thread, started after it ended, reconciles first.
  KV_CHECK(stop_running(service));

  // The system's limit counts the watches of both notifiers: what was refused
  // while the old one held its watches is tried again once they are free.
  if (had_old) (*notifier)->watches_freed();
  LostRoots lost(service.mounts(), service.clock());
  for (const WatchRoot* root : enabled)
    if (std::find(refused.begin(), refused.end(), root) == refused.end()) lost.watching(root->path);
  for (const WatchRoot* root : refused) {
    if ((*notifier)->watch(root->path, root->recursive)) {
      ++watched;
      lost.watching(root->path);
    } else {
      lost.add(root->path);
      emit_background_error(app.events, kWatchRootOperation, io_error());
    }
  }
  auto running = std::make_unique<RunningWatcher>();
  running->stop_sender.emplace(channel);
  Receiver receiver(channel);
  channel.reset();
  WatcherClock& clock = service.clock();
  ChangeBacklog& backlog = service.backlog;
  auto thread = platform::start_named_thread(
      "korvane-watcher", [app, &clock, &backlog, lost = std::move(lost),
                          receiver = std::make_shared<Receiver>(std::move(receiver))]() mutable {
        // A failure that escapes ends this thread only; the join swallows it.
        try {
          run_watcher_loop(app, clock, backlog, std::move(*receiver), std::move(lost));
        } catch (...) {
        }
      });
  if (!thread) return std::move(thread).error();
  running->notifier = std::move(*notifier);
  running->thread.emplace(std::move(*thread));

  {
    auto guard = service.running.lock();
    if (!guard) {
      shut_down(*running);
      return std::move(guard).error();
    }
    **guard = std::move(running);
  }
  // With no root watched the thread still runs: it looks for the lost roots.
  if (watched == 0) return publish_watcher_status(app, IndexerState::Error, kNoRootAccessibleMessage);
  return publish_watcher_status(app, IndexerState::Watching, kWatchingActiveMessage);
}

}  // namespace korvane::watcher

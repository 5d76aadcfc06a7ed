#include "watcher/watcher_service.h"

#include <condition_variable>
#include <deque>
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
#include "watcher/reconcile.h"
#include "watcher/watch_filters.h"
#include "watcher/watch_roots.h"

namespace korvane::watcher {

namespace {

// How long a restart lets the new notifier set its watches up before the old
// one stops.
constexpr std::chrono::seconds kTakeOverWait{3};

struct StopMarker {};
using WatcherMessage = std::variant<platform::NotifyResult, StopMarker>;

// Unbounded, several senders, one receiver. A send never blocks; a send after
// the receiver went is dropped.
class Channel {
 public:
  enum class Outcome { Message, TimedOut, Closed };

  void send(WatcherMessage message) {
    std::lock_guard lock(mutex_);
    if (!receiver_open_) return;
    queue_.push_back(std::move(message));
    wake_.notify_one();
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
    out = std::move(queue_.front());
    queue_.pop_front();
    return Outcome::Message;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WatcherMessage> queue_;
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

// Keeps a batch for after the scan; the first batch kept says so once.
void defer_batch(app::AppHandle& app, ChangeBacklog& backlog, const PendingChanges& pending, ChangeKind kind) {
  if (backlog.keep(pending, kind)) {
    emit_background_error(app.events, kWatcherReconcileOperation,
                          new_app_error(ErrorCode::ScanInProgress, kChangesAfterScanMessage, true));
  }
}

bool scan_running(state::AppState& state) {
  auto active = state.is_scan_active();
  return active && *active;
}

// One batch after it closed: the scan wait, the reconciliation and its events.
// A batch that still finds a scan running after the wait joins the backlog;
// one that finds none takes the backlog along.
void reconcile_batch(app::AppHandle& app, WatcherClock& clock, ChangeBacklog& backlog, PendingChanges pending,
                     ChangeKind kind) {
  // What the scans of its root would skip is not made an item here either; a
  // failed question leaves the batch whole, for reconciliation to report.
  if (auto kept = keep_indexable_paths(app.state, pending); kept) {
    pending = std::move(*kept);
  }
  if (pending.empty()) return;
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
    defer_batch(app, backlog, pending, kind);
    return;
  }
  if (!backlog.empty()) {
    ChangeKind kept_kind = kind;
    PendingChanges kept = backlog.take(kept_kind);
    pending.merge(kept);
  }

  auto affected = reconcile_watch_batch(app.state, pending, {}, &app.watcher.recent_moves);
  if (!affected) {
    // A scan that started since the question: the batch waits for its end.
    if (affected.error().message == kReconcileWaitsForScanMessage) {
      defer_batch(app, backlog, pending, kind);
      return;
    }
    emit_background_error(app.events, kWatcherReconcileOperation, affected.error());
    return;
  }
  ExternalChangesEvent changes{kind, std::move(*affected), now_unix_seconds_or_zero()};
  (void)app.events.emit(events::kExternalChangesDetected, external_changes_to_json(changes));
  if (auto status = app.state.indexer_status_snapshot())
    (void)app.events.emit(events::kWatcherStatusChanged, watcher_status_to_json(*status));
}

// The batch cycle, until the stop marker or until every sender is gone. What
// an earlier watcher left is reconciled first, unless a scan runs (its end
// restarts the watcher); a batch still collecting when the stop comes is kept.
void run_watcher_loop(app::AppHandle app, WatcherClock& clock, ChangeBacklog& backlog, Receiver receiver) {
  if (!backlog.empty() && !scan_running(app.state)) {
    ChangeKind kind = ChangeKind::Updated;
    PendingChanges kept = backlog.take(kind);
    if (!kept.empty()) reconcile_batch(app, clock, backlog, std::move(kept), kind);
  }
  WatcherMessage message;
  while (true) {
    if (receiver->receive(message) == Channel::Outcome::Closed) return;
    if (std::holds_alternative<StopMarker>(message)) return;

    PendingChanges pending;
    ChangeKind kind = ChangeKind::Updated;
    collect_watch_event(app.events, std::get<platform::NotifyResult>(message), pending, kind);
    const auto deadline = clock.now() + kDebounceWindow;
    bool stopped = false;
    while (true) {
      const auto outcome = receiver->receive_until(message, clock, deadline);
      if (outcome == Channel::Outcome::TimedOut) break;
      if (outcome == Channel::Outcome::Closed || std::holds_alternative<StopMarker>(message)) {
        stopped = true;
        break;
      }
      collect_watch_event(app.events, std::get<platform::NotifyResult>(message), pending, kind);
    }
    if (stopped) {
      if (!pending.empty()) (void)backlog.keep(pending, kind);
      return;
    }

    if (!pending.empty()) reconcile_batch(app, clock, backlog, std::move(pending), kind);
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

struct RunningWatcher {
  std::unique_ptr<platform::ChangeNotifier> notifier;
  std::optional<Sender> stop_sender;
  std::optional<std::thread> thread;

  // Whatever path drops a watcher (a poisoned lock, the service's own end),
  // its thread is stopped and joined rather than left running.
  ~RunningWatcher() { shut_down(*this); }
};

WatcherService::WatcherService() : WatcherService(WatcherOptions{}) {}

WatcherService::WatcherService(WatcherOptions options)
    : factory_(options.notifier_factory ? std::move(options.notifier_factory)
                                        : platform::NotifierFactory(platform::create_change_notifier)),
      clock_(options.clock != nullptr ? options.clock : &steady_watcher_clock()) {}

WatcherService::~WatcherService() = default;

bool ChangeBacklog::keep(const PendingChanges& paths, ChangeKind kind) {
  std::lock_guard lock(mutex_);
  const bool was_empty = paths_.empty();
  paths_.insert(paths.begin(), paths.end());
  kind_ = kind;
  return was_empty;
}

PendingChanges ChangeBacklog::take(ChangeKind& kind) {
  std::lock_guard lock(mutex_);
  kind = kind_;
  return std::exchange(paths_, {});
}

bool ChangeBacklog::empty() const {
  std::lock_guard lock(mutex_);
  return paths_.empty();
}

void collect_watch_event(EventSink& events, const platform::NotifyResult& result, PendingChanges& pending,
                         ChangeKind& kind) {
  if (const auto* event = std::get_if<platform::NotifyEvent>(&result)) {
    kind = batch_kind_of(*event);
    for (const std::string& path : event->paths) pending.insert(to_valid_utf8(path));
    return;
  }
  // The notifier's own text says what was lost (an overflow, the watch
  // budget, a vanished root), so the user knows to rescan.
  emit_background_error(events, kWatcherEventOperation, std::get<platform::NotifyError>(result).error);
}

Status publish_watcher_status(app::AppHandle& app, IndexerState state, std::string_view message) {
  IndexerStatus status = KV_TRY(app.state.set_watcher_status(state, 0, std::string(message)));
  if (!app.events.emit(events::kWatcherStatusChanged, watcher_status_to_json(status))) return io_error();
  return {};
}

Status stop_watcher(WatcherService& service) {
  auto guard = KV_TRY(service.running.lock());
  std::unique_ptr<RunningWatcher> watcher = std::move(*guard);
  if (watcher) shut_down(*watcher);
  return {};
}

void wait_until_watching(WatcherService& service) {
  auto guard = service.running.lock();
  if (guard && **guard && (**guard)->notifier) (void)(**guard)->notifier->wait_until_idle(kTakeOverWait);
}

Status restart_watcher(WatcherService& service, app::AppHandle& app, WatchWait wait) {
  auto config = load_watcher_config(app.state);
  if (!config) {
    KV_CHECK(stop_watcher(service));
    return std::move(config).error();
  }
  if (!config->settings.indexing.watch_changes) {
    KV_CHECK(stop_watcher(service));
    return publish_watcher_status(app, IndexerState::Paused, kWatchingDisabledMessage);
  }

  std::vector<const WatchRoot*> enabled;
  for (const WatchRoot& root : config->roots)
    if (root.enabled) enabled.push_back(&root);
  if (enabled.empty()) {
    KV_CHECK(stop_watcher(service));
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
    KV_CHECK(stop_watcher(service));
    emit_background_error(app.events, kWatchRootOperation, notifier.error());
    return publish_watcher_status(app, IndexerState::Error, notifier.error().message);
  }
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
  // The old notifier keeps watching until the new one watches every folder
  // (or a while at most); a folder the new one lists after that has what it
  // holds reported, so nothing written meanwhile goes unseen.
  if (watched > 0 && (had_old || wait == WatchWait::UntilWatching)) (void)(*notifier)->wait_until_idle(kTakeOverWait);
  (*notifier)->end_take_over();

  // The old thread leaves what it was collecting in the backlog, which the
  // new thread, started after it ended, reconciles first.
  if (auto stopped = stop_watcher(service); !stopped) return stopped;

  // The system's limit counts the watches of both notifiers: what was refused
  // while the old one held its watches is tried again once they are free.
  if (had_old) (*notifier)->watches_freed();
  for (const WatchRoot* root : refused) {
    if ((*notifier)->watch(root->path, root->recursive)) {
      ++watched;
    } else {
      emit_background_error(app.events, kWatchRootOperation, io_error());
    }
  }
  if (watched == 0) {
    notifier->reset();
    return publish_watcher_status(app, IndexerState::Error, kNoRootAccessibleMessage);
  }

  auto running = std::make_unique<RunningWatcher>();
  running->stop_sender.emplace(channel);
  Receiver receiver(channel);
  channel.reset();
  WatcherClock& clock = service.clock();
  ChangeBacklog& backlog = service.backlog;
  auto thread = platform::start_named_thread(
      "korvane-watcher",
      [app, &clock, &backlog, receiver = std::make_shared<Receiver>(std::move(receiver))]() mutable {
        // A failure that escapes ends this thread only; the join swallows it.
        try {
          run_watcher_loop(app, clock, backlog, std::move(*receiver));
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
    // Another restart may have stored its watcher meanwhile; the later store wins.
    if (**guard) shut_down(***guard);
    **guard = std::move(running);
  }
  return publish_watcher_status(app, IndexerState::Watching, kWatchingActiveMessage);
}

}  // namespace korvane::watcher

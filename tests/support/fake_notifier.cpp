/*
 * Implements a notifier that reports only what a test hands to its hub. The hub, the factory and
 * the notifiers share one State through shared_ptr, so it lasts as long as any of them. The
 * factory makes a notifier and records it as live; deliver then passes a result to that notifier's
 * handler on the calling thread. One recursive mutex guards the counts, the planned failures, the
 * live pointer and the watch lists.
 */
#include "support/fake_notifier.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace korvane::testing {

using platform::ChangeNotifier;
using platform::NotifyHandler;
using platform::NotifyResult;

class FakeNotifier;

struct FakeNotifierHub::State {
  // Recursive: a handler may call back into its notifier (unwatch) while a
  // delivery holds the lock.
  mutable std::recursive_mutex mutex;
  std::optional<AppError> create_failure;
  std::map<std::string, AppError> watch_failures;
  // Does not own the notifier: the factory's caller does, and the destructor clears this pointer
  // before it can dangle.
  FakeNotifier* live = nullptr;
  int created = 0;
  int destroyed = 0;
};

class FakeNotifier final : public ChangeNotifier {
 public:
  FakeNotifier(std::shared_ptr<FakeNotifierHub::State> state, NotifyHandler handler)
      : state_(std::move(state)), handler_(std::move(handler)) {}

  ~FakeNotifier() override {
    std::lock_guard lock(state_->mutex);
    ++state_->destroyed;
    // An older notifier may go after a newer one was made: make A, then B, destroy A, and B must
    // stay live.
    if (state_->live == this) state_->live = nullptr;
  }

  Status watch(const std::string& path, bool recursive) override {
    std::lock_guard lock(state_->mutex);
    auto failure = state_->watch_failures.find(path);
    // The failure is looked up before the list is touched, so an earlier watch of the path
    // survives, and it stays in place for later calls.
    if (failure != state_->watch_failures.end()) return failure->second;
    // Keeps one entry per path, at its latest position: watching a, b, then a again leaves b, a,
    // with the newest recursive flag.
    std::erase_if(watched_, [&](const FakeWatch& w) { return w.path == path; });
    watched_.push_back(FakeWatch{path, recursive});
    return ok();
  }

  void unwatch(const std::string& path) override {
    std::lock_guard lock(state_->mutex);
    std::erase_if(watched_, [&](const FakeWatch& w) { return w.path == path; });
  }

  // Called with the state's lock held.
  void deliver(NotifyResult result) { handler_(std::move(result)); }
  const std::vector<FakeWatch>& watched() const { return watched_; }

 private:
  std::shared_ptr<FakeNotifierHub::State> state_;
  NotifyHandler handler_;
  std::vector<FakeWatch> watched_;
};

FakeNotifierHub::FakeNotifierHub() : state_(std::make_shared<State>()) {}

platform::NotifierFactory FakeNotifierHub::factory() const {
  // Captures the shared state rather than the hub itself, which lets the factory outlive the hub.
  return [state = state_](NotifyHandler handler) -> Result<std::unique_ptr<ChangeNotifier>> {
    std::lock_guard lock(state->mutex);
    if (state->create_failure) {
      AppError error = std::move(*state->create_failure);
      // Cleared so that only one creation fails; a moved-from optional still holds a value. The
      // failed creation changes neither the count nor the live notifier.
      state->create_failure.reset();
      return error;
    }
    auto notifier = std::make_unique<FakeNotifier>(state, std::move(handler));
    state->live = notifier.get();
    ++state->created;
    return std::unique_ptr<ChangeNotifier>(std::move(notifier));
  };
}

void FakeNotifierHub::fail_next_create(AppError error) {
  std::lock_guard lock(state_->mutex);
  state_->create_failure = std::move(error);
}

void FakeNotifierHub::fail_watch(const std::string& path, AppError error) {
  std::lock_guard lock(state_->mutex);
  state_->watch_failures.insert_or_assign(path, std::move(error));
}

bool FakeNotifierHub::deliver(NotifyResult result) const {
  std::lock_guard lock(state_->mutex);
  if (state_->live == nullptr) return false;
  // The handler runs under the lock: it may call back in on this thread, while calls from other
  // threads wait until it returns.
  state_->live->deliver(std::move(result));
  return true;
}

bool FakeNotifierHub::deliver_change(platform::NotifyKind kind, std::vector<std::string> paths,
                                     platform::ModifyKind modify) const {
  return deliver(platform::NotifyEvent{kind, modify, std::move(paths)});
}

std::vector<FakeWatch> FakeNotifierHub::watched() const {
  std::lock_guard lock(state_->mutex);
  return state_->live != nullptr ? state_->live->watched() : std::vector<FakeWatch>{};
}

int FakeNotifierHub::created() const {
  std::lock_guard lock(state_->mutex);
  return state_->created;
}

int FakeNotifierHub::destroyed() const {
  std::lock_guard lock(state_->mutex);
  return state_->destroyed;
}

bool FakeNotifierHub::has_live() const {
  std::lock_guard lock(state_->mutex);
  return state_->live != nullptr;
}

}  // namespace korvane::testing

/*
 * Wraps real inotify notifiers so that waits on the held ones block until the test opens a shared
 * gate. The factory decides at creation which notifiers are held, and the gate's mutex guards the
 * counts and the flag that both sides use.
 */
#include "support/gated_notifier.h"

namespace korvane::testing {

void GatedNotifier::Gate::open() {
  std::lock_guard lock(mutex);
  opened = true;
  changed.notify_all();
}

// The counter must be a field of this gate: it is read under the gate's mutex and rechecked when
// `changed` is signalled.
bool GatedNotifier::Gate::wait_until(const int& counter, int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, timeout, [&] { return counter >= count; });
}

platform::NotifierFactory GatedNotifier::factory(Gate& gate) {
  return [&gate](platform::NotifyHandler handler) -> Result<std::unique_ptr<platform::ChangeNotifier>> {
    bool held = false;
    {
      std::lock_guard lock(gate.mutex);
      held = !gate.only || *gate.only == gate.made;
      ++gate.made;
    }
    platform::NotifyHandler counted = [&gate, held, handler = std::move(handler)](platform::NotifyResult result) {
      // Runs before the lock is taken, so the handler may use the gate itself, and a result is
      // counted only once it has been handled.
      handler(std::move(result));
      if (!held) return;
      std::lock_guard lock(gate.mutex);
      ++gate.delivered;
      gate.changed.notify_all();
    };
    auto inner = KV_TRY(platform::InotifyNotifier::create(std::move(counted)));
    return std::unique_ptr<platform::ChangeNotifier>(std::make_unique<GatedNotifier>(std::move(inner), gate, held));
  };
}

bool GatedNotifier::wait_until_idle(std::chrono::milliseconds timeout) {
  if (held_) {
    std::unique_lock lock(gate_.mutex);
    ++gate_.waits;
    gate_.changed.notify_all();
    // The real wait below gets the full timeout again, so a held call can take up to about twice
    // as long.
    if (!gate_.changed.wait_for(lock, timeout, [&] { return gate_.opened; })) {
      ++gate_.timed_out;
      return false;
    }
  }
  return inner_->wait_until_idle(timeout);
}

}  // namespace korvane::testing

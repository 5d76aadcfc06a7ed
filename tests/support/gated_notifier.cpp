#include "support/gated_notifier.h"

namespace korvane::testing {

void GatedNotifier::Gate::open() {
  std::lock_guard lock(mutex);
  opened = true;
  changed.notify_all();
}

bool GatedNotifier::Gate::wait_until_waiting(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, timeout, [&] { return waiting >= count; });
}

platform::NotifierFactory GatedNotifier::factory(Gate& gate) {
  return [&gate](platform::NotifyHandler handler) -> Result<std::unique_ptr<platform::ChangeNotifier>> {
    auto inner = KV_TRY(platform::InotifyNotifier::create(std::move(handler)));
    return std::unique_ptr<platform::ChangeNotifier>(std::make_unique<GatedNotifier>(std::move(inner), gate));
  };
}

bool GatedNotifier::wait_until_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(gate_.mutex);
  ++gate_.waiting;
  gate_.changed.notify_all();
  if (!gate_.changed.wait_for(lock, timeout, [&] { return gate_.opened; })) {
    ++gate_.timed_out;
    return false;
  }
  lock.unlock();
  return inner_->wait_until_idle(timeout);
}

}  // namespace korvane::testing

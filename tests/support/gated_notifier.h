// The real notifier, still setting its watches up (as in a large tree) until
// the test opens the gate: waits for it end there, or after their timeout.
// A test can tell when a restart has reached its wait, and act meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/notifier.h"

namespace korvane::testing {

class GatedNotifier final : public platform::ChangeNotifier {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    int waiting = 0;  // waits that have reached the gate, ended or not
    int timed_out = 0;
    void open();
    // Whether `count` waits reached the gate within `timeout`.
    bool wait_until_waiting(int count, std::chrono::milliseconds timeout);
  };

  // Makes real notifiers held back by `gate`, which must outlive them.
  static platform::NotifierFactory factory(Gate& gate);

  GatedNotifier(std::unique_ptr<platform::InotifyNotifier> inner, Gate& gate) : inner_(std::move(inner)), gate_(gate) {}
  Status watch(const std::string& path, bool recursive) override { return inner_->watch(path, recursive); }
  void unwatch(const std::string& path) override { inner_->unwatch(path); }
  std::vector<platform::WatchedFolder> watched_folders() override { return inner_->watched_folders(); }
  bool wait_until_idle(std::chrono::milliseconds timeout) override;

 private:
  std::unique_ptr<platform::InotifyNotifier> inner_;
  Gate& gate_;
};

}  // namespace korvane::testing

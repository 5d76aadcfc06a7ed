// The real notifier, still setting its watches up (as in a large tree) until
// the test opens the gate: waits for it end there, or after their timeout.
// The test can tell when a wait has reached the gate and what the notifier
// held there has delivered, and act meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifier.h"

namespace korvane::testing {

class GatedNotifier final : public platform::ChangeNotifier {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    // Set: only the notifier made in this place (0 for the first) is held.
    std::optional<int> only;
    int made = 0;
    int waits = 0;      // waits of held notifiers begun, ended or not
    int delivered = 0;  // results the held notifiers have delivered
    int timed_out = 0;
    void open();
    // Whether `counter` (one of the counts above) reached `count` in time.
    bool wait_until(const int& counter, int count, std::chrono::milliseconds timeout);
  };

  // Makes real notifiers, held back by `gate`, which must outlive them.
  static platform::NotifierFactory factory(Gate& gate);

  GatedNotifier(std::unique_ptr<platform::InotifyNotifier> inner, Gate& gate, bool held)
      : inner_(std::move(inner)), gate_(gate), held_(held) {}
  Status watch(const std::string& path, bool recursive) override { return inner_->watch(path, recursive); }
  void unwatch(const std::string& path) override { inner_->unwatch(path); }
  std::vector<platform::WatchedFolder> watched_folders() override { return inner_->watched_folders(); }
  void take_over(std::vector<platform::WatchedFolder> known) override { inner_->take_over(std::move(known)); }
  void end_take_over() override { inner_->end_take_over(); }
  void skip_folders(std::vector<platform::WatchedFolder> folders) override {
    inner_->skip_folders(std::move(folders));
  }
  void watches_freed() override { inner_->watches_freed(); }
  bool wait_until_idle(std::chrono::milliseconds timeout) override;

 private:
  std::unique_ptr<platform::InotifyNotifier> inner_;
  Gate& gate_;
  bool held_;
};

}  // namespace korvane::testing

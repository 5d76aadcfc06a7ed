// A change notifier driven by hand, for the tests of the code that consumes
// one: the test decides what is reported, when, and which calls fail.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifier.h"

namespace korvane::testing {

struct FakeWatch {
  std::string path;
  bool recursive = false;

  bool operator==(const FakeWatch&) const = default;
};

// Shared by the test and every notifier its factory makes. At most one of them
// is "live" (the last made and not yet destroyed); deliveries go to it.
class FakeNotifierHub {
 public:
  FakeNotifierHub();

  // Makes notifiers that answer to this hub; the hub may go before them.
  platform::NotifierFactory factory() const;

  // The next creation fails with `error`, once.
  void fail_next_create(AppError error);
  // Every later watch of exactly `path` fails with `error`.
  void fail_watch(const std::string& path, AppError error);

  // Calls the live notifier's handler with `result` on this thread, as the
  // notifier's own thread would; false when no notifier is live. A notifier
  // being destroyed waits for the call to end, as the real one does.
  bool deliver(platform::NotifyResult result) const;
  bool deliver_change(platform::NotifyKind kind, std::vector<std::string> paths,
                      platform::ModifyKind modify = platform::ModifyKind::Any) const;

  // What the live notifier watches now (successful watches, less unwatched
  // ones), in call order; empty when none is live.
  std::vector<FakeWatch> watched() const;
  int created() const;    // notifiers made so far
  int destroyed() const;  // notifiers destroyed so far
  bool has_live() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvane::testing

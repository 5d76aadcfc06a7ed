// A library watching one root, as the program runs it: scans through the
// scan engine, the real watcher started at each scan's end, and a restart
// that opens the same database again and rescans. For tests that act on a
// real tree and read back where each item went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_app.h"

namespace korvane::testing {

class WatchedLibrary {
 public:
  // Adds `root` (an existing folder) as a recursive watch root.
  explicit WatchedLibrary(std::string root);

  const std::string& root() const { return root_; }
  state::AppState& state();
  app::AppHandle& handle();
  RecordingEventSink& events();

  // A rescan of the roots, waited for: its summary (null when it failed).
  nlohmann::json rescan();
  // The program closed (its watcher stopped), then started again on the same
  // library: a start-up rescans the roots.
  void stop();
  void reopen();
  // Until the watcher has reported something after `changes_before` and
  // nothing more for a while.
  void settle(std::size_t changes_before);
  std::size_t changes();

  // The first column of the first row, or -1 when there is none.
  std::int64_t number(const std::string& sql);
  std::int64_t id_at(const std::string& path);
  // Gives the item tag `tag` (made once).
  void tag(std::int64_t id, int tag);
  // The item at the path, available, with that one tag.
  void expect_tagged(const std::string& path, std::int64_t id, int tag);

 private:
  TestApp app_;
  std::unique_ptr<BareApp> reopened_;
  std::string root_;
  std::size_t scans_ = 0;
};

}  // namespace korvane::testing

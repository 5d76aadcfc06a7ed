// A launcher that only records what it was asked to open or reveal: for the
// test harness and the tests, which must never start real applications.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/launcher.h"

namespace korvane::platform {

class RecordingLauncher final : public Launcher {
 public:
  struct Call {
    std::string op;  // "open", "reveal" or "openUri"
    std::string target;
    bool operator==(const Call&) const = default;
  };

  Status open_path(const std::string& path) override { return record("open", path); }
  Status reveal_path(const std::string& path) override { return record("reveal", path); }
  Status open_uri(const std::string& uri) override { return record("openUri", uri); }

  std::vector<Call> calls() const;
  std::string calls_json() const;
  // Makes every later call fail with `io`.
  void fail_calls(bool fail);

 private:
  Status record(const char* op, const std::string& target);
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  bool fail_ = false;
};

}  // namespace korvane::platform

// A private D-Bus message bus of the test's own: a dbus-daemon started on a
// socket in a temporary folder, with no service files (nothing is ever
// activated) and stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

namespace korvane::testing {

class PrivateBus {
 public:
  // Throws when the daemon cannot be started or does not print its address.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  void stop();

  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace korvane::testing

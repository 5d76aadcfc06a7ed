// An operating-system error number and the two things callers ask of it: its
// text for the user and the broad kind that decides how a failure is treated.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::platform {

enum class SystemErrorKind : std::uint8_t {
  PermissionDenied,
  NotFound,
  InvalidInput,  // invalid input or invalid data
  Other,
};

struct SystemError {
  int code = 0;  // an errno value

  // The system's description followed by " (os error N)".
  std::string text() const;
  SystemErrorKind kind() const;

  bool operator==(const SystemError&) const = default;
};

// errno as a SystemError, for the moment right after a failed call.
SystemError last_system_error();

}  // namespace korvane::platform

#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace korvane::platform {

std::string SystemError::text() const {
  char buffer[256];
  // GNU strerror_r: answers a pointer that may or may not be `buffer`.
  const char* description = ::strerror_r(code, buffer, sizeof buffer);
  std::string out = description != nullptr ? description : "Unknown error";
  out += " (os error ";
  out += std::to_string(code);
  out += ")";
  return out;
}

SystemErrorKind SystemError::kind() const {
  switch (code) {
    case EACCES:
    case EPERM:
      return SystemErrorKind::PermissionDenied;
    // A component that is not a folder leaves the path as missing as an
    // absent one.
    case ENOENT:
    case ENOTDIR:
      return SystemErrorKind::NotFound;
    case EINVAL:
    case EILSEQ:
      return SystemErrorKind::InvalidInput;
    default:
      return SystemErrorKind::Other;
  }
}

SystemError last_system_error() { return SystemError{errno}; }

}  // namespace korvane::platform

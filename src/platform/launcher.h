// Opening documents, folders and web pages, and showing a file in the file
// manager. Behind an interface so that tests without a session bus record
// the calls instead.
#pragma once

#include <string>

#include "core/result.h"

namespace korvane::platform {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens a file or folder with its default application; `io` on failure.
  virtual Status open_path(const std::string& path) = 0;
  // Shows the item selected in the file manager (its parent folder as a
  // fallback); `io` when both fail.
  virtual Status reveal_path(const std::string& path) = 0;
  // Opens a web address in the default browser.
  virtual Status open_uri(const std::string& uri) = 0;
};

}  // namespace korvane::platform

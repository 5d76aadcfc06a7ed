// The desktop's launcher on Linux. Opening hands the path's file URI to GIO,
// which starts the default application registered for its content type
// (a folder opens in the file manager). Revealing asks the file manager over
// the session bus (org.freedesktop.FileManager1.ShowItems) to show the item
// selected, and opens its parent folder when no file manager answers.
//
// No shell is involved and no program is looked up by this code: the URI is
// built by GIO from the path (names may hold "#", "%", "?"), and a session
// bus is only used when the environment names one.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/launcher.h"

namespace korvane::platform {

// "file://" and the path with every byte that a URI reserves escaped, as
// GIO spells it; nullopt for an empty, relative or NUL-holding path.
std::optional<std::string> file_uri_for_path(const std::string& path);

class GioLauncher : public Launcher {
 public:
  // Long enough for a running file manager, short enough that the parent
  // folder opens promptly when none is there.
  static constexpr std::chrono::milliseconds kRevealTimeout{2000};

  // Reveals through the user's session bus.
  GioLauncher();
  // Reveals through the bus at `bus_address` (tests run a private one).
  explicit GioLauncher(std::string bus_address, std::chrono::milliseconds reveal_timeout = kRevealTimeout);

  // Only absolute paths; `io` when no application takes it.
  Status open_path(const std::string& path) override;
  // ShowItems with the path's URI; failing that, open_path of its parent.
  Status reveal_path(const std::string& path) override;
  Status open_uri(const std::string& uri) override;

 private:
  // Whether a file manager took the ShowItems call.
  bool show_items(const std::string& uri);

  std::optional<std::string> bus_address_;
  std::chrono::milliseconds reveal_timeout_;
};

}  // namespace korvane::platform

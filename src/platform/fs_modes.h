// Creation of the private data folder and files (owner-only modes).
#pragma once

#include <string>

#include "core/result.h"

namespace korvane::platform {

// Creates the folder and its missing parents, each 0700 narrowed by the
// umask. An existing folder is left as it is.
Status create_private_dir(const std::string& path);

// Creates an empty file with mode 0600 when absent; an existing one is kept.
Status create_private_file(const std::string& path);

// The per-user data home: $XDG_DATA_HOME when absolute, else ~/.local/share.
Result<std::string> xdg_data_home();

}  // namespace korvane::platform

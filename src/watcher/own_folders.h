// The folders that no scan, watch or rangement enters: the program's data
// folder (the library, its journals, the backups folder and a restore's
// staged copies) and the desktop's thumbnail cache, both written by the
// program itself. Indexed, they would bring the program's own writes back as
// outside changes, and a rangement could move the live library away.
//
// Also the folders that may not be watch roots: those two, the whole disk
// and the system's pseudo file systems.
//
// A path is in a folder when it is the folder or lies below it, compared by
// the path rules both as written and with its links resolved, and by device
// and inode for another name of the same folder (a bind mount).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "core/error.h"
#include "platform/durable_files.h"

namespace korvane::watcher {

inline constexpr std::string_view kRootInOwnDataMessage =
    "Ce dossier contient des données de Korvane (bibliothèque, sauvegardes ou miniatures) : il ne peut pas être "
    "surveillé.";
inline constexpr std::string_view kFileInOwnDataMessage =
    "Ce fichier fait partie des données de Korvane (bibliothèque, sauvegardes ou miniatures) : il n’est pas indexé.";
inline constexpr std::string_view kRootIsSystemMessage =
    "Ce dossier ne peut pas être surveillé : choisis un dossier de fichiers, ni la racine du disque ni un dossier "
    "du système (/proc, /sys, /dev, /run).";

class OwnFolders {
 public:
  OwnFolders() = default;
  // The folder of the library at `database_path` and this environment's
  // thumbnail cache.
  static OwnFolders around_library(std::string_view database_path);

  // `path` is one of the folders or lies below one.
  bool contain(std::string_view path) const;
  // The same for a normalised key, by its text alone: for the paths the
  // watcher reports, below folders it never watches by device and inode.
  bool contain_key(std::string_view key) const;
  // Those that exist, by device and inode.
  const std::vector<platform::FileKey>& identities() const { return identities_; }

 private:
  std::vector<std::string> keys_;  // as written and resolved
  std::vector<platform::FileKey> identities_;
};

// Those of the open library (none while no library is open). Takes the
// library lock: never called with it held.
OwnFolders own_folders(state::AppState& state);

// Why `path` may not be a watch root (`pathNotAllowed`, field "path"): the
// whole disk, a folder of /proc, /sys, /dev or /run, or one in `own`.
std::optional<AppError> refuse_as_root(std::string_view path, const OwnFolders& own);

}  // namespace korvane::watcher

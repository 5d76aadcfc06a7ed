// Recovering a library its open refused for damaged rows: what still reads
// is copied into a new library (db/row_salvage.h), which takes the damaged
// file's name once it has passed its checks. The damaged file is kept beside
// it, whole and unchanged, under "<name>.damaged-<date and time>" with its journal.
#pragma once

#include <string>
#include <string_view>

#include "app/state.h"
#include "core/result.h"
#include "db/row_salvage.h"
#include "platform/file_ops.h"

namespace korvane::backup {

namespace messages {
inline constexpr std::string_view kRecoveryNeedsRefusedLibrary =
    "La bibliothèque est ouverte : il n’y a rien à récupérer.";
inline constexpr std::string_view kRecoveryFailed =
    "La récupération n’a pas abouti : la bibliothèque endommagée est restée en place, sans changement.";
inline constexpr std::string_view kNothingRecovered =
    "Rien n’a pu être lu dans la bibliothèque endommagée.";
}  // namespace messages

struct RecoverLibraryResult {
  db::SalvagedRows rows;
  std::string damaged_path;  // where the damaged library is kept
  bool operator==(const RecoverLibraryResult&) const = default;
};

// The recovery of the library file the last initialisation refused, one at a
// time with restores; the library is not opened (the next initialisation
// opens the recovered one). Any failure leaves the damaged file under its
// name, as it was, and says so.
Result<RecoverLibraryResult> recover_library(state::AppState& state,
                                             platform::FileOps& ops = platform::default_file_ops());

}  // namespace korvane::backup

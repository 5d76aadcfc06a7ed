// The library file looked at before anything may write to it, and its
// identity. SQLite applies whatever "-wal" lies beside a file, and folds it
// into the file when its last connection closes: the journal of another
// library, or an older one left beside a copy put back by hand, would become
// the library for good.
//
// NOTES ON THE DESIGN
// 1. Every check runs before the read-write open, on read-only connections
//    that never fold a journal in (no checkpoint on close). A file refused
//    here has had nothing written, journal included; the read-write
//    connection of the open keeps that rule until the open has succeeded.
// 2. Identity: a random id in the one row of `library_identity`, made at the
//    first open of a file without one and folded into the file at once, and
//    fresh in every copy (backups, a restore's staged file). Its generation
//    grows by one at every open, the session's first write. The file read
//    alone (immutable: its journal ignored) and read with its journal must
//    name the same library, and the journal must not hold an older
//    generation than the file (an earlier session's journal). A library
//    without the row (an older build's) is judged by the rest.
// 3. A journal does not belong to the file when the two readings differ,
//    when the file's header says it has no write-ahead log, or when the file
//    reads whole alone but damaged with the journal. Such a journal is set
//    aside (renamed, never deleted) and the open refused, saying so; the
//    next open reads the file alone.
// 4. A file is set aside under "<name>.<reason>-<local date and time>" with its journal
//    as "<that>-wal": kept, never trusted and never removed by the program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "platform/file_ops.h"
#include "db/write_failure_messages.h"
#include "core/result.h"

namespace korvane::db {

namespace messages {
inline constexpr std::string_view kLibraryEmpty =
    "La bibliothèque était vide (0 octet) : Korvane l’a mise de côté au lieu de créer une bibliothèque vide à sa place.";
inline constexpr std::string_view kNotALibrary = "Ce fichier n’est pas une bibliothèque Korvane, ou son en-tête est endommagé.";
inline constexpr std::string_view kUnsupportedFormat =
    "La bibliothèque est dans un format de fichier que Korvane ne prend pas en charge.";
inline constexpr std::string_view kVersionDamaged =
    "La version enregistrée dans la bibliothèque est illisible : le fichier est endommagé.";
inline constexpr std::string_view kReadOnlyMount =
    "La bibliothèque est sur un support en lecture seule : Korvane ne peut pas y écrire.";
inline constexpr std::string_view kReadOnlyFiles = kDatabaseReadOnlyMessage;
inline constexpr std::string_view kJournalLocked =
    "Un fichier de journal de la bibliothèque ne peut pas être modifié (fichier protégé) : Korvane ne l’ouvre pas.";
inline constexpr std::string_view kForeignJournal =
    "Le journal posé à côté de la bibliothèque ne lui appartient pas : Korvane l’a mis de côté sans l’appliquer. "
    "Réessaie pour ouvrir la bibliothèque telle qu’elle est enregistrée.";
}  // namespace messages

inline constexpr std::string_view kIdentityTable = "library_identity";
inline constexpr std::string_view kIdentityDefinition =
    "CREATE TABLE library_identity (id INTEGER PRIMARY KEY CHECK (id = 1), library_id TEXT NOT NULL, "
    "generation INTEGER NOT NULL DEFAULT 0)";

// The reasons a file is set aside, as its new name says them.
inline constexpr std::string_view kAsideEmpty = "empty";
inline constexpr std::string_view kAsideForeignJournal = "foreign";
inline constexpr std::string_view kAsideRefused = "refused";
inline constexpr std::string_view kAsideDamaged = "damaged";

enum class FileCondition {
  Sound,          // absent, or passes the quick check
  DerivedDamage,  // its rows read whole: only what is derived from them is damaged (db/library_repair.h)
};

// Checks the existing file at `path` before its read-write open (nothing to
// check when absent). A zero-length file, or a journal that does not belong
// to it, is set aside before the refusal; nothing else is touched.
Result<FileCondition> check_library_file(const std::string& path);

// Whether closing `connection` may fold its journal into the file.
void fold_journal_on_close(Connection& connection, bool fold);

struct LibraryIdentity {
  std::string library_id;
  std::int64_t generation = 0;
  bool operator==(const LibraryIdentity&) const = default;
};

// At the writer's open: the identity row, made with a fresh id when missing
// (and folded into the file at once), then its generation moved on.
Status ensure_library_identity(Connection& connection);
// A fresh id for a copy of the library, inside no transaction of the caller.
Status renew_library_identity(Connection& connection);
// Nullopt for a file without one (or that cannot be read).
std::optional<LibraryIdentity> read_library_identity(Connection& connection);

enum class AsideMove {
  Rename,    // the file leaves its name
  KeepName,  // the file gets the new name as a second one, for the caller to
             // rename another file over the first: the name is never empty
};

// Moves the "-wal" of the file at `path` and gives the file itself the first
// free name "<path>.<reason>-<local date and time>[-n]" (the "-shm" only indexes the
// journal and is removed); answers the new name. Absent file: nullopt.
Result<std::optional<std::string>> set_library_aside(const std::string& path, std::string_view reason,
                                                     AsideMove move = AsideMove::Rename);

// The moments of putting a file in the library's place, each named by the
// call that follows it: a seam for the callers' own fault points.
enum class InstallStep {
  ClearRollback,    // removing a file left under the rollback name
  ClearCompanions,  // removing the previous file's stale -wal and -shm
  SecondName,       // giving the previous file its other name
  MoveIn,           // renaming the new file over the library's name
};
using InstallHook = std::function<Status(InstallStep)>;

// What the previous file at the library's name becomes while a new one takes
// its place: kept for good with its journal under the name set_library_aside
// gives for `aside_reason` (one name only: a second name of the same file
// left by an interrupted run is used again), or, with no reason, given the
// fixed `rollback` name, its journal files dropped (a connection that closed
// cleanly folded them in), until the new file is kept.
struct PreviousName {
  std::string_view aside_reason;
  std::string rollback;
};

// One step for the three places that put a complete file beside the library
// in its place (a repair, a recovery, a restore): the previous file gets its
// other name as a second link first, so that the library's name is never
// empty, then the new file is renamed over the library's name. A failure
// puts the names back as they were and leaves the new file where it was.
// Every call that changes the disk goes through `ops`.
class LibraryInstall {
 public:
  static Result<LibraryInstall> run(const std::string& path, const std::string& built, PreviousName previous,
                                    platform::FileOps& ops = platform::default_file_ops(),
                                    const InstallHook& hook = {});
  LibraryInstall(LibraryInstall&& other) noexcept;
  LibraryInstall& operator=(LibraryInstall&&) = delete;
  LibraryInstall(const LibraryInstall&) = delete;
  ~LibraryInstall() = default;

  // Where the previous file is now; nullopt when there was none.
  const std::optional<std::string>& previous_name() const { return previous_name_; }
  // The installed file goes (with its journal files) and the previous one
  // comes back under the library's name with its journal.
  void undo();
  // The new file stays: a rollback name is removed, an aside name kept.
  void keep();

 private:
  LibraryInstall(std::string path, PreviousName previous, platform::FileOps& ops)
      : path_(std::move(path)), previous_(std::move(previous)), ops_(&ops) {}
  Status put_in_place(const std::string& built, const InstallHook& hook);
  void give_up_before_the_move();

  std::string path_;
  PreviousName previous_;
  platform::FileOps* ops_;
  std::optional<std::string> previous_name_;
  bool name_was_there_ = false;  // the second name came from an interrupted run
  bool installed_ = false;
  bool done_ = false;
};

}  // namespace korvane::db

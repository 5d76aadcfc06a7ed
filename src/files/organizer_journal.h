// The journal of a rangement: the folders it makes and the moves it makes
// (item id, source, target), written durably beside the library before the
// first change on disk and removed once the run has settled. A journal found
// at start-up means a run was cut short; the recovery reads it to finish or
// undo that run. It lives outside the library file on purpose: backups,
// safety copies and restores copy that file, and must never carry a plan
// whose files have since moved on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvane::files {

enum class JournalState : std::uint8_t {
  Running,  // the run went on; whether its rows moved decides the recovery
  Undoing,  // the run was being undone; the recovery only undoes
};

// One move, with the file it moves named by device and inode (read before
// the move; the hard link keeps them), so that the recovery tells the file
// from anything put at its source or target since.
struct JournalMove {
  std::int64_t item_id = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string source;
  std::string target;
  bool operator==(const JournalMove&) const = default;
};

struct OrganizationJournal {
  JournalState state = JournalState::Running;
  std::vector<std::string> folders;  // in creation order
  std::vector<JournalMove> moves;    // in plan order
  bool operator==(const OrganizationJournal&) const = default;
};

// "<database file>.rangement-journal" beside the database.
std::string organization_journal_path(std::string_view database_path);

// A text of length-prefixed fields, so that any byte of a path survives; the
// decoder refuses anything but a whole journal.
std::string encode_journal(const OrganizationJournal& journal);
std::optional<OrganizationJournal> decode_journal(std::string_view text);

// Replaces the journal whole (through a fixed temporary name beside it: one
// run at a time writes it, and a write cut short leaves one stray file that
// the next write replaces).
Status write_journal(const std::string& path, const OrganizationJournal& journal);

// Removes what a write cut short left under the temporary name.
void remove_journal_leftover(const std::string& path);

// No journal: nullopt. One that cannot be read or decoded: `io`.
Result<std::optional<OrganizationJournal>> read_journal(const std::string& path);

}  // namespace korvane::files

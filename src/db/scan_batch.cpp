#include "db/scan_batch.h"

#include <deque>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "clock.h"
#include "db/json_list.h"
#include "names.h"

namespace korvane::db::queries {

namespace {

using watcher::EntryKind;
using watcher::ScanCandidate;

constexpr std::string_view kRootExists = "SELECT EXISTS(SELECT 1 FROM watch_roots WHERE id = ?1)";
constexpr std::string_view kLookupByKey =
    "SELECT id, stable_key, normalized_path, identity_kind FROM items WHERE stable_key = ?1";
constexpr std::string_view kLookupByPath =
    "SELECT id, stable_key, normalized_path, identity_kind FROM items WHERE normalized_path = ?1";
// The two lookups for a whole chunk of candidates at once: each side is a
// JSON array of texts, joined against the UNIQUE indexes.
constexpr std::string_view kLookupMany =
    "SELECT i.id, i.stable_key, i.normalized_path, i.identity_kind FROM json_each(?1) AS j "
    "CROSS JOIN items AS i ON i.stable_key = j.value "
    "UNION ALL "
    "SELECT i.id, i.stable_key, i.normalized_path, i.identity_kind FROM json_each(?2) AS j "
    "CROSS JOIN items AS i ON i.normalized_path = j.value";
constexpr std::string_view kParkMany =
    "UPDATE items SET normalized_path = ?1 || id WHERE id IN (SELECT value FROM json_each(?2))";
constexpr std::string_view kInsert =
    "INSERT INTO items (stable_key, volume_id, file_id, path, normalized_path, parent_path, name, extension, "
    "item_kind, identity_kind, size_bytes, modified_at, added_at, last_seen_at, status, is_favorite, "
    "watch_root_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 0, ?16)";
constexpr std::string_view kKeepForm =
    "UPDATE items SET stable_key = ?1, volume_id = ?2, file_id = ?3, path = ?4, normalized_path = ?5, "
    "parent_path = ?6, name = ?7, extension = ?8, item_kind = ?9, identity_kind = ?10, size_bytes = ?11, "
    "modified_at = ?12, last_seen_at = COALESCE(?14, last_seen_at), status = ?15, watch_root_id = ?16 "
    "WHERE id = ?17";
// The keep form of a row that already holds every value written: only the
// time it was last seen moves, so no index of `items` is touched. A changed
// row matches nothing here and gets the full keep form.
constexpr std::string_view kKeepUnchanged =
    "UPDATE items SET last_seen_at = COALESCE(?14, last_seen_at) WHERE id = ?17 AND stable_key IS ?1 "
    "AND volume_id IS ?2 AND file_id IS ?3 AND path IS ?4 AND normalized_path IS ?5 AND parent_path IS ?6 "
    "AND name IS ?7 AND extension IS ?8 AND item_kind IS ?9 AND identity_kind IS ?10 AND size_bytes IS ?11 "
    "AND modified_at IS ?12 AND status IS ?15 AND watch_root_id IS ?16";
constexpr std::string_view kReplaceForm =
    "UPDATE items SET stable_key = ?1, volume_id = ?2, file_id = ?3, path = ?4, normalized_path = ?5, "
    "parent_path = ?6, name = ?7, extension = ?8, item_kind = ?9, identity_kind = ?10, size_bytes = ?11, "
    "modified_at = ?12, added_at = ?13, last_seen_at = ?14, status = ?15, is_favorite = 0, "
    "watch_root_id = ?16 WHERE id = ?17";
constexpr std::string_view kLocationForm =
    "UPDATE items SET path = ?1, normalized_path = ?2, parent_path = ?3, name = ?4, extension = ?5, "
    "item_kind = ?6, size_bytes = ?7, modified_at = ?8, last_seen_at = COALESCE(?9, last_seen_at), "
    "status = ?10, watch_root_id = ?11 WHERE id = ?12";
constexpr std::string_view kAssociationCount = "SELECT COUNT(*) FROM item_tags WHERE item_id = ?1";
constexpr std::string_view kDeleteTagLinks = "DELETE FROM item_tags WHERE item_id = ?1";
constexpr std::string_view kDeleteFolderLink = "DELETE FROM item_virtual_folders WHERE item_id = ?1";
constexpr std::string_view kDeleteItem = "DELETE FROM items WHERE id = ?1";

// A NUL byte cannot start a real key, so a parked item never meets a
// candidate's path while it waits for its own write later in the batch.
constexpr std::string_view kParkingPrefix{"\0korvane:pending-import:", 24};

// Candidates per bulk lookup: bounds the JSON texts held at once.
constexpr std::size_t kLookupChunk = 2048;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// What a valid candidate binds, computed when it is written.
struct PreparedFields {
  std::string_view item_kind;
  std::string_view identity_kind;
  std::optional<std::string_view> volume_id;
  std::optional<std::string_view> file_id;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> modified_at;
  const std::string* extension = nullptr;  // normalised; null when none
  std::string_view status;
  std::optional<std::int64_t> last_seen;
};

// The verdict of the check phase per candidate; none: valid.
using Verdict = std::optional<EntryRejection>;

enum class StoredIdentity : std::uint8_t { Windows, Fallback, Damaged };

// An item row as the two lookups see it, kept in step with every write of
// the batch so that each lookup answers what the table holds at that moment.
struct KnownItem {
  std::int64_t id = 0;
  std::optional<std::string> stable_key;
  std::string normalized_path;
  StoredIdentity identity = StoredIdentity::Fallback;
};

// The rows that any candidate can meet by key or by path. Rows outside it
// are never written by the batch and match no candidate, so lookups answered
// from here are the lookups the table would answer.
class KnownItems {
 public:
  void load(std::int64_t id, std::optional<std::string> key, std::string path, StoredIdentity identity) {
    if (by_id_.contains(id)) return;
    KnownItem& item = items_.emplace_back(KnownItem{id, std::move(key), std::move(path), identity});
    by_id_.emplace(id, &item);
    if (item.stable_key) by_key_.emplace(*item.stable_key, &item);
    by_path_.emplace(item.normalized_path, &item);
  }

  KnownItem* by_key(std::string_view key) const { return find(by_key_, key); }
  KnownItem* by_path(std::string_view path) const { return find(by_path_, path); }

  void set_path(KnownItem& item, std::string path) {
    by_path_.erase(item.normalized_path);
    item.normalized_path = std::move(path);
    by_path_.emplace(item.normalized_path, &item);
  }

  void set_key(KnownItem& item, std::string key) {
    if (item.stable_key && *item.stable_key == key) return;
    if (item.stable_key) by_key_.erase(*item.stable_key);
    item.stable_key = std::move(key);
    by_key_.emplace(*item.stable_key, &item);
  }

  void erase(KnownItem& item) {
    if (item.stable_key) by_key_.erase(*item.stable_key);
    by_path_.erase(item.normalized_path);
    by_id_.erase(item.id);
  }

 private:
  using Index = std::unordered_map<std::string_view, KnownItem*>;
  static KnownItem* find(const Index& index, std::string_view text) {
    auto it = index.find(text);
    return it == index.end() ? nullptr : it->second;
  }

  std::deque<KnownItem> items_;  // stable addresses: the indexes view into them
  std::unordered_map<std::int64_t, KnownItem*> by_id_;
  Index by_key_;
  Index by_path_;
};

StoredIdentity stored_identity(std::string_view text) {
  if (text == stored_text(IdentityKind::Windows)) return StoredIdentity::Windows;
  if (text == stored_text(IdentityKind::Fallback)) return StoredIdentity::Fallback;
  return StoredIdentity::Damaged;
}

DbStatus load_rows(Statement& statement, KnownItems& known) {
  while (KV_TRY(statement.step())) {
    const std::int64_t id = KV_TRY(statement.int64(0));
    auto key = KV_TRY(statement.optional_text(1));
    auto path = KV_TRY(statement.text(2));
    auto identity = KV_TRY(statement.text(3));
    known.load(id, std::move(key), std::move(path), stored_identity(identity));
  }
  return {};
}

// Finds every row that shares a key or a path with a valid candidate.
// Texts that JSON cannot carry byte for byte (not UTF-8) are looked up one
// at a time.
DbStatus load_known_items(Connection& connection, std::span<const ScanCandidate> candidates,
                          const std::vector<Verdict>& verdicts, KnownItems& known) {
  JsonList keys;
  JsonList paths;
  auto flush = [&]() -> DbStatus {
    if (keys.empty()) return {};
    auto statement = KV_TRY(connection.prepare(kLookupMany));
    statement.bind(1, keys.take()).bind(2, paths.take());
    return load_rows(statement, known);
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (verdicts[i]) continue;
    const std::string& key = candidates[i].identity.stable_key;
    const std::string& path = candidates[i].normalized_path;
    if (!JsonList::can_carry(key) || !JsonList::can_carry(path)) {
      for (auto [sql, text] : {std::pair{kLookupByKey, &key}, std::pair{kLookupByPath, &path}}) {
        auto statement = KV_TRY(connection.prepare(sql));
        statement.bind(1, *text);
        KV_CHECK(load_rows(statement, known));
      }
      continue;
    }
    keys.add_text(key);
    paths.add_text(path);
    if (keys.size() == kLookupChunk) KV_CHECK(flush());
  }
  return flush();
}

std::int64_t floor_seconds(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  if (millis % 1000 < 0) --seconds;
  return seconds;
}

class BatchWriter {
 public:
  BatchWriter(Connection& connection, std::span<const ScanCandidate> candidates)
      : connection_(connection), candidates_(candidates) {}

  Result<BatchOutcome> run() {
    auto transaction = KV_TRY(Transaction::begin(connection_));
    batch_time_ = KV_TRY(now_unix_seconds());

    KV_CHECK(check_phase());
    KV_CHECK(duplicate_phase());
    // The first scan of a library has nothing to meet.
    if (KV_TRY(library_has_items())) KV_CHECK(load_known_items(connection_, candidates_, verdicts_, known_));
    KV_CHECK(parking_phase());

    BatchOutcome outcome;
    outcome.outcomes.reserve(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      CandidateOutcome one = KV_TRY(write_candidate(i));
      KV_CHECK(tally(outcome, one));
      outcome.outcomes.push_back(one);
    }
    KV_CHECK(transaction.commit());
    return outcome;
  }

 private:
  Status check_phase() {
    verdicts_.resize(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) verdicts_[i] = KV_TRY(check(candidates_[i]));
    return {};
  }

  Result<bool> library_has_items() {
    auto statement = KV_TRY(connection_.prepare("SELECT EXISTS(SELECT 1 FROM items)"));
    KV_CHECK(statement.step_row());
    return KV_TRY(statement.boolean(0));
  }

  Result<Verdict> check(const ScanCandidate& candidate) {
    const watcher::WalkEntry& entry = candidate.entry;
    const watcher::FileIdentity& identity = candidate.identity;
    if (entry.kind != EntryKind::File && entry.kind != EntryKind::Folder) return Verdict{EntryRejection::NotIndexable};
    if (entry.path.empty()) return Verdict{EntryRejection::EmptyPath};
    if (candidate.normalized_path.empty()) return Verdict{EntryRejection::EmptyNormalizedPath};
    if (has_nul(entry.path) || has_nul(candidate.normalized_path) || has_nul(candidate.parent_path) ||
        has_nul(entry.name) || (entry.extension && has_nul(*entry.extension))) {
      return Verdict{EntryRejection::NulByte};
    }
    if (entry.name.empty()) return Verdict{EntryRejection::EmptyName};
    if (identity.stable_key.empty() || has_nul(identity.stable_key)) return Verdict{EntryRejection::EmptyIdentity};
    if (identity.kind == IdentityKind::Windows) {
      auto usable = [](const std::optional<std::string>& part) { return part && !part->empty() && !has_nul(*part); };
      if (!usable(identity.volume_id) || !usable(identity.file_id)) return Verdict{EntryRejection::IncompleteNativeIdentity};
    }
    if (entry.size && *entry.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Verdict{EntryRejection::SizeTooLarge};
    }
    if (candidate.watch_root_id) {
      if (*candidate.watch_root_id < 1) return Verdict{EntryRejection::InvalidRootId};
      if (!KV_TRY(root_exists(*candidate.watch_root_id))) return Verdict{EntryRejection::RootMissing};
    }
    return Verdict{};
  }

  // One query per distinct root, however many candidates name it.
  Result<bool> root_exists(std::int64_t id) {
    auto known = roots_.find(id);
    if (known != roots_.end()) return known->second;
    auto statement = KV_TRY(connection_.prepare(kRootExists));
    statement.bind(1, id);
    KV_CHECK(statement.step_row());
    const bool exists = KV_TRY(statement.boolean(0));
    roots_.emplace(id, exists);
    return exists;
  }

  PreparedFields prepare(const ScanCandidate& candidate) {
    const watcher::WalkEntry& entry = candidate.entry;
    PreparedFields fields;
    fields.item_kind = stored_text(entry.kind == EntryKind::Folder ? ItemKind::Folder : ItemKind::File);
    fields.identity_kind = stored_text(candidate.identity.kind);
    if (candidate.identity.kind == IdentityKind::Windows) {
      fields.volume_id = *candidate.identity.volume_id;
      fields.file_id = *candidate.identity.file_id;
    }
    if (entry.size) fields.size = static_cast<std::int64_t>(*entry.size);
    if (entry.modified) fields.modified_at = floor_seconds(*entry.modified);
    if (entry.extension && !entry.extension->empty()) fields.extension = &normalized_extension(*entry.extension);
    fields.status = stored_text(candidate.status);
    if (candidate.status == ItemStatus::Available) fields.last_seen = batch_time_;
    return fields;
  }

  // A scan meets a handful of distinct extensions many times over.
  const std::string& normalized_extension(const std::string& raw) {
    auto it = extensions_.find(raw);
    if (it == extensions_.end()) it = extensions_.emplace(raw, normalize_name(raw)).first;
    return it->second;
  }

  Status duplicate_phase() {
    std::unordered_map<std::string_view, std::size_t> paths;
    paths.reserve(candidates_.size());
    key_uses_.reserve(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      if (verdicts_[i]) continue;
      auto [it, fresh] = paths.emplace(candidates_[i].normalized_path, i);
      if (!fresh) {
        return validation_error(kDuplicatePathInBatchMessage)
            .with_detail_text("field", "candidates")
            .with_detail_count("candidateIndex", i)
            .with_detail_count("conflictingCandidateIndex", it->second);
      }
      ++key_uses_[candidates_[i].identity.stable_key];
    }
    return {};
  }

  // Every item that a candidate is about to move leaves its old path first,
  // so that paths exchanged inside one batch never meet the UNIQUE index.
  Status parking_phase() {
    JsonList ids;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      if (verdicts_[i]) continue;
      KnownItem* item = known_.by_key(candidates_[i].identity.stable_key);
      if (item == nullptr || item->normalized_path == candidates_[i].normalized_path) continue;
      if (item->normalized_path.starts_with(kParkingPrefix)) continue;  // two names of one file
      ids.add_integer(item->id);
      known_.set_path(*item, std::string(kParkingPrefix) + std::to_string(item->id));
    }
    if (ids.empty()) return {};
    // One statement for all: each parked path depends only on its own row.
    auto statement = KV_TRY(connection_.prepare(kParkMany));
    statement.bind(1, kParkingPrefix).bind(2, ids.take());
    KV_CHECK(statement.run());
    return {};
  }

  Result<CandidateOutcome> write_candidate(std::size_t index) {
    CandidateOutcome outcome;
    outcome.candidate_index = index;
    const Verdict& verdict = verdicts_[index];
    if (verdict) {
      outcome.kind = *verdict == EntryRejection::NotIndexable ? CandidateOutcomeKind::Ignored
                                                              : CandidateOutcomeKind::Rejected;
      outcome.rejection = verdict;
      return outcome;
    }
    const ScanCandidate& candidate = candidates_[index];
    // Prepared here rather than kept from the check phase: nothing in them
    // can fail, and a batch of a million candidates need not hold them all.
    const PreparedFields fields = prepare(candidate);
    KnownItem* by_key = known_.by_key(candidate.identity.stable_key);
    KnownItem* by_path = known_.by_path(candidate.normalized_path);

    if (by_key == nullptr && by_path == nullptr) {
      KV_CHECK(insert(candidate, fields));
      const std::int64_t id = connection_.last_insert_rowid();
      // Only a later candidate with the same key can meet the new row: one
      // with the same path was refused by the duplicate phase.
      if (key_uses_[candidate.identity.stable_key] > 1) {
        known_.load(id, candidate.identity.stable_key, candidate.normalized_path, stored_identity(fields.identity_kind));
      }
      outcome.item_id = id;
      outcome.kind = CandidateOutcomeKind::Inserted;
      return outcome;
    }

    if (by_key == nullptr) {
      KnownItem& item = *by_path;
      outcome.item_id = item.id;
      const bool candidate_native = candidate.identity.kind == IdentityKind::Windows;
      bool refresh_in_place = false;
      if (item.identity == StoredIdentity::Windows) {
        // A native row met by a fallback candidate: the file system did not
        // answer this time; the row's identity is worth more than a guess.
        if (!candidate_native) {
          KV_CHECK(update_location(item.id, candidate, fields));
          outcome.kind = CandidateOutcomeKind::Updated;
          return outcome;
        }
      } else if (item.identity == StoredIdentity::Fallback) {
        // The volume started to report identities: the row is the same file.
        refresh_in_place = candidate_native && item.stable_key && *item.stable_key == watcher::entry_fallback_key(candidate);
      } else {
        return Unexpected{integrity_error()};
      }
      if (refresh_in_place) {
        KV_CHECK(update_row(item.id, candidate, fields, Form::Keep));
        outcome.kind = CandidateOutcomeKind::Updated;
      } else {
        outcome.removed_associations = KV_TRY(clear_item_associations(item.id));
        KV_CHECK(update_row(item.id, candidate, fields, Form::Replace));
        outcome.kind = CandidateOutcomeKind::Replaced;
      }
      known_.set_key(item, candidate.identity.stable_key);
      item.identity = stored_identity(fields.identity_kind);
      return outcome;
    }

    KnownItem& item = *by_key;
    if (by_path != nullptr && by_path != by_key) {
      if (by_path->stable_key && key_uses_.contains(*by_path->stable_key)) {
        return Unexpected{validation_error(kPathCollisionMessage)
                              .with_detail_text("field", "candidates")
                              .with_detail_count("candidateIndex", index)};
      }
      outcome.removed_associations = KV_TRY(clear_item_associations(by_path->id));
      auto remove = KV_TRY(connection_.prepare(kDeleteItem));
      remove.bind(1, by_path->id);
      KV_CHECK(remove.run());
      known_.erase(*by_path);
    }
    const bool same_path = item.normalized_path == candidate.normalized_path;
    bool written = false;
    if (same_path && item.identity == stored_identity(fields.identity_kind)) {
      written = KV_TRY(keep_if_unchanged(item.id, candidate, fields));
    }
    if (!written) KV_CHECK(update_row(item.id, candidate, fields, Form::Keep));
    if (!same_path) known_.set_path(item, candidate.normalized_path);
    item.identity = stored_identity(fields.identity_kind);
    outcome.item_id = item.id;
    outcome.kind = same_path ? CandidateOutcomeKind::Updated : CandidateOutcomeKind::Moved;
    return outcome;
  }

  enum class Form { Keep, Replace };

  // ?1 to ?16 of the insert and of both full update forms.
  void bind_row(Statement& statement, const ScanCandidate& candidate, const PreparedFields& fields) {
    const watcher::WalkEntry& entry = candidate.entry;
    statement.bind(1, candidate.identity.stable_key)
        .bind(2, fields.volume_id)
        .bind(3, fields.file_id)
        .bind(4, entry.path)
        .bind(5, candidate.normalized_path)
        .bind(6, candidate.parent_path)
        .bind(7, entry.name);
    if (fields.extension != nullptr) {
      statement.bind(8, *fields.extension);
    } else {
      statement.bind(8, std::nullopt);
    }
    statement.bind(9, fields.item_kind)
        .bind(10, fields.identity_kind)
        .bind(11, fields.size)
        .bind(12, fields.modified_at)
        .bind(13, batch_time_)
        .bind(14, fields.last_seen)
        .bind(15, fields.status)
        .bind(16, candidate.watch_root_id);
  }

  DbStatus insert(const ScanCandidate& candidate, const PreparedFields& fields) {
    auto statement = KV_TRY(connection_.prepare(kInsert));
    bind_row(statement, candidate, fields);
    return statement.run();
  }

  DbStatus update_row(std::int64_t id, const ScanCandidate& candidate, const PreparedFields& fields, Form form) {
    auto statement = KV_TRY(connection_.prepare(form == Form::Keep ? kKeepForm : kReplaceForm));
    bind_row(statement, candidate, fields);
    statement.bind(17, id);
    return statement.run();
  }

  DbResult<bool> keep_if_unchanged(std::int64_t id, const ScanCandidate& candidate, const PreparedFields& fields) {
    auto statement = KV_TRY(connection_.prepare(kKeepUnchanged));
    bind_row(statement, candidate, fields);
    statement.bind(17, id);
    KV_CHECK(statement.run());
    return connection_.changes() > 0;
  }

  DbStatus update_location(std::int64_t id, const ScanCandidate& candidate, const PreparedFields& fields) {
    const watcher::WalkEntry& entry = candidate.entry;
    auto statement = KV_TRY(connection_.prepare(kLocationForm));
    statement.bind(1, entry.path).bind(2, candidate.normalized_path).bind(3, candidate.parent_path).bind(4, entry.name);
    if (fields.extension != nullptr) {
      statement.bind(5, *fields.extension);
    } else {
      statement.bind(5, std::nullopt);
    }
    statement.bind(6, fields.item_kind)
        .bind(7, fields.size)
        .bind(8, fields.modified_at)
        .bind(9, fields.last_seen)
        .bind(10, fields.status)
        .bind(11, candidate.watch_root_id)
        .bind(12, id);
    return statement.run();
  }

  // The tag links counted and removed, then the folder link (not counted).
  Result<std::uint64_t> clear_item_associations(std::int64_t id) {
    std::int64_t count = 0;
    {
      auto statement = KV_TRY(connection_.prepare(kAssociationCount));
      statement.bind(1, id);
      KV_CHECK(statement.step_row());
      count = KV_TRY(statement.int64(0));
    }
    if (count < 0) return Unexpected{integrity_error().with_detail_text("field", "removed_associations")};
    for (std::string_view sql : {kDeleteTagLinks, kDeleteFolderLink}) {
      auto statement = KV_TRY(connection_.prepare(sql));
      statement.bind(1, id);
      KV_CHECK(statement.run());
    }
    return static_cast<std::uint64_t>(count);
  }

  static Status tally(BatchOutcome& outcome, const CandidateOutcome& one) {
    switch (one.kind) {
      case CandidateOutcomeKind::Inserted: ++outcome.inserted; break;
      case CandidateOutcomeKind::Updated: ++outcome.updated; break;
      case CandidateOutcomeKind::Moved: ++outcome.moved; break;
      case CandidateOutcomeKind::Replaced: ++outcome.replaced; break;
      case CandidateOutcomeKind::Ignored: ++outcome.ignored; break;
      case CandidateOutcomeKind::Rejected: ++outcome.rejected; break;
    }
    if (std::numeric_limits<std::uint64_t>::max() - outcome.removed_associations < one.removed_associations) {
      return integrity_error();
    }
    outcome.removed_associations += one.removed_associations;
    return {};
  }

  Connection& connection_;
  std::span<const ScanCandidate> candidates_;
  std::int64_t batch_time_ = 0;
  std::vector<Verdict> verdicts_;
  std::unordered_map<std::int64_t, bool> roots_;
  std::unordered_map<std::string, std::string> extensions_;
  std::unordered_map<std::string_view, std::uint32_t> key_uses_;  // valid candidates per stable key
  KnownItems known_;
};

}  // namespace

std::string_view rejection_message(EntryRejection rejection) {
  switch (rejection) {
    case EntryRejection::NotIndexable: return "Ce type d’entrée n’est pas indexable.";
    case EntryRejection::EmptyPath: return "Le chemin d’affichage est vide.";
    case EntryRejection::EmptyNormalizedPath: return "Le chemin normalisé est vide.";
    case EntryRejection::NulByte: return "Une métadonnée contient un octet nul.";
    case EntryRejection::EmptyName: return "Le nom de l’entrée est vide.";
    case EntryRejection::EmptyIdentity: return "L’identité de l’entrée est vide.";
    case EntryRejection::IncompleteNativeIdentity: return "L’identité Win32 est incomplète.";
    case EntryRejection::SizeTooLarge: return "La taille de l’entrée dépasse SQLite.";
    case EntryRejection::InvalidRootId: return "L’identifiant de racine est invalide.";
    case EntryRejection::RootMissing: return "La racine surveillée n’existe plus.";
  }
  return "Ce type d’entrée n’est pas indexable.";
}

Result<BatchOutcome> apply_scan_batch(Connection& connection, std::span<const ScanCandidate> candidates) {
  return BatchWriter(connection, candidates).run();
}

Result<BatchOutcome> apply_scan_batch(state::AppState& state, std::span<const ScanCandidate> candidates) {
  return state.with_unlocked_connection([&](LibraryDatabase& db) -> Result<BatchOutcome> {
    if (candidates.empty()) return BatchOutcome{};
    return apply_scan_batch(db.connection, candidates);
  });
}

}  // namespace korvane::db::queries

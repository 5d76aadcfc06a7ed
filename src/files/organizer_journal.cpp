/*
 * Turns a journal into one text and back, and keeps that text on disk. The encoder writes a
 * header, a state, the folders, the moves and an end mark, in that order, and the decoder walks
 * the same order with one cursor, giving up at the first byte that differs. A change to one of the
 * two therefore needs the same change in the other. Reading keeps an absent journal apart from an
 * unusable one.
 */
#include "files/organizer_journal.h"

#include <charconv>

#include "core/paths.h"
#include "platform/durable_files.h"
#include "platform/file_bytes.h"

namespace korvane::files {

namespace {

// The format number is part of the text compared, so a journal with another number is refused
// whole rather than half understood.
constexpr std::string_view kHeader = "korvane-rangement-journal 1\n";
// Closes the text: without it, one cut exactly after a move line would look complete.
constexpr std::string_view kEnd = "end\n";
// Far above 1,000 moves of two paths each at the system's longest path.
constexpr std::uint64_t kMaxJournalBytes = 64ull << 20;

std::string_view state_word(JournalState state) {
  return state == JournalState::Undoing ? "undoing" : "running";
}

// The length counts bytes, not characters. A move of item 7, device 1, inode 42, from /a to /b/c
// is written "move 7 1 42 2:/a 4:/b/c".
void put_field(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  // Consumes nothing on a mismatch, so the decoder can try one word after another at the same
  // place.
  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  template <class Int>
  std::optional<Int> number() {
    // from_chars skips no spaces and reports a value too large for Int, so such numbers are
    // refused, as is a minus sign for the unsigned types.
    Int value{};
    const auto [end, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
    if (error != std::errc{} || end == rest_.data()) return std::nullopt;
    rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()));
    return value;
  }
  std::optional<std::string> field() {
    const auto size = number<std::size_t>();
    // The length is checked first because substr would quietly return a shorter text. On failure
    // the length may already be consumed, so the caller must stop there.
    if (!size || !literal(":") || rest_.size() < *size) return std::nullopt;
    std::string out(rest_.substr(0, *size));
    rest_.remove_prefix(*size);
    return out;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::string temp_path_for(const std::string& journal_path) {
  const PathRules& rules = native_path_rules();
  return rules.join(rules.parent(journal_path), "." + rules.file_name(journal_path) + ".tmp");
}

}  // namespace

std::string organization_journal_path(std::string_view database_path) {
  return std::string(database_path) + ".rangement-journal";
}

std::string encode_journal(const OrganizationJournal& journal) {
  std::string out(kHeader);
  out += "state ";
  out += state_word(journal.state);
  out += '\n';
  for (const std::string& folder : journal.folders) {
    out += "folder ";
    put_field(out, folder);
    out += '\n';
  }
  for (const JournalMove& move : journal.moves) {
    out += "move ";
    out += std::to_string(move.item_id);
    out += ' ';
    out += std::to_string(move.device);
    out += ' ';
    out += std::to_string(move.inode);
    out += ' ';
    put_field(out, move.source);
    out += ' ';
    put_field(out, move.target);
    out += '\n';
  }
  out += kEnd;
  return out;
}

std::optional<OrganizationJournal> decode_journal(std::string_view text) {
  Reader in(text);
  OrganizationJournal journal;
  if (!in.literal(kHeader) || !in.literal("state ")) return std::nullopt;
  if (in.literal("running\n")) {
    journal.state = JournalState::Running;
  } else if (in.literal("undoing\n")) {
    journal.state = JournalState::Undoing;
  } else {
    return std::nullopt;
  }
  // Folders come before moves: a folder line after a move ends the second loop and then fails
  // against the end mark.
  while (in.literal("folder ")) {
    auto folder = in.field();
    if (!folder || !in.literal("\n")) return std::nullopt;
    journal.folders.push_back(std::move(*folder));
  }
  while (in.literal("move ")) {
    JournalMove move;
    const auto id = in.number<std::int64_t>();
    if (!id || *id < 1 || !in.literal(" ")) return std::nullopt;
    move.item_id = *id;
    const auto device = in.number<std::uint64_t>();
    if (!device || !in.literal(" ")) return std::nullopt;
    const auto inode = in.number<std::uint64_t>();
    if (!inode || !in.literal(" ")) return std::nullopt;
    move.device = *device;
    move.inode = *inode;
    auto source = in.field();
    if (!source || !in.literal(" ")) return std::nullopt;
    auto target = in.field();
    if (!target || !in.literal("\n")) return std::nullopt;
    move.source = std::move(*source);
    move.target = std::move(*target);
    journal.moves.push_back(std::move(move));
  }
  // Bytes after the end mark are refused too.
  if (!in.literal(kEnd) || !in.done()) return std::nullopt;
  return journal;
}

Status write_journal(const std::string& path, const OrganizationJournal& journal) {
  if (!platform::replace_file_durably(path, temp_path_for(path), encode_journal(journal))) return io_error();
  return {};
}

void remove_journal_leftover(const std::string& path) { (void)platform::remove_file_if_present(temp_path_for(path)); }

Result<std::optional<OrganizationJournal>> read_journal(const std::string& path) {
  auto bytes = platform::read_regular_file(path, kMaxJournalBytes);
  if (!bytes) {
    // Only a missing file means that no run was pending. Any other failure, a journal over the
    // size limit included, must be an error, or an interrupted run would be forgotten.
    if (bytes.error() == platform::FileReadError::NotFound) return std::optional<OrganizationJournal>{};
    return io_error();
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto journal = decode_journal(text);
  if (!journal) return io_error();
  return std::optional<OrganizationJournal>{std::move(*journal)};
}

}  // namespace korvane::files

/*
 * Packs each candidate into a fixed record plus a run of bytes in an arena, and rebuilds it on
 * read. push_back lays the texts out in scratch_, reusing bytes where one text lies inside
 * another, then stores them bare with their sizes in the record or, when the layout departs from
 * the usual one, behind a table of positions. Reading goes the other way: texts_of recovers the
 * positions for both layouts, text_of turns one into a view, and view and operator[] build on
 * these two.
 */
#include "watcher/candidate_store.h"

#include <cstring>

namespace korvane::watcher {

// Growing blocks_ moves the owning pointers but not the bytes, so an address handed out earlier
// holds until clear() or the end of the store. The copy gets no alignment and no terminator.
const char* CandidateStore::store_bytes(std::string_view bytes) {
  // Over 262144 bytes. The limit also bounds what is lost when a shared block is given up for a
  // new one: fewer bytes than that at its end.
  if (bytes.size() > kBlockBytes / 4) {
    // Alone in its block, kept before the shared one being filled.
    auto own = std::make_unique<char[]>(bytes.size());
    std::memcpy(own.get(), bytes.data(), bytes.size());
    const char* out = own.get();
    blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), std::move(own));
    return out;
  }
  // True on the first store too, as free_size_ starts at 0. The tail of the old block is not used
  // again.
  if (free_size_ < bytes.size()) {
    blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
    free_ = blocks_.back().get();
    free_size_ = kBlockBytes;
  }
  char* out = free_;
  // An empty text may come before there is a block, with `out` null, and memcpy must not get a
  // null pointer even for zero bytes.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  free_ += bytes.size();
  free_size_ -= bytes.size();
  return out;
}

void CandidateStore::push_back(const ScanCandidate& candidate) {
  // A new field can push the record past 64 bytes; at a million candidates, 8 bytes more each cost
  // 8 MB.
  static_assert(sizeof(void*) != 8 || sizeof(Record) == 64, "a record per candidate, a million held at once");
  const WalkEntry& entry = candidate.entry;
  const FileIdentity& identity = candidate.identity;
  scratch_.clear();
  Texts texts;

  // Positions are offsets rather than pointers because an append may reallocate scratch_.
  auto append = [&](std::string_view text) {
    Text out{static_cast<std::uint32_t>(scratch_.size()), static_cast<std::uint32_t>(text.size())};
    scratch_.append(text);
    return out;
  };
  // `text` inside the one already laid out at `where`, or appended.
  auto place = [&](std::string_view text, const Text& where) {
    // The first match will do even if the text occurs twice, since only its bytes are read back.
    if (where.size != kAbsent) {
      const std::string_view within(scratch_.data() + where.offset, where.size);
      const std::size_t at = within.find(text);
      if (at != std::string_view::npos) {
        return Text{where.offset + static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(text.size())};
      }
    }
    return append(text);
  };

  // The path goes first: the offsets worked out below for the name, the parent and the normalised
  // path count on it starting at 0.
  texts.path = append(entry.path);
  {
    const std::string_view path = entry.path;
    // With path "/a/b.txt" and name "b.txt" the offset is 8 - 5 = 3, and parent "/a" is offset 0,
    // size 2. A text that does not fit the path this way is appended whole.
    texts.name = path.ends_with(entry.name)
                     ? Text{static_cast<std::uint32_t>(path.size() - entry.name.size()),
                            static_cast<std::uint32_t>(entry.name.size())}
                     : append(entry.name);
    texts.normalized = candidate.normalized_path == path ? texts.path : append(candidate.normalized_path);
    texts.parent = path.starts_with(candidate.parent_path)
                       ? Text{0, static_cast<std::uint32_t>(candidate.parent_path.size())}
                       : append(candidate.parent_path);
  }
  if (entry.extension) {
    const std::string_view name(scratch_.data() + texts.name.offset, texts.name.size);
    // Measured from wherever the name lies: "txt" in a "b.txt" at 3 gives 3 + 5 - 3 = 5.
    texts.extension = name.ends_with(*entry.extension)
                          ? Text{texts.name.offset + static_cast<std::uint32_t>(name.size() - entry.extension->size()),
                                 static_cast<std::uint32_t>(entry.extension->size())}
                          : append(*entry.extension);
  }
  texts.key = append(identity.stable_key);
  if (identity.volume_id) texts.volume = place(*identity.volume_id, texts.key);
  if (identity.file_id) texts.file = place(*identity.file_id, texts.key);

  Record record;
  const std::uint32_t path_size = texts.path.size;
  // Strictly below kNoExtension, so that a real extension size stored in 16 bits cannot read back
  // as the absent mark.
  auto ends_path = [&](const Text& t) { return t.offset + t.size == path_size && t.size < kNoExtension; };
  // An offset of 255 is the absent mark, so a part must start within the first 255 bytes of the
  // key (0 to 254) and its size must fit one byte.
  auto in_key = [&](const Text& t) {
    return t.size == kAbsent || (t.offset >= texts.key.offset && t.offset - texts.key.offset < kNotInKey &&
                                 t.size <= UINT8_MAX && t.offset + t.size <= texts.key.offset + texts.key.size);
  };
  // The total size shows that nothing but the path and the key was appended: a path of 8 and a key
  // of 20 must leave 28 bytes. A volume id not found in the key makes it longer, and the record
  // loose.
  const bool compact = ends_path(texts.name) && texts.normalized.offset == 0 && texts.normalized.size == path_size &&
                       texts.parent.offset == 0 && (texts.extension.size == kAbsent || ends_path(texts.extension)) &&
                       texts.key.offset == path_size && scratch_.size() == path_size + texts.key.size &&
                       in_key(texts.volume) && in_key(texts.file);
  if (compact) {
    record.bytes = store_bytes(scratch_);
    record.path_size = path_size;
    record.parent_size = texts.parent.size;
    record.key_size = texts.key.size;
    record.name_size = static_cast<std::uint16_t>(texts.name.size);
    // When skipped, here and for the two ids below, the field keeps the absent mark from Record's
    // defaults, which texts_of tests.
    if (texts.extension.size != kAbsent) record.extension_size = static_cast<std::uint16_t>(texts.extension.size);
    if (texts.volume.size != kAbsent) {
      record.volume_offset = static_cast<std::uint8_t>(texts.volume.offset - texts.key.offset);
      record.volume_size = static_cast<std::uint8_t>(texts.volume.size);
    }
    if (texts.file.size != kAbsent) {
      record.file_offset = static_cast<std::uint8_t>(texts.file.offset - texts.key.offset);
      record.file_size = static_cast<std::uint8_t>(texts.file.size);
    }
  } else {
    // The offsets in `texts` still count from the first text, not from this header; text_of adds
    // the header's size back.
    scratch_.insert(0, reinterpret_cast<const char*>(&texts), sizeof texts);
    record.bytes = store_bytes(scratch_);
    record.flags |= kLoose;
  }

  // A flag, not a zero, marks an absent number, so an empty file keeps its size of 0.
  if (entry.size) {
    record.flags |= kHasSize;
    record.size = *entry.size;
  }
  if (entry.modified) {
    record.flags |= kHasModified;
    record.modified = *entry.modified;
  }
  if (candidate.watch_root_id) {
    record.flags |= kHasRoot;
    record.watch_root_id = *candidate.watch_root_id;
  }
  if (candidate.identity_error) {
    record.flags |= kHasError;
    if (candidate.identity_error->is_system) record.flags |= kErrorIsSystem;
    record.error_code = candidate.identity_error->code;
  }
  if (entry.hidden) record.flags |= kHidden;
  if (entry.system) record.flags |= kSystem;
  record.kind = entry.kind;
  record.identity_kind = identity.kind;
  record.identity_source = candidate.identity_source;
  record.status = candidate.status;

  // True when the chunks held are full: at 4096 records the shift gives 1, with one chunk held. It
  // must run before at(size_), which does no bounds check.
  if ((size_ >> kChunkShift) == chunks_.size()) chunks_.push_back(std::make_unique<Record[]>(kChunkRecords));
  at(size_) = record;
  ++size_;
}

// The inverse of the layout in push_back. For a compact record the offsets are worked out again
// from the sizes: a path of 8 and a name of 5 put the name at 3. A text without a value keeps size
// kAbsent.
CandidateStore::Texts CandidateStore::texts_of(const Record& record) {
  Texts texts;
  if (record.flags & kLoose) {
    std::memcpy(&texts, record.bytes, sizeof texts);  // the arena keeps no alignment
    return texts;
  }
  const std::uint32_t path = record.path_size;
  texts.path = Text{0, path};
  texts.name = Text{path - record.name_size, record.name_size};
  if (record.extension_size != kNoExtension) texts.extension = Text{path - record.extension_size, record.extension_size};
  texts.normalized = texts.path;
  texts.parent = Text{0, record.parent_size};
  texts.key = Text{path, record.key_size};
  if (record.volume_offset != kNotInKey) texts.volume = Text{path + record.volume_offset, record.volume_size};
  if (record.file_offset != kNotInKey) texts.file = Text{path + record.file_offset, record.file_size};
  return texts;
}

// The text must be present: callers test for kAbsent first, as it would otherwise be taken for a
// length. The view is not NUL-terminated.
std::string_view CandidateStore::text_of(const Record& record, const Text& text) {
  const char* base = record.bytes + ((record.flags & kLoose) ? sizeof(Texts) : 0);
  return std::string_view(base + text.offset, text.size);
}

// The views point into the arena. They outlast later push_back and keep_only calls, which leave
// stored bytes where they are, but not clear() or the end of the store.
CandidateView CandidateStore::view(std::size_t index) const {
  const Record& record = at(index);
  const Texts texts = texts_of(record);
  auto optional_text = [&](const Text& t) -> std::optional<std::string_view> {
    if (t.size == kAbsent) return std::nullopt;
    return text_of(record, t);
  };
  CandidateView view;
  view.path = text_of(record, texts.path);
  view.name = text_of(record, texts.name);
  view.extension = optional_text(texts.extension);
  view.normalized_path = text_of(record, texts.normalized);
  view.parent_path = text_of(record, texts.parent);
  view.stable_key = text_of(record, texts.key);
  view.volume_id = optional_text(texts.volume);
  view.file_id = optional_text(texts.file);
  if (record.flags & kHasSize) view.size = record.size;
  if (record.flags & kHasModified) view.modified = record.modified;
  if (record.flags & kHasRoot) view.watch_root_id = record.watch_root_id;
  view.kind = record.kind;
  view.identity_kind = record.identity_kind;
  view.status = record.status;
  return view;
}

// Copies the texts out, so the result does not depend on the store's lifetime. The hidden and
// system marks, the identity error and its source come straight from the record, as view() does
// not fill them.
ScanCandidate CandidateStore::operator[](std::size_t index) const {
  const Record& record = at(index);
  const CandidateView view = this->view(index);
  auto optional_string = [](const std::optional<std::string_view>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return std::string(*text);
  };
  ScanCandidate candidate;
  WalkEntry& entry = candidate.entry;
  entry.size = view.size;
  entry.modified = view.modified;
  entry.path = std::string(view.path);
  entry.name = std::string(view.name);
  entry.extension = optional_string(view.extension);
  entry.hidden = (record.flags & kHidden) != 0;
  entry.system = (record.flags & kSystem) != 0;
  entry.kind = view.kind;
  candidate.watch_root_id = view.watch_root_id;
  candidate.normalized_path = std::string(view.normalized_path);
  candidate.parent_path = std::string(view.parent_path);
  candidate.identity.stable_key = std::string(view.stable_key);
  candidate.identity.volume_id = optional_string(view.volume_id);
  candidate.identity.file_id = optional_string(view.file_id);
  candidate.identity.kind = view.identity_kind;
  if (record.flags & kHasError) {
    candidate.identity_error = IdentityError{(record.flags & kErrorIsSystem) != 0, record.error_code};
  }
  candidate.identity_source = record.identity_source;
  candidate.status = view.status;
  return candidate;
}

std::string_view CandidateStore::normalized_path(std::size_t index) const {
  const Record& record = at(index);
  return text_of(record, texts_of(record).normalized);
}

// Only the flag decides whether a root is reported; the number is zeroed with it.
void CandidateStore::set_watch_root_id(std::size_t index, std::optional<std::int64_t> id) {
  Record& record = at(index);
  record.flags = static_cast<std::uint8_t>(id ? record.flags | kHasRoot : record.flags & ~kHasRoot);
  record.watch_root_id = id.value_or(0);
}

// `keep` needs at least size_ flags. `out` never passes `i`, so no record is overwritten before it
// is read: flags 1, 0, 1 move record 2 to index 1. Indexes taken before the call may then name
// other candidates.
void CandidateStore::keep_only(const std::vector<char>& keep) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (!keep[i]) continue;
    if (out != i) at(out) = at(i);
    ++out;
  }
  // The texts of dropped candidates stay in their blocks until the store goes.
  size_ = out;
  // Rounded up: 4097 records keep two chunks, 4096 keep one, none keep none. push_back relies on
  // this count to tell when a chunk must be added.
  chunks_.resize((size_ + kChunkRecords - 1) >> kChunkShift);
}

void CandidateStore::clear() {
  // Swapped with empty temporaries because a vector's own clear() would keep its capacity.
  std::vector<std::unique_ptr<Record[]>>().swap(chunks_);
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  size_ = 0;
  // It pointed into a block just freed; with a free size of 0 the next text opens a new block.
  free_ = nullptr;
  free_size_ = 0;
  std::string().swap(scratch_);
}

}  // namespace korvane::watcher

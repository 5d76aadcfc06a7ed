#include "watcher/candidate_store.h"

#include <cstring>

namespace korvane::watcher {

const char* CandidateStore::store_bytes(std::string_view bytes) {
  if (bytes.size() > kBlockBytes / 4) {
    // Alone in its block, kept before the shared one being filled.
    auto own = std::make_unique<char[]>(bytes.size());
    std::memcpy(own.get(), bytes.data(), bytes.size());
    const char* out = own.get();
    blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), std::move(own));
    return out;
  }
  if (free_size_ < bytes.size()) {
    blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
    free_ = blocks_.back().get();
    free_size_ = kBlockBytes;
  }
  char* out = free_;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  free_ += bytes.size();
  free_size_ -= bytes.size();
  return out;
}

void CandidateStore::push_back(const ScanCandidate& candidate) {
  const WalkEntry& entry = candidate.entry;
  const FileIdentity& identity = candidate.identity;
  scratch_.clear();
  Record record;

  auto append = [&](std::string_view text) {
    Text out{static_cast<std::uint32_t>(scratch_.size()), static_cast<std::uint32_t>(text.size())};
    scratch_.append(text);
    return out;
  };
  // `text` inside the one already laid out at `where`, or appended.
  auto place = [&](std::string_view text, const Text& where) {
    if (where.size != kAbsent) {
      const std::string_view within(scratch_.data() + where.offset, where.size);
      const std::size_t at = within.find(text);
      if (at != std::string_view::npos) {
        return Text{where.offset + static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(text.size())};
      }
    }
    return append(text);
  };

  record.path = append(entry.path);
  {
    const std::string_view path = entry.path;
    record.name = path.ends_with(entry.name)
                      ? Text{static_cast<std::uint32_t>(path.size() - entry.name.size()),
                             static_cast<std::uint32_t>(entry.name.size())}
                      : append(entry.name);
    record.normalized = candidate.normalized_path == path ? record.path : append(candidate.normalized_path);
    record.parent = path.starts_with(candidate.parent_path)
                        ? Text{0, static_cast<std::uint32_t>(candidate.parent_path.size())}
                        : append(candidate.parent_path);
  }
  if (entry.extension) {
    const std::string_view name(scratch_.data() + record.name.offset, record.name.size);
    record.extension = name.ends_with(*entry.extension)
                           ? Text{record.name.offset + static_cast<std::uint32_t>(name.size() - entry.extension->size()),
                                  static_cast<std::uint32_t>(entry.extension->size())}
                           : append(*entry.extension);
  }
  record.key = append(identity.stable_key);
  if (identity.volume_id) record.volume = place(*identity.volume_id, record.key);
  if (identity.file_id) record.file = place(*identity.file_id, record.key);
  record.bytes = store_bytes(scratch_);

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

  if ((size_ >> kChunkShift) == chunks_.size()) chunks_.push_back(std::make_unique<Record[]>(kChunkRecords));
  at(size_) = record;
  ++size_;
}

CandidateView CandidateStore::view(std::size_t index) const {
  const Record& record = at(index);
  auto text = [&record](const Text& t) { return std::string_view(record.bytes + t.offset, t.size); };
  auto optional_text = [&](const Text& t) -> std::optional<std::string_view> {
    if (t.size == kAbsent) return std::nullopt;
    return text(t);
  };
  CandidateView view;
  view.path = text(record.path);
  view.name = text(record.name);
  view.extension = optional_text(record.extension);
  view.normalized_path = text(record.normalized);
  view.parent_path = text(record.parent);
  view.stable_key = text(record.key);
  view.volume_id = optional_text(record.volume);
  view.file_id = optional_text(record.file);
  if (record.flags & kHasSize) view.size = record.size;
  if (record.flags & kHasModified) view.modified = record.modified;
  if (record.flags & kHasRoot) view.watch_root_id = record.watch_root_id;
  view.kind = record.kind;
  view.identity_kind = record.identity_kind;
  view.status = record.status;
  return view;
}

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
  return std::string_view(record.bytes + record.normalized.offset, record.normalized.size);
}

void CandidateStore::set_watch_root_id(std::size_t index, std::optional<std::int64_t> id) {
  Record& record = at(index);
  record.flags = static_cast<std::uint8_t>(id ? record.flags | kHasRoot : record.flags & ~kHasRoot);
  record.watch_root_id = id.value_or(0);
}

void CandidateStore::keep_only(const std::vector<char>& keep) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (!keep[i]) continue;
    if (out != i) at(out) = at(i);
    ++out;
  }
  // The texts of dropped candidates stay in their blocks until the store goes.
  size_ = out;
  chunks_.resize((size_ + kChunkRecords - 1) >> kChunkShift);
}

void CandidateStore::clear() {
  std::vector<std::unique_ptr<Record[]>>().swap(chunks_);
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  size_ = 0;
  free_ = nullptr;
  free_size_ = 0;
  std::string().swap(scratch_);
}

}  // namespace korvane::watcher

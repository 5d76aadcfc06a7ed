// Scan candidates held compactly. A scan keeps every candidate it built until
// its one batch write, so each is held as a fixed record whose texts lie in a
// shared arena, a text found inside another (the name and the parent in the
// path, the identity's parts in its key) stored once and found again from its
// size alone. The batch writer reads candidates through `CandidateSource`
// (db/scan_candidates.h), from this store or from plain records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watcher/entry.h"

namespace korvane::watcher {

// Appended to, read by index, compacted once; a record read back whole is
// built afresh, equal to the one stored. The walker's prefetched identity is
// not kept: a built candidate no longer carries one.
class CandidateStore final : public CandidateSource {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ScanCandidate;
    using difference_type = std::ptrdiff_t;
    using reference = ScanCandidate;
    using pointer = void;

    Iterator() = default;
    Iterator(const CandidateStore* store, std::size_t index) : store_(store), index_(index) {}
    ScanCandidate operator*() const { return (*store_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const CandidateStore* store_ = nullptr;
    std::size_t index_ = 0;
  };

  CandidateStore() = default;
  CandidateStore(CandidateStore&&) noexcept = default;
  CandidateStore& operator=(CandidateStore&&) noexcept = default;
  CandidateStore(const CandidateStore&) = delete;
  CandidateStore& operator=(const CandidateStore&) = delete;

  void push_back(const ScanCandidate& candidate);

  std::size_t size() const override { return size_; }
  bool empty() const { return size_ == 0; }
  CandidateView view(std::size_t index) const override;
  ScanCandidate operator[](std::size_t index) const;
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size_); }

  std::string_view normalized_path(std::size_t index) const;
  void set_watch_root_id(std::size_t index, std::optional<std::int64_t> id);

  // Keeps, in order, the candidates whose flag is set (one flag each).
  void keep_only(const std::vector<char>& keep);

  // Drops every candidate and gives their memory back.
  void clear();

 private:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  // Where a text lies among a loose candidate's bytes; size kAbsent: none.
  struct Text {
    std::uint32_t offset = 0;
    std::uint32_t size = kAbsent;
  };
  // A loose candidate's bytes begin with where each of its texts lies.
  struct Texts {
    Text path, name, extension, normalized, parent, key, volume, file;
  };

  enum Flag : std::uint8_t {
    kHasSize = 1,
    kHasModified = 2,
    kHasRoot = 4,
    kHasError = 8,
    kErrorIsSystem = 16,
    kHidden = 32,
    kSystem = 64,
    kLoose = 128,  // the texts do not lie as below: `bytes` begins with `Texts`
  };

  static constexpr std::uint16_t kNoExtension = UINT16_MAX;
  static constexpr std::uint8_t kNotInKey = UINT8_MAX;

  // 64 bytes. Nearly every candidate's texts lie one way: the path, then the
  // key; the name and the extension end the path, the parent begins it, the
  // normalised path is the path, the volume and file ids lie inside the key.
  // Those need only their sizes and offsets here; any other candidate is
  // loose.
  struct Record {
    const char* bytes = nullptr;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t watch_root_id = 0;
    std::uint32_t path_size = 0;
    std::uint32_t parent_size = 0;
    std::uint32_t key_size = 0;
    std::int32_t error_code = 0;
    std::uint16_t name_size = 0;
    std::uint16_t extension_size = kNoExtension;
    std::uint8_t volume_offset = kNotInKey, volume_size = 0, file_offset = kNotInKey, file_size = 0;
    std::uint8_t flags = 0;
    EntryKind kind = EntryKind::File;
    IdentityKind identity_kind = IdentityKind::Fallback;
    IdentitySource identity_source = IdentitySource::FallbackAfterError;
    ItemStatus status = ItemStatus::Available;
  };

  static Texts texts_of(const Record& record);
  static std::string_view text_of(const Record& record, const Text& text);

  // Records in fixed chunks: growing never copies them all at once.
  static constexpr std::size_t kChunkShift = 12;
  static constexpr std::size_t kChunkRecords = std::size_t{1} << kChunkShift;
  // Texts in blocks of this many bytes; a larger candidate gets its own.
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

  Record& at(std::size_t index) { return chunks_[index >> kChunkShift][index & (kChunkRecords - 1)]; }
  const Record& at(std::size_t index) const { return chunks_[index >> kChunkShift][index & (kChunkRecords - 1)]; }
  const char* store_bytes(std::string_view bytes);

  std::vector<std::unique_ptr<Record[]>> chunks_;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the last shared block
  std::size_t free_size_ = 0;
  std::string scratch_;  // one candidate's texts while they are laid out
};

}  // namespace korvane::watcher

// A small library written straight with SQL: watch roots, items, tags and
// their links, virtual folders and assignments, each call answering the new
// row's id. For tests of the queries that read them, without running a scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/library.h"

namespace korvane::testing {

struct ItemSpec {
  // Display path; its key, parent, name and extension are derived from it
  // (POSIX rules, the extension lower-cased) unless given below.
  std::string path{};
  std::string kind = "file";  // stored as given, so tests can break it
  std::optional<std::int64_t> watch_root_id{};
  std::optional<std::int64_t> size_bytes{};
  std::optional<std::int64_t> modified_at{};
  std::int64_t added_at = 1'700'000'000;
  std::string status = "available";
  bool favorite = false;
  std::string identity_kind = "fallback";
  std::optional<std::string> stable_key{};  // none: "key:" + path
  std::optional<std::string> volume_id{};
  std::optional<std::string> file_id{};
  std::optional<std::string> extension{};  // none: derived
  bool no_extension = false;              // stores NULL whatever the name
  std::optional<std::string> parent_path{};  // none: derived
};

// The spec with the identity a scan would store for the file at its path
// (native, else the fallback key of its size and time on disk), so that the
// row is taken for that file.
ItemSpec with_disk_identity(ItemSpec spec);

class LibraryFixture {
 public:
  explicit LibraryFixture(TempLibrary& library) : library_(library) {}

  // A recursive, enabled root; its own folder item is added separately.
  std::int64_t root(const std::string& path);
  std::int64_t item(const ItemSpec& values);
  std::int64_t tag(const std::string& name, std::optional<std::string> icon = std::nullopt,
                   std::optional<std::int64_t> id = std::nullopt);
  void link(std::int64_t item_id, std::int64_t tag_id);
  std::int64_t virtual_folder(const std::string& name, std::optional<std::int64_t> parent = std::nullopt);
  void assign(std::int64_t item_id, std::int64_t folder_id);

  TempLibrary& library() { return library_; }

 private:
  TempLibrary& library_;
};

}  // namespace korvane::testing

// The records folder: the plain records the commands take and answer, owned by no
// transport.
//
// The records the front end sends as a command's `input`, and the closed
// enumerations they carry. Plain values that own their texts and lists; the
// settings patch and its enumerations are the stored settings' own
// (records/settings.h), so the command body takes the decoded record as it is.
//
// An optional member (std::optional) is "not given" when the wire field was
// absent or null; the one three-state member is UpdateTagInput::icon.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "records/settings.h"

namespace korvane::records {

using korvane::Language;
using korvane::ThemePreference;
using korvane::UpdateBehaviorSettingsInput;
using korvane::UpdateIndexingSettingsInput;
using korvane::UpdateSettingsInput;

// ---------------------------------------------------------------------------
// Enumerations. Each value is its index; the wire text is matched byte for byte.

enum class SortField : std::uint8_t { Name, AddedAt, ModifiedAt, Size };
enum class SortDirection : std::uint8_t { Asc, Desc };
enum class SmartScope : std::uint8_t { Recent, Pdf, Large, ModifiedRecent };

enum class TagIconName : std::uint8_t {
  Tag,
  Folder,
  Briefcase,
  Palette,
  Code,
  Book,
  Camera,
  Music,
  Star,
  FileText,
  Image,
  Video,
  Headphones,
  Archive,
  Box,
  Package,
  Database,
  Cloud,
  Download,
  Upload,
  Link,
  Mail,
  CalendarDays,
  Bell,
  Clock,
  UserRound,
  UsersRound,
  Home,
  Building2,
  Landmark,
  GraduationCap,
  Heart,
  Bookmark,
  Flag,
  Sparkles,
  Zap,
  Lightbulb,
  Wrench,
  Hammer,
  Settings,
  ShieldCheck,
  LockKeyhole,
  KeyRound,
  Globe2,
  MapPin,
  Plane,
  Car,
  Rocket,
  Leaf,
  Coffee,
  Gift,
  Gamepad2,
  ShoppingCart,
  CircleDollarSign,
  ChartNoAxesColumnIncreasing,
};

// Wire texts in index order; the decoder's unknown-variant messages list them
// in this order too.
template <class E>
struct EnumWire;

template <>
struct EnumWire<SortField> {
  static constexpr std::array<std::string_view, 4> kTexts{"name", "addedAt", "modifiedAt", "size"};
};
template <>
struct EnumWire<SortDirection> {
  static constexpr std::array<std::string_view, 2> kTexts{"asc", "desc"};
};
template <>
struct EnumWire<SmartScope> {
  static constexpr std::array<std::string_view, 4> kTexts{"recent", "pdf", "large",
                                                          "modifiedRecent"};
};
template <>
struct EnumWire<ThemePreference> {
  static constexpr std::array<std::string_view, 3> kTexts{"system", "light", "dark"};
};
template <>
struct EnumWire<Language> {
  static constexpr std::array<std::string_view, 2> kTexts{"fr", "en"};
};
template <>
struct EnumWire<TagIconName> {
  static constexpr std::array<std::string_view, 55> kTexts{
      "tag",          "folder",         "briefcase",    "palette",
      "code",         "book",           "camera",       "music",
      "star",         "fileText",       "image",        "video",
      "headphones",   "archive",        "box",          "package",
      "database",     "cloud",          "download",     "upload",
      "link",         "mail",           "calendarDays", "bell",
      "clock",        "userRound",      "usersRound",   "home",
      "building2",    "landmark",       "graduationCap", "heart",
      "bookmark",     "flag",           "sparkles",     "zap",
      "lightbulb",    "wrench",         "hammer",       "settings",
      "shieldCheck",  "lockKeyhole",    "keyRound",     "globe2",
      "mapPin",       "plane",          "car",          "rocket",
      "leaf",         "coffee",         "gift",         "gamepad2",
      "shoppingCart", "circleDollarSign", "chartNoAxesColumnIncreasing"};
};

static_assert(EnumWire<TagIconName>::kTexts.size() ==
              static_cast<std::size_t>(TagIconName::ChartNoAxesColumnIncreasing) + 1);
static_assert(EnumWire<SmartScope>::kTexts.size() ==
              static_cast<std::size_t>(SmartScope::ModifiedRecent) + 1);

template <class E>
concept WireEnum = std::is_enum_v<E> && requires { EnumWire<E>::kTexts; };

// The wire text of a value (also what the `icon` column stores).
template <WireEnum E>
constexpr std::string_view as_str(E value) {
  return EnumWire<E>::kTexts[static_cast<std::size_t>(value)];
}

// The value whose wire text equals `text` exactly, or none: no trimming, no
// case folding, no fallback.
template <WireEnum E>
constexpr std::optional<E> parse(std::string_view text) {
  const auto& texts = EnumWire<E>::kTexts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The scope of an item list, tagged by `kind` on the wire. Ids are taken as
// given (zero and negatives included); the item query checks them.

struct LibraryScope {
  struct All {
    bool operator==(const All&) const = default;
  };
  struct Untagged {
    bool operator==(const Untagged&) const = default;
  };
  struct Favorites {
    bool operator==(const Favorites&) const = default;
  };
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  struct Tag {
    std::int64_t tag_id = 0;
    bool operator==(const Tag&) const = default;
  };
  // A virtual folder.
  struct Folder {
    std::int64_t folder_id = 0;
    bool operator==(const Folder&) const = default;
  };
  // An indexed item of kind folder, whose direct children are listed.
  struct Directory {
    std::int64_t folder_id = 0;
    bool operator==(const Directory&) const = default;
  };
  struct Smart {
    SmartScope smart_id = SmartScope::Recent;
    bool operator==(const Smart&) const = default;
  };

  // Alternatives in wire index order.
  using Variant = std::variant<All, Untagged, Favorites, Missing, Tag, Folder, Directory, Smart>;
  Variant value;

  bool operator==(const LibraryScope&) const = default;
};

// ---------------------------------------------------------------------------
// Items

struct ItemIdInput {
  std::int64_t item_id = 0;
  bool operator==(const ItemIdInput&) const = default;
};

struct ItemIdsInput {
  std::vector<std::int64_t> item_ids;
  bool operator==(const ItemIdsInput&) const = default;
};

struct ItemVisualsInput {
  std::vector<std::int64_t> item_ids;
  bool operator==(const ItemVisualsInput&) const = default;
};

struct RemoveItemsInput {
  std::vector<std::int64_t> item_ids;
  bool operator==(const RemoveItemsInput&) const = default;
};

struct SetFavoriteInput {
  std::vector<std::int64_t> item_ids;
  bool favorite = false;
  bool operator==(const SetFavoriteInput&) const = default;
};

struct RelinkItemInput {
  std::int64_t item_id = 0;
  std::string new_path;
  bool operator==(const RelinkItemInput&) const = default;
};

struct QuerySort {
  SortField field = SortField::Name;
  SortDirection direction = SortDirection::Asc;
  bool operator==(const QuerySort&) const = default;
};

struct QueryItemsInput {
  std::string query;
  LibraryScope scope;
  QuerySort sort;
  std::optional<std::string> cursor;  // none: the first page
  std::uint32_t limit = 0;            // range checked by the query, not here
  bool operator==(const QueryItemsInput&) const = default;
};

// ---------------------------------------------------------------------------
// Tags

struct CreateTagInput {
  std::string name;
  std::string color;
  std::optional<TagIconName> icon;  // none: the tag has no icon
  bool operator==(const CreateTagInput&) const = default;
};

struct UpdateTagInput {
  std::int64_t tag_id = 0;
  std::optional<std::string> name;   // none: unchanged
  std::optional<std::string> color;  // none: unchanged
  // Outer none: the field was absent and the stored icon stays. Inner none:
  // the field was null and the icon is removed. A key: that icon is stored.
  std::optional<std::optional<TagIconName>> icon;
  bool operator==(const UpdateTagInput&) const = default;
};

struct DeleteTagInput {
  std::int64_t tag_id = 0;
  bool operator==(const DeleteTagInput&) const = default;
};

struct AssignTagsInput {
  std::vector<std::int64_t> item_ids;
  std::vector<std::int64_t> tag_ids;
  bool operator==(const AssignTagsInput&) const = default;
};

struct RemoveTagsInput {
  std::vector<std::int64_t> item_ids;
  std::vector<std::int64_t> tag_ids;
  bool operator==(const RemoveTagsInput&) const = default;
};

// ---------------------------------------------------------------------------
// Virtual folders

struct CreateVirtualFolderInput {
  std::string name;
  std::optional<std::int64_t> parent_id;  // none: top level
  std::string color;
  bool is_pinned = false;
  bool operator==(const CreateVirtualFolderInput&) const = default;
};

struct UpdateVirtualFolderInput {
  std::int64_t folder_id = 0;
  std::string name;
  std::string color;
  bool is_pinned = false;
  bool operator==(const UpdateVirtualFolderInput&) const = default;
};

struct DeleteVirtualFolderInput {
  std::int64_t folder_id = 0;
  bool operator==(const DeleteVirtualFolderInput&) const = default;
};

struct AssignItemsToVirtualFolderInput {
  std::vector<std::int64_t> item_ids;
  std::optional<std::int64_t> folder_id;  // none: taken out of their folder
  bool operator==(const AssignItemsToVirtualFolderInput&) const = default;
};

// ---------------------------------------------------------------------------
// Scans and watch roots

struct AddFilesInput {
  std::vector<std::string> paths;
  std::optional<std::int64_t> virtual_folder_id;  // none: not filed
  bool operator==(const AddFilesInput&) const = default;
};

struct AddFolderInput {
  std::string path;
  std::optional<std::int64_t> virtual_folder_id;  // none: not filed
  bool recursive = false;
  bool include_hidden_files = false;
  bool include_system_files = false;
  bool follow_reparse_points = false;
  bool operator==(const AddFolderInput&) const = default;
};

struct RescanRootsInput {
  std::optional<std::vector<std::int64_t>> watch_root_ids;  // none: every root
  bool operator==(const RescanRootsInput&) const = default;
};

struct CancelScanInput {
  std::string scan_id;
  bool operator==(const CancelScanInput&) const = default;
};

struct AddWatchRootInput {
  std::string path;
  bool recursive = false;
  bool operator==(const AddWatchRootInput&) const = default;
};

struct RemoveWatchRootInput {
  std::int64_t watch_root_id = 0;
  bool operator==(const RemoveWatchRootInput&) const = default;
};

// ---------------------------------------------------------------------------
// Rangement, settings, password and backup

struct PreviewOrganizationInput {
  std::vector<std::int64_t> item_ids;
  std::string destination_path;
  bool operator==(const PreviewOrganizationInput&) const = default;
};

struct ExecuteOrganizationInput {
  std::vector<std::int64_t> item_ids;
  std::string destination_path;
  bool operator==(const ExecuteOrganizationInput&) const = default;
};

// UpdateSettingsInput with its UpdateIndexingSettingsInput and
// UpdateBehaviorSettingsInput parts comes from records/settings.h: every member
// optional, none leaving the stored setting unchanged; an indexing part that
// is given, even empty, makes the command re-apply the watcher settings.

struct UnlockAppInput {
  std::string password;
  bool operator==(const UnlockAppInput&) const = default;
};

struct SetPasswordInput {
  std::optional<std::string> current_password;  // none: nothing offered
  std::string new_password;
  bool operator==(const SetPasswordInput&) const = default;
};

struct RemovePasswordInput {
  std::string current_password;
  bool operator==(const RemovePasswordInput&) const = default;
};

struct CreateBackupInput {
  std::optional<std::string> destination_path;  // none: the default folder
  bool operator==(const CreateBackupInput&) const = default;
};

struct RestoreBackupInput {
  std::string backup_path;
  bool operator==(const RestoreBackupInput&) const = default;
};

}  // namespace korvane::records

#include "platform/volume_id.h"

namespace korvane::platform {

namespace {
// statfs f_type values (linux/magic.h).
constexpr std::int64_t kExt = 0xEF53;
constexpr std::int64_t kBtrfs = 0x9123683E;
constexpr std::int64_t kTmpfs = 0x01021994;
constexpr std::int64_t kNtfs3 = 0x7366746E;
constexpr std::int64_t kBcachefs = 0xCA451A4E;
constexpr std::int64_t kMsdos = 0x4D44;
constexpr std::int64_t kExfat = 0x2011BAB0;
constexpr std::int64_t kXfs = 0x58465342;
constexpr std::int64_t kF2fs = 0xF2F52010;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::uint64_t> volume_id_from_uuid(std::string_view uuid) {
  std::uint64_t folded = 0;
  std::uint64_t chunk = 0;
  int digits = 0;
  for (char c : uuid) {
    const int v = hex_value(c);
    if (v < 0) continue;
    chunk = (chunk << 4) | static_cast<std::uint64_t>(v);
    if (++digits % 16 == 0) {
      folded ^= chunk;
      chunk = 0;
    }
  }
  if (digits == 0) return std::nullopt;
  if (digits % 16 != 0) folded ^= chunk;
  return folded;
}

bool has_stable_inode_numbers(std::int64_t fs_type) { return fs_type != kMsdos && fs_type != kExfat; }

bool fsid_is_content_derived(std::int64_t fs_type) {
  switch (fs_type) {
    case kExt:
    case kBtrfs:  // also tells subvolumes apart, whose inode numbers overlap
    case kTmpfs:
    case kNtfs3:
    case kBcachefs:
      return true;
    default:
      return false;
  }
}

bool birth_time_is_fixed(std::int64_t fs_type) {
  switch (fs_type) {
    case kExt:
    case kBtrfs:
    case kXfs:
    case kF2fs:
    case kTmpfs:
    case kBcachefs:
      return true;
    default:
      return false;
  }
}

}  // namespace korvane::platform

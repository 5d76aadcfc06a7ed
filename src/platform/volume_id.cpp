/*
 * Sorts file systems by their statfs type into constant tables and derives 64-bit volume ids, with
 * no system call and no stored state, so the same arguments give the same answer. The switches are
 * allow-lists: a type that a switch does not name gets the cautious false. volume_id_from_uuid
 * condenses an id that belongs to the volume itself, while mount_scoped_volume_id hashes one that
 * holds for a single mount.
 */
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
constexpr std::int64_t kJfs = 0x3153464A;
constexpr std::int64_t kReiserfs = 0x52654973;
constexpr std::int64_t kHfsPlus = 0x482B;
constexpr std::int64_t kUdf = 0x15013346;
constexpr std::int64_t kIso9660 = 0x9660;
constexpr std::int64_t kSquashfs = 0x73717368;
constexpr std::int64_t kErofs = 0xE0F5E1E2;
constexpr std::int64_t kZfs = 0x2FC12FC1;
constexpr std::int64_t kNilfs = 0x3434;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Characters that are not hex digits are skipped, so "1234-ABCD" gives 0x1234ABCD and dashes may
// stand anywhere.
std::optional<std::uint64_t> volume_id_from_uuid(std::string_view uuid) {
  std::uint64_t folded = 0;
  std::uint64_t chunk = 0;
  int digits = 0;
  for (char c : uuid) {
    const int v = hex_value(c);
    if (v < 0) continue;
    chunk = (chunk << 4) | static_cast<std::uint64_t>(v);
    // Sixteen digits of four bits fill the chunk exactly, so it is folded and cleared before a
    // further shift could push bits out.
    if (++digits % 16 == 0) {
      folded ^= chunk;
      chunk = 0;
    }
  }
  // Zero is a possible result, for instance from a UUID of zeros, so a missing id is told by the
  // digit count and not by the value.
  if (digits == 0) return std::nullopt;
  // A short last chunk is folded into the low bits: after 20 digits, the last four touch only the
  // low 16 bits.
  if (digits % 16 != 0) folded ^= chunk;
  return folded;
}

bool inode_life_known_by_type(std::int64_t fs_type) {
  switch (fs_type) {
    case kMsdos:
    case kExfat:
    case kExt:
    case kBtrfs:
    case kXfs:
    case kF2fs:
    case kTmpfs:
    case kNtfs3:
    case kBcachefs:
    case kJfs:
    case kReiserfs:
    case kHfsPlus:
    case kUdf:
    case kIso9660:
    case kSquashfs:
    case kErofs:
    case kZfs:
    case kNilfs:
      return true;
    default:
      return false;
  }
}

InodeLife inode_life(std::int64_t fs_type, std::string_view mount_type) {
  // Must come before the next test, since inode_life_known_by_type is also true for these two and
  // would turn them into Volume.
  if (fs_type == kMsdos || fs_type == kExfat) return InodeLife::None;
  if (inode_life_known_by_type(fs_type)) return InodeLife::Volume;
  // The kernel's own types under FUSE or another layer keep their habits.
  if (mount_type == "vfat" || mount_type == "msdos" || mount_type == "exfat") return InodeLife::None;
  return InodeLife::Mount;
}

bool has_stable_inode_numbers(std::int64_t fs_type) { return fs_type != kMsdos && fs_type != kExfat; }

std::uint64_t mount_scoped_volume_id(std::string_view boot_id, std::uint64_t unique_mount_id) {
  // FNV-1a over the boot id and the mount id's bytes: an id, not a secret.
  std::uint64_t hash = 0xCBF29CE484222325ULL;
  auto mix = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001B3ULL;
  };
  for (char c : boot_id) mix(static_cast<unsigned char>(c));
  mix(0);
  // Feeds eight bytes, lowest first, whatever the machine's byte order: 0x0102 gives 02, 01 and
  // then six zeros. Changing the order changes the resulting ids.
  for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(unique_mount_id >> shift));
  return hash;
}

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

// Not the same set as fsid_is_content_derived: kNtfs3 is only there, kXfs and kF2fs are only here.
// Add a new type to each switch on its own merits.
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

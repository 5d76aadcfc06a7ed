// How a file system's stable volume id is chosen. Pure rules, kept apart from
// the system calls so that they can be checked on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::platform {

// 64 bits from a file-system UUID or serial as libblkid prints it: the hex
// digits read in order; up to 16 digits are the number itself (an NTFS or FAT
// serial); more are folded 16 digits at a time with exclusive or, so a
// 128-bit UUID gives its two halves combined. Nothing without a hex digit.
std::optional<std::uint64_t> volume_id_from_uuid(std::string_view uuid);

// How long an inode number names one file.
enum class InodeLife : std::uint8_t {
  // Not even while mounted: made up from a cache that forgets (vfat, exFAT).
  None,
  // While the file system stays mounted: numbered afresh at each mount, or
  // passed through from what lies below (FUSE, overlay, network mounts).
  Mount,
  // For the file's whole life, across remounts and re-plugs.
  Volume,
};

// Decided by the statfs type where the kernel's own file system is known,
// else by the type as the mount table gives it: every FUSE volume shares one
// statfs type, whatever program serves it ("fuseblk" for exfat-fuse and
// ntfs-3g, "fuse" for bindfs, "fuse.<name>" for the others). Anything not
// known to keep its numbers is trusted only while mounted.
InodeLife inode_life(std::int64_t fs_type, std::string_view mount_type);

// Whether the statfs type is one whose inode life `inode_life` decides
// without the mount table.
bool inode_life_known_by_type(std::int64_t fs_type);

// Whether inode numbers name one file for its whole life on this file system
// type (statfs f_type). vfat and exFAT make them up from a cache at mount time.
bool has_stable_inode_numbers(std::int64_t fs_type);

// The volume id of a mount-scoped identity: one mount of one boot (the
// kernel's unique mount id, never reused before a reboot), so that no key
// read in one mount can meet a file of another.
std::uint64_t mount_scoped_volume_id(std::string_view boot_id, std::uint64_t unique_mount_id);

// Whether statfs's f_fsid comes from the file system's own UUID or serial on
// this type (and so survives a remount or a re-plug), rather than from the
// device number the kernel happened to give it.
bool fsid_is_content_derived(std::int64_t fs_type);

// Whether an inode's birth time (statx btime) is set by the file system when
// it makes the inode and by nothing else. Not so where the format carries a
// creation time that programs may rewrite (NTFS, FAT, network shares).
bool birth_time_is_fixed(std::int64_t fs_type);

}  // namespace korvane::platform

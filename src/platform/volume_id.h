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

// Whether inode numbers name one file for its whole life on this file system
// type (statfs f_type). vfat and exFAT make them up from a cache at mount time.
bool has_stable_inode_numbers(std::int64_t fs_type);

// Whether statfs's f_fsid comes from the file system's own UUID or serial on
// this type (and so survives a remount or a re-plug), rather than from the
// device number the kernel happened to give it.
bool fsid_is_content_derived(std::int64_t fs_type);

// Whether an inode's birth time (statx btime) is set by the file system when
// it makes the inode and by nothing else. Not so where the format carries a
// creation time that programs may rewrite (NTFS, FAT, network shares).
bool birth_time_is_fixed(std::int64_t fs_type);

}  // namespace korvane::platform

// A real volume of a chosen file system, mounted on a folder of its own, for
// what only a real file system shows: inode numbers handed out afresh at
// each mount (exfat-fuse), reused at once (ntfs-3g), names that fold case,
// subvolumes with devices of their own (btrfs), volumes without an id
// (overlay, bindfs). Images are small sparse files on a loop device.
//
// Needs root and the file system's tools (and /dev/fuse for the FUSE ones);
// `unavailable()` says what is missing, for the test to skip on. Whatever
// happens, the destructor unmounts and detaches what it set up.
#pragma once

#include <string>

namespace korvane::testing {

enum class VolumeKind { Exfat, Ntfs, Btrfs, Overlay, Bindfs };

const char* volume_kind_name(VolumeKind kind);

class TestVolume {
 public:
  // Makes the volume below `base` (a folder that stays as long as the
  // volume) and mounts it.
  TestVolume(VolumeKind kind, const std::string& base);
  ~TestVolume();
  TestVolume(const TestVolume&) = delete;
  TestVolume& operator=(const TestVolume&) = delete;

  // Empty when mounted; otherwise why it could not be.
  const std::string& unavailable() const { return unavailable_; }
  // The mount point.
  const std::string& path() const { return mount_point_; }

  // Unmounts, then mounts the same volume again on the same folder, as a
  // stick pulled out and plugged back in.
  bool remount();
  bool unmount();
  bool mount();

 private:
  VolumeKind kind_;
  std::string base_;
  std::string mount_point_;
  std::string image_;
  std::string loop_device_;
  bool mounted_ = false;
  std::string unavailable_;
};

}  // namespace korvane::testing

// The kernel's table of mounted file systems, as the process sees it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::platform {

class MountTable {
 public:
  virtual ~MountTable() = default;
  // Every mount point, unescaped, in the kernel's order. A table that cannot
  // be read answers empty: callers then treat removable volumes as absent.
  virtual std::vector<std::string> mount_points() const = 0;
};

// A table fixed when it is built: a snapshot taken once for a long loop of
// lookups, or a volume layout a test wants.
class FixedMountTable final : public MountTable {
 public:
  explicit FixedMountTable(std::vector<std::string> points) : points_(std::move(points)) {}
  std::vector<std::string> mount_points() const override { return points_; }

 private:
  std::vector<std::string> points_;
};

// Reads /proc/self/mountinfo afresh on every call, so a volume plugged in or
// pulled out is seen at once.
const MountTable& system_mount_table();

// The mount points (fifth field) of a mountinfo text; the kernel's octal
// escapes (\040 for a space, \134 for a backslash...) are undone.
std::vector<std::string> parse_mountinfo(std::string_view text);

// The file-system type that a mountinfo text gives the device "major:minor"
// (the field after the " - " separator, FUSE subtypes included, such as
// "fuseblk" or "fuse.sshfs"); empty when no line names the device.
std::string mount_type_of_device(std::string_view text, unsigned major, unsigned minor);

// The same from the system's own table, read afresh.
std::string system_mount_type_of_device(unsigned major, unsigned minor);

}  // namespace korvane::platform

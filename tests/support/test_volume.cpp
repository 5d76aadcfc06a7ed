/*
 * Builds a volume by following the recipe of its kind: check for root and tools, prepare an image
 * on a loop device or plain folders, then mount. The first step that fails leaves its reason in
 * unavailable_ and ends the construction. The destructor goes by mounted_, loop_device_ and image_
 * to undo just what was set up.
 */
#include "support/test_volume.h"

#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::testing {

namespace {

namespace fs = std::filesystem;

// Only exit status 0 counts as success, so a program the shell cannot find gives false too.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool on_path(const std::string& program) { return run("command -v " + program); }

// The first line a command prints.
std::string output_of(const std::string& command) {
  // Stays empty when the pipe cannot be opened or nothing is printed, which the constructor takes
  // as failure.
  std::string out;
  if (std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    std::array<char, 256> buffer{};
    if (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out = buffer.data();
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The text must hold no single quote, which would end the quoting early.
std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

struct Recipe {
  const char* name;
  std::vector<const char*> tools;
  bool fuse;
  bool loop;
  const char* image_size;  // sparse: only what is written takes room
  const char* make;        // given the image
  const char* mount;       // given the device (or base folder) and the mount point
};

// The enum value is the index, so the rows must keep the order of VolumeKind: Btrfs is 2 and takes
// the third row.
const Recipe& recipe(VolumeKind kind) {
  static const Recipe recipes[] = {
      {"exfat", {"mkfs.exfat", "mount.exfat-fuse"}, true, true, "8M", "mkfs.exfat", "mount.exfat-fuse"},
      {"ntfs", {"mkntfs", "ntfs-3g"}, true, true, "8M", "mkntfs -q -F -f", "ntfs-3g"},
      {"btrfs", {"mkfs.btrfs"}, false, true, "128M", "mkfs.btrfs -q", "mount"},
      {"overlay", {}, false, false, "", "", ""},
      {"bindfs", {"bindfs"}, true, false, "", "", "bindfs"},
  };
  return recipes[static_cast<int>(kind)];
}

}  // namespace

const char* volume_kind_name(VolumeKind kind) { return recipe(kind).name; }

TestVolume::TestVolume(VolumeKind kind, const std::string& base) : kind_(kind), base_(base) {
  const Recipe& r = recipe(kind);
  mount_point_ = base_ + "/" + r.name;
  std::error_code ec;
  fs::create_directories(mount_point_, ec);
  if (::geteuid() != 0) {
    unavailable_ = "mounting a volume needs root";
    return;
  }
  for (const char* tool : r.tools) {
    if (!on_path(tool)) {
      unavailable_ = std::string(tool) + " is not installed";
      return;
    }
  }
  if (r.fuse && !fs::exists("/dev/fuse")) {
    unavailable_ = "no /dev/fuse";
    return;
  }
  if (r.loop) {
    image_ = base_ + "/" + r.name + ".img";
    // The file gets its size first, because the tools that make the file system take the volume's
    // size from it.
    if (!run(std::string("truncate -s ") + r.image_size + " " + shell_quoted(image_)) ||
        !run(std::string(r.make) + " " + shell_quoted(image_))) {
      unavailable_ = std::string("no ") + r.name + " image could be made";
      return;
    }
    // The device stays attached until destruction, so a remount finds the same volume with its
    // files.
    loop_device_ = output_of("losetup -f --show " + shell_quoted(image_));
    if (loop_device_.empty()) {
      unavailable_ = "no loop device";
      return;
    }
  } else {
    // Overlay uses all three folders, bindfs only `lower`.
    for (const char* folder : {"lower", "upper", "work"}) fs::create_directories(base_ + "/" + folder, ec);
  }
  if (!mount()) unavailable_ = std::string("the ") + r.name + " volume could not be mounted";
}

TestVolume::~TestVolume() {
  (void)unmount();
  // Falls back to a lazy detach when the mount stayed busy through every retry. The order matters:
  // the mount uses the loop device, and the device uses the image.
  if (mounted_) (void)::umount2(mount_point_.c_str(), MNT_DETACH);
  if (!loop_device_.empty()) (void)run("losetup -d " + shell_quoted(loop_device_));
  std::error_code ec;
  if (!image_.empty()) fs::remove(image_, ec);
}

bool TestVolume::mount() {
  // Keeps a second call from stacking another mount on the same folder.
  if (mounted_) return true;
  const Recipe& r = recipe(kind_);
  switch (kind_) {
    case VolumeKind::Exfat:
    case VolumeKind::Ntfs:
    case VolumeKind::Btrfs:
      mounted_ = run(std::string(r.mount) + " " + shell_quoted(loop_device_) + " " + shell_quoted(mount_point_));
      break;
    case VolumeKind::Overlay: {
      // New files land in `upper`, outside the mount, so they outlast an unmount.
      const std::string options = "lowerdir=" + base_ + "/lower,upperdir=" + base_ + "/upper,workdir=" + base_ + "/work";
      mounted_ = ::mount("overlay", mount_point_.c_str(), "overlay", 0, options.c_str()) == 0;
      break;
    }
    case VolumeKind::Bindfs:
      mounted_ = run(std::string(r.mount) + " " + shell_quoted(base_ + "/lower") + " " + shell_quoted(mount_point_));
      break;
  }
  return mounted_;
}

bool TestVolume::unmount() {
  if (!mounted_) return true;
  // A FUSE daemon may still hold the mount a moment after its last use.
  for (int attempt = 0; attempt < 50 && mounted_; ++attempt) {
    // Without flags the call fails while the mount is busy; 50 tries with 100 ms between them give
    // it about 5 seconds.
    mounted_ = ::umount2(mount_point_.c_str(), 0) != 0;
    if (mounted_) ::usleep(100'000);
  }
  return !mounted_;
}

// If the unmount fails, mount() is not called and the result is false.
bool TestVolume::remount() { return unmount() && mount(); }

}  // namespace korvane::testing

/*
 * Mounts and detaches a tmpfs, with mounted_ telling whether it is in place; asking for the state
 * it is already in succeeds without a system call.
 */
#include "support/tmpfs_mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace korvane::testing {

TmpfsMount::TmpfsMount(std::string dir, std::size_t size_bytes) : dir_(std::move(dir)), size_bytes_(size_bytes) {
  if (geteuid() == 0) (void)mount();
}

TmpfsMount::~TmpfsMount() { (void)unmount(); }

bool TmpfsMount::mount() {
  if (mounted_) return true;
  const std::string options = "size=" + std::to_string(size_bytes_) + ",mode=0755";
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  return mounted_;
}

bool TmpfsMount::unmount() {
  if (!mounted_) return true;
  // A lazy detach takes the volume off the folder at once, while open files keep working until
  // closed.
  mounted_ = ::umount2(dir_.c_str(), MNT_DETACH) != 0;
  return !mounted_;
}

std::string fill_volume(const std::string& dir) {
  const std::string path = dir + "/filler";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return path;
  const std::vector<char> block(4096, 'x');
  // Flushing each block brings out the full disk; fwrite alone could succeed by filling its
  // buffer.
  while (std::fwrite(block.data(), 1, block.size(), file) == block.size() && std::fflush(file) == 0) {
  }
  std::fclose(file);
  return path;
}

}  // namespace korvane::testing

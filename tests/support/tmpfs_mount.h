// A small tmpfs that the test mounts on a folder of its own, for the faults
// only a real volume shows: a full disk, a volume pulled out and plugged back
// in. Mounting needs root; a test skips itself when `mounted()` is false.
#pragma once

#include <cstddef>
#include <string>

namespace korvane::testing {

class TmpfsMount {
 public:
  // Mounts a tmpfs of `size_bytes` on the existing folder `dir`.
  TmpfsMount(std::string dir, std::size_t size_bytes);
  // Detaches what is still mounted, open files or not.
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // A fresh, empty tmpfs on the same folder.
  bool mount();
  // Detached at once, as a pulled-out volume is, even with files still open.
  bool unmount();

 private:
  std::string dir_;
  std::size_t size_bytes_;
  bool mounted_ = false;
};

// Fills the volume holding `dir` until a write is refused for lack of space;
// answers the filler's path.
std::string fill_volume(const std::string& dir);

}  // namespace korvane::testing

// A real temporary folder, removed with its contents when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace korvane::testing {

class TempDir {
 public:
  TempDir();
  // Below `base` instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string join(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes a file (creating parent folders) and answers its path.
  std::string write(const std::string& relative, const std::string& content = "") const;
  std::string make_dir(const std::string& relative) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's content with `text`, creating the file if need be.
void write_text(const std::string& path, const std::string& text);

}  // namespace korvane::testing

// The real file system with failures on demand: chosen paths fail with a
// chosen errno, and a hook runs as each child name is listed (to cancel a
// walk in the middle of a folder). Everything else goes to the real disk.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace korvane::testing {

class FaultyFileSystem : public platform::FileSystem {
 public:
  enum class Op { Metadata, FollowedMetadata, Identity, OpenFolder, List };

  // Every `op` on exactly `path` fails with `error`.
  void fail(Op op, const std::string& path, int error) { faults_[{op, path}] = error; }
  // Called with the folder's path and each name before it is handed on.
  void on_listed(std::function<void(const std::string& folder, std::string_view name)> hook) {
    on_listed_ = std::move(hook);
  }

  std::optional<int> fault(Op op, const std::string& path) const;
  const std::function<void(const std::string&, std::string_view)>& listed_hook() const { return on_listed_; }
  platform::FileSystem& real() const { return platform::default_file_system(); }

  Result<platform::FileMetadata, platform::SystemError> metadata(const std::string& path, bool follow) override;
  platform::IdentityReading read_identity(const std::string& path) override;
  Result<std::shared_ptr<platform::OpenFolder>, platform::SystemError> open_folder(const std::string& path,
                                                                                    bool follow) override;

 private:
  std::map<std::pair<Op, std::string>, int> faults_;
  std::function<void(const std::string&, std::string_view)> on_listed_;
};

}  // namespace korvane::testing

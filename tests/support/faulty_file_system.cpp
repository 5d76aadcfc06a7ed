/*
 * Wraps the default file system so that chosen operations on chosen paths report a set errno,
 * while everything else passes through. Both the file system and each folder it opens look a fault
 * up by operation and path before making the real call, so an injected failure never reaches the
 * disk. Folders are opened as wrappers that carry their own path and wrap their children in turn,
 * which keeps faults working at any depth of a walk. The wrappers refer back to the file system
 * that made them, so it must outlive them.
 */
#include "support/faulty_file_system.h"

namespace korvane::testing {

namespace {

using Op = FaultyFileSystem::Op;

// Builds the key under which a child's faults are looked up. "/tmp" and "a" give "/tmp/a", and "/"
// gives "/a" with no doubled slash. Nothing is normalised, so a fault has to be set on the
// spelling that results from the path the walk started with.
std::string child_path(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

class FaultyFolder final : public platform::OpenFolder {
 public:
  FaultyFolder(const FaultyFileSystem& fs, std::string path, std::shared_ptr<platform::OpenFolder> real)
      : fs_(fs), path_(std::move(path)), real_(std::move(real)) {}

  // Passed straight through: a Metadata fault on this folder's path affects lookups by path or
  // through its parent, not this already opened folder.
  const platform::FileMetadata& metadata() const override { return real_->metadata(); }

  Result<void, platform::SystemError> list(const std::function<bool(std::string_view)>& on_name) const override {
    // A List fault ends the listing before the first name, so neither the hook nor the callback
    // runs.
    if (auto e = fs_.fault(Op::List, path_)) return platform::SystemError{*e};
    return real_->list([&](std::string_view name) {
      // The hook runs before the name is handed on, so what it changes is already in place when
      // the callback sees the name. The callback's answer goes back to the real listing unchanged.
      if (fs_.listed_hook()) fs_.listed_hook()(path_, name);
      return on_name(name);
    });
  }

  Result<platform::FileMetadata, platform::SystemError> child_metadata(std::string_view name,
                                                                       bool follow) const override {
    // Following and not following a link are separate operations, so one can fail on a path while
    // the other still works.
    if (auto e = fs_.fault(follow ? Op::FollowedMetadata : Op::Metadata, child_path(path_, name)))
      return platform::SystemError{*e};
    return real_->child_metadata(name, follow);
  }

  platform::IdentityReading child_identity(std::string_view name, const platform::FileMetadata& own) const override {
    if (auto e = fs_.fault(Op::Identity, child_path(path_, name))) return platform::IdentityFailure{true, *e};
    return real_->child_identity(name, own);
  }

  Result<std::shared_ptr<platform::OpenFolder>, platform::SystemError> open_child(std::string_view name,
                                                                                   bool follow) const override {
    const std::string path = child_path(path_, name);
    if (auto e = fs_.fault(Op::OpenFolder, path)) return platform::SystemError{*e};
    auto real = real_->open_child(name, follow);
    if (!real) return real.error();
    // Wrapping the child under its full path is what lets faults below it match; returning the
    // real folder would end the injection here.
    return std::shared_ptr<platform::OpenFolder>(std::make_shared<FaultyFolder>(fs_, path, std::move(*real)));
  }

  platform::IdentityReading identity() const override {
    if (auto e = fs_.fault(Op::Identity, path_)) return platform::IdentityFailure{true, *e};
    return real_->identity();
  }

 private:
  const FaultyFileSystem& fs_;
  std::string path_;
  std::shared_ptr<platform::OpenFolder> real_;
};

}  // namespace

// Looked up afresh on each call, so a fault set after a folder was opened still applies to it. The
// path must match exactly; without an entry the answer is empty and the caller goes on to the real
// operation.
std::optional<int> FaultyFileSystem::fault(Op op, const std::string& path) const {
  auto it = faults_.find({op, path});
  if (it == faults_.end()) return std::nullopt;
  return it->second;
}

Result<platform::FileMetadata, platform::SystemError> FaultyFileSystem::metadata(const std::string& path,
                                                                                 bool follow) {
  if (auto e = fault(follow ? Op::FollowedMetadata : Op::Metadata, path)) return platform::SystemError{*e};
  return real().metadata(path, follow);
}

platform::IdentityReading FaultyFileSystem::read_identity(const std::string& path) {
  if (auto e = fault(Op::Identity, path)) return platform::IdentityFailure{true, *e};
  return real().read_identity(path);
}

// The fault is keyed on the path alone, whether or not links are followed. A real failure is
// passed on as it is, and a success is wrapped.
Result<std::shared_ptr<platform::OpenFolder>, platform::SystemError> FaultyFileSystem::open_folder(
    const std::string& path, bool follow) {
  if (auto e = fault(Op::OpenFolder, path)) return platform::SystemError{*e};
  auto real_folder = real().open_folder(path, follow);
  if (!real_folder) return real_folder.error();
  return std::shared_ptr<platform::OpenFolder>(std::make_shared<FaultyFolder>(*this, path, std::move(*real_folder)));
}

}  // namespace korvane::testing

// The real file operations with failures on demand: the k-th call of an
// operation fails with a chosen errno without touching the disk, and a hook
// can act on the disk just before a call (a stranger's file appearing at a
// target between planning and moving, a folder swapped for a link). A call
// on an entry of a held folder counts as the same operation by path, and its
// hook sees the entry's path (a move's: its new name). A conditional removal
// counts as a removal.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <string>

#include "platform/file_ops.h"

namespace korvane::testing {

class FaultyFileOps : public platform::FileOps {
 public:
  enum class Op { EntryType, CreateFolder, HardLink, RemoveFile, RemoveFolder, OpenFolder, Move, Replace };
  using Hook = std::function<void(int call, const std::string& path)>;

  // Calls are counted from 1 for each operation separately.
  void fail_call(Op op, int call, int error = EIO) { faults_[{op, call}] = error; }
  // Every call of the operation fails so: refuse(Op::Move, EINVAL) is a file
  // system that cannot move without replacing.
  void refuse(Op op, int error) { refusals_[op] = error; }
  void before(Op op, Hook hook) { hooks_[op] = std::move(hook); }
  int calls(Op op) const;

  Result<platform::FileType, platform::SystemError> entry_type(const std::string& path) override;
  platform::OpStatus create_folder(const std::string& path) override;
  platform::OpStatus hard_link(const std::string& existing, const std::string& link) override;
  platform::OpStatus remove_file(const std::string& path) override;
  platform::OpStatus remove_file_if(const std::string& path, const platform::FileKey& key) override;
  platform::OpStatus move_file(const std::string& from, const std::string& to) override;
  platform::OpStatus replace_file(const std::string& from, const std::string& to) override;
  platform::OpStatus remove_empty_folder(const std::string& path) override;
  Result<platform::HeldFolder, platform::SystemError> open_folder(const std::string& path) override;
  Result<platform::FileType, platform::SystemError> entry_type_in(const platform::HeldFolder& folder,
                                                                  const std::string& name) override;
  Result<platform::HeldFolder, platform::SystemError> open_folder_in(const platform::HeldFolder& folder,
                                                                     const std::string& name) override;
  platform::OpStatus create_folder_in(const platform::HeldFolder& folder, const std::string& name) override;
  platform::OpStatus link_into(const std::string& existing, const platform::HeldFolder& folder,
                               const std::string& name) override;
  platform::OpStatus link_out_of(const platform::HeldFolder& folder, const std::string& name,
                                 const std::string& link) override;
  platform::OpStatus remove_file_in(const platform::HeldFolder& folder, const std::string& name) override;
  platform::OpStatus remove_empty_folder_in(const platform::HeldFolder& folder, const std::string& name) override;
  platform::OpStatus move_into(const std::string& existing, const platform::HeldFolder& folder,
                               const std::string& name) override;
  platform::OpStatus move_out_of(const platform::HeldFolder& folder, const std::string& name,
                                 const std::string& to) override;

 private:
  // Counts the call, runs the hook, and answers the injected errno if any.
  int enter(Op op, const std::string& path);

  std::map<std::pair<Op, int>, int> faults_;
  std::map<Op, int> refusals_;
  std::map<Op, Hook> hooks_;
  std::map<Op, int> counts_;
};

}  // namespace korvane::testing

/*
 * Wraps the real file operations so that a test can count them, act just before one, or make one
 * fail. Each override first calls enter with its kind of operation and a path; a non-zero answer
 * is returned as a SystemError and the disk is left alone, while zero passes the call on to the
 * real operations. Variants that work by path and variants that work inside a held folder share
 * the same kinds, so their calls are numbered together.
 */
#include "support/faulty_file_ops.h"

namespace korvane::testing {

namespace {
platform::FileOps& real() { return platform::default_file_ops(); }
}  // namespace

// Includes calls that were made to fail, since enter counts before it decides; a kind not yet used
// gives 0.
int FaultyFileOps::calls(Op op) const {
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

// Decides the outcome of one call. Call numbers start at 1 and run separately for each kind. A
// fault for this exact call number comes first, then a refusal, which covers the kind as a whole.
// With only a fault under {Op::Move, 2}, the first move goes through, the second fails with the
// stored error, and the third goes through again.
int FaultyFileOps::enter(Op op, const std::string& path) {
  const int call = ++counts_[op];
  // The hook runs after the count and before the real operation, so it can change the files at the
  // moment between a caller's check and its action. As the faults are looked up afterwards, one
  // stored during the hook can still hit this call.
  if (auto hook = hooks_.find(op); hook != hooks_.end() && hook->second) hook->second(call, path);
  // A fault stored as 0 also ends the search here, letting this one call through even when its
  // kind is refused.
  if (auto fault = faults_.find({op, call}); fault != faults_.end()) return fault->second;
  auto refusal = refusals_.find(op);
  return refusal == refusals_.end() ? 0 : refusal->second;
}

Result<platform::FileType, platform::SystemError> FaultyFileOps::entry_type(const std::string& path) {
  if (int error = enter(Op::EntryType, path)) return platform::SystemError{error};
  return real().entry_type(path);
}

platform::OpStatus FaultyFileOps::create_folder(const std::string& path) {
  if (int error = enter(Op::CreateFolder, path)) return platform::SystemError{error};
  return real().create_folder(path);
}

platform::OpStatus FaultyFileOps::hard_link(const std::string& existing, const std::string& link) {
  // Reports the link to be made, not the existing file, so a hook sees the path about to appear.
  if (int error = enter(Op::HardLink, link)) return platform::SystemError{error};
  return real().hard_link(existing, link);
}

platform::OpStatus FaultyFileOps::remove_file(const std::string& path) {
  if (int error = enter(Op::RemoveFile, path)) return platform::SystemError{error};
  return real().remove_file(path);
}

platform::OpStatus FaultyFileOps::remove_file_if(const std::string& path, const platform::FileKey& key) {
  // Counted as RemoveFile like the plain removal: remove_file followed by remove_file_if are calls
  // 1 and 2.
  if (int error = enter(Op::RemoveFile, path)) return platform::SystemError{error};
  return real().remove_file_if(path, key);
}

platform::OpStatus FaultyFileOps::move_file(const std::string& from, const std::string& to) {
  // The destination is reported, as for links; the source path does not reach the hook.
  if (int error = enter(Op::Move, to)) return platform::SystemError{error};
  return real().move_file(from, to);
}

platform::OpStatus FaultyFileOps::replace_file(const std::string& from, const std::string& to) {
  // Replace is a kind of its own, so failing moves leaves replacements working, and the other way
  // round.
  if (int error = enter(Op::Replace, to)) return platform::SystemError{error};
  return real().replace_file(from, to);
}

platform::OpStatus FaultyFileOps::remove_empty_folder(const std::string& path) {
  if (int error = enter(Op::RemoveFolder, path)) return platform::SystemError{error};
  return real().remove_empty_folder(path);
}

Result<platform::HeldFolder, platform::SystemError> FaultyFileOps::open_folder(const std::string& path) {
  if (int error = enter(Op::OpenFolder, path)) return platform::SystemError{error};
  return real().open_folder(path);
}

Result<platform::FileType, platform::SystemError> FaultyFileOps::entry_type_in(const platform::HeldFolder& folder,
                                                                               const std::string& name) {
  // The child path is built only for the hook; the real call below still goes through the held
  // folder and the name.
  if (int error = enter(Op::EntryType, folder.child_path(name))) return platform::SystemError{error};
  return real().entry_type_in(folder, name);
}

Result<platform::HeldFolder, platform::SystemError> FaultyFileOps::open_folder_in(const platform::HeldFolder& folder,
                                                                                  const std::string& name) {
  if (int error = enter(Op::OpenFolder, folder.child_path(name))) return platform::SystemError{error};
  return real().open_folder_in(folder, name);
}

platform::OpStatus FaultyFileOps::create_folder_in(const platform::HeldFolder& folder, const std::string& name) {
  if (int error = enter(Op::CreateFolder, folder.child_path(name))) return platform::SystemError{error};
  return real().create_folder_in(folder, name);
}

platform::OpStatus FaultyFileOps::link_into(const std::string& existing, const platform::HeldFolder& folder,
                                            const std::string& name) {
  if (int error = enter(Op::HardLink, folder.child_path(name))) return platform::SystemError{error};
  return real().link_into(existing, folder, name);
}

platform::OpStatus FaultyFileOps::link_out_of(const platform::HeldFolder& folder, const std::string& name,
                                              const std::string& link) {
  // Going out of the folder, the new link is an ordinary path, so it is passed as it stands;
  // link_into has to build its own from the folder.
  if (int error = enter(Op::HardLink, link)) return platform::SystemError{error};
  return real().link_out_of(folder, name, link);
}

platform::OpStatus FaultyFileOps::remove_file_in(const platform::HeldFolder& folder, const std::string& name) {
  if (int error = enter(Op::RemoveFile, folder.child_path(name))) return platform::SystemError{error};
  return real().remove_file_in(folder, name);
}

platform::OpStatus FaultyFileOps::remove_empty_folder_in(const platform::HeldFolder& folder,
                                                         const std::string& name) {
  // Folders are removed under RemoveFolder, apart from RemoveFile, so a test can let a folder's
  // files go and still make the folder's own removal fail.
  if (int error = enter(Op::RemoveFolder, folder.child_path(name))) return platform::SystemError{error};
  return real().remove_empty_folder_in(folder, name);
}

platform::OpStatus FaultyFileOps::move_into(const std::string& existing, const platform::HeldFolder& folder,
                                            const std::string& name) {
  if (int error = enter(Op::Move, folder.child_path(name))) return platform::SystemError{error};
  return real().move_into(existing, folder, name);
}

platform::OpStatus FaultyFileOps::move_out_of(const platform::HeldFolder& folder, const std::string& name,
                                              const std::string& to) {
  // Shares its numbering with move_file and move_into: one call of each, in that order, makes this
  // the third Move.
  if (int error = enter(Op::Move, to)) return platform::SystemError{error};
  return real().move_out_of(folder, name, to);
}

}  // namespace korvane::testing

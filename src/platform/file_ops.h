// The file calls that change the disk for the rangement and for the library
// files put in place: making folders, moving a file to a new name, giving it
// a second name and removing names.
// A move is one rename that never replaces what is at the target (the same
// file moves, at once); where the file system cannot rename that way, a hard
// link at the target followed by the removal of the source, and only while
// the source is still the file linked. Kept behind one interface so that
// tests can make any call fail at the k-th time, or act on the disk just
// before one.
//
// Two ways in: by full path (the recovery at start-up, the journal), and
// through a folder held open (`HeldFolder`), each call then naming one entry
// directly in it: a run walks its destination that way, so that a folder
// swapped for a link while it runs is never followed.
#pragma once

#include <optional>
#include <string>

#include "platform/durable_files.h"
#include "platform/file_system.h"
#include "platform/system_error.h"
#include "core/result.h"

namespace korvane::platform {

using OpStatus = Result<void, SystemError>;

// An open folder descriptor and the path it was reached by (for messages,
// the journal and tests; never used to reach it again). Closed with the
// object.
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(int descriptor, std::string path) : fd_(descriptor), path_(std::move(path)) {}
  HeldFolder(HeldFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  int descriptor() const { return fd_; }
  const std::string& path() const { return path_; }
  // The path of the entry `name` in this folder.
  std::string child_path(const std::string& name) const;
  // The file the entry `name` is (a link is described itself), by device and
  // inode; nullopt when nothing is there.
  std::optional<FileKey> child_key(const std::string& name) const;

 private:
  int fd_ = -1;
  std::string path_;
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // What is at `path` itself: a final link is described, never followed.
  // Fails (ENOENT among others) when nothing can be seen there.
  virtual Result<FileType, SystemError> entry_type(const std::string& path) = 0;

  // One folder whose parent exists; an object already there is a failure.
  // Owner-only (0700, narrowed further by the umask): a rangement gathers
  // the user's files by kind and year.
  virtual OpStatus create_folder(const std::string& path) = 0;

  // A second name `link` for the file at `existing`; `link` must be free.
  // A link at `existing` is linked itself, not its target.
  virtual OpStatus hard_link(const std::string& existing, const std::string& link) = 0;

  // Removes one name of a file (never a folder).
  virtual OpStatus remove_file(const std::string& path) = 0;

  // Removes the name `path` only while it names the file `key` (a link is
  // itself); another file there stays and the call fails with ESTALE.
  virtual OpStatus remove_file_if(const std::string& path, const FileKey& key) = 0;

  // Gives the file at `from` the name `to` and takes its old name away, in
  // one step that fails (EEXIST) rather than replace an object at `to`. A
  // link at `from` moves itself. See refuses_move for the file systems that
  // cannot do it.
  virtual OpStatus move_file(const std::string& from, const std::string& to) = 0;

  // Gives the file at `from` the name `to`, replacing in one step whatever
  // file `to` named (rename(2)): the one move that may replace, for a
  // library file put in place of another.
  virtual OpStatus replace_file(const std::string& from, const std::string& to) = 0;

  // Removes a folder only when it is empty.
  virtual OpStatus remove_empty_folder(const std::string& path) = 0;

  // The folder at `path`; a link there (at its last component) is refused.
  virtual Result<HeldFolder, SystemError> open_folder(const std::string& path) = 0;

  // The same five calls and the opening, on the entry `name` directly in
  // `folder`. A link at `name` is never followed.
  virtual Result<FileType, SystemError> entry_type_in(const HeldFolder& folder, const std::string& name) = 0;
  virtual Result<HeldFolder, SystemError> open_folder_in(const HeldFolder& folder, const std::string& name) = 0;
  virtual OpStatus create_folder_in(const HeldFolder& folder, const std::string& name) = 0;
  // A second name `name` in `folder` for the file at `existing`.
  virtual OpStatus link_into(const std::string& existing, const HeldFolder& folder, const std::string& name) = 0;
  // A second name `link` for the file `name` of `folder`.
  virtual OpStatus link_out_of(const HeldFolder& folder, const std::string& name, const std::string& link) = 0;
  virtual OpStatus remove_file_in(const HeldFolder& folder, const std::string& name) = 0;
  virtual OpStatus remove_empty_folder_in(const HeldFolder& folder, const std::string& name) = 0;
  // move_file from `existing` to the entry `name` of `folder`, and back.
  virtual OpStatus move_into(const std::string& existing, const HeldFolder& folder, const std::string& name) = 0;
  virtual OpStatus move_out_of(const HeldFolder& folder, const std::string& name, const std::string& to) = 0;

  bool exists(const std::string& path) { return entry_type(path).has_value(); }
};

// Whether a failed move means that the file system (or the kernel) cannot
// move without replacing, not that this move went wrong: the caller then
// falls back to a hard link and a removal.
bool refuses_move(const SystemError& error);

// The real calls of this machine; thread-safe.
FileOps& default_file_ops();

}  // namespace korvane::platform

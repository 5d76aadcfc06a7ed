// The file calls that change the disk for the rangement: making folders,
// giving a file a second name and removing names. A move is a hard link at
// the target followed by the removal of the source, never a rename, so that
// an object already at the target is never replaced. Kept behind one
// interface so that tests can make any call fail at the k-th time.
#pragma once

#include <string>

#include "platform/file_system.h"
#include "platform/system_error.h"
#include "core/result.h"

namespace korvane::platform {

using OpStatus = Result<void, SystemError>;

class FileOps {
 public:
  virtual ~FileOps() = default;

  // What is at `path` itself: a final link is described, never followed.
  // Fails (ENOENT among others) when nothing can be seen there.
  virtual Result<FileType, SystemError> entry_type(const std::string& path) = 0;

  // One folder whose parent exists; an object already there is a failure.
  virtual OpStatus create_folder(const std::string& path) = 0;

  // A second name `link` for the file at `existing`; `link` must be free.
  // A link at `existing` is linked itself, not its target.
  virtual OpStatus hard_link(const std::string& existing, const std::string& link) = 0;

  // Removes one name of a file (never a folder).
  virtual OpStatus remove_file(const std::string& path) = 0;

  // Removes a folder only when it is empty.
  virtual OpStatus remove_empty_folder(const std::string& path) = 0;

  bool exists(const std::string& path) { return entry_type(path).has_value(); }
};

// The real calls of this machine; thread-safe.
FileOps& default_file_ops();

}  // namespace korvane::platform

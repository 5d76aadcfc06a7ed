// Path texts: checking, normalising, splitting, joining and comparing them.
//
// The library's `normalized_path` keys were defined on Windows paths, and the
// Windows rules are kept here as they were defined (`normalize_windows_path`,
// `path_compare_key`). This system runs on Linux, whose paths follow other
// rules: "/" is the only separator, a backslash is an ordinary byte of a name,
// and letter case tells two files apart. So no code outside this file looks at
// separators, drive letters or letter case itself: watch roots, the walker,
// the scan candidates, the reconciliation, relink, the rangement and the
// backup's same-file test all go through one `PathRules`, normally
// `native_path_rules()`.
//
// PathRules members and their contract:
//   normalize(path)        the checked form of an absolute path, or
//                          validationFailed (field "path") with one of the
//                          texts below; never touches the file system.
//   normalize_key(path)    normalize(path)->key: the value stored in and
//                          compared with `normalized_path` columns.
//   compare_key(path)      a key for comparisons that must not refuse anything
//                          (same-file tests, search patterns).
//   canonical_key(path)    the key of an already resolved (canonical) path, for
//                          the walker's set of visited folders.
//   separator()            the separator that join() inserts.
//   is_separator(c)        whether c separates components.
//   is_absolute(path)      whether path names a location without a current
//                          directory or drive.
//   join(parent, name)     parent, one separator unless parent is empty or
//                          already ends with one, then name (a relative name).
//   parent(path)           the text of path up to its last component, trailing
//                          separators dropped but a root's kept; empty when
//                          path has no parent (a root, a bare prefix, "").
//   file_name(path)        the last component, empty for a root or "..".
//   extension(path)        what follows the last "." of file_name when that
//                          dot is neither its first nor its last character.
//   same_path(a, b)        a and b name one location component by component
//                          (repeated separators and "." ignored).
//   is_under(key, root)    the normalised key lies at or below the normalised
//                          root key: equal, or root is a prefix followed in key
//                          by a separator, or root ends with a separator (a
//                          volume's top folder) and key is longer.
//   below(key)             the byte range [low, high) that holds exactly the
//                          normalised keys lying strictly below key, so that
//                          one index range finds a folder's whole subtree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace korvane {

// Normalised keys between `low` (included) and `high` (excluded), in byte order.
struct KeyRange {
  std::string low;
  std::string high;
};

// A checked absolute path in the forms the library needs.
struct NormalizedPath {
  std::string supplied;   // the input exactly as given
  std::string key;        // the comparison key stored in `normalized_path`
  std::string verbatim;   // the form handed to system calls
  bool is_unc = false;    // a network (server and share) path
  bool had_verbatim_prefix = false;

  bool operator==(const NormalizedPath&) const = default;
};

enum class PathError {
  Empty,
  ContainsNul,
  NotAbsolute,
  Traversal,
  IncompleteUnc,
  DeviceNamespace,
};

// The Windows texts; they become `AppError` messages unchanged.
std::string_view path_error_text(PathError kind);
// POSIX rules refuse relative paths without naming Windows.
inline constexpr std::string_view kPosixNotAbsoluteText = "un chemin absolu est requis";

// validationFailed, recoverable, with `message` and the detail field = "path".
AppError path_error(std::string_view message);

// Each Unicode scalar value replaced by its lower case when that is exactly
// one character (so U+0130 stays). Bytes that are not UTF-8 pass unchanged.
std::string simple_lowercase(std::string_view text);

// Windows rules: refuses relative, device-namespace, ".." and incomplete
// network paths; the key uses "\" and simple lower case.
Result<NormalizedPath> normalize_windows_path(std::string_view input);

// Windows comparison key that never fails: "/" becomes "\", simple lower
// case, trailing "\" removed except on a drive root such as "c:\".
std::string path_compare_key(std::string_view input);

class PathRules {
 public:
  virtual ~PathRules() = default;

  virtual Result<NormalizedPath> normalize(std::string_view path) const = 0;
  virtual Result<std::string> normalize_key(std::string_view path) const;
  virtual std::string compare_key(std::string_view path) const = 0;
  virtual std::string canonical_key(std::string_view canonical_path) const = 0;

  virtual char separator() const = 0;
  virtual bool is_separator(char c) const = 0;
  virtual bool is_absolute(std::string_view path) const = 0;

  std::string join(std::string_view parent, std::string_view name) const;
  virtual std::string parent(std::string_view path) const = 0;
  virtual std::string file_name(std::string_view path) const = 0;
  std::optional<std::string> extension(std::string_view path) const;

  virtual bool same_path(std::string_view a, std::string_view b) const = 0;
  bool is_under(std::string_view key, std::string_view root_key) const;
  KeyRange below(std::string_view key) const;
};

const PathRules& windows_path_rules();
const PathRules& posix_path_rules();
// The rules of the platform the program runs on (POSIX here).
const PathRules& native_path_rules();

}  // namespace korvane

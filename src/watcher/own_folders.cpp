/*
 * Tells whether a path lies in a folder the program keeps for its own data, and whether a path may
 * become a watch root. Own folders are remembered in two ways, as normalised path keys and as file
 * identities, both gathered once when the object is built. A lookup compares keys first, then
 * walks up the real parents comparing identities, which finds a folder reached by an unrelated
 * path.
 */
#include "watcher/own_folders.h"

#include <algorithm>
#include <array>

#include "core/paths.h"
#include "platform/desktop_thumbnails.h"

namespace korvane::watcher {

namespace {

constexpr std::array<std::string_view, 4> kPseudoFileSystems = {"/proc", "/sys", "/dev", "/run"};
// Deeper than any real path; a bound on the walk up through the parents.
constexpr int kMaxDepth = 4096;

// `keys` holds up to two entries, which may be equal when the path has no links; `resolved` is
// empty if neither the path nor its folder resolves.
struct PathForms {
  std::vector<std::string> keys;  // as written, then resolved
  std::optional<std::string> resolved;
};

// A path that does not exist (yet) is resolved through its folder.
PathForms forms_of(std::string_view path) {
  // If /home/u/link leads to /data and "new" is not there yet, /home/u/link/new gives that key and
  // then /data/new. Only the last name may be missing: with its folder absent too, the written
  // form stands alone.
  const PathRules& rules = native_path_rules();
  PathForms forms;
  if (auto key = rules.normalize_key(path)) forms.keys.push_back(std::move(*key));
  const std::string text(path);
  forms.resolved = platform::resolved_path(text);
  if (!forms.resolved) {
    const std::string parent = rules.parent(text);
    const std::string name = rules.file_name(text);
    if (!parent.empty() && !name.empty()) {
      if (auto folder = platform::resolved_path(parent)) forms.resolved = rules.join(*folder, name);
    }
  }
  if (forms.resolved) {
    if (auto key = rules.normalize_key(*forms.resolved)) forms.keys.push_back(std::move(*key));
  }
  return forms;
}

}  // namespace

// An empty database path leaves the thumbnail cache as the only own folder.
OwnFolders OwnFolders::around_library(std::string_view database_path) {
  OwnFolders own;
  std::vector<std::string> folders;
  if (!database_path.empty()) {
    std::string data = native_path_rules().parent(database_path);
    if (!data.empty()) folders.push_back(std::move(data));
  }
  folders.push_back(platform::desktop_thumbnail_config_from_environment().cache_dir);
  for (const std::string& folder : folders) {
    PathForms forms = forms_of(folder);
    for (std::string& key : forms.keys) own.keys_.push_back(std::move(key));
    // A folder that does not exist yet has no identity to record and is known by its keys alone.
    if (auto identity = platform::file_key(folder, /*follow=*/true)) own.identities_.push_back(*identity);
  }
  return own;
}

bool OwnFolders::contain(std::string_view path) const {
  if (keys_.empty()) return false;
  const PathRules& rules = native_path_rules();
  const PathForms forms = forms_of(path);
  for (const std::string& key : forms.keys) {
    if (contain_key(key)) return true;
  }
  if (identities_.empty()) return false;
  // Starts from the resolved form, so that the parents climbed are the real ones and not those of
  // a link.
  std::string at = forms.resolved.value_or(std::string(path));
  for (int depth = 0; depth < kMaxDepth && !at.empty(); ++depth) {
    // A level without an identity, such as a file not created yet, is passed over and the climb
    // goes on.
    if (auto identity = platform::file_key(at, /*follow=*/true);
        identity && std::find(identities_.begin(), identities_.end(), *identity) != identities_.end())
      return true;
    std::string up = rules.parent(at);
    // A top folder may be its own parent, which would otherwise repeat until the depth bound.
    if (up == at) break;
    at = std::move(up);
  }
  return false;
}

bool OwnFolders::contain_key(std::string_view key) const {
  const PathRules& rules = native_path_rules();
  return std::any_of(keys_.begin(), keys_.end(), [&](const std::string& folder) { return rules.is_under(key, folder); });
}

OwnFolders own_folders(state::AppState& state) {
  auto path = state.library.with_connection([](db::LibraryDatabase& library) -> Result<std::string> {
    return library.path;
  });
  // An error gives an empty path, so the thumbnail cache is still guarded when the library's path
  // cannot be had.
  return OwnFolders::around_library(path ? *path : std::string());
}

// Refuses a root that lies inside an own folder, but not one above it: a home folder that contains
// the data folder passes.
std::optional<AppError> refuse_as_root(std::string_view path, const OwnFolders& own) {
  const PathRules& rules = native_path_rules();
  auto refused = [](std::string_view message) {
    return new_app_error(ErrorCode::PathNotAllowed, message, true).with_detail_text("field", "path");
  };
  const std::string top(1, rules.separator());
  // Both forms are tested, so a link that leads to the top folder or into /proc is refused like
  // the place itself.
  for (const std::string& key : forms_of(path).keys) {
    if (key == top) return refused(kRootIsSystemMessage);
    for (std::string_view pseudo : kPseudoFileSystems) {
      if (rules.is_under(key, pseudo)) return refused(kRootIsSystemMessage);
    }
  }
  if (own.contain(path)) return refused(kRootInOwnDataMessage);
  return std::nullopt;
}

}  // namespace korvane::watcher

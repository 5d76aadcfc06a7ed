#include "watcher/walker.h"

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "core/paths.h"
#include "core/utf8.h"

namespace korvane::watcher {

namespace {

// Children keep their folder open so that each is examined relative to its
// descriptor. Only the folders on the current path hold children, so at most
// this many descriptors stay open; deeper children fall back to full paths.
constexpr std::uint64_t kMaxHeldFolderDepth = 128;

struct Pending {
  std::string path;
  std::uint64_t depth = 0;
  std::shared_ptr<platform::OpenFolder> parent;  // null: examine by full path
  std::size_t name_offset = 0;                   // where the name starts in `path`
  std::uint64_t parent_device = 0;               // for children examined by full path
};

// A physical folder: device and inode of its metadata, links resolved.
struct FolderKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderKey&) const = default;
};

struct FolderKeyHash {
  std::size_t operator()(const FolderKey& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.inode * 0x9E3779B97F4A7C15ULL ^ k.device);
  }
};

void bump(std::uint64_t& counter) { saturating_add(counter, 1); }

class Walk {
 public:
  Walk(const WalkOptions& options, const CancelFlag& cancel, FlushContext& flush, platform::FileSystem& fs)
      : options_(options),
        cancel_(cancel),
        flush_(flush),
        fs_(fs),
        rules_(native_path_rules()),
        capacity_(options.batch_size == 0 ? 1 : options.batch_size) {
    batch_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, 4096)));
  }

  WalkResult run(const std::string& root) {
    if (options_.own_folders != nullptr) {
      if (auto refused = refuse_as_root(root, *options_.own_folders)) {
        WalkIssue issue;
        issue.path = root;
        issue.message = refused->message;
        issue.stage = WalkStage::OwnMetadata;
        issue.kind = WalkIssueKind::InvalidInput;
        result_.issues.push_back(std::move(issue));
        return std::move(result_);
      }
      for (const platform::FileKey& key : options_.own_folders->identities())
        own_keys_.insert(FolderKey{key.device, key.inode});
      if (auto resolved = platform::resolved_path(root)) root_key_ = rules_.normalize_key(*resolved).value_or("");
    }
    stack_.push_back(Pending{root, 0, nullptr, 0});
    while (!stack_.empty()) {
      Pending next = std::move(stack_.back());
      stack_.pop_back();
      if (cancel_.is_set()) {
        result_.cancelled = true;
        break;
      }
      visit(std::move(next));
    }
    if (cancel_.is_set()) result_.cancelled = true;
    flush_batch();
    return std::move(result_);
  }

 private:
  // The entry being examined: the pending pair's path is moved into the
  // entry, so calls name it through the entry's path.
  struct Target {
    const Pending& pending;
    const std::string& path;
    std::string_view name() const { return std::string_view(path).substr(pending.name_offset); }
  };

  Result<platform::FileMetadata, platform::SystemError> metadata(const Target& t, bool follow) {
    return t.pending.parent ? t.pending.parent->child_metadata(t.name(), follow) : fs_.metadata(t.path, follow);
  }

  platform::IdentityReading identity(const Target& t, const platform::FileMetadata& own) {
    return t.pending.parent ? t.pending.parent->child_identity(t.name(), own) : fs_.read_identity(t.path);
  }

  Result<std::shared_ptr<platform::OpenFolder>, platform::SystemError> open_folder(const Target& t, bool follow) {
    return t.pending.parent ? t.pending.parent->open_child(t.name(), follow) : fs_.open_folder(t.path, follow);
  }

  void visit(Pending p) {
    bump(result_.counters.paths_visited);
    auto own = metadata(Target{p, p.path}, false);
    if (!own) {
      record_issue(std::move(p.path), WalkStage::OwnMetadata, own.error());
      return;
    }
    // Read by full path, a folder on another device is still a mount point,
    // unless the kernel says it is none (a btrfs subvolume).
    if (!p.parent && p.depth > 0 && own->type == platform::FileType::Directory)
      own->mount_root = own->mount_root_flag ? *own->mount_root_flag : own->device != p.parent_device;
    platform::FileMetadata followed_metadata = *own;
    WalkEntry entry = entry_from_metadata(std::move(p.path), *own, false);
    const Target target{p, entry.path};
    bool followed = false;
    if (entry.kind == EntryKind::ReparsePointNotFollowed) {
      if (!options_.follow_reparse_points) {
        bump(result_.counters.reparse_points_not_followed);
        // Not an error, but the summary says why the folder is left out.
        if (own->mount_root) {
          flush_.progress.issues.push_back(
              ScanIssue{ErrorCode::PathNotAllowed, entry.path, std::string(kOtherFileSystemMessage)});
        }
        return;
      }
      auto through = metadata(target, true);
      if (!through) {
        record_issue(entry.path, WalkStage::FollowedMetadata, through.error());
        return;
      }
      followed_metadata = *through;
      WalkEntry linked = entry_from_metadata(entry.path, *through, true);
      entry = std::move(linked);
      followed = true;
    }
    if (entry.hidden && !options_.include_hidden) {
      bump(result_.counters.hidden_entries_skipped);
      return;
    }
    if (entry.system && !options_.include_system) {
      bump(result_.counters.system_entries_skipped);
      return;
    }
    if (entry.kind != EntryKind::Folder) {
      // FIFOs, sockets and devices never become items: whatever touched one
      // later (open, thumbnail, relink) could block on it.
      if (entry.kind == EntryKind::Special) {
        bump(result_.counters.special_entries_skipped);
        return;
      }
      entry.prefetched_identity = identity(target, *own);
      emit(std::move(entry));
      return;
    }
    if (own_keys_.contains(FolderKey{followed_metadata.device, followed_metadata.inode}) ||
        (followed && !may_follow_to(entry.path))) {
      bump(result_.counters.own_folders_skipped);
      return;
    }
    if (!visit_directory_once(FolderKey{followed_metadata.device, followed_metadata.inode})) return;

    const bool descend = p.depth == 0 || options_.recursive;
    std::shared_ptr<platform::OpenFolder> folder;
    std::optional<platform::SystemError> open_error;
    if (descend) {
      auto opened = open_folder(target, followed);
      if (opened) {
        folder = std::move(*opened);
      } else {
        open_error = opened.error();
      }
    }
    // The folder's path outlives the entry, which the batch may take over.
    std::string path = descend ? entry.path : std::string();
    if (options_.include_folders) {
      // A followed link is identified itself, as every other entry is; an
      // open folder answers from the descriptor it is listed through.
      entry.prefetched_identity = folder && !followed ? folder->identity() : identity(target, *own);
      emit(std::move(entry));
    }
    if (!descend) return;
    if (!folder) {
      record_issue(std::move(path), WalkStage::Listing, *open_error);
      return;
    }
    push_children(path, p.depth, std::move(folder));
  }

  // A followed link to a folder leads where a root could be, and not around
  // the walked root: a link to "/" or to a parent would otherwise walk the
  // disk, since each folder is walked once but every one is reachable.
  bool may_follow_to(const std::string& link) const {
    if (options_.own_folders == nullptr) return true;
    auto target = platform::resolved_path(link);
    if (!target) return false;
    if (refuse_as_root(*target, *options_.own_folders)) return false;
    auto target_key = rules_.normalize_key(*target);
    return target_key && !(root_key_.empty() || rules_.is_under(root_key_, *target_key));
  }

  bool visit_directory_once(const FolderKey& key) {
    if (visited_.insert(key).second) return true;
    bump(result_.counters.folders_already_visited);
    return false;
  }

  void push_children(const std::string& folder_path, std::uint64_t folder_depth,
                     std::shared_ptr<platform::OpenFolder> folder) {
    // The names go into one reused buffer, not a string each.
    name_bytes_.clear();
    names_.clear();
    auto listed = folder->list([&](std::string_view name) {
      if (cancel_.is_set()) {
        result_.cancelled = true;
        return false;
      }
      // A name that is not UTF-8 cannot be stored as the text it is; it is
      // reported (with replaced bytes, for display only) instead, in our own
      // words rather than the system's English ones.
      if (!is_valid_utf8(name)) {
        WalkIssue issue;
        issue.path = to_valid_utf8(rules_.join(folder_path, name));
        issue.message = std::string(kPathNotUtf8Text);
        issue.has_system_code = true;
        issue.system_code = EILSEQ;
        issue.stage = WalkStage::Listing;
        issue.kind = WalkIssueKind::InvalidInput;
        result_.issues.push_back(std::move(issue));
        return true;
      }
      names_.push_back({name_bytes_.size(), name.size()});
      name_bytes_.append(name);
      return true;
    });
    if (!listed) record_issue(folder_path, WalkStage::Listing, listed.error());

    auto view = [this](const NameSpan& n) { return std::string_view(name_bytes_).substr(n.offset, n.size); };
    // Byte order of the names is path order: the children share their parent.
    std::sort(names_.begin(), names_.end(), [&](const NameSpan& a, const NameSpan& b) { return view(a) < view(b); });
    const std::uint64_t depth = folder_depth == UINT64_MAX ? UINT64_MAX : folder_depth + 1;
    const std::uint64_t folder_device = folder->metadata().device;
    std::shared_ptr<platform::OpenFolder> held = depth <= kMaxHeldFolderDepth ? std::move(folder) : nullptr;
    const std::string prefix = rules_.join(folder_path, "");
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
      Pending child;
      child.path.reserve(prefix.size() + it->size);
      child.path.append(prefix).append(view(*it));
      child.name_offset = prefix.size();
      child.depth = depth;
      child.parent = held;
      child.parent_device = folder_device;
      stack_.push_back(std::move(child));
    }
  }

  void emit(WalkEntry entry) {
    bump(result_.counters.entries_emitted);
    batch_.push_back(std::move(entry));
    if (batch_.size() >= capacity_) flush_batch();
  }

  void flush_batch() {
    if (batch_.empty()) return;
    std::vector<WalkEntry> full;
    full.swap(batch_);
    batch_.reserve(full.capacity());
    bump(result_.counters.batches_flushed);
    std::string display_name = full.back().name;
    index_batch(flush_.progress, std::move(full), flush_.watch_root_id, fs_);
    emit_scan_progress(flush_.progress, flush_.app, flush_.events, ScanPhase::Discovering, std::move(display_name),
                       true);
  }

  void record_issue(std::string path, WalkStage stage, const platform::SystemError& error) {
    WalkIssue issue;
    issue.path = std::move(path);
    issue.message = error.text();
    issue.has_system_code = true;
    issue.system_code = error.code;
    issue.stage = stage;
    issue.kind = walk_issue_kind(error.kind());
    result_.issues.push_back(std::move(issue));
  }

  const WalkOptions& options_;
  const CancelFlag& cancel_;
  FlushContext& flush_;
  platform::FileSystem& fs_;
  const PathRules& rules_;
  const std::uint64_t capacity_;
  std::vector<Pending> stack_;
  std::vector<WalkEntry> batch_;
  std::unordered_set<FolderKey, FolderKeyHash> visited_;
  std::unordered_set<FolderKey, FolderKeyHash> own_keys_;
  std::string root_key_;  // the walked root, resolved
  struct NameSpan {
    std::size_t offset;
    std::size_t size;
  };
  std::string name_bytes_;
  std::vector<NameSpan> names_;
  WalkResult result_;
};

}  // namespace

WalkResult walk_root(const std::string& root, const WalkOptions& options, const CancelFlag& cancel,
                     FlushContext& flush, platform::FileSystem& fs) {
  return Walk(options, cancel, flush, fs).run(root);
}

}  // namespace korvane::watcher

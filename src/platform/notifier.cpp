// The Linux change notifier: one inotify watch per folder, a tree of the
// watched folders per root, and one thread that owns both.
//
// Invariants. The code below refers to them by number.
//
// (1) Threads. The notifier's thread alone touches the trees, the watches and
//     the pending moves, and alone calls the handler. Other threads only add
//     requests to `commands` under `mutex` and wake the thread through `wake`.
//
// (2) Indexes. Every node is in `nodes_by_id` and in `nodes_by_wd` under its
//     watch; every node below a top is in `by_depth` at its depth. A node
//     leaves all three (`drop_subtree`) before its memory is released.
//
// (3) Paths. A node's path is its top's path followed by the names on the way
//     down. A node below a folder moved away has no path: nothing is reported
//     under it, and work on it waits in `waiting_for_moves` until a move ends.
//
// (4) Watches. `kernel_wds` holds each watch the system holds for this
//     instance, each counted once in the budget. A watch no node uses is
//     removed only once no work and no move is pending, so a folder moved out
//     and back, or re-added after an overflow, keeps its watch without a gap.
//
// (5) Moves. The departing end of a move waits, per root, for its arrival
//     until `move_grace` has passed, its cookie comes again, the queue
//     overflows or the notifier stops. Two ends in one root are one rename;
//     a departure left alone is a remove, an arrival alone a create. A watched
//     folder's subtree travels detached with its departure.
//
// (6) Listing. A folder is listed only once its watch exists, so what appears
//     in between is reported by one or the other, and only while its path in
//     the tree leads to it on disk (else retried for a while), so nothing is
//     reported where it is not.
//
// (7) Overflow. Events lost: the trees are rebuilt from the disk silently,
//     the watches kept meanwhile, and the user is told a rescan is due.
//
// (8) Idle. `idle` is true only with no request, work, pending move or
//     waiting work left. Work set off by a request or an event goes through
//     `queue`, so a wait for idle after a delivery waits for it too.
//
// (9) Limit. Past the watch limit a folder nearer a root goes first: the
//     deepest folder watched gives its watch up. Folders refused are counted,
//     reported once the work is done, and tried again when watches are freed.
//
// (10) Stop. What the system queued before the stop is still delivered and
//     pending moves end as moves out; the handler is never called once the
//     destructor has returned, and a request made after the thread ended is
//     answered at once.

#include "platform/notifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/descriptors.h"
#include "platform/move_pairing.h"
#include "platform/system_error.h"

namespace korvane::platform {
namespace {

// What open_and_watch answers for a folder never to be watched; errno values are positive.
constexpr int kSkippedFolder = -1;

// IN_EXCL_UNLINK: a file already removed but still open elsewhere is no longer
// below the root, so its late writes are not changes of the tree.
constexpr std::uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// Folders added (or listed) per turn of the loop, so that the queue of the
// system is read and requests are answered while a large tree is being added.
constexpr std::size_t kWorkPerTurn = 64;
// Reads of the inotify descriptor per turn, for the same reason the other way.
constexpr int kReadsPerTurn = 8;
// A stream of changes: this many turns in a row that read events, each within
// the gap of the one before. Its queue is then read a slice at a time.
constexpr int kStreamTurns = 8;
constexpr auto kStreamGap = std::chrono::milliseconds(2);
constexpr int kStreamSliceMs = 1;
// Turns with events read that a folder waits for its parent's move to be
// read, before it is given up.
constexpr int kMaxRetries = 100;
constexpr int kRetryMs = 10;

std::string join_path(const std::string& base, std::string_view name) {
  std::string out = base;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// "/a/b/" and "/a/b" are one root; "/" stays "/".
std::string root_key(const std::string& path) {
  std::string key = path;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

AppError notify_error(std::string_view message, int code) {
  AppError error = new_app_error(ErrorCode::Io, message, true);
  error.internal_cause = SystemError{code}.text();
  return error;
}

AppError io_error_with_cause(std::string cause) {
  AppError error = io_error();
  error.internal_cause = std::move(cause);
  return error;
}

}  // namespace

std::string notify_messages::watch_limit(std::size_t unwatched) {
  std::string text = "La limite du système pour la surveillance des dossiers est atteinte. " +
                     std::to_string(unwatched);
  text += unwatched == 1 ? " dossier n’est pas surveillé." : " dossiers ne sont pas surveillés.";
  return text;
}

// Read this first: the types, the state by who may touch it, then every step
// by section, each with its contract. The definitions follow in that order.
struct InotifyNotifier::Impl {
  struct Root;
  // One watched folder. The tree gives every folder its current path: a folder
  // moved inside the watched trees is re-hung under its new parent, so paths
  // below it follow without touching a single watch.
  struct Node {
    std::uint64_t id = 0;
    int wd = -1;
    Root* root = nullptr;
    // Null for the root's top folder, and for a folder moved away whose other
    // end is not known yet (its events are held back: its path is unknown).
    Node* parent = nullptr;
    std::string name;  // the root path for the top folder
    std::map<std::string, std::unique_ptr<Node>> children;
    // The folder itself, to tell whether its path in the tree is still its
    // path on disk.
    dev_t device = 0;
    ino_t inode = 0;
    int depth = 0;  // below the root's top folder
  };
  struct Root {
    std::uint64_t id = 0;
    std::string path;
    bool recursive = false;
    // Its folder was watched by the predecessor: the folders that one did not
    // watch are listed aloud.
    bool handed_over = false;
    std::unique_ptr<Node> top;  // null once the folder itself was lost
  };
  struct Work {
    enum class Kind { AddTop, AddChild, List, Count } kind = Kind::List;
    std::uint64_t root_id = 0;  // AddTop
    std::uint64_t node_id = 0;  // the parent for AddChild, the folder for List
    std::string name;           // AddChild; Count: the folder's path
    bool report = false;        // the entries found are reported as created
    UniqueFd folder;            // List: the folder the watch was put on
    int retries = 0;            // tries while the folder's path was stale

    static Work add_top(std::uint64_t root_id) {
      Work work;
      work.kind = Kind::AddTop;
      work.root_id = root_id;
      return work;
    }
    static Work add_child(std::uint64_t parent_id, std::string name, bool report) {
      Work work;
      work.kind = Kind::AddChild;
      work.node_id = parent_id;
      work.name = std::move(name);
      work.report = report;
      return work;
    }
    static Work count(std::string path) {
      Work work;
      work.kind = Kind::Count;
      work.name = std::move(path);
      return work;
    }
    static Work list(std::uint64_t node_id, bool report, UniqueFd folder) {
      Work work;
      work.kind = Kind::List;
      work.node_id = node_id;
      work.report = report;
      work.folder = std::move(folder);
      return work;
    }
  };
  // A folder opened and watched.
  struct Opened {
    int wd = -1;
    UniqueFd folder;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // A moved folder's subtree, detached while its move is pending; null for
  // a file or a folder not watched.
  using Moves = MovePairing<std::unique_ptr<Node>>;
  struct Command {
    enum class Kind { Watch, Unwatch, Folders, TakeOver, Skip, EndTakeOver, WatchesFreed } kind = Kind::Watch;
    std::string path;
    bool recursive = false;
    std::promise<Status> reply;                          // Watch only
    std::promise<std::vector<WatchedFolder>> folders;    // Folders only
    std::vector<WatchedFolder> known;                    // TakeOver and Skip only
  };
  struct Refused {
    std::uint64_t parent_id = 0;
    std::string name;
    bool report = false;
  };

  // --- state -----------------------------------------------------------------

  // Set by `create` before the thread starts, then only read.
  NotifyHandler handler;  // called on the thread alone (1)
  InotifyOptions options;
  UniqueFd inotify;
  UniqueFd wake;  // an eventfd: any thread writes to it to end the thread's poll
  std::thread thread;

  // Guarded by `mutex`: the only state other threads touch (1).
  std::mutex mutex;
  std::condition_variable idle_changed;  // notified, under `mutex`, when `idle` turns true
  std::deque<Command> commands;          // requests not served yet
  bool stopping = false;                 // no request is taken any more
  bool idle = true;                      // (8)

  // Everything below belongs to the notifier's thread alone (1).
  std::map<std::string, std::unique_ptr<Root>> roots;  // by root_key of their path
  std::unordered_map<int, std::vector<Node*>> nodes_by_wd;  // several when roots overlap (2)
  std::unordered_map<std::uint64_t, Node*> nodes_by_id;    // (2)
  std::unordered_set<int> kernel_wds;  // the watches the system holds for us (4)
  std::deque<Work> work;
  std::vector<Work> waiting_for_moves;   // below a folder moved away, not yet resolved (3)
  std::vector<Work> waiting_for_events;  // below a folder moved on disk, not yet read (6)
  // The parent most recently opened for adding its children, by node id;
  // closed at the end of every turn.
  std::uint64_t parent_open_id = 0;
  UniqueFd parent_open;
  Moves moves;  // (5)
  std::uint64_t next_id = 1;  // for roots and nodes alike
  // The folders watched below the tops, shallowest first: past the limit the
  // deepest gives its watch up to a folder nearer a root (9).
  std::set<std::pair<int, std::uint64_t>> by_depth;
  // Folders refused for the limit, tried again once watches are freed, and
  // how many folders are not watched (those and every folder below them).
  std::vector<Refused> refused;
  std::size_t unwatched = 0;
  std::size_t unwatched_reported = 0;
  std::optional<std::string> first_refused;
  // Taking over: the predecessor's watches count against the limit until it
  // stops, so the count waits for them to be freed.
  bool awaiting_freed = false;
  // The predecessor's folders, sorted; `take_over_ended` once it stops.
  std::vector<WatchedFolder> known_folders;
  bool take_over_ended = false;
  std::vector<WatchedFolder> skipped_folders;  // sorted
  bool collect_garbage = false;  // a node was dropped since the last collection
  bool limit_reported = false;   // the limit was reported since a watch was last added
  bool broken = false;           // the inotify descriptor failed: it is no longer read
  alignas(struct inotify_event) char buffer[64 * 1024];

  // --- the loop --------------------------------------------------------------

  // The thread: serves requests, reads events, does work a turn at a time
  // until stopped, then answers the requests left.
  void run();
  // Adds to the work and clears `idle` (8).
  void queue(Work item);
  // How long a turn may wait for an event: 0 with work to do, else until the
  // next retry or move deadline, else forever.
  int poll_timeout() const;
  // After a turn that read events: in a stream of them, waits a slice before
  // the next read.
  void pace_stream();
  std::chrono::steady_clock::time_point last_read_at{};
  int stream_turns = 0;
  // Ends the thread's wait in poll; any thread.
  void wake_up();

  // --- requests --------------------------------------------------------------

  // Carries out one request taken from `commands`.
  void serve(Command& command);
  // The folders watched now, sorted and without repeats.
  std::vector<WatchedFolder> folders() const;
  // Whether the predecessor watched this node's folder.
  bool known(const Node* node) const;
  // Whether a listing of the node reports what it finds.
  bool listed_aloud(const Node* node, bool asked) const;
  // Watches the root's own folder now (replacing an earlier root of that
  // path) and queues the listing of its tree.
  Status add_root(const std::string& path, bool recursive);
  // Forgets a root, its tree and its halves of pending moves, silently.
  void remove_root(const std::string& key);

  // --- the tree --------------------------------------------------------------

  // Opens a folder and watches that very folder: 0 or the errno.
  int open_and_watch(int dirfd, const std::string& name, const std::string& path, bool follow, Opened& out);
  // Takes one watch from the injected budget; false when spent.
  bool take_from_budget();
  // A watch the system no longer holds: forgotten and given back to the budget.
  void forget_watch(int wd);
  // Frees one watch for a folder at `depth`, if a deeper one can give it up.
  bool make_room(int depth);
  // Folders refused for the limit are about to be tried again: they are
  // counted again as they are refused again. Answers those refused so far.
  std::vector<Refused> forget_refusals();
  // Records a folder refused for the limit (and counts those below it).
  void refuse(std::uint64_t parent_id, std::string name, bool report, const std::string& path, bool count_below);
  // Counts the folders in `path` as unwatched, queuing their own counts.
  void count(const std::string& path);
  // Whether a listed entry is a folder (links not followed).
  static bool is_folder(DIR* dir, const dirent* entry);
  // A descriptor of the parent's folder, or -1 when its path is stale.
  int open_parent(const Node* parent, const std::string& path);
  // Whether `path` still leads to the node's folder.
  static bool still_at(const Node* node, const std::string& path);
  // A node for a folder just watched, entered in every index (2).
  std::unique_ptr<Node> make_node(const Opened& opened, Root* root, Node* parent, std::string name);
  // Takes a subtree out of every index; the owner releases the memory (2).
  void drop_subtree(Node* node);
  // Re-hangs a subtree at another depth, keeping `by_depth` in step.
  void set_depth(Node* top, int depth);
  // Drops the child of that name, if any, with its subtree.
  void drop_child(Node* parent, const std::string& name);
  // The node's current path; none below a folder moved away (3).
  std::optional<std::string> node_path(const Node* node) const;
  // The path of the node's child of that name, built in one allocation.
  std::optional<std::string> child_path(const Node* node, std::string_view name) const;
  // Whether the node is its root's top folder.
  bool is_top(const Node* node) const;
  // Removes the watches no node uses (4).
  void remove_unused_watches();

  // --- adding folders --------------------------------------------------------

  // Carries out one piece of work.
  void do_work(Work item);
  // Watches a root's folder again (after an overflow) and queues its listing.
  void add_top(const Work& item);
  // Watches a folder below its parent, then lists it (6).
  void add_child(Work item);
  // Lists a watched folder: reports its entries when asked, queues its folders.
  void list(Work item);
  // Tells the handler why a folder could not be watched, once per cause.
  void report_watch_failure(int code, const std::string& path, bool top);

  // --- reading events --------------------------------------------------------

  // Reads what the system queued, a bounded number of reads per turn.
  // Answers whether any event was read.
  bool read_events();
  // One event of the system: its changes delivered, the trees kept in step.
  void handle(const inotify_event& event, const std::string& name);
  // The change an event under a name means at one node, with its side
  // effects on the tree (a folder created is queued to be watched, one
  // deleted is dropped); none for an event that reports nothing.
  std::optional<NotifyEvent> change_below(Node* node, std::uint32_t mask, const std::string& name);
  // An event about a watched folder itself.
  void self_event(const std::vector<Node*>& nodes, std::uint32_t mask);
  // A root's own folder is gone: its tree dropped, its loss reported.
  void root_lost(Root* root, std::string cause);
  // The system dropped a watch: the nodes on it are dropped.
  void watch_gone(int wd);
  // The departing end of a move, as every root that sees it (5).
  void moved_from(const std::vector<Node*>& nodes, const std::string& name, std::uint32_t cookie, bool is_dir);
  // The arriving end of a move, as every root that sees it (5).
  void moved_to(const std::vector<Node*>& nodes, const std::string& name, std::uint32_t cookie, bool is_dir);
  // A move resolved: its unclaimed halves reported removed, the work it held released (3).
  void end_move(Moves::Ended ended);
  // Resolves the moves whose grace ended by `now`.
  void expire_moves(std::chrono::steady_clock::time_point now);
  // The system dropped events: the trees are rebuilt from the disk (7).
  void overflow();

  // --- delivery --------------------------------------------------------------

  // Adds the change unless `out` holds it already.
  static void add_unique(std::vector<NotifyEvent>& out, NotifyEvent change);
  void emit(NotifyEvent change);
  void emit_error(AppError error, std::optional<std::string> path);
};

// --- the loop ----------------------------------------------------------------

void InotifyNotifier::Impl::run() {
  ::pthread_setname_np(::pthread_self(), "korvane-notify");
  for (;;) {
    pollfd fds[2] = {{broken ? -1 : inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, poll_timeout());
    if (ready < 0 && errno != EINTR) {
      emit_error(notify_error(notify_messages::kStopped, errno), std::nullopt);
      break;
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wake.get(), &count, sizeof count);
    }
    std::deque<Command> taken;
    bool stop = false;
    {
      std::lock_guard lock(mutex);
      stop = stopping;
      if (!stop) taken.swap(commands);
    }
    if (stop) {
      // What the system queued before the stop still reaches the handler,
      // and moves that found no other end are moves out: a change made
      // just before a watcher restart is not lost between the two.
      if (!broken) read_events();
      expire_moves(std::chrono::steady_clock::time_point::max());
      break;
    }
    for (Command& command : taken) serve(command);
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && read_events()) pace_stream();
    // Retried after every turn: their parent's events are in the queue, read
    // this turn or the next ones.
    for (Work& item : waiting_for_events) work.push_back(std::move(item));
    waiting_for_events.clear();
    expire_moves(std::chrono::steady_clock::now());
    for (std::size_t i = 0; i < kWorkPerTurn && !work.empty(); ++i) {
      Work item = std::move(work.front());
      work.pop_front();
      do_work(std::move(item));
    }
    parent_open_id = 0;
    parent_open.reset();
    if (collect_garbage && work.empty() && moves.empty()) remove_unused_watches();
    // Once counted: how many folders the limit leaves unwatched.
    if (work.empty() && unwatched > unwatched_reported && !awaiting_freed) {
      unwatched_reported = unwatched;
      emit_error(notify_error(notify_messages::watch_limit(unwatched), ENOSPC), first_refused);
    }
    std::lock_guard lock(mutex);
    idle = commands.empty() && work.empty() && moves.empty() && waiting_for_moves.empty() &&
           waiting_for_events.empty();
    if (idle) idle_changed.notify_all();
  }
  std::lock_guard lock(mutex);
  // Also after a failure of its own: a later request must not wait for a
  // thread that has ended.
  stopping = true;
  for (Command& command : commands) {
    if (command.kind == Command::Kind::Watch) command.reply.set_value(io_error_with_cause("notifier stopped"));
    if (command.kind == Command::Kind::Folders) command.folders.set_value({});
  }
  commands.clear();
  idle = true;
  idle_changed.notify_all();
}

// Every addition to the work goes through here, so that `wait_until_idle`,
// called after an event was delivered, also waits for what that event set off.
void InotifyNotifier::Impl::queue(Work item) {
  work.push_back(std::move(item));
  std::lock_guard lock(mutex);
  idle = false;
}

int InotifyNotifier::Impl::poll_timeout() const {
  if (!work.empty()) return 0;
  int timeout = waiting_for_events.empty() ? -1 : kRetryMs;
  if (const auto deadline = moves.next_deadline()) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    // Rounded up, so that the wake comes after the deadline, not just before.
    const int ms = left <= std::chrono::steady_clock::duration::zero()
                       ? 0
                       : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    timeout = timeout < 0 ? ms : std::min(timeout, ms);
  }
  return timeout;
}

void InotifyNotifier::Impl::wake_up() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
}

// --- requests ----------------------------------------------------------------

void InotifyNotifier::Impl::serve(Command& command) {
  switch (command.kind) {
    case Command::Kind::Watch:
      return command.reply.set_value(add_root(command.path, command.recursive));
    case Command::Kind::Unwatch:
      return remove_root(root_key(command.path));
    case Command::Kind::Folders:
      return command.folders.set_value(folders());
    case Command::Kind::TakeOver:
      known_folders = std::move(command.known);
      awaiting_freed = true;
      std::sort(known_folders.begin(), known_folders.end());
      return;
    case Command::Kind::Skip:
      skipped_folders = std::move(command.known);
      std::sort(skipped_folders.begin(), skipped_folders.end());
      return;
    case Command::Kind::EndTakeOver:
      take_over_ended = true;
      return;
    case Command::Kind::WatchesFreed:
      awaiting_freed = false;
      for (Refused& folder : forget_refusals()) {
        queue(Work::add_child(folder.parent_id, std::move(folder.name), folder.report));
      }
      return;
  }
}

std::vector<WatchedFolder> InotifyNotifier::Impl::folders() const {
  std::vector<WatchedFolder> out;
  out.reserve(nodes_by_id.size());
  for (const auto& [id, node] : nodes_by_id) out.push_back({node->device, node->inode});
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool InotifyNotifier::Impl::known(const Node* node) const {
  return std::binary_search(known_folders.begin(), known_folders.end(), WatchedFolder{node->device, node->inode});
}

// Whether a listing reports what it finds: asked for, or a folder of a root
// handed over that the predecessor may not have been watching.
bool InotifyNotifier::Impl::listed_aloud(const Node* node, bool asked) const {
  if (asked) return true;
  if (!node->root->handed_over || is_top(node)) return false;
  return take_over_ended || !known(node);
}

Status InotifyNotifier::Impl::add_root(const std::string& path, bool recursive) {
  const std::string key = root_key(path);
  remove_root(key);
  auto root = std::make_unique<Root>();
  root->id = next_id++;
  root->path = key;
  root->recursive = recursive;
  // The root itself is followed when it is a link: it is the folder the user chose.
  Opened opened;
  int code = open_and_watch(AT_FDCWD, key, key, /*follow=*/true, opened);
  while (code == ENOSPC && make_room(0)) code = open_and_watch(AT_FDCWD, key, key, /*follow=*/true, opened);
  if (code == kSkippedFolder) return ok();
  if (code != 0) {
    if (code == ENOSPC) return notify_error(notify_messages::kWatchLimit, ENOSPC);
    return io_error_with_cause(SystemError{code}.text());
  }
  root->top = make_node(opened, root.get(), nullptr, key);
  root->handed_over = known(root->top.get());
  if (recursive) queue(Work::list(root->top->id, false, std::move(opened.folder)));
  roots.emplace(key, std::move(root));
  return ok();
}

void InotifyNotifier::Impl::remove_root(const std::string& key) {
  auto it = roots.find(key);
  if (it == roots.end()) return;
  Root* root = it->second.get();
  if (root->top) drop_subtree(root->top.get());
  for (std::unique_ptr<Node>& moved : moves.drop_root(root->id)) {
    if (moved) drop_subtree(moved.get());
  }
  roots.erase(it);
}

// --- the tree ----------------------------------------------------------------

// Opens the folder `name` below `dirfd` (whose path is `path`) and watches
// that very folder through its descriptor, so that the listing that follows
// reads the folder the watch reports on, even if it was renamed in between.
// Answers 0 or the errno. The injected budget refuses a new watch as the
// system does once max_user_watches is reached.
int InotifyNotifier::Impl::open_and_watch(int dirfd, const std::string& name, const std::string& path, bool follow,
                                          Opened& out) {
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;  // a link in the folder's place
  out.folder = UniqueFd(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  out.device = info.st_dev;
  out.inode = info.st_ino;
  if (std::binary_search(skipped_folders.begin(), skipped_folders.end(), WatchedFolder{out.device, out.inode}))
    return kSkippedFolder;
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  int wd = ::inotify_add_watch(inotify.get(), by_descriptor.c_str(), kEventMask);
  // Without /proc, by path: a rename in between is then caught only by the
  // move's own events.
  if (wd < 0 && errno == ENOENT) wd = ::inotify_add_watch(inotify.get(), path.c_str(), kEventMask | IN_DONT_FOLLOW);
  if (wd < 0) return errno;
  if (kernel_wds.count(wd) == 0) {
    if (!take_from_budget()) {
      ::inotify_rm_watch(inotify.get(), wd);
      return ENOSPC;
    }
    kernel_wds.insert(wd);
    limit_reported = false;
  }
  out.wd = wd;
  return 0;
}

bool InotifyNotifier::Impl::take_from_budget() {
  if (!options.budget) return true;
  std::size_t used = options.budget->used.load();
  do {
    if (used >= options.budget->limit) return false;
  } while (!options.budget->used.compare_exchange_weak(used, used + 1));
  return true;
}

void InotifyNotifier::Impl::forget_watch(int wd) {
  if (kernel_wds.erase(wd) != 0 && options.budget) --options.budget->used;
}

// Past the limit a folder nearer a root goes first: the deepest folder
// watched, when deeper than `depth`, gives its watch up (after the watches
// no folder uses any more). Answers whether a watch was freed.
bool InotifyNotifier::Impl::make_room(int depth) {
  const std::size_t before = kernel_wds.size();
  remove_unused_watches();
  if (kernel_wds.size() < before) return true;
  for (auto it = by_depth.rbegin(); it != by_depth.rend() && it->first > depth; ++it) {
    Node* node = nodes_by_id.at(it->second);
    if (node->parent == nullptr) continue;  // moved away, its move unresolved
    const std::optional<std::string> path = node_path(node);
    if (!path) continue;
    const int wd = node->wd;
    refuse(node->parent->id, node->name, /*report=*/false, *path, /*count_below=*/false);
    drop_child(node->parent, std::string(node->name));
    if (nodes_by_wd.count(wd) != 0) return false;  // the same folder under another root
    ::inotify_rm_watch(inotify.get(), wd);
    forget_watch(wd);
    return true;
  }
  return false;
}

std::vector<InotifyNotifier::Impl::Refused> InotifyNotifier::Impl::forget_refusals() {
  std::erase_if(work, [](const Work& item) { return item.kind == Work::Kind::Count; });
  unwatched = 0;
  unwatched_reported = 0;
  first_refused.reset();
  return std::exchange(refused, {});
}

// A folder left unwatched for the limit; the folders below it are counted
// as unwatched too, a turn at a time.
void InotifyNotifier::Impl::refuse(std::uint64_t parent_id, std::string name, bool report, const std::string& path,
                                   bool count_below) {
  refused.push_back({parent_id, std::move(name), report});
  ++unwatched;
  if (!first_refused) first_refused = path;
  if (count_below) queue(Work::count(path));
}

void InotifyNotifier::Impl::count(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  UniqueDir dir(::fdopendir(fd.get()));
  if (dir == nullptr) return;
  fd.release();  // the listing owns it now
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !is_folder(dir.get(), entry)) continue;
    ++unwatched;
    queue(Work::count(join_path(path, name)));
  }
}

bool InotifyNotifier::Impl::is_folder(DIR* dir, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat info {};
  return ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// A descriptor of the parent's folder, or -1 when its path in the tree no
// longer leads to it (moved or replaced on disk, the events not read yet).
int InotifyNotifier::Impl::open_parent(const Node* parent, const std::string& path) {
  if (parent_open_id == parent->id) return parent_open.get();
  parent_open_id = 0;
  parent_open = UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (parent_open.get() < 0 || ::fstat(parent_open.get(), &info) != 0 || info.st_dev != parent->device ||
      info.st_ino != parent->inode) {
    parent_open.reset();
    return -1;
  }
  parent_open_id = parent->id;
  return parent_open.get();
}

bool InotifyNotifier::Impl::still_at(const Node* node, const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && info.st_dev == node->device && info.st_ino == node->inode;
}

std::unique_ptr<InotifyNotifier::Impl::Node> InotifyNotifier::Impl::make_node(const Opened& opened, Root* root,
                                                                             Node* parent, std::string name) {
  auto node = std::make_unique<Node>();
  node->id = next_id++;
  node->wd = opened.wd;
  node->device = opened.device;
  node->inode = opened.inode;
  node->root = root;
  node->parent = parent;
  node->name = std::move(name);
  if (parent != nullptr) {
    node->depth = parent->depth + 1;
    by_depth.emplace(node->depth, node->id);
  }
  nodes_by_wd[opened.wd].push_back(node.get());
  nodes_by_id.emplace(node->id, node.get());
  return node;
}

void InotifyNotifier::Impl::drop_subtree(Node* node) {
  for (auto& [name, child] : node->children) drop_subtree(child.get());
  auto it = nodes_by_wd.find(node->wd);
  if (it != nodes_by_wd.end()) {
    std::erase(it->second, node);
    if (it->second.empty()) nodes_by_wd.erase(it);
  }
  nodes_by_id.erase(node->id);
  by_depth.erase({node->depth, node->id});
  collect_garbage = true;
}

void InotifyNotifier::Impl::set_depth(Node* top, int depth) {
  std::vector<std::pair<Node*, int>> pending{{top, depth}};
  while (!pending.empty()) {
    auto [node, at] = pending.back();
    pending.pop_back();
    if (by_depth.erase({node->depth, node->id}) != 0) by_depth.emplace(at, node->id);
    node->depth = at;
    for (auto& [name, child] : node->children) pending.emplace_back(child.get(), at + 1);
  }
}

void InotifyNotifier::Impl::drop_child(Node* parent, const std::string& name) {
  auto it = parent->children.find(name);
  if (it == parent->children.end()) return;
  drop_subtree(it->second.get());
  parent->children.erase(it);
}

std::optional<std::string> InotifyNotifier::Impl::node_path(const Node* node) const {
  return child_path(node, {});
}

std::optional<std::string> InotifyNotifier::Impl::child_path(const Node* node, std::string_view name) const {
  // Built for every event: the length first, then the path written once from
  // its end, with no copy per level.
  std::size_t below = name.size();
  std::size_t count = name.empty() ? 0 : 1;
  const Node* at = node;
  for (; at->parent != nullptr; at = at->parent) {
    below += at->name.size();
    ++count;
  }
  if (at != at->root->top.get()) return std::nullopt;
  const std::string& top = at->name;
  if (count == 0) return top;
  const bool slash = top.empty() || top.back() != '/';
  std::string path(top.size() + (slash ? 1 : 0) + below + count - 1, '/');
  std::size_t end = path.size();
  auto put = [&](std::string_view part) {
    end -= part.size();
    std::memcpy(path.data() + end, part.data(), part.size());
    --end;  // the separator before it, there already
  };
  if (!name.empty()) put(name);
  for (const Node* up = node; up->parent != nullptr; up = up->parent) put(up->name);
  std::memcpy(path.data(), top.data(), top.size());
  return path;
}

bool InotifyNotifier::Impl::is_top(const Node* node) const {
  return node == node->root->top.get();
}

void InotifyNotifier::Impl::remove_unused_watches() {
  collect_garbage = false;
  for (auto it = kernel_wds.begin(); it != kernel_wds.end();) {
    if (nodes_by_wd.count(*it) != 0) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(inotify.get(), *it);
    it = kernel_wds.erase(it);
    if (options.budget) --options.budget->used;
  }
}

// --- adding folders ----------------------------------------------------------

void InotifyNotifier::Impl::do_work(Work item) {
  switch (item.kind) {
    case Work::Kind::AddTop:
      return add_top(item);
    case Work::Kind::AddChild:
      return add_child(std::move(item));
    case Work::Kind::List:
      return list(std::move(item));
    case Work::Kind::Count:
      return count(item.name);
  }
}

void InotifyNotifier::Impl::add_top(const Work& item) {
  Root* root = nullptr;
  for (auto& [key, candidate] : roots) {
    if (candidate->id == item.root_id) root = candidate.get();
  }
  if (root == nullptr || root->top) return;
  Opened opened;
  int code = open_and_watch(AT_FDCWD, root->path, root->path, /*follow=*/true, opened);
  while (code == ENOSPC && make_room(0)) code = open_and_watch(AT_FDCWD, root->path, root->path, true, opened);
  if (code == kSkippedFolder) return;
  if (code != 0) {
    report_watch_failure(code, root->path, /*top=*/true);
    return;
  }
  root->top = make_node(opened, root, nullptr, root->path);
  if (root->recursive) queue(Work::list(root->top->id, false, std::move(opened.folder)));
}

void InotifyNotifier::Impl::add_child(Work item) {
  auto found = nodes_by_id.find(item.node_id);
  if (found == nodes_by_id.end()) return;
  Node* parent = found->second;
  const std::optional<std::string> parent_path = node_path(parent);
  if (!parent_path) {
    waiting_for_moves.push_back(std::move(item));
    return;
  }
  if (parent->children.count(item.name) != 0) return;  // reached another way already
  const int parent_fd = open_parent(parent, *parent_path);
  if (parent_fd < 0) {
    // The parent's move or removal is still in the system's queue; once read,
    // the parent is where it now lies, or gone with this work.
    if (++item.retries <= kMaxRetries) waiting_for_events.push_back(std::move(item));
    return;
  }
  const std::string path = join_path(*parent_path, item.name);
  // Links to folders are not followed: the folder they name is watched, if at
  // all, where it lies, and a link back up cannot loop.
  Opened opened;
  int code = open_and_watch(parent_fd, item.name, path, /*follow=*/false, opened);
  while (code == ENOSPC && make_room(parent->depth + 1)) {
    code = open_and_watch(parent_fd, item.name, path, /*follow=*/false, opened);
  }
  if (code == kSkippedFolder) return;
  if (code == ENOSPC) {
    refuse(parent->id, std::move(item.name), item.report, path, parent->root->recursive);
    return;
  }
  if (code != 0) {
    report_watch_failure(code, path, /*top=*/false);
    return;
  }
  for (const Node* other : nodes_by_wd[opened.wd]) {
    if (other->root == parent->root) return;  // the same folder again (a bind mount)
  }
  Node* node = parent->children.emplace(item.name, make_node(opened, parent->root, parent, item.name))
                   .first->second.get();
  // Listed only now that its watch exists: what appeared before is found by
  // the listing, what appears after is reported by the watch.
  list(Work::list(node->id, item.report, std::move(opened.folder)));
}

void InotifyNotifier::Impl::list(Work item) {
  auto found = nodes_by_id.find(item.node_id);
  if (found == nodes_by_id.end()) return;
  Node* node = found->second;
  const std::optional<std::string> path = node_path(node);
  if (!path) {
    waiting_for_moves.push_back(std::move(item));
    return;
  }
  // Entries are reported under the folder's path: while the folder's move
  // is unread that path is not the folder's, and what is found would be
  // reported where it is not.
  if (!still_at(node, *path) && ++item.retries <= kMaxRetries) {
    waiting_for_events.push_back(std::move(item));
    return;
  }
  UniqueDir dir(::fdopendir(item.folder.get()));
  if (dir == nullptr) return;
  item.folder.release();  // the listing owns it now
  item.report = listed_aloud(node, item.report);
  NotifyEvent created{NotifyKind::Create, ModifyKind::Any, {}};
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const bool is_dir = is_folder(dir.get(), entry);
    if (item.report) created.paths.push_back(join_path(*path, name));
    if (is_dir && node->root->recursive) {
      queue(Work::add_child(node->id, std::string(name), item.report));
    }
  }
  if (!created.paths.empty()) emit(std::move(created));
}

void InotifyNotifier::Impl::report_watch_failure(int code, const std::string& path, bool top) {
  switch (code) {
    case ENOSPC:
      // Once until a watch is added again: every folder past the limit fails alike.
      if (limit_reported) return;
      limit_reported = true;
      emit_error(notify_error(notify_messages::kWatchLimit, code), path);
      return;
    case ENOENT:
    case ENOTDIR:
    case EACCES:
      // A folder gone again or turned into something else is reported by its
      // parent's watch; one that cannot be read cannot be indexed either. A
      // root has no parent to report it.
      if (top) {
        if (code != EACCES) emit({NotifyKind::Remove, ModifyKind::Any, {path}});
        emit_error(notify_error(notify_messages::kRootLost, code), path);
      }
      return;
    default:
      emit_error(notify_error(notify_messages::kFolderNotWatched, code), path);
  }
}

// --- reading events ----------------------------------------------------------

void InotifyNotifier::Impl::pace_stream() {
  const auto now = std::chrono::steady_clock::now();
  stream_turns = now - last_read_at < kStreamGap ? stream_turns + 1 : 0;
  last_read_at = now;
  if (stream_turns < kStreamTurns) return;
  // Each wake costs about what the events it brings do: in a stream, the
  // system holds what arrives for a moment and one read takes it all. A
  // request still ends the pause at once.
  pollfd request{wake.get(), POLLIN, 0};
  (void)::poll(&request, 1, kStreamSliceMs);
  last_read_at = std::chrono::steady_clock::now();
}

bool InotifyNotifier::Impl::read_events() {
  bool read_any = false;
  for (int i = 0; i < kReadsPerTurn; ++i) {
    const ssize_t length = ::read(inotify.get(), buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return read_any;
      broken = true;
      emit_error(notify_error(notify_messages::kStopped, errno), std::nullopt);
      return read_any;
    }
    if (length == 0) return read_any;
    read_any = true;
    bool overflowed = false;
    for (const char* at = buffer; at < buffer + length;) {
      inotify_event event;
      std::memcpy(&event, at, sizeof event);
      const std::string name(at + sizeof event, ::strnlen(at + sizeof event, event.len));
      overflowed = overflowed || (event.mask & IN_Q_OVERFLOW) != 0;
      handle(event, name);
      at += sizeof event + event.len;
    }
    // The trees are rebuilt before more is read, so that fewer events find
    // their folder not yet known again.
    if (overflowed) return read_any;
    // A read that left room for another event took the whole queue: the
    // next poll says when more comes, without a read that finds nothing.
    if (static_cast<std::size_t>(length) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) return read_any;
  }
  return read_any;
}

void InotifyNotifier::Impl::handle(const inotify_event& event, const std::string& name) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) return overflow();
  if ((event.mask & IN_IGNORED) != 0) return watch_gone(event.wd);
  auto found = nodes_by_wd.find(event.wd);
  if (found == nodes_by_wd.end()) return;
  const bool is_dir = (event.mask & IN_ISDIR) != 0;
  const bool moved = (event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0;
  // The common case, a folder watched once: no copy of the list, nothing to merge.
  if (!name.empty() && !moved && found->second.size() == 1) {
    if (std::optional<NotifyEvent> change = change_below(found->second.front(), event.mask, name)) {
      emit(std::move(*change));
    }
    return;
  }
  // A copy: handling one node may change what the map holds.
  const std::vector<Node*> nodes = found->second;
  if (name.empty()) return self_event(nodes, event.mask);
  if ((event.mask & IN_MOVED_FROM) != 0) return moved_from(nodes, name, event.cookie, is_dir);
  if ((event.mask & IN_MOVED_TO) != 0) return moved_to(nodes, name, event.cookie, is_dir);

  std::vector<NotifyEvent> out;
  for (Node* node : nodes) {
    if (std::optional<NotifyEvent> change = change_below(node, event.mask, name)) add_unique(out, std::move(*change));
  }
  for (NotifyEvent& change : out) emit(std::move(change));
}

std::optional<NotifyEvent> InotifyNotifier::Impl::change_below(Node* node, std::uint32_t mask, const std::string& name) {
  std::optional<std::string> path = child_path(node, name);
  if (!path) return std::nullopt;
  const bool is_dir = (mask & IN_ISDIR) != 0;
  if ((mask & IN_CREATE) != 0) {
    if (is_dir && node->root->recursive) queue(Work::add_child(node->id, name, /*report=*/true));
    return NotifyEvent{NotifyKind::Create, ModifyKind::Any, {std::move(*path)}};
  }
  if ((mask & IN_DELETE) != 0) {
    if (is_dir) drop_child(node, name);
    return NotifyEvent{NotifyKind::Remove, ModifyKind::Any, {std::move(*path)}};
  }
  if ((mask & IN_MODIFY) != 0) return NotifyEvent{NotifyKind::Modify, ModifyKind::Data, {std::move(*path)}};
  if ((mask & IN_ATTRIB) != 0) return NotifyEvent{NotifyKind::Modify, ModifyKind::Metadata, {std::move(*path)}};
  return std::nullopt;
}

// An event about a watched folder itself. Below the top, the parent's watch
// reports it under its name, except an unmount, which the parent cannot see.
void InotifyNotifier::Impl::self_event(const std::vector<Node*>& nodes, std::uint32_t mask) {
  for (Node* node : nodes) {
    if (is_top(node)) {
      if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        root_lost(node->root, (mask & IN_DELETE_SELF) != 0 ? "deleted"
                              : (mask & IN_MOVE_SELF) != 0  ? "moved"
                                                             : "unmounted");
      } else if ((mask & IN_ATTRIB) != 0) {
        emit({NotifyKind::Modify, ModifyKind::Metadata, {node->root->path}});
      }
    } else if ((mask & IN_UNMOUNT) != 0) {
      const std::optional<std::string> path = node_path(node);
      if (!path) continue;
      Node* parent = node->parent;
      const std::string name = node->name;
      drop_child(parent, name);
      emit({NotifyKind::Other, ModifyKind::Any, {*path}});
      // The folder that the volume hid comes back into view: watch it.
      queue(Work::add_child(parent->id, name, false));
    }
  }
}

void InotifyNotifier::Impl::root_lost(Root* root, std::string cause) {
  if (!root->top) return;
  drop_subtree(root->top.get());
  root->top.reset();
  emit({NotifyKind::Remove, ModifyKind::Any, {root->path}});
  AppError error = new_app_error(ErrorCode::Io, notify_messages::kRootLost, true);
  error.internal_cause = "watched root " + std::move(cause);
  emit_error(std::move(error), root->path);
}

void InotifyNotifier::Impl::watch_gone(int wd) {
  forget_watch(wd);
  auto found = nodes_by_wd.find(wd);
  if (found == nodes_by_wd.end()) return;
  const std::vector<Node*> nodes = found->second;
  for (Node* node : nodes) {
    if (is_top(node)) {
      root_lost(node->root, "no longer watched by the system");
    } else if (node->parent != nullptr) {
      drop_child(node->parent, node->name);
    } else {
      // A folder moved away: its pending move still owns the subtree.
      drop_subtree(node);
    }
  }
}

void InotifyNotifier::Impl::moved_from(const std::vector<Node*>& nodes, const std::string& name, std::uint32_t cookie,
                                       bool is_dir) {
  std::vector<MoveHalf<std::unique_ptr<Node>>> halves;
  for (Node* node : nodes) {
    std::optional<std::string> from = child_path(node, name);
    if (!from) continue;
    MoveHalf<std::unique_ptr<Node>>& half = halves.emplace_back();
    half.root = node->root->id;
    half.from_path = std::move(*from);
    if (is_dir) {
      auto child = node->children.find(name);
      if (child != node->children.end()) {
        half.moved = std::move(child->second);
        half.moved->parent = nullptr;
        node->children.erase(child);
      }
    }
  }
  std::optional<Moves::Ended> earlier =
      moves.away(cookie, std::move(halves), std::chrono::steady_clock::now() + options.move_grace);
  if (earlier) end_move(std::move(*earlier));
}

void InotifyNotifier::Impl::moved_to(const std::vector<Node*>& nodes, const std::string& name, std::uint32_t cookie,
                                     bool is_dir) {
  std::vector<NotifyEvent> out;
  for (Node* node : nodes) {
    std::optional<std::string> destination = child_path(node, name);
    if (!destination) continue;
    std::string to = std::move(*destination);
    // A folder renamed over an empty one replaces it.
    drop_child(node, name);
    Moves::Arrival arrival = moves.arrive(cookie, node->root->id, std::move(to));
    if (arrival.moved) {
      arrival.moved->parent = node;
      set_depth(arrival.moved.get(), node->depth + 1);
      arrival.moved->name = name;
      node->children.emplace(name, std::move(arrival.moved));
    } else if (is_dir && node->root->recursive) {
      // Moved in from outside the trees, or moved before its own watch was
      // added (perhaps just created): its entries are reported as well.
      queue(Work::add_child(node->id, name, true));
    }
    add_unique(out, std::move(arrival.event));
  }
  for (NotifyEvent& change : out) emit(std::move(change));
  if (std::optional<Moves::Ended> ended = moves.arrived(cookie)) end_move(std::move(*ended));
}

// The halves of a move that found no other end were moves out of their root.
void InotifyNotifier::Impl::end_move(Moves::Ended ended) {
  for (std::unique_ptr<Node>& moved : ended.released) {
    if (moved) drop_subtree(moved.get());
  }
  for (NotifyEvent& change : ended.removed) emit(std::move(change));
  for (Work& item : waiting_for_moves) work.push_back(std::move(item));
  waiting_for_moves.clear();
}

void InotifyNotifier::Impl::expire_moves(std::chrono::steady_clock::time_point now) {
  for (Moves::Ended& ended : moves.expire(now)) end_move(std::move(ended));
}

// The system dropped events: the trees may be out of step with the disk
// (missed folders, missed moves). They are rebuilt from the disk, keeping
// the system's watches meanwhile, and the user is told a rescan is due.
void InotifyNotifier::Impl::overflow() {
  expire_moves(std::chrono::steady_clock::time_point::max());
  work.clear();
  waiting_for_moves.clear();
  waiting_for_events.clear();
  // The rebuild meets the folders past the limit again and refuses them anew.
  (void)forget_refusals();
  for (auto& [key, root] : roots) {
    if (!root->top) continue;  // already reported lost
    // Rebuilt silently: the user is told to rescan instead.
    root->handed_over = false;
    drop_subtree(root->top.get());
    root->top.reset();
    queue(Work::add_top(root->id));
  }
  emit_error(new_app_error(ErrorCode::Io, notify_messages::kOverflow, true), std::nullopt);
}

// --- delivery ----------------------------------------------------------------

void InotifyNotifier::Impl::add_unique(std::vector<NotifyEvent>& out, NotifyEvent change) {
  if (std::find(out.begin(), out.end(), change) == out.end()) out.push_back(std::move(change));
}

void InotifyNotifier::Impl::emit(NotifyEvent change) {
  handler(NotifyResult(std::move(change)));
}

void InotifyNotifier::Impl::emit_error(AppError error, std::optional<std::string> path) {
  handler(NotifyResult(NotifyError{std::move(error), std::move(path)}));
}

InotifyNotifier::InotifyNotifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<InotifyNotifier>> InotifyNotifier::create(NotifyHandler handler, InotifyOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = options;
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) {
    // EMFILE: the per-user inotify instance limit, which other programs
    // share, or this process's descriptor limit.
    const int code = errno;
    return notify_error(code == EMFILE ? notify_messages::kInstanceLimit : notify_messages::kUnavailable, code);
  }
  impl->inotify = UniqueFd(inotify_fd);
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return notify_error(notify_messages::kUnavailable, errno);
  impl->wake = UniqueFd(wake_fd);
  try {
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& failure) {
    AppError error = new_app_error(ErrorCode::Io, notify_messages::kUnavailable, true);
    error.internal_cause = failure.what();
    return error;
  }
  return std::unique_ptr<InotifyNotifier>(new InotifyNotifier(std::move(impl)));
}

InotifyNotifier::~InotifyNotifier() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake_up();
  impl_->thread.join();
  // Closing the instance frees its watches.
  if (impl_->options.budget) impl_->options.budget->used -= impl_->kernel_wds.size();
}

void InotifyNotifier::watches_freed() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->commands.emplace_back().kind = Impl::Command::Kind::WatchesFreed;
    impl_->idle = false;
  }
  impl_->wake_up();
}

Status InotifyNotifier::watch(const std::string& path, bool recursive) {
  if (path.empty() || path.front() != '/') return io_error_with_cause("not an absolute path: " + path);
  if (path.find('\0') != std::string::npos) return io_error_with_cause("path contains a NUL byte");
  // The handler runs on that thread, which would wait for itself.
  if (std::this_thread::get_id() == impl_->thread.get_id()) return io_error_with_cause("watch called from the handler");
  std::future<Status> reply;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return io_error_with_cause("notifier stopped");
    Impl::Command& command = impl_->commands.emplace_back();
    command.kind = Impl::Command::Kind::Watch;
    command.path = path;
    command.recursive = recursive;
    reply = command.reply.get_future();
    impl_->idle = false;
  }
  impl_->wake_up();
  return reply.get();
}

void InotifyNotifier::unwatch(const std::string& path) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    Impl::Command& command = impl_->commands.emplace_back();
    command.kind = Impl::Command::Kind::Unwatch;
    command.path = path;
    impl_->idle = false;
  }
  impl_->wake_up();
}

std::vector<WatchedFolder> InotifyNotifier::watched_folders() {
  std::future<std::vector<WatchedFolder>> reply;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping || std::this_thread::get_id() == impl_->thread.get_id()) return {};
    Impl::Command& command = impl_->commands.emplace_back();
    command.kind = Impl::Command::Kind::Folders;
    reply = command.folders.get_future();
    impl_->idle = false;
  }
  impl_->wake_up();
  return reply.get();
}

void InotifyNotifier::take_over(std::vector<WatchedFolder> known) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    Impl::Command& command = impl_->commands.emplace_back();
    command.kind = Impl::Command::Kind::TakeOver;
    command.known = std::move(known);
    impl_->idle = false;
  }
  impl_->wake_up();
}

void InotifyNotifier::skip_folders(std::vector<WatchedFolder> folders) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    Impl::Command& command = impl_->commands.emplace_back();
    command.kind = Impl::Command::Kind::Skip;
    command.known = std::move(folders);
    impl_->idle = false;
  }
  impl_->wake_up();
}

void InotifyNotifier::end_take_over() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->commands.emplace_back().kind = Impl::Command::Kind::EndTakeOver;
    impl_->idle = false;
  }
  impl_->wake_up();
}

bool InotifyNotifier::wait_until_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->idle_changed.wait_for(lock, timeout, [this] { return impl_->idle; });
}

Result<std::unique_ptr<ChangeNotifier>> create_change_notifier(NotifyHandler handler) {
  auto notifier = InotifyNotifier::create(std::move(handler));
  if (!notifier) return Unexpected{std::move(notifier).error()};
  return std::unique_ptr<ChangeNotifier>(std::move(*notifier));
}

}  // namespace korvane::platform

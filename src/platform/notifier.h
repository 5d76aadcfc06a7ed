// The file-system change notifier: tells the watcher which entries below its
// roots changed, so that only those paths are looked at again.
//
// Changes arrive through a handler called on the notifier's own thread, one
// `NotifyResult` at a time, in the order the system reported them (a move out
// of the trees is reported once it is known to be one, shortly after). The
// handler must return quickly and must not throw: the watcher posts each result
// to its unbounded channel and returns.
//
// Paths are byte strings as the system gives them (names need not be UTF-8),
// absolute, spelled from the root path given to `watch`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace korvane::platform {

enum class NotifyKind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };
enum class ModifyKind : std::uint8_t { Any, Data, Metadata, Name, Other };

// One change. A rename or move whose two ends are both watched is one event of
// kind Modify/Name with the paths {old, new}. A move whose other end is not
// watched is what it amounts to for the trees: a Remove (moved out) or a Create
// (moved in). The entries found in a folder that appeared (created or moved
// in) are reported as Creates too, since the folder's own watch comes after
// them.
struct NotifyEvent {
  NotifyKind kind = NotifyKind::Other;
  ModifyKind modify = ModifyKind::Any;  // meaningful for kind Modify only
  std::vector<std::string> paths;

  bool operator==(const NotifyEvent&) const = default;
};

// Something the notifier could not follow: changes were or will be missed.
// `error` is an `io` error whose message is meant for the user.
struct NotifyError {
  AppError error;
  std::optional<std::string> path;  // the folder concerned, when there is one

  bool operator==(const NotifyError&) const = default;
};

using NotifyResult = std::variant<NotifyEvent, NotifyError>;
using NotifyHandler = std::function<void(NotifyResult)>;

namespace notify_messages {
inline constexpr std::string_view kOverflow =
    "La surveillance des fichiers a perdu des notifications. Une nouvelle analyse des dossiers est conseillée.";
inline constexpr std::string_view kWatchLimit =
    "La limite du système pour la surveillance des dossiers est atteinte. Certains sous-dossiers ne sont pas "
    "surveillés.";
inline constexpr std::string_view kRootLost =
    "Un dossier surveillé a été déplacé, supprimé ou démonté. Ses changements ne sont plus suivis.";
inline constexpr std::string_view kFolderNotWatched = "La surveillance d’un dossier n’a pas pu être mise en place.";
inline constexpr std::string_view kStopped = "La surveillance des fichiers s’est interrompue.";
inline constexpr std::string_view kInstanceLimit =
    "La limite du système pour la surveillance des fichiers est atteinte. Aucun dossier n’est surveillé.";
inline constexpr std::string_view kUnavailable =
    "La surveillance des fichiers n’a pas pu démarrer. Aucun dossier n’est surveillé.";
// The limit reached below the roots, with the number of folders left unwatched.
std::string watch_limit(std::size_t unwatched);
}  // namespace notify_messages

// A watched folder, by device and inode.
struct WatchedFolder {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  auto operator<=>(const WatchedFolder&) const = default;
};

class ChangeNotifier {
 public:
  // Stops watching and ends the notifier's threads; the handler is never called
  // once the destructor has returned.
  virtual ~ChangeNotifier() = default;

  // A restart hands the trees over from the running notifier to its
  // successor, which watches before the other stops. The folders below a root
  // are listed silently when they appear (what is in them was indexed before),
  // which holds only for a folder watched all along: a folder the predecessor
  // did not watch may hold entries that neither reported.
  //
  // The folders watched now, sorted.
  virtual std::vector<WatchedFolder> watched_folders() { return {}; }
  // Called before the first `watch`: below a root whose folder is in `known`,
  // a folder outside it has its entries reported as created when listed.
  virtual void take_over(std::vector<WatchedFolder> known) { (void)known; }
  // The predecessor stops next: every folder listed from now on, below a root
  // handed over, has its entries reported.
  virtual void end_take_over() {}
  // Waits until every folder asked for so far is watched, the folders that
  // the events delivered so far brought in are too, and every move is
  // resolved; false when `timeout` passed first.
  virtual bool wait_until_idle(std::chrono::milliseconds timeout) {
    (void)timeout;
    return true;
  }
  // Called before the first `watch`: folders never watched, at any depth
  // (the program's own, whose changes are its own writes).
  virtual void skip_folders(std::vector<WatchedFolder> folders) { (void)folders; }
  // Watches were freed elsewhere (the predecessor stopped): the folders
  // refused for the system's limit are tried again.
  virtual void watches_freed() {}

  // Watches the folder at the absolute `path`: with `recursive`, every folder
  // below it too (links to folders are not followed below the root itself);
  // otherwise the folder's own entries only. Answers once the folder itself is
  // watched; the folders below it are added afterwards on the notifier's thread.
  // Watching a path again replaces its earlier watch. Not to be called from the
  // handler.
  virtual Status watch(const std::string& path, bool recursive) = 0;

  // Stops watching the root given to `watch` under the same path (a trailing
  // "/" aside); an unknown path is ignored.
  virtual void unwatch(const std::string& path) = 0;
};

using NotifierFactory = std::function<Result<std::unique_ptr<ChangeNotifier>>(NotifyHandler)>;

// Stands in for the system's limit on watched folders, which every notifier of
// the user shares: tests set it small.
struct WatchBudget {
  explicit WatchBudget(std::size_t limit) : limit(limit) {}
  const std::size_t limit;
  std::atomic<std::size_t> used{0};
};

struct InotifyOptions {
  // None: the system's limit alone. A folder past the budget is refused as the
  // system refuses one past its own limit.
  std::shared_ptr<WatchBudget> budget;
  // How long a move away waits for its other end before it counts as a move
  // out of the trees.
  std::chrono::milliseconds move_grace{50};
};

// The Linux notifier: one inotify watch per folder, kept in step as folders
// below a recursive root are created, moved and removed.
class InotifyNotifier final : public ChangeNotifier {
 public:
  // Fails with `io` when no inotify instance or thread can be had; the message
  // names the system's instance limit when that is the cause.
  static Result<std::unique_ptr<InotifyNotifier>> create(NotifyHandler handler, InotifyOptions options = {});

  ~InotifyNotifier() override;
  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  Status watch(const std::string& path, bool recursive) override;
  void unwatch(const std::string& path) override;
  std::vector<WatchedFolder> watched_folders() override;
  void take_over(std::vector<WatchedFolder> known) override;
  void skip_folders(std::vector<WatchedFolder> folders) override;
  void end_take_over() override;
  bool wait_until_idle(std::chrono::milliseconds timeout) override;
  void watches_freed() override;

  struct Impl;

 private:
  explicit InotifyNotifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The notifier of this platform, with its default options.
Result<std::unique_ptr<ChangeNotifier>> create_change_notifier(NotifyHandler handler);

}  // namespace korvane::platform

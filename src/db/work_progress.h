// How far the one long piece of work on the library file has come (a
// restore, or a repair or an upgrade of its derived layout at the open), for
// the window to show while it waits for the answer.
//
// The open that repairs runs before the application holds any library, and
// the window asks while that open holds the library lock: the progress is
// process-wide, read without any lock. The thread doing the work writes it at
// step granularity (a batch of pages, a table, a phase, or every sixteenth
// progress check of SQLite in a long statement), a relaxed atomic store
// each: nothing a restore or an open would notice.
#pragma once

#include <cstdint>

namespace korvane::db {

enum class LibraryWork : std::uint8_t { None, Restore, Repair, Upgrade };

enum class WorkPhase : std::uint8_t {
  Preparing,   // reading and checking what is there
  Copying,     // pages or rows into the new file
  Rebuilding,  // indexes and search indexes from the rows
  Checking,    // the check of the new file
  SafetyCopy,  // a restore's copy of the library it replaces
  Installing,  // the new file in the library's place, opened
};

// The whole of a work, in the units of `done`.
inline constexpr std::int64_t kWorkTotal = 10000;

struct WorkProgress {
  LibraryWork work = LibraryWork::None;
  WorkPhase phase = WorkPhase::Preparing;
  std::int64_t done = 0;  // of `total`; never goes back within one work
  std::int64_t total = kWorkTotal;
  bool operator==(const WorkProgress&) const = default;
};

// From any thread, at any moment.
WorkProgress read_work_progress();

// The work this thread does until the scope ends. Inside a work already
// under way on this thread (a restore's rebuild) it adds nothing; while
// another thread's work runs, this one is not reported.
class WorkScope {
 public:
  explicit WorkScope(LibraryWork work);
  // A work named by the first scope inside it, if any, and reported until
  // this one ends: the open, which finds out on the way whether it repairs
  // the file or updates it, and finishes it after.
  struct Unnamed {};
  explicit WorkScope(Unnamed);
  ~WorkScope();
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

 private:
  bool unnamed_ = false;
  bool owner_ = false;
};

// The stretch from `from` to `to` thousandths of the enclosing part (the
// whole work at the outermost), reached in full when the part ends. A part
// with a phase shows it from its start until a later part shows another.
// Without a work on this thread, nothing.
class WorkPart {
 public:
  WorkPart(int from, int to);
  WorkPart(WorkPhase phase, int from, int to);
  ~WorkPart();
  WorkPart(const WorkPart&) = delete;
  WorkPart& operator=(const WorkPart&) = delete;

 private:
  std::int64_t saved_from_ = 0;
  std::int64_t saved_to_ = 0;
  bool active_ = false;
};

// Within the innermost part: `done` of `total` steps.
void report_work(std::int64_t done, std::int64_t total);

// For a statement that runs long with no step of its own to report (a
// check, a search index made from every row): the innermost part at the
// scope's start moves with the progress checks of SQLite that this thread's
// statements make (one per few thousand instructions), against `expected` of
// them, the size of the work in the units the caller measured. However wrong
// that is, it never reaches the part's end before the work does.
class WorkTicks {
 public:
  explicit WorkTicks(std::int64_t expected);
  ~WorkTicks();
  WorkTicks(const WorkTicks&) = delete;
  WorkTicks& operator=(const WorkTicks&) = delete;

 private:
  bool active_ = false;
};

// One progress check of SQLite on this thread (db/sqlite.cpp calls it).
void tick_work();

// Whether this thread reports a work now: what only the progress needs
// (a size read to expect ticks against) is skipped otherwise.
bool reporting_work();

}  // namespace korvane::db

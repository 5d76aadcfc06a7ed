#include "db/work_progress.h"

#include <algorithm>
#include <atomic>

namespace korvane::db {

namespace {

std::atomic<LibraryWork> g_work{LibraryWork::None};
std::atomic<WorkPhase> g_phase{WorkPhase::Preparing};
std::atomic<std::int64_t> g_done{0};

// The owner thread's own view: its stretch of the whole, and how far it got
// (its only writer, so the atomic is never read back).
thread_local bool t_owner = false;
thread_local WorkScope* t_outer = nullptr;
thread_local std::int64_t t_from = 0;
thread_local std::int64_t t_to = kWorkTotal;
thread_local std::int64_t t_done = 0;
thread_local WorkPhase t_phase = WorkPhase::Preparing;
// The running WorkTicks: its stretch, its expected checks and those seen.
thread_local std::int64_t t_ticks_expected = 0;
thread_local std::int64_t t_ticks_seen = 0;
thread_local std::int64_t t_ticks_from = 0;
thread_local std::int64_t t_ticks_to = 0;

// A tick scope stops short of its part's end: the rest comes when the work does.
constexpr std::int64_t kTicksMostPermille = 950;
// Ticks between two reports: a report costs a division, a tick a few thousand instructions.
constexpr std::int64_t kTicksPerReport = 16;

void advance_to(std::int64_t value) {
  value = std::clamp<std::int64_t>(value, 0, kWorkTotal);
  if (value <= t_done) return;
  t_done = value;
  g_done.store(value, std::memory_order_relaxed);
}

void show_phase(WorkPhase phase) {
  if (phase == t_phase) return;
  t_phase = phase;
  g_phase.store(phase, std::memory_order_relaxed);
}

// Whether this thread now reports `work`.
bool claim(LibraryWork work) {
  if (work == LibraryWork::None) return false;
  // The end of the work before left the progress at its start.
  LibraryWork idle = LibraryWork::None;
  if (!g_work.compare_exchange_strong(idle, work, std::memory_order_release)) return false;
  t_owner = true;
  t_from = 0;
  t_to = kWorkTotal;
  t_done = 0;
  t_phase = WorkPhase::Preparing;
  return true;
}

}  // namespace

WorkProgress read_work_progress() {
  WorkProgress progress;
  progress.work = g_work.load(std::memory_order_acquire);
  if (progress.work == LibraryWork::None) return progress;
  progress.phase = g_phase.load(std::memory_order_relaxed);
  progress.done = g_done.load(std::memory_order_relaxed);
  return progress;
}

WorkScope::WorkScope(LibraryWork work) {
  if (t_outer != nullptr) {
    if (!t_owner && t_outer->unnamed_) t_outer->owner_ = claim(work);
    return;
  }
  t_outer = this;
  owner_ = claim(work);
}

WorkScope::WorkScope(Unnamed) : unnamed_(true) {
  if (t_outer == nullptr) t_outer = this;
}

WorkScope::~WorkScope() {
  if (t_outer != this) return;
  t_outer = nullptr;
  if (!owner_) return;
  t_owner = false;
  // The work's end first: a reader never sees the next work start from
  // where this one ended.
  g_work.store(LibraryWork::None, std::memory_order_release);
  g_done.store(0, std::memory_order_relaxed);
  g_phase.store(WorkPhase::Preparing, std::memory_order_relaxed);
}

WorkPart::WorkPart(int from, int to) {
  if (!t_owner) return;
  active_ = true;
  saved_from_ = t_from;
  saved_to_ = t_to;
  const std::int64_t span = saved_to_ - saved_from_;
  const int start = std::clamp(from, 0, 1000);
  t_from = saved_from_ + span * start / 1000;
  t_to = saved_from_ + span * std::clamp(to, start, 1000) / 1000;
  advance_to(t_from);
}

WorkPart::WorkPart(WorkPhase phase, int from, int to) : WorkPart(from, to) {
  if (active_) show_phase(phase);
}

WorkPart::~WorkPart() {
  if (!active_ || !t_owner) return;
  advance_to(t_to);
  t_from = saved_from_;
  t_to = saved_to_;
}

WorkTicks::WorkTicks(std::int64_t expected) {
  if (!t_owner || expected <= 0 || t_ticks_expected != 0) return;
  active_ = true;
  t_ticks_expected = expected;
  t_ticks_seen = 0;
  t_ticks_from = t_from;
  t_ticks_to = t_to;
}

WorkTicks::~WorkTicks() {
  if (active_) t_ticks_expected = 0;
}

bool reporting_work() { return t_owner; }

void tick_work() {
  if (t_ticks_expected == 0 || ++t_ticks_seen % kTicksPerReport != 0) return;
  const std::int64_t most = t_ticks_expected * kTicksMostPermille / 1000;
  const std::int64_t seen = std::min(t_ticks_seen, most);
  const auto share = static_cast<__int128>(t_ticks_to - t_ticks_from) * seen / t_ticks_expected;
  advance_to(t_ticks_from + static_cast<std::int64_t>(share));
}

void report_work(std::int64_t done, std::int64_t total) {
  if (!t_owner || total <= 0) return;
  done = std::clamp<std::int64_t>(done, 0, total);
  // In 128-bit steps: page counts times the span outgrow nothing, but a
  // caller's row count might.
  const auto share = static_cast<__int128>(t_to - t_from) * done / total;
  advance_to(t_from + static_cast<std::int64_t>(share));
}

}  // namespace korvane::db

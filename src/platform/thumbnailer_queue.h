// The one queue of thumbnailer runs for the whole process, so that however
// many calls ask at once, at most kMaxRunningThumbnailers decoders run, and
// a caller waits for a slow one only as long as it chooses.
//
// Threads: jobs run on threads of the queue's own, started when jobs wait
// and ended when none is left; callers only wait. One mutex guards the
// queue; a job runs with it released.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace korvane::platform {

inline constexpr std::size_t kMaxRunningThumbnailers = 4;
// Jobs asked for beyond this are not queued (a call asks for 250 at most).
inline constexpr std::size_t kMaxQueuedThumbnailers = 1024;

// Queues `job` under `key` unless a job of that key is queued or running
// already, then waits up to `wait` for that job to end. True when it ended
// within the wait; otherwise it goes on alone, and whatever it keeps (the
// cache files) is there for the next caller. False without waiting when
// the queue is full.
bool run_thumbnailer_job(const std::string& key, std::function<void()> job,
                         std::chrono::milliseconds wait);

// Jobs queued or running now.
std::size_t pending_thumbnailer_jobs();

// The most jobs that ran at once since the last call (for tests, which cannot
// count the decoders' processes reliably: a shell pipeline forks copies of
// itself, and a stopped sandbox lingers a moment after its job ended).
std::size_t take_most_running_thumbnailer_jobs();

}  // namespace korvane::platform

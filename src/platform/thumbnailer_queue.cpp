#include "platform/thumbnailer_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace korvane::platform {
namespace {

struct Job {
  std::string key;
  std::function<void()> work;
  bool done = false;  // under Queue::mutex
};

// Never destroyed: its threads may still run a job while the process exits.
struct Queue {
  std::mutex mutex;
  std::condition_variable ended;
  std::deque<std::shared_ptr<Job>> waiting;                       // under mutex
  std::unordered_map<std::string, std::shared_ptr<Job>> by_key;  // under mutex: waiting or running
  std::size_t threads = 0;                                        // under mutex
  std::size_t running = 0;                                        // under mutex
  std::size_t most_running = 0;                                   // under mutex

  // One thread's life: the next waiting job until there is none.
  void drain() {
    std::unique_lock lock(mutex);
    while (!waiting.empty()) {
      std::shared_ptr<Job> job = std::move(waiting.front());
      waiting.pop_front();
      most_running = std::max(most_running, ++running);
      lock.unlock();
      try {
        job->work();
      } catch (...) {
        // A job keeps its own outcome; nothing is left to tell here.
      }
      job->work = nullptr;
      lock.lock();
      --running;
      job->done = true;
      by_key.erase(job->key);
      ended.notify_all();
    }
    --threads;
  }
};

Queue& queue() {
  static Queue* const instance = new Queue;
  return *instance;
}

}  // namespace

bool run_thumbnailer_job(const std::string& key, std::function<void()> job,
                         std::chrono::milliseconds wait) {
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  std::shared_ptr<Job> entry;
  if (auto found = q.by_key.find(key); found != q.by_key.end()) {
    entry = found->second;
  } else {
    if (q.by_key.size() >= kMaxQueuedThumbnailers) return false;
    entry = std::make_shared<Job>(Job{key, std::move(job)});
    q.by_key.emplace(key, entry);
    q.waiting.push_back(entry);
    if (q.threads < kMaxRunningThumbnailers) {
      try {
        std::thread([&q] { q.drain(); }).detach();
        ++q.threads;
      } catch (...) {
        // No new thread: the running ones take the job in turn.
        if (q.threads == 0) {
          q.waiting.pop_back();
          q.by_key.erase(key);
          return false;
        }
      }
    }
  }
  return q.ended.wait_for(lock, wait, [&] { return entry->done; });
}

std::size_t pending_thumbnailer_jobs() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.by_key.size();
}

std::size_t take_most_running_thumbnailer_jobs() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return std::exchange(q.most_running, q.running);
}

}  // namespace korvane::platform

/*
 * Runs queued callables on background threads in two ways: a pool that grows when no idle worker
 * is free for a new task, and a single thread that keeps the posting order. In both, callers push
 * onto a queue under the mutex, and a worker loop pops one task, runs it with the mutex released
 * and swallows what it throws. A worker leaves only when it finds the queue empty, so work queued
 * before destruction is drained first.
 */
#include "app/runtime.h"

#include <chrono>
#include <thread>

namespace korvane {

namespace {
constexpr auto kIdleLifetime = std::chrono::seconds(10);
}

ThreadPoolRuntime::ThreadPoolRuntime(std::size_t max_threads) : max_threads_(max_threads) {}

ThreadPoolRuntime::~ThreadPoolRuntime() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // The threads are detached, so this count is what keeps the members alive until the last worker
  // has left.
  drained_.wait(lock, [this] { return threads_ == 0; });
}

void ThreadPoolRuntime::spawn_blocking(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // idle_ still includes workers notified but not yet awake, hence the comparison with the whole
  // queue: with one idle worker, a first task gives 1 >= 1 and wakes it; a second one queued
  // before it wakes gives 1 >= 2, false, and a thread is started.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    try {
      std::thread([this] { worker(); }).detach();
    } catch (...) {
      // No new thread: the task waits for a running worker, if any.
      --threads_;
      if (threads_ == 0) drained_.notify_all();
    }
  }
}

bool ThreadPoolRuntime::idle() const {
  std::lock_guard lock(mutex_);
  return queue_.empty() && idle_ == threads_;
}

std::size_t ThreadPoolRuntime::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void ThreadPoolRuntime::worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = wake_.wait_for(lock, kIdleLifetime, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      // The lock stays held from the timed-out test until threads_ drops, so spawn_blocking never
      // counts on a worker that is leaving.
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A task's own failure must not take the worker (and the process) down;
    // callers that care use run_blocking, which forwards exceptions.
    try {
      task();
    } catch (...) {
    }
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) drained_.notify_all();
}

// The worker starts here and uses the other members at once, so thread_ must stay the last one
// declared.
SerialQueue::SerialQueue() : thread_([this] { worker(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool SerialQueue::idle() const {
  std::lock_guard lock(mutex_);
  return queue_.empty() && !running_;
}

void SerialQueue::worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    // Destroys the captures before the mutex is taken again: a destructor among them may call post
    // or idle.
    task = nullptr;
    lock.lock();
    running_ = false;
  }
}

}  // namespace korvane

// The blocking worker pool that asynchronous commands and scans run on.
// It grows whenever every thread is held by long work, so a task that waits
// for another task can never starve the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace korvane {

class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;
  // Runs the task on a worker thread; never blocks the caller.
  virtual void spawn_blocking(std::function<void()> task) = 0;

  // Runs `work` on the pool and hands back its result through a future.
  template <class F>
  auto run_blocking(F&& work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    spawn_blocking([promise, work = std::forward<F>(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          promise->set_value();
        } else {
          promise->set_value(work());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future;
  }
};

// Threads are started on demand when none is idle and end after a while
// without work. Destruction waits for running tasks.
class ThreadPoolRuntime final : public TaskRuntime {
 public:
  explicit ThreadPoolRuntime(std::size_t max_threads = 512);
  ~ThreadPoolRuntime() override;
  void spawn_blocking(std::function<void()> task) override;
  std::size_t thread_count() const;
  // No task queued or running.
  bool idle() const;

 private:
  void worker();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// One thread of its own that runs tasks one at a time, in the order they
// were posted. Destruction runs what is still queued, then joins.
class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Never blocks the caller. A task's exception is swallowed: the queue
  // goes on with the next one.
  void post(std::function<void()> task);
  // Nothing queued and nothing running.
  bool idle() const;

 private:
  void worker();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvane

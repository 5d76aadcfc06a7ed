// One blocking step of an asynchronous command, run on the pool and waited
// for. A step the pool could not run to its end (it threw, or was dropped
// with its promise) answers the unavailable-state error, never a crash: what
// went wrong inside is not the user's business.
#pragma once

#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/result.h"
#include "app/runtime.h"

namespace korvane::commands {

template <class F>
auto await_blocking(TaskRuntime& runtime, F&& work) -> std::invoke_result_t<F> {
  try {
    return runtime.run_blocking(std::forward<F>(work)).get();
  } catch (...) {
    return Unexpected{poisoned_lock_error()};
  }
}

}  // namespace korvane::commands

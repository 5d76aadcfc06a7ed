#include "platform/threads.h"

#include <pthread.h>

#include <system_error>

#include "core/error.h"

namespace korvane::platform {

Result<std::thread> start_named_thread(std::string name, std::function<void()> body) {
  if (name.size() > 15) name.resize(15);
  std::thread thread;
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return io_error();
  }
  // Named from here so that the name is there as soon as this returns; a
  // refused name only costs the label.
  (void)::pthread_setname_np(thread.native_handle(), name.c_str());
  return thread;
}

}  // namespace korvane::platform

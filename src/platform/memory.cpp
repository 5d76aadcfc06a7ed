#include "platform/memory.h"

#include <malloc.h>

namespace korvane::platform {

void return_free_memory() {
  // glibc keeps freed blocks in each thread's arena; this gives back every
  // whole free page of every arena.
  (void)::malloc_trim(0);
}

}  // namespace korvane::platform

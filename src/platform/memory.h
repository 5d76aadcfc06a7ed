// Handing memory back to the system once a large piece of work is done.
#pragma once

namespace korvane::platform {

// Returns the allocator's free memory to the system, so that the resident
// size falls back after a peak instead of staying at it. Never fails.
void return_free_memory();

}  // namespace korvane::platform

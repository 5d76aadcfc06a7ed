/*
 * Checks for root first, so other users never trigger the sandbox search.
 */
#include "support/sandbox.h"

#include <unistd.h>

#include "platform/thumbnailer_sandbox.h"

namespace korvane::testing {

bool test_thumbnailers_can_run() {
  return ::geteuid() == 0 && platform::ThumbnailerSandbox::find().has_value();
}

}  // namespace korvane::testing

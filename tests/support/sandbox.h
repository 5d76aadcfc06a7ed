// Whether thumbnailers made by a test can run here: bwrap confines a program
// on this machine, and the test's folders count as system ones, which they
// do when the tests run as root (as in CI), owning them alone.
#pragma once

namespace korvane::testing {

bool test_thumbnailers_can_run();

}  // namespace korvane::testing

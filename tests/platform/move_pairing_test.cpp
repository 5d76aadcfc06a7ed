/*
 * Scripts of steps are replayed against a MovePairing whose payloads are strings, and what comes
 * back is flattened into lines of text to compare with the expected ones. The step builders make
 * the script, run feeds it to one pairing in order, and describe and log_ended turn the answers
 * into lines. The pairing is handed every time as an offset from a fixed start, so no result
 * depends on how fast the machine is. The second test uses run only to bring a pairing into a
 * state, then asks it directly about its deadline and emptiness.
 */
#include "platform/move_pairing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace korvane::platform {
namespace {

using Pairing = MovePairing<std::string>;
using Clock = Pairing::Clock;

// Value-initialised, so this is the clock's epoch: at(50) is the same instant in every run.
const Clock::time_point kStart{};
constexpr std::uint64_t A = 1;
constexpr std::uint64_t B = 2;

Clock::time_point at(int ms) { return kStart + std::chrono::milliseconds(ms); }

// One event of the system, or the passing of time, as the notifier feeds it in.
struct Step {
  enum class Op { Away, Arrive, Expire, DropRoot } op = Op::Away;
  std::uint32_t cookie = 0;
  std::vector<std::pair<std::uint64_t, std::string>> ends;  // root and path, per root that sees it
  int ms = 0;              // Away: the deadline; Expire: now (negative: every move)
  std::uint64_t root = 0;  // DropRoot
};

Step away(std::uint32_t cookie, std::vector<std::pair<std::uint64_t, std::string>> ends, int deadline = 50) {
  return {Step::Op::Away, cookie, std::move(ends), deadline};
}
Step arrive(std::uint32_t cookie, std::vector<std::pair<std::uint64_t, std::string>> ends) {
  return {Step::Op::Arrive, cookie, std::move(ends)};
}
Step expire(int now) { return {Step::Op::Expire, 0, {}, now}; }
// The fields are filled by position, so the zeros and empty braces must keep matching the order in
// which Step declares cookie, ends and ms.
Step drop_root(std::uint64_t root) { return {Step::Op::DropRoot, 0, {}, 0, root}; }

// The modify kind counts only when the event is neither a create nor a remove. Paths keep their
// order, so a rename reads as old path, then new path.
std::string describe(const NotifyEvent& event) {
  std::string out = event.kind == NotifyKind::Create   ? "create"
                    : event.kind == NotifyKind::Remove ? "remove"
                    : event.modify == ModifyKind::Name ? "rename"
                                                       : "other";
  for (const std::string& path : event.paths) out += " " + path;
  return out;
}

// Removals come before payloads, and the two lists may differ in length: two roots that left one
// path give one "remove" line and two "let go" lines.
void log_ended(const Pairing::Ended& ended, std::vector<std::string>& log) {
  for (const NotifyEvent& event : ended.removed) log.push_back(describe(event));
  for (const std::string& payload : ended.released) log.push_back("let go " + payload);
}

// What the steps come to, in order: events, and payloads carried or let go.
// Every half carries "#" and its path.
std::vector<std::string> run(const std::vector<Step>& steps, Pairing& pairing) {
  std::vector<std::string> log;
  for (const Step& step : steps) {
    switch (step.op) {
      case Step::Op::Away: {
        std::vector<MoveHalf<std::string>> halves;
        for (const auto& [root, path] : step.ends) halves.push_back({root, path, "#" + path});
        // A result here means the cookie was still held by an earlier move, whose end is logged
        // before anything the new move leads to.
        if (auto earlier = pairing.away(step.cookie, std::move(halves), at(step.ms))) log_ended(*earlier, log);
        break;
      }
      case Step::Op::Arrive:
        for (const auto& [root, path] : step.ends) {
          Pairing::Arrival arrival = pairing.arrive(step.cookie, root, path);
          // Being paired and being a modification must go together; an arrival without its other
          // half comes as another kind, and its moved payload is not read.
          EXPECT_EQ(arrival.paired, arrival.event.kind == NotifyKind::Modify);
          log.push_back(describe(arrival.event) + (arrival.paired ? " carrying " + arrival.moved : ""));
        }
        // Called once, after every root's arrival. Inside the loop it would end the move after
        // root A, and with nested roots B's half would be logged as removed instead of renamed.
        if (auto ended = pairing.arrived(step.cookie)) log_ended(*ended, log);
        break;
      case Step::Op::Expire:
        for (const auto& ended : pairing.expire(step.ms < 0 ? Clock::time_point::max() : at(step.ms))) {
          log_ended(ended, log);
        }
        break;
      case Step::Op::DropRoot:
        // Dropping a root hands back payloads without events, so no "remove" line can appear for
        // them.
        for (const std::string& payload : pairing.drop_root(step.root)) log.push_back("dropped " + payload);
        break;
    }
  }
  return log;
}

TEST(MovePairing, PairsTheEndsOfEachMoveByCookieAndRoot) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  };
  // Deadlines are inclusive: with a grace of 50, expire(49) logs nothing and expire(50) logs the
  // removal. In the cookie order case, expire(60) ends 1 before 2 although 2 was fed first, and 3,
  // due at 100, waits for the last step.
  const std::vector<Case> cases = {
      {"rename inside a root", {away(1, {{A, "/a/x"}}), arrive(1, {{A, "/a/y"}})}, {"rename /a/x /a/y carrying #/a/x"}},
      {"moved out once its grace is over",
       {away(1, {{A, "/a/x"}}, 50), expire(49), expire(50)},
       {"remove /a/x", "let go #/a/x"}},
      {"moved in from outside", {arrive(7, {{A, "/a/y"}})}, {"create /a/y"}},
      {"from one root to another: a create there, a remove here",
       {away(1, {{A, "/a/x"}}), arrive(1, {{B, "/b/x"}})},
       {"create /b/x", "remove /a/x", "let go #/a/x"}},
      {"nested roots both see both ends",
       {away(1, {{A, "/r/s/x"}, {B, "/r/s/x"}}), arrive(1, {{A, "/r/s/y"}, {B, "/r/s/y"}})},
       {"rename /r/s/x /r/s/y carrying #/r/s/x", "rename /r/s/x /r/s/y carrying #/r/s/x"}},
      {"one root sees the arrival, the other only the departure",
       {away(1, {{A, "/r/s/x"}, {B, "/r/s/x"}}), arrive(1, {{A, "/r/t/x"}})},
       {"rename /r/s/x /r/t/x carrying #/r/s/x", "remove /r/s/x", "let go #/r/s/x"}},
      {"the same path left by two roots is removed once",
       {away(1, {{A, "/r/s/x"}, {B, "/r/s/x"}}), expire(-1)},
       {"remove /r/s/x", "let go #/r/s/x", "let go #/r/s/x"}},
      {"a cookie used again ends the earlier move first",
       {away(1, {{A, "/a/x"}}), away(1, {{A, "/a/z"}}), arrive(1, {{A, "/a/w"}})},
       {"remove /a/x", "let go #/a/x", "rename /a/z /a/w carrying #/a/z"}},
      {"an arrival ends its move: a second one is a create",
       {away(1, {{A, "/a/x"}}), arrive(1, {{A, "/a/y"}}), arrive(1, {{A, "/a/v"}})},
       {"rename /a/x /a/y carrying #/a/x", "create /a/v"}},
      {"only the moves that are due expire, in cookie order",
       {away(3, {{A, "/a/late"}}, 100), away(2, {{A, "/a/q"}}, 50), away(1, {{A, "/a/p"}}, 50), expire(60),
        expire(-1)},
       {"remove /a/p", "let go #/a/p", "remove /a/q", "let go #/a/q", "remove /a/late", "let go #/a/late"}},
      {"an unwatched root's halves go silently, the others stay",
       {away(1, {{A, "/r/x"}, {B, "/r/s/x"}}), drop_root(A), expire(-1)},
       {"dropped #/r/x", "remove /r/s/x", "let go #/r/s/x"}},
      {"a move no root saw is not kept", {away(1, {}), arrive(1, {{A, "/a/y"}})}, {"create /a/y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse cookie 1, so each needs a pairing of its own.
    Pairing pairing;
    EXPECT_EQ(run(c.steps, pairing), c.expected);
    // Ends whatever the script left waiting, so that the check below finds any half that no
    // deadline can clear.
    pairing.expire(Clock::time_point::max());
    EXPECT_TRUE(pairing.empty());
  }
}

TEST(MovePairing, WaitsForTheEarliestDeadlineAndIsEmptyOnceEveryMoveEnded) {
  Pairing pairing;
  EXPECT_FALSE(pairing.next_deadline());
  run({away(1, {{A, "/a/x"}}, 80), away(2, {{A, "/a/y"}}, 30)}, pairing);
  // The second move is due first, so the answer must be the minimum of 80 and 30, not the oldest
  // entry.
  EXPECT_EQ(pairing.next_deadline(), at(30));
  run({arrive(2, {{A, "/a/z"}})}, pairing);
  // The arrival ended cookie 2 and took its deadline along, which leaves 80.
  EXPECT_EQ(pairing.next_deadline(), at(80));
  EXPECT_FALSE(pairing.empty());
  // The remaining move has a half in root A only, so dropping that root must also remove the move
  // and its deadline.
  run({drop_root(A)}, pairing);
  EXPECT_TRUE(pairing.empty());
  EXPECT_FALSE(pairing.next_deadline());
}

}  // namespace
}  // namespace korvane::platform

// Hashing and checking the application password with Argon2, and the rules a
// password must meet. Nothing here touches the database: the lock's commands
// read and write the stored PHC string and call these.
//
// A password never reaches an error record: not its text, its length, nor
// anything derived from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/phc.h"
#include "core/error.h"
#include "core/result.h"

namespace korvane::auth {

// Bounds in Unicode scalar values, not bytes and not UTF-16 units.
inline constexpr std::size_t PASSWORD_MIN_CHARS = 8;
inline constexpr std::size_t PASSWORD_MAX_CHARS = 128;

inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kHashBytes = 32;

inline constexpr std::string_view kInvalidPasswordMessage = "Le mot de passe est incorrect.";

// Scalar values of well-formed UTF-8 text (its lead bytes). Text from the
// bridge is always well formed; stray continuation bytes would not count.
std::size_t count_scalar_values(std::string_view utf8);

// `validationFailed` with {field: "password"} outside 8..128 scalar values,
// whichever input field is being measured.
Status check_password_length(std::string_view password);

// `invalidPassword`, recoverable: a wrong password, a missing current one, or
// a stored string this system cannot compute.
AppError invalid_password_error();

// A change of password while one is configured must name the current one.
Result<std::string_view> require_current_password(const std::optional<std::string>& current_password);

// The settings every new hash is written with: Argon2id v19, 19456 KiB,
// 2 passes, 1 lane, no data; `salt` as given, the hash left empty.
Argon2Phc default_hash_settings(std::span<const std::uint8_t> salt);

// The PHC string of a new hash of `password`, salted with the bytes of a
// fresh random UUID version 4. The salt comes from `fill_random`, a seam
// for tests; its failure is `unknown` "password salt: ...".
using RandomFill = Status (*)(void* buffer, std::size_t size);
Result<std::string> hash_password(std::string_view password);
Result<std::string> hash_password(std::string_view password, RandomFill fill_random);

// Hashes under `settings` (its hash field is ignored) into an output of
// `output_bytes`; `unknown` "password hash: ..." when Argon2 refuses.
Result<std::string> hash_password_with(std::string_view password, const Argon2Phc& settings,
                                       std::size_t output_bytes = kHashBytes);

// Costs no string this system writes comes near (it writes 19 MiB); a stored
// string above any of them was not written here, and computing it could take
// hours or the machine's memory.
inline constexpr std::uint32_t kMaxStoredTimeCost = 10;
inline constexpr std::uint32_t kMaxStoredMemoryKiB = 262'144;  // 256 MiB
inline constexpr std::uint32_t kMaxStoredLanes = 16;

bool within_stored_cost_bounds(const Argon2Phc& settings);

// A stored value that `verify_password_hash` can compute: a PHC string of
// a known algorithm within the bounds above.
bool is_verifiable_hash(std::string_view stored);

// Re-derives with what `stored` names and compares in constant time.
// `databaseCorrupt` when `stored` is not a PHC string or names costs beyond
// the bounds above; `invalidPassword` for a mismatch and for a string that
// cannot be computed. The length rule is not applied here: callers apply it
// before reading the stored value. One verification runs at a time in the
// process, so that requests made together never hold several times the
// memory of one.
Status verify_password_hash(std::string_view candidate, std::string_view stored);

// Equal length and bytes, looking at every byte whatever it finds.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites memory in a way the compiler may not drop as a dead store.
void wipe(void* data, std::size_t size);
void wipe(std::string& secret);

// Wipes a string holding a password when the scope ends, for command bodies
// that receive the password in an input record.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& secret) : secret_(secret) {}
  ~ScopedWipe() { wipe(secret_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  std::string& secret_;
};

}  // namespace korvane::auth

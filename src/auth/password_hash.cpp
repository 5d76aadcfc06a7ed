/*
 * Turns a password into a salted Argon2 PHC string and checks a candidate against such a string.
 * hash_password draws the salt, default_hash_settings adds the costs, and hash_password_with
 * derives the bytes and encodes them. verify_password_hash parses the string back, refuses costs
 * out of bounds and derives again with the settings it names. Both directions go through derive,
 * so a parameter means the same in each. The only state shared between calls is the mutex that
 * serialises verifications.
 */
#include "auth/password_hash.h"

#include <argon2.h>
#include <string.h>  // explicit_bzero

#include <array>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/random.h"

namespace korvane::auth {

namespace {

argon2_type to_argon2_type(Argon2Variant variant) {
  switch (variant) {
    case Argon2Variant::Argon2d: return Argon2_d;
    case Argon2Variant::Argon2i: return Argon2_i;
    case Argon2Variant::Argon2id: return Argon2_id;
  }
  return Argon2_id;
}

bool fits_u32(std::size_t size) { return size <= std::numeric_limits<std::uint32_t>::max(); }

// One Argon2 computation through the raw context, so that every input the
// stored string names (variant, version, lanes, associated data) is honoured.
// Answers an ARGON2_* code.
int derive(std::string_view password, const Argon2Phc& settings, std::span<std::uint8_t> out) {
  // The context holds 32-bit lengths, so a larger size would be cut by the casts below: 2^32 + 8
  // bytes would be hashed as 8.
  if (!fits_u32(password.size())) return ARGON2_PWD_TOO_LONG;
  if (!fits_u32(settings.salt.size())) return ARGON2_SALT_TOO_LONG;
  if (!fits_u32(out.size())) return ARGON2_OUTPUT_TOO_LONG;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // Argon2 reads these buffers only: the clear flags stay off.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(settings.salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(settings.salt.size());
  ctx.secret = nullptr;
  ctx.secretlen = 0;
  // Associated data is optional: an empty vector becomes a null pointer with length 0.
  ctx.ad = settings.data.empty() ? nullptr : const_cast<std::uint8_t*>(settings.data.data());
  ctx.adlen = static_cast<std::uint32_t>(settings.data.size());
  ctx.t_cost = settings.t_cost;
  ctx.m_cost = settings.m_cost;
  ctx.lanes = settings.p_cost;
  // The output does not depend on the thread count; one thread keeps a
  // tampered lane count from spawning threads by the thousand.
  ctx.threads = 1;
  ctx.version = settings.version;
  ctx.allocate_cbk = nullptr;
  ctx.free_cbk = nullptr;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, to_argon2_type(settings.variant));
}

AppError hash_failure(std::string_view cause) {
  return new_app_error(ErrorCode::Unknown, "password hash: " + std::string(cause), true);
}

}  // namespace

std::size_t count_scalar_values(std::string_view utf8) {
  std::size_t count = 0;
  // A UTF-8 continuation byte has 10 as its top bits and is skipped. "é" is C3 A9: C3 masks to C0
  // and counts, A9 masks to 80 and does not, giving 1.
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

Status check_password_length(std::string_view password) {
  std::size_t chars = count_scalar_values(password);
  // Both bounds are inclusive: eight "é" take 16 bytes but count as 8 and pass, while seven are
  // refused.
  if (chars >= PASSWORD_MIN_CHARS && chars <= PASSWORD_MAX_CHARS) return ok();
  std::string message = "Le mot de passe doit contenir entre " + std::to_string(PASSWORD_MIN_CHARS) + " et " +
                        std::to_string(PASSWORD_MAX_CHARS) + " caractères.";
  return validation_error(message).with_detail_text("field", "password");
}

AppError invalid_password_error() {
  return new_app_error(ErrorCode::InvalidPassword, kInvalidPasswordMessage, true);
}

Result<std::string_view> require_current_password(const std::optional<std::string>& current_password) {
  if (!current_password) return Unexpected{invalid_password_error()};
  // The view points into the caller's optional, which must outlive it. Only presence is tested: an
  // empty string passes here.
  return std::string_view(*current_password);
}

Argon2Phc default_hash_settings(std::span<const std::uint8_t> salt) {
  Argon2Phc settings;
  settings.variant = Argon2Variant::Argon2id;
  settings.version = kArgon2Version13;
  // These costs can change without breaking stored hashes, since verification uses the costs each
  // string names. They must stay within the kMaxStored bounds, or new hashes would be refused when
  // verified.
  settings.m_cost = 19456;
  settings.t_cost = 2;
  settings.p_cost = 1;
  settings.salt.assign(salt.begin(), salt.end());
  return settings;
}

Result<std::string> hash_password(std::string_view password) {
  return hash_password(password, &platform::fill_random);
}

Result<std::string> hash_password(std::string_view password, RandomFill fill_random) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  if (!fill_random(salt.data(), salt.size()))
    return Unexpected{new_app_error(ErrorCode::Unknown, "password salt: system random generator failed", true)};
  // The salt is a UUID version 4 in its canonical byte order.
  salt[6] = static_cast<std::uint8_t>((salt[6] & 0x0F) | 0x40);
  // The masks keep the random low bits and fix the high ones: 0xAB in byte 6 becomes 0x4B, 0xFF in
  // byte 8 becomes 0xBF. Six fixed bits leave 122 random ones.
  salt[8] = static_cast<std::uint8_t>((salt[8] & 0x3F) | 0x80);
  return hash_password_with(password, default_hash_settings(salt));
}

Result<std::string> hash_password_with(std::string_view password, const Argon2Phc& settings,
                                       std::size_t output_bytes) {
  // Outside these bounds the string written could never be verified.
  if (output_bytes < kArgon2MinHashBytes || output_bytes > kArgon2MaxHashBytes)
    return Unexpected{hash_failure("output length out of range")};
  std::vector<std::uint8_t> out(output_bytes);
  int rc = derive(password, settings, out);
  if (rc != ARGON2_OK) {
    wipe(out.data(), out.size());
    return Unexpected{hash_failure(argon2_error_message(rc))};
  }
  // Copies the settings so that the string names exactly what was used, then replaces whatever
  // hash they carried.
  Argon2Phc result = settings;
  result.hash = out;
  std::string phc = encode_argon2_phc(result);
  wipe(out.data(), out.size());
  // result.hash is a second copy of the raw output, so wiping `out` alone would leave one behind.
  wipe(result.hash.data(), result.hash.size());
  return phc;
}

bool within_stored_cost_bounds(const Argon2Phc& settings) {
  // Each limit is itself accepted: 262144 KiB passes, 262145 does not.
  return settings.t_cost <= kMaxStoredTimeCost && settings.m_cost <= kMaxStoredMemoryKiB &&
         settings.p_cost <= kMaxStoredLanes;
}

bool is_verifiable_hash(std::string_view stored) {
  std::optional<PhcString> phc = parse_phc(stored);
  if (!phc) return false;
  // Makes the same tests as verify_password_hash without computing anything; the two must change
  // together, or a hash accepted here could be refused there.
  std::optional<Argon2Phc> argon2 = argon2_from_phc(*phc);
  return argon2 && within_stored_cost_bounds(*argon2);
}

Status verify_password_hash(std::string_view candidate, std::string_view stored) {
  std::optional<PhcString> phc = parse_phc(stored);
  if (!phc) return Unexpected{integrity_error()};
  std::optional<Argon2Phc> argon2 = argon2_from_phc(*phc);
  if (!argon2) return Unexpected{invalid_password_error()};
  // Must come before derive, which would otherwise allocate the memory and run the passes that the
  // string asks for.
  if (!within_stored_cost_bounds(*argon2)) return Unexpected{integrity_error()};

  static std::mutex one_at_a_time;
  std::array<std::uint8_t, kArgon2MaxHashBytes> buffer{};
  // The length comes from the stored hash because Argon2 mixes it into the result: a 16-byte
  // output is not the first half of a 32-byte one. It must not exceed kArgon2MaxHashBytes, the
  // size of the buffer.
  std::span<std::uint8_t> out(buffer.data(), argon2->hash.size());
  int rc = 0;
  {
    std::lock_guard lock(one_at_a_time);
    rc = derive(candidate, *argon2, out);
  }
  // A failed computation counts as a mismatch, and the buffer is not compared in that case.
  bool match = rc == ARGON2_OK && constant_time_equal(out, argon2->hash);
  wipe(buffer.data(), buffer.size());
  if (!match) return Unexpected{invalid_password_error()};
  return ok();
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the loop from being cut short once a difference is known.
  volatile std::uint8_t diff = 0;
  // XOR gives 0 only for equal bytes, and OR keeps any bit once set: 0x41 against 0x43 leaves 0x02
  // to the end.
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void wipe(std::string& secret) {
  // Growing to the capacity reaches bytes left behind by an earlier, longer
  // value without reallocating.
  secret.resize(secret.capacity());
  // Clears only the buffer the string holds now; copies made elsewhere are the caller's to wipe.
  wipe(secret.data(), secret.size());
  secret.clear();
}

}  // namespace korvane::auth

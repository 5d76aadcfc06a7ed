// PHC strings ("$id$v=19$m=19456,t=2,p=1$salt$hash") and the Argon2 reading
// of them. Two layers, because their failures mean different things to the
// lock: text outside the PHC grammar is a damaged database, while a
// well-formed string naming something we cannot compute is only a password
// that can never match.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::auth {

using Bytes = std::vector<std::uint8_t>;

// Standard Base64 alphabet without padding, as the PHC format uses it.
std::string b64_encode(std::span<const std::uint8_t> bytes);
// Refuses padding, whitespace, a length of 1 modulo 4 and non-zero trailing
// bits, so that every byte string has exactly one accepted text.
std::optional<Bytes> b64_decode(std::string_view text);

struct PhcParam {
  std::string name;
  std::string value;

  bool operator==(const PhcParam&) const = default;
};

// One string of the PHC grammar, kept as close to its text as possible so
// that encoding a parsed string gives the same text back.
struct PhcString {
  std::string id;
  std::optional<std::string> version;  // the decimal after "v="
  std::vector<PhcParam> params;         // in their written order, names unique
  std::optional<std::string> salt;      // the salt field as written
  std::optional<Bytes> hash;            // decoded; present only with a salt

  bool operator==(const PhcString&) const = default;
};

// nullopt when the text is outside the PHC grammar: not "$"-led, an empty
// field, an identifier or parameter name outside [a-z0-9-]{1,32}, a value or
// salt outside [A-Za-z0-9/+.-], a version that is not a decimal, a repeated
// parameter name, a hash that is not B64, or fields left over.
std::optional<PhcString> parse_phc(std::string_view text);
std::string encode_phc(const PhcString& phc);

enum class Argon2Variant : std::uint8_t { Argon2d, Argon2i, Argon2id };

inline constexpr std::uint32_t kArgon2Version10 = 0x10;
inline constexpr std::uint32_t kArgon2Version13 = 0x13;
inline constexpr std::uint32_t kArgon2MaxLanes = 0xFFFFFF;
inline constexpr std::size_t kArgon2MaxKeyIdBytes = 8;
inline constexpr std::size_t kArgon2MaxDataBytes = 32;
inline constexpr std::size_t kArgon2MinHashBytes = 10;
inline constexpr std::size_t kArgon2MaxHashBytes = 64;

// What an Argon2 hash string says, with defaults filled in.
struct Argon2Phc {
  Argon2Variant variant = Argon2Variant::Argon2id;
  std::uint32_t version = kArgon2Version13;
  std::uint32_t m_cost = 19456;  // KiB
  std::uint32_t t_cost = 2;
  std::uint32_t p_cost = 1;
  Bytes keyid;  // names a key; we hold none, so it never enters the hash
  Bytes data;   // Argon2's associated data
  Bytes salt;
  Bytes hash;

  bool operator==(const Argon2Phc&) const = default;
};

// nullopt when the string names what Argon2 cannot compute here: another
// identifier, a version other than 16 or 19, a parameter other than m, t, p,
// keyid and data, an out-of-bounds value, a salt that is not B64, or a
// missing salt or hash. Absent version and costs take 19, 19456, 2 and 1.
std::optional<Argon2Phc> argon2_from_phc(const PhcString& phc);

// The canonical text: version always written, m, t, p always written in that
// order, keyid and data only when not empty.
std::string encode_argon2_phc(const Argon2Phc& argon2);

}  // namespace korvane::auth

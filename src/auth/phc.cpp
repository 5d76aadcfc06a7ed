/*
 * Turns a PHC string into its fields and back, and reads those fields as an Argon2 hash or writes
 * them from one. Text goes through parse_phc, which checks only the grammar and leaves the salt as
 * text, then through argon2_from_phc, which checks the names, bounds and salt encoding that Argon2
 * needs. encode_argon2_phc fills a PhcString and hands it to encode_phc for the way back. Refusals
 * come back as nullopt without a reason, and nothing is shared between calls.
 */
#include "auth/phc.h"

#include <algorithm>
#include <charconv>

#include "core/base64.h"

namespace korvane::auth {

namespace {

constexpr std::size_t kMaxNameLength = 32;

bool is_name(std::string_view s) {
  return !s.empty() && s.size() <= kMaxNameLength && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Parameter values and salts share one character set; empty values are
// allowed because an empty keyid or data is a valid B64 text.
bool is_value_text(std::string_view s) {
  // Looks at characters only, not at Base64 length or trailing bits, so a value such as "a.b"
  // passes here and fails later if it has to be decoded.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return base64_digit(c) >= 0 || c == '.' || c == '-'; });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The PHC decimal form: an optional minus, then digits without a leading zero.
bool is_decimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '-') {
    digits.remove_prefix(1);
    // Refuses "-0" as well as "-07", so zero has the single form "0"; a lone "-" is left empty and
    // fails the next check.
    if (!digits.empty() && digits.front() == '0') return false;
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return false;
  return digits.size() == 1 || digits.front() != '0';
}

// A non-negative decimal that fits 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // is_decimal goes first because it refuses empty text, for which front() would be undefined.
  if (!is_decimal(s) || s.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Digits alone do not guarantee a fit: 4294967296 is one past the largest value and is reported
  // through ec.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty parts, so "a$$b" gives three and a trailing separator adds a last empty one; the
// result has at least one part, even for empty text. The parts are views into the caller's text
// and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<std::vector<PhcParam>> parse_params(std::string_view field) {
  std::vector<PhcParam> params;
  for (std::string_view pair : split(field, ',')) {
    std::size_t eq = pair.find('=');
    // The first "=" ends the name; another one stays in the value, where the character check
    // refuses it.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = pair.substr(0, eq);
    std::string_view value = pair.substr(eq + 1);
    if (!is_name(name) || !is_value_text(value)) return std::nullopt;
    // A repeated name would leave the string with two meanings.
    for (const PhcParam& seen : params)
      if (seen.name == name) return std::nullopt;
    params.push_back({std::string(name), std::string(value)});
  }
  return params;
}

}  // namespace

// PHC's B64: the standard alphabet without padding.
std::string b64_encode(std::span<const std::uint8_t> bytes) { return base64_encode(bytes, Base64Padding::Unpadded); }

std::optional<Bytes> b64_decode(std::string_view text) { return base64_decode(text, Base64Padding::Unpadded); }

std::optional<PhcString> parse_phc(std::string_view text) {
  if (text.empty() || text.front() != '$') return std::nullopt;
  std::vector<std::string_view> fields = split(text.substr(1), '$');
  for (std::string_view field : fields)
    if (field.empty()) return std::nullopt;

  PhcString phc;
  std::size_t next = 0;
  // split returned at least one field, so this index exists even when the text is just "$".
  if (!is_name(fields[next])) return std::nullopt;
  phc.id = fields[next++];

  // Tried before the parameters because "v=19" also contains "=". Once the prefix matches there is
  // no falling back: "v=19,m=64" is refused as a version.
  if (next < fields.size() && fields[next].starts_with("v=")) {
    std::string_view version = fields[next].substr(2);
    if (!is_decimal(version)) return std::nullopt;
    phc.version = std::string(version);
    ++next;
  }
  // "=" appears only inside the parameter list, which tells it from a salt.
  if (next < fields.size() && fields[next].find('=') != std::string_view::npos) {
    auto params = parse_params(fields[next]);
    if (!params) return std::nullopt;
    phc.params = std::move(*params);
    ++next;
  }
  if (next < fields.size()) {
    if (!is_value_text(fields[next])) return std::nullopt;
    // Without a parameter list, the field after the identifier or version lands here, so a lone
    // last field is a salt and never a hash.
    phc.salt = std::string(fields[next++]);
  }
  if (next < fields.size()) {
    auto hash = b64_decode(fields[next++]);
    if (!hash) return std::nullopt;
    phc.hash = std::move(*hash);
  }
  // Leftovers mean too many fields or fields out of order, since each optional part is tried once,
  // in sequence.
  if (next != fields.size()) return std::nullopt;
  return phc;
}

std::string encode_phc(const PhcString& phc) {
  std::string out = "$" + phc.id;
  if (phc.version) out += "$v=" + *phc.version;
  for (std::size_t i = 0; i < phc.params.size(); ++i) {
    out += i == 0 ? '$' : ',';
    out += phc.params[i].name + "=" + phc.params[i].value;
  }
  if (phc.salt) {
    out += "$" + *phc.salt;
    // Written only inside the salt branch, because a hash directly after the parameters would be
    // read back as the salt.
    if (phc.hash) out += "$" + b64_encode(*phc.hash);
  }
  return out;
}

std::optional<Argon2Phc> argon2_from_phc(const PhcString& phc) {
  Argon2Phc argon2;
  if (phc.id == "argon2id") argon2.variant = Argon2Variant::Argon2id;
  else if (phc.id == "argon2i") argon2.variant = Argon2Variant::Argon2i;
  else if (phc.id == "argon2d") argon2.variant = Argon2Variant::Argon2d;
  else return std::nullopt;

  if (phc.version) {
    auto version = parse_u32(*phc.version);
    if (!version || (*version != kArgon2Version10 && *version != kArgon2Version13)) return std::nullopt;
    argon2.version = *version;
  }

  // Parameters may come in any order and overwrite the defaults, so the cost bounds wait until the
  // loop ends: the least m depends on p.
  for (const PhcParam& param : phc.params) {
    if (param.name == "m" || param.name == "t" || param.name == "p") {
      auto value = parse_u32(param.value);
      if (!value) return std::nullopt;
      (param.name == "m" ? argon2.m_cost : param.name == "t" ? argon2.t_cost : argon2.p_cost) = *value;
    } else if (param.name == "keyid" || param.name == "data") {
      auto bytes = b64_decode(param.value);
      std::size_t limit = param.name == "keyid" ? kArgon2MaxKeyIdBytes : kArgon2MaxDataBytes;
      if (!bytes || bytes->size() > limit) return std::nullopt;
      (param.name == "keyid" ? argon2.keyid : argon2.data) = std::move(*bytes);
    } else {
      return std::nullopt;
    }
  }
  // Argon2 needs two blocks per lane in each of its four slices.
  if (argon2.t_cost < 1) return std::nullopt;
  if (argon2.p_cost < 1 || argon2.p_cost > kArgon2MaxLanes) return std::nullopt;
  // With p=4 the least m is 32, so m=31 is refused.
  if (argon2.m_cost < 8 || std::uint64_t{argon2.m_cost} < 8 * std::uint64_t{argon2.p_cost}) return std::nullopt;

  if (!phc.salt || !phc.hash) return std::nullopt;
  auto salt = b64_decode(*phc.salt);
  if (!salt) return std::nullopt;
  argon2.salt = std::move(*salt);
  if (phc.hash->size() < kArgon2MinHashBytes || phc.hash->size() > kArgon2MaxHashBytes) return std::nullopt;
  argon2.hash = *phc.hash;
  return argon2;
}

std::string encode_argon2_phc(const Argon2Phc& argon2) {
  PhcString phc;
  switch (argon2.variant) {
    case Argon2Variant::Argon2d: phc.id = "argon2d"; break;
    case Argon2Variant::Argon2i: phc.id = "argon2i"; break;
    case Argon2Variant::Argon2id: phc.id = "argon2id"; break;
  }
  phc.version = std::to_string(argon2.version);
  phc.params = {{"m", std::to_string(argon2.m_cost)},
                {"t", std::to_string(argon2.t_cost)},
                {"p", std::to_string(argon2.p_cost)}};
  // An absent keyid and an empty "keyid=" both read as no bytes, so both are written back as
  // absent; data behaves the same.
  if (!argon2.keyid.empty()) phc.params.push_back({"keyid", b64_encode(argon2.keyid)});
  if (!argon2.data.empty()) phc.params.push_back({"data", b64_encode(argon2.data)});
  phc.salt = b64_encode(argon2.salt);
  phc.hash = argon2.hash;
  return encode_phc(phc);
}

}  // namespace korvane::auth

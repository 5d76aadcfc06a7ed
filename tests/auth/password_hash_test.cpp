/*
 * Checks that hashing a password gives the text libargon2 itself would write, and that verifying
 * one against a stored string ends in success or in the right error. Most tests make a string with
 * hash_password_with or reference_hash, edit one piece of it with replace, and look at what
 * verify_password_hash answers. Two errors are kept apart: the wrong-password one, also given for
 * strings that parse but cannot be computed, and the corrupt-database one. The shared kSalt and
 * the low costs keep results comparable and quick.
 */
#include "auth/password_hash.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::auth {
namespace {

// Small costs keep most tests fast; the real ones (19 MiB, two passes) are
// used only where the written string itself is under test.
constexpr std::uint32_t kSmallM = 64;
// One pass is the fewest Argon2 accepts. Argon2 also needs 8 KiB per lane, so 64 KiB would carry 8
// lanes, and the tests use at most 4 with it.
constexpr std::uint32_t kSmallT = 1;

// Fixed, so that two hashes of the same password and settings can be compared as text. It is 16
// bytes long, which B64 writes as 22 characters.
const Bytes kSalt = {0x6b, 0x0c, 0x5e, 0x1a, 0x90, 0x2f, 0x4d, 0x3e, 0xa1, 0x77, 0x08, 0xc4, 0xde, 0x35, 0x19, 0x62};

// The string libargon2's own high-level API writes for these inputs.
std::string reference_hash(argon2_type type, std::uint32_t version, std::uint32_t t, std::uint32_t m,
                           std::uint32_t p, std::string_view password, const Bytes& salt,
                           std::size_t hash_len = kHashBytes) {
  // Leaves room for the closing NUL, which the string constructor at the end relies on to find
  // where the text stops.
  std::vector<char> encoded(argon2_encodedlen(t, m, p, static_cast<std::uint32_t>(salt.size()),
                                              static_cast<std::uint32_t>(hash_len), type) +
                            1);
  // The null pointer stands where the raw hash would go: the encoded text is the sole output
  // wanted. The passes come before the memory here, the reverse of the m, t, p order in the text.
  int rc = argon2_hash(t, m, p, password.data(), password.size(), salt.data(), salt.size(), nullptr, hash_len,
                       encoded.data(), encoded.size(), type, version);
  // ASSERT would not compile in a function that returns a value, so a refusal is recorded and the
  // caller goes on with whatever the zeroed buffer holds.
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  return std::string(encoded.data());
}

// Starts from the default settings so that fields not named here, such as the version and the
// optional data, keep their defaults. A test that needs another version or salt sets it on the
// returned copy.
Argon2Phc small_settings(Argon2Variant variant = Argon2Variant::Argon2id, std::uint32_t p = 1) {
  Argon2Phc settings = default_hash_settings(kSalt);
  settings.variant = variant;
  settings.m_cost = kSmallM;
  settings.t_cost = kSmallT;
  settings.p_cost = p;
  return settings;
}

// Edits the first match, so callers put enough of the delimiters in `from` to hit the right field,
// as in "t=1," or "$v=16$". A missing match fails the test; otherwise a case could pass while
// checking the unedited string.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  // std::string::replace throws when given npos as its position, which would hide the clearer
  // message above.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Counts units, not bytes: eight of the 4-byte emoji make a string of 32 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The range is 8 to 128 code points, both ends included. Seven emoji are 28 bytes and 14 UTF-16
// units, so either of those counts would let them in, yet they are refused. At the other end, 128
// emoji are 512 bytes and are accepted.
TEST(PasswordLength, CountsScalarValuesNotBytesOrUtf16Units) {
  const std::string e_acute = "\xc3\xa9";           // 2 bytes, 1 unit
  const std::string emoji = "\xf0\x9f\x98\x80";     // 4 bytes, 2 UTF-16 units
  const std::string decomposed = "e\xcc\x81";       // e + combining acute: 2 values
  // The flag says whether the length is accepted. Four decomposed letters look like 4 characters
  // but hold 8 code points, so they pass. The padded word has 10 characters and would drop to 6,
  // below the minimum, if it were trimmed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {repeat("a", 7), false},
      {repeat("a", 8), true},
      {repeat("a", 128), true},
      {repeat("a", 129), false},
      {repeat(e_acute, 7), false},
      {repeat(e_acute, 8), true},
      {repeat(emoji, 7), false},
      {repeat(emoji, 8), true},
      {repeat(emoji, 100), true},  // 200 UTF-16 units
      {repeat(emoji, 128), true},
      {repeat(emoji, 129), false},
      {repeat(decomposed, 4), true},
      {"  spaces  ", true},  // never trimmed
  };
  for (const auto& [password, accepted] : cases) {
    Status status = check_password_length(password);
    ASSERT_EQ(status.has_value(), accepted) << password;
    if (accepted) continue;
    // Too short and too long share one error, so the message has to state both limits. The context
    // names the field at fault.
    const AppError& error = status.error();
    EXPECT_EQ(error.code, ErrorCode::ValidationFailed);
    EXPECT_EQ(error.message, "Le mot de passe doit contenir entre 8 et 128 caractères.");
    EXPECT_TRUE(error.recoverable);
    EXPECT_FALSE(error.internal_cause);
    EXPECT_EQ(error.context, (ErrorContext{{"field", std::string("password")}}));
  }
}

TEST(PasswordRules, AChangeMustNameTheCurrentPassword) {
  // Leaving the current password out gives the same error as getting it wrong, not a validation
  // error.
  auto missing = require_current_password(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), invalid_password_error());
  // A given value comes back unchanged. The call sees no stored hash, so comparing the password
  // remains the caller's job.
  std::optional<std::string> given = "anything";
  EXPECT_EQ(*require_current_password(given), "anything");
}

// The raw-context path and our encoder must write exactly what libargon2's
// own encoder writes, or strings would not travel between the two.
TEST(PasswordHash, WritesTheSameStringAsLibargon2) {
  // The variant and the type name one algorithm in two enums, ours and libargon2's. A row must set
  // both to the same one, or the two strings cannot match.
  struct Case {
    Argon2Variant variant;
    argon2_type type;
    std::uint32_t version;
    std::uint32_t p;
    std::size_t hash_len;
  };
  // Besides the variants, the rows vary the version, the lanes and the hash length. The lengths 10
  // and 64 are the shortest and longest that argon2_from_phc accepts.
  const std::vector<Case> cases = {
      {Argon2Variant::Argon2id, Argon2_id, ARGON2_VERSION_13, 1, 32},
      {Argon2Variant::Argon2i, Argon2_i, ARGON2_VERSION_13, 1, 32},
      {Argon2Variant::Argon2d, Argon2_d, ARGON2_VERSION_13, 1, 32},
      {Argon2Variant::Argon2id, Argon2_id, ARGON2_VERSION_10, 1, 32},
      {Argon2Variant::Argon2id, Argon2_id, ARGON2_VERSION_13, 4, 32},
      {Argon2Variant::Argon2i, Argon2_i, ARGON2_VERSION_10, 2, 10},
      {Argon2Variant::Argon2d, Argon2_d, ARGON2_VERSION_13, 3, 64},
  };
  const std::string password = "correct horse battery";
  for (const Case& c : cases) {
    Argon2Phc settings = small_settings(c.variant, c.p);
    // The version takes part in the computation as well as in the text, so it has to be set before
    // hashing.
    settings.version = c.version;
    auto ours = hash_password_with(password, settings, c.hash_len);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, reference_hash(c.type, c.version, kSmallT, kSmallM, c.p, password, kSalt, c.hash_len));
  }
}

// The one place the real costs are computed against libargon2; the same
// string, stripped of its version and costs, must verify through the defaults.
TEST(PasswordHash, RealCostsMatchLibargon2AndAreTheDefaults) {
  // The literal is split because a hex escape takes as many hex digits as follow: without the
  // break, the "e" of "essai" would be read as part of \x99.
  const std::string password = "mot de passe d\xe2\x80\x99" "essai";
  auto ours = hash_password_with(password, default_hash_settings(kSalt));
  ASSERT_TRUE(ours);
  // Enough for the 97 characters of this string and its NUL.
  std::vector<char> encoded(128);
  // Two passes, 19456 KiB (19 MiB) and one lane, written out as numbers so that a change to our
  // defaults shows up here as a mismatch.
  ASSERT_EQ(argon2id_hash_encoded(2, 19456, 1, password.data(), password.size(), kSalt.data(), kSalt.size(), 32,
                                  encoded.data(), encoded.size()),
            ARGON2_OK);
  const std::string reference(encoded.data());
  EXPECT_EQ(*ours, reference);

  // Turns "$argon2id$v=19$m=19456,t=2,p=1$salt$hash" into "$argon2id$salt$hash". Each edit takes
  // one trailing dollar with it, since an empty field would break the grammar.
  std::string bare = replace(replace(reference, "v=19$", ""), "m=19456,t=2,p=1$", "");
  EXPECT_EQ(bare, "$argon2id$" + b64_encode(kSalt) + reference.substr(reference.rfind('$')));
  // The digest was computed with version 19 and the real costs. These shortened strings verify
  // just when the reader fills the gaps with those same values.
  for (const std::string& text :
       {replace(reference, "v=19$", ""), replace(reference, "m=19456,t=2,p=1$", ""), bare})
    EXPECT_TRUE(verify_password_hash(password, text)) << text;
}

TEST(PasswordHash, NewHashesUseTheRealCostsAndAFreshUuidSalt) {
  const std::string password = "un mot de passe";
  auto first = hash_password(password);
  auto second = hash_password(password);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  // The length adds up as 31 characters of prefix, 22 for the 16-byte salt, one dollar and 43 for
  // the 32-byte hash: 97.
  for (const std::string& text : {*first, *second}) {
    EXPECT_EQ(text.size(), 97u);
    EXPECT_EQ(text.substr(0, 31), "$argon2id$v=19$m=19456,t=2,p=1$");
    auto argon2 = argon2_from_phc(*parse_phc(text));
    ASSERT_TRUE(argon2);
    ASSERT_EQ(argon2->salt.size(), 16u);
    // A version 4 UUID keeps its version in the high half of byte 6 and the bits 10 at the top of
    // byte 8. The other 122 bits are random.
    EXPECT_EQ(argon2->salt[6] >> 4, 4) << "UUID version";
    EXPECT_EQ(argon2->salt[8] >> 6, 2) << "UUID variant";
  }
  EXPECT_TRUE(verify_password_hash(password, *first));
  EXPECT_TRUE(verify_password_hash(password, *second));
  EXPECT_EQ(verify_password_hash("un mot de passE", *first).error(), invalid_password_error());
}

TEST(PasswordHash, ReportsTheHasherWhenItRefuses) {
  auto no_random = [](void*, std::size_t) -> Status { return Unexpected{io_error()}; };
  // The unary plus turns the captureless lambda into a plain function pointer. With no random
  // bytes there is no salt, and the "password salt: " prefix tells this failure from one in Argon2
  // itself.
  auto salt = hash_password("un mot de passe", +no_random);
  ASSERT_FALSE(salt);
  EXPECT_EQ(salt.error().code, ErrorCode::Unknown);
  EXPECT_TRUE(salt.error().recoverable);
  EXPECT_TRUE(salt.error().message.starts_with("password salt: ")) << salt.error().message;

  Argon2Phc short_salt = small_settings();
  // Four bytes are below the 8 that Argon2 requires, so the library refuses and its own text is
  // passed on.
  short_salt.salt = {1, 2, 3, 4};
  auto hash = hash_password_with("un mot de passe", short_salt);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().code, ErrorCode::Unknown);
  EXPECT_TRUE(hash.error().recoverable);
  EXPECT_EQ(hash.error().message, std::string("password hash: ") + argon2_error_message(ARGON2_SALT_TOO_SHORT));
  // The error text must not carry the password.
  EXPECT_EQ(hash.error().message.find("un mot de passe"), std::string::npos);
}

TEST(PasswordVerify, AcceptsOnlyTheExactPassword) {
  const std::string password = "Caf\xc3\xa9 au lait";  // precomposed é
  auto stored = hash_password_with(password, small_settings());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(verify_password_hash(password, *stored));
  // The password is 13 bytes long. The decomposed form shows that no Unicode normalization takes
  // place, and the last entry passes a length of 14 to keep its trailing NUL, which a C-string
  // comparison would not notice.
  for (const std::string& wrong : {
           std::string(),
           std::string("Caf\xc3\xa9 au lai"),
           std::string("Caf\xc3\xa9 au laitt"),
           std::string("caf\xc3\xa9 au lait"),
           std::string("Caf\xc3\xa9 au lait "),
           std::string("Cafe\xcc\x81 au lait"),  // same text, decomposed
           std::string("Caf\xc3\xa9 au lait\0", 14),
       }) {
    Status status = verify_password_hash(wrong, *stored);
    ASSERT_FALSE(status) << wrong;
    EXPECT_EQ(status.error(), invalid_password_error());
  }
}

TEST(PasswordVerify, ReadsStringsOfEveryVariantAndVersion) {
  const std::string password = "une phrase de passe";
  for (argon2_type type : {Argon2_id, Argon2_i, Argon2_d}) {
    for (std::uint32_t version : {ARGON2_VERSION_13, ARGON2_VERSION_10}) {
      // With three lanes Argon2 rounds the 64 KiB down to 60, a multiple of 4 * 3, for its work
      // area, but still hashes the requested 64. The verifier must therefore pass on the number as
      // written.
      for (std::uint32_t p : {1u, 3u}) {
        std::string stored = reference_hash(type, version, 2, kSmallM, p, password, kSalt);
        EXPECT_TRUE(verify_password_hash(password, stored)) << stored;
        EXPECT_FALSE(verify_password_hash("une phrase de passE", stored)) << stored;
      }
    }
  }
}

TEST(PasswordVerify, ComputesWithWhatTheStringNamesNotTheDefaults) {
  const std::string password = "une phrase de passe";
  // Each edit keeps the string well formed but changes what it means, so the
  // same password must stop matching.
  std::string stored = reference_hash(Argon2_id, ARGON2_VERSION_10, 2, kSmallM, 2, password, kSalt);
  ASSERT_TRUE(verify_password_hash(password, stored));
  // The type, version, costs and associated data are all inputs to Argon2's first hash, so
  // changing one changes the digest. Starting from version 16 matters: removing the field then
  // means 19, a real change.
  for (const std::string& edited : {
           replace(stored, "$argon2id$", "$argon2i$"),
           replace(stored, "$v=16$", "$"),  // absent means 19
           replace(stored, "$v=16$", "$v=19$"),
           replace(stored, "m=64,", "m=72,"),
           replace(stored, "t=2,", "t=3,"),
           replace(stored, "p=2", "p=1"),
           replace(stored, "p=2", "p=2,data=AAAA"),
       }) {
    EXPECT_EQ(verify_password_hash(password, edited).error(), invalid_password_error()) << edited;
  }
  // The parameter order and a key id, which names no key here, change nothing.
  EXPECT_TRUE(verify_password_hash(password, replace(stored, "m=64,t=2,p=2", "p=2,t=2,m=64")));
  EXPECT_TRUE(verify_password_hash(password, replace(stored, "p=2", "p=2,keyid=AAECAwQFBgc")));
}

TEST(PasswordVerify, AssociatedDataIsPartOfTheHash) {
  const std::string password = "une phrase de passe";
  Argon2Phc settings = small_settings();
  // Six bytes fill 8 B64 characters with no bits to spare, so turning the last E into F below is
  // still valid B64 and changes just the last byte, from 4 to 5.
  settings.data = {0x04, 0x04, 0x04, 0x04, 0x04, 0x04};
  auto stored = hash_password_with(password, settings);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(",data=BAQEBAQE$"), std::string::npos) << *stored;
  EXPECT_TRUE(verify_password_hash(password, *stored));
  EXPECT_FALSE(verify_password_hash(password, replace(*stored, ",data=BAQEBAQE", ",data=BAQEBAQF")));
  EXPECT_FALSE(verify_password_hash(password, replace(*stored, ",data=BAQEBAQE", "")));
  // Adding the parameter to the text of a hash made without it does not give the same string: the
  // digest differs too.
  EXPECT_NE(*stored, replace(*hash_password_with(password, small_settings()), "p=1$", "p=1,data=BAQEBAQE$"));
}

TEST(PasswordVerify, MapsStoredStringsToTheirErrors) {
  const std::string password = "une phrase de passe";
  std::string good = *hash_password_with(password, small_settings());
  // Corrupt is not recoverable and invalid is, so mixing them up would change the whole error, not
  // just its code.
  AppError corrupt = new_app_error(ErrorCode::DatabaseCorrupt, "La base locale n’a pas passé le contrôle d’intégrité.",
                                   false);
  AppError invalid = new_app_error(ErrorCode::InvalidPassword, "Le mot de passe est incorrect.", true);
  // Text outside the PHC grammar and costs above our bounds are corrupt; text that parses but
  // cannot be computed or does not match is invalid. So m=7, under Argon2's minimum of 8, is
  // invalid, while t=11 is corrupt. The 17-lane case has 256 KiB, more than the 136 it needs, so
  // the lane bound alone refuses it.
  const std::vector<std::pair<std::string, AppError>> cases = {
      {"", corrupt},
      {password, corrupt},  // the password itself stored in clear
      {good + "$", corrupt},
      {good.substr(0, good.size() - 1) + "=", corrupt},
      {replace(good, "$argon2id$", "$ARGON2ID$"), corrupt},
      {replace(good, "$argon2id$", "$argon2ds$"), invalid},
      {replace(good, "$v=19$", "$v=20$"), invalid},
      {replace(good, "m=64", "m=64,q=1"), invalid},
      {replace(good, "m=64", "m=7"), invalid},
      {good.substr(0, good.rfind('$')), invalid},
      // Well formed and in bounds, but Argon2 itself refuses a 4-byte salt.
      {replace(good, "$" + b64_encode(kSalt) + "$", "$AQIDBA$"), invalid},
      // Costs no string of ours names: refused before any hashing, or a
      // tampered backup would keep the unlock busy for hours.
      {replace(good, "t=1,", "t=11,"), corrupt},
      {replace(good, "t=1,", "t=4294967295,"), corrupt},
      {replace(good, "m=64,", "m=1048577,"), corrupt},
      {replace(good, "m=64,", "m=4294967295,"), corrupt},
      {replace(good, "m=64,t=1,p=1", "m=256,t=1,p=17"), corrupt},
      // At the bounds the string is computed, and this one does not match.
      {replace(good, "m=64,t=1,p=1", "m=128,t=10,p=16"), invalid},
  };
  for (const auto& [stored, expected] : cases) {
    Status status = verify_password_hash(password, stored);
    ASSERT_FALSE(status) << stored;
    EXPECT_EQ(status.error(), expected) << stored;
  }
}

TEST(PasswordVerify, StoredCostsHaveSaneBounds) {
  // Fields are in t, m, p order, not the order of the text. The bounds are inclusive: 10 passes,
  // 262144 KiB (256 MiB) and 16 lanes. Apart from the last row, each refused row breaks a single
  // bound.
  const struct {
    std::uint32_t t, m, p;
    bool within;
  } cases[] = {
      {10, 262'144, 16, true}, {11, 19456, 1, false}, {2, 262'145, 1, false}, {2, 1'048'576, 1, false},
      {2, 19456, 17, false},     {1, 8, 1, true},       {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFF, false},
  };
  for (const auto& c : cases) {
    Argon2Phc settings = small_settings();
    settings.t_cost = c.t;
    settings.m_cost = c.m;
    settings.p_cost = c.p;
    EXPECT_EQ(within_stored_cost_bounds(settings), c.within) << c.t << " " << c.m << " " << c.p;
  }
}

TEST(ConstantTimeEqual, ComparesLengthsThenEveryByte) {
  // The mismatches sit in the first and the last byte, so a loop that starts late or stops early
  // is caught. The extra trailing zero catches a comparison that pads the shorter side.
  const Bytes a = {1, 2, 3, 4};
  EXPECT_TRUE(constant_time_equal(a, Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2, 3}));
  EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2, 3, 4, 0}));
  EXPECT_FALSE(constant_time_equal(a, Bytes{0, 2, 3, 4}));
  EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2, 3, 5}));
  EXPECT_TRUE(constant_time_equal(Bytes{}, Bytes{}));
}

TEST(Wipe, ClearsAPasswordWhenItsScopeEnds) {
  // Long enough not to fit in the string object itself, so the text lives on the heap.
  std::string secret = "une phrase de passe assez longue pour le tas";
  {
    // The guard works on the caller's string, which must outlive it. The inner braces end its life
    // before the final check.
    ScopedWipe guard(secret);
    EXPECT_FALSE(secret.empty());
  }
  EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace korvane::auth

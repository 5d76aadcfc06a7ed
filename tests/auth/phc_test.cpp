/*
 * Fixes which texts count as PHC strings and what an Argon2 one means. Text passes first through
 * parse_phc, which applies the grammar, then through argon2_from_phc, which checks that the parts
 * describe a computable Argon2 hash and fills in defaults; encode_phc and encode_argon2_phc lead
 * back to text. The B64 tests come first because hashes, salts and the optional parameters are
 * written in that form. The large table runs both reading steps through classify and compares the
 * verdict.
 */
#include "auth/phc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvane::auth {
namespace {

// A 32-byte hash and an 8-byte salt ("somesalt") in B64.
const std::string H = "LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE";
const std::string S = "c29tZXNhbHQ";
// The same values as the defaults, so a string with P and one without it describe the same costs.
const std::string P = "m=19456,t=2,p=1";

// Adds the first dollar only. The tail brings its own, which lets a case leave a field out, double
// a dollar or pass an empty tail for a bare "$argon2id".
std::string with(const std::string& id, const std::string& tail) { return "$" + id + tail; }

TEST(B64, MatchesStandardBase64WithoutPadding) {
  // One, two and three bytes become 2, 3 and 4 characters, with no padding. The last pair reaches
  // the two symbols of the alphabet: its bits split into 62, 63 and 60, which are +, / and 8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8"},
  };
  for (const auto& [plain, encoded] : cases) {
    Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(b64_encode(bytes), encoded);
    EXPECT_EQ(b64_decode(encoded), bytes) << encoded;
  }
}

TEST(B64, RefusesEveryTextButTheCanonicalOne) {
  // "Zg" is "f", and "Zh" differs from it just in the 4 leftover bits, which must be zero. "Z" and
  // "Zm9vY" end in a lone character, 6 bits that cannot make a byte. Accepting such variants would
  // give one value several spellings, and encoding a parsed string might not return its text.
  for (std::string_view text : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zh", "Zm9", " Zg", "Zg\n", "Zm-v", "Zm.v", "Zm_v"})
    EXPECT_FALSE(b64_decode(text).has_value()) << text;
}

TEST(B64, RoundTripsEveryLength) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  // Lengths 0 to 70 pass many times through the three remainders modulo 3, where the encoding ends
  // differently.
  for (std::size_t n = 0; n <= 70; ++n) {
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string text = b64_encode(bytes);
    // The last group has 2, 3 or 4 characters, so a remainder of 1 cannot occur.
    EXPECT_NE(text.size() % 4, 1u);
    EXPECT_EQ(b64_decode(text), bytes) << n;
  }
}

// Accepted means that both reading steps succeed. The other two name the step that refused:
// Malformed the first, Unsupported the second.
enum class Verdict { Accepted, Malformed, Unsupported };

struct PhcCase {
  std::string text;
  Verdict verdict;
};

// The order is fixed, since the second step works on the parts found by the first. A well-formed
// "scrypt" string gets through parse_phc and is turned down by argon2_from_phc.
Verdict classify(const std::string& text) {
  auto phc = parse_phc(text);
  if (!phc) return Verdict::Malformed;
  return argon2_from_phc(*phc) ? Verdict::Accepted : Verdict::Unsupported;
}

// Malformed is the damaged-database answer, Unsupported the wrong-password
// one; the line between them is the PHC grammar.
TEST(Phc, ClassifiesStoredStrings) {
  using V = Verdict;
  // How strict the grammar is depends on the field. A version must be a decimal, so "1a" is
  // Malformed while "-19" is merely Unsupported; a parameter value is loose text at this stage, so
  // "m=abc" is Unsupported. A salt may hold a dot and still parse, but the hash must already be
  // canonical B64. Names, order and repeats are also grammar: a second m or an upper-case M is
  // Malformed.
  const std::vector<PhcCase> cases = {
      // What this system writes, and what it must still read.
      {with("argon2id", "$v=19$" + P + "$" + S + "$" + H), V::Accepted},
      {with("argon2i", "$v=19$" + P + "$" + S + "$" + H), V::Accepted},
      {with("argon2d", "$v=19$" + P + "$" + S + "$" + H), V::Accepted},
      {with("argon2id", "$v=16$" + P + "$" + S + "$" + H), V::Accepted},
      {with("argon2id", "$" + P + "$" + S + "$" + H), V::Accepted},
      {with("argon2id", "$v=19$" + S + "$" + H), V::Accepted},
      {with("argon2id", "$" + S + "$" + H), V::Accepted},
      {with("argon2id", "$v=19$t=2,p=1,m=19456$" + S + "$" + H), V::Accepted},
      {with("argon2id", "$v=19$m=8,t=1,p=1$" + S + "$" + H), V::Accepted},
      {with("argon2id", "$v=19$m=64,t=1,p=8$" + S + "$" + H), V::Accepted},
      {with("argon2id", "$v=19$m=134217720,t=1,p=16777215$" + S + "$" + H), V::Accepted},
      {with("argon2id", "$v=19$m=4294967295,t=4294967295,p=1$" + S + "$" + H), V::Accepted},
      {with("argon2id", "$v=19$" + P + ",keyid=AAECAwQFBgc$" + S + "$" + H), V::Accepted},
      {with("argon2id", "$v=19$" + P + ",data=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8$" + S + "$" + H),
       V::Accepted},
      {with("argon2id", "$v=19$" + P + ",keyid=,data=$" + S + "$" + H), V::Accepted},
      {with("argon2id", "$v=19$" + P + "$" + S + "$AAECAwQFBgcICQ"), V::Accepted},
      {with("argon2id", "$v=19$" + P + "$" + S +
                            "$AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw"),
       V::Accepted},

      // Well formed, but nothing this system can compute.
      {with("argon2ds", "$v=19$" + P + "$" + S + "$" + H), V::Unsupported},
      {with("scrypt", "$v=19$" + P + "$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=20$" + P + "$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=0$" + P + "$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=-19$" + P + "$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=4294967315$" + P + "$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$" + P + ",x=1$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$m=19456,v=19$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$m=7,t=1,p=1$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$m=15,t=1,p=2$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$m=19456,t=0,p=1$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$m=19456,t=2,p=0$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$m=134217728,t=1,p=16777216$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$m=4294967296,t=2,p=1$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$m=019456,t=2,p=1$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$m=+19456,t=2,p=1$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$m=-1,t=2,p=1$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$m=abc,t=2,p=1$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$m=,t=2,p=1$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$" + P + ",keyid=AAECAwQFBgcI$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$" + P + ",keyid=AA.B$" + S + "$" + H), V::Unsupported},
      {with("argon2id", "$v=19$" + P + ",data=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g$" + S + "$" + H),
       V::Unsupported},
      {with("argon2id", "$v=19$" + P), V::Unsupported},
      {with("argon2id", "$v=19$" + P + "$" + S), V::Unsupported},
      {with("argon2id", ""), V::Unsupported},
      {with("argon2id", "$v=19$" + P + "$c29tZ.XNhbHQ$" + H), V::Unsupported},
      {with("argon2id", "$v=19$" + P + "$c29tZ$" + H), V::Unsupported},
      {with("argon2id", "$v=19$" + P + "$" + S + "$AAECAwQFBgcI"), V::Unsupported},
      {with("argon2id", "$v=19$" + P + "$" + S +
                            "$AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A"),
       V::Unsupported},

      // Not a PHC string at all.
      {"", V::Malformed},
      {"$", V::Malformed},
      {"$$", V::Malformed},
      {"plain text", V::Malformed},
      {"argon2id$v=19$" + P + "$" + S + "$" + H, V::Malformed},
      {with("argon2id", "$"), V::Malformed},
      {with("argon2id", "$v=19$" + P + "$" + S + "$" + H + "$"), V::Malformed},
      {with("argon2id", "$v=19$$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$v=19$" + P + "$" + S + "$" + H + "$more"), V::Malformed},
      {with("Argon2id", "$v=19$" + P + "$" + S + "$" + H), V::Malformed},
      {with(std::string(33, 'a'), "$v=19$" + P + "$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$v=1a$" + P + "$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$v=019$" + P + "$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$v=$" + P + "$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$v=19,m=19456$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$v=19$m=19456,,t=2$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$v=19$" + P + ",$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$v=19$m=19456,t$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$v=19$M=19456$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$v=19$m=1=2$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$v=19$m=19456,t=2,p=1,m=19456$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$v=19$m=19456$t=2$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$" + P + "$v=19$" + S + "$" + H), V::Malformed},
      {with("argon2id", "$v=19$" + P + "$s!lt$" + H), V::Malformed},
      {with("argon2id", "$v=19$" + P + "$s\xc3\xa9l$" + H), V::Malformed},
      {with("argon2id", "$v=19$" + P + "$" + S + "$" + H + "="), V::Malformed},
      {with("argon2id", "$v=19$" + P + "$" + S + "$" + H.substr(0, 42) + "F"), V::Malformed},
      {with("argon2id", "$v=19$" + P + "$" + S + "$" + H + "AA"), V::Malformed},
      {with("argon2id", "$v=19$" + P + "$" + S + "$" + H.substr(0, 20) + "." + H.substr(21)), V::Malformed},
      {with("argon2id", "$v=19$" + P + "$" + S + "$" + H + "\n"), V::Malformed},
      {" " + with("argon2id", "$v=19$" + P + "$" + S + "$" + H), V::Malformed},
      {with("argon2id", std::string("$v=19$m=19456\0,t=2,p=1$", 23) + S + "$" + H), V::Malformed},
  };
  // The numeric edges are chosen to catch overflow and the lane rule. Version 4294967315 is 2^32 +
  // 19 and would pass for 19 if cut to 32 bits. Memory must be at least 8 KiB per lane, so m=15
  // fails with 2 lanes, and m=134217720 is exactly 8 * 16777215, the least for the highest lane
  // count. One lane more is refused even with enough memory.
  for (const PhcCase& c : cases) EXPECT_EQ(classify(c.text), c.verdict) << c.text;
}

TEST(Phc, ReadsEveryFieldOfAnArgon2String) {
  auto phc = parse_phc("$argon2i$v=16$m=64,t=3,p=2,keyid=AAECAwQFBgc,data=BAQE$" + S + "$" + H);
  ASSERT_TRUE(phc);
  auto argon2 = argon2_from_phc(*phc);
  ASSERT_TRUE(argon2);
  EXPECT_EQ(argon2->variant, Argon2Variant::Argon2i);
  // The text writes the version in decimal: "v=16" is 0x10, and "v=19" is 0x13.
  EXPECT_EQ(argon2->version, 0x10u);
  EXPECT_EQ(argon2->m_cost, 64u);
  EXPECT_EQ(argon2->t_cost, 3u);
  EXPECT_EQ(argon2->p_cost, 2u);
  // Key id and data arrive decoded, as bytes rather than as the B64 text.
  EXPECT_EQ(argon2->keyid, (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(argon2->data, (Bytes{4, 4, 4}));
  EXPECT_EQ(argon2->salt, Bytes(std::string_view("somesalt").begin(), std::string_view("somesalt").end()));
  EXPECT_EQ(argon2->hash.size(), 32u);
}

TEST(Phc, AbsentVersionAndCostsTakeTheDefaults) {
  // Defaults apply to each cost on its own: t is given and kept, while m and p are filled in.
  auto argon2 = argon2_from_phc(*parse_phc("$argon2d$t=5$" + S + "$" + H));
  ASSERT_TRUE(argon2);
  EXPECT_EQ(argon2->version, 0x13u);
  EXPECT_EQ(argon2->m_cost, 19456u);
  EXPECT_EQ(argon2->t_cost, 5u);
  EXPECT_EQ(argon2->p_cost, 1u);
}

TEST(Phc, EncodingAParsedStringGivesItsTextBack) {
  // encode_phc must add nothing and drop nothing. The cases include a salt without a hash, an
  // empty "keyid=", an identifier that is not Argon2 and a bare identifier; filling in defaults
  // here would change them.
  for (const std::string& text : {
           "$argon2id$v=19$" + P + "$" + S + "$" + H,
           "$argon2i$" + S + "$" + H,
           "$argon2d$v=16$t=1$" + S,
           "$argon2id$v=19$" + P + ",keyid=,data=BAQE$" + S + "$" + H,
           std::string("$x-1$a=b.c/d+e-"),
           std::string("$argon2id"),
       }) {
    auto phc = parse_phc(text);
    ASSERT_TRUE(phc) << text;
    EXPECT_EQ(encode_phc(*phc), text);
    // Comparing the parsed parts as well shows that no field has moved to another place with the
    // text still looking right.
    EXPECT_EQ(parse_phc(encode_phc(*phc)), phc);
  }
}

TEST(Phc, Argon2EncodingIsCanonicalAndRoundTrips) {
  // Variant, salt and hash are set; version and costs stay as a new object has them, so the text
  // below also checks those initial values.
  Argon2Phc argon2;
  argon2.variant = Argon2Variant::Argon2id;
  argon2.salt = Bytes(16, 0xAB);
  argon2.hash = Bytes(32, 0x5C);
  std::string text = encode_argon2_phc(argon2);
  // 31 characters up to the salt, 22 for 16 bytes, one dollar and 43 for 32 bytes.
  EXPECT_EQ(text.size(), 97u);
  EXPECT_EQ(text.substr(0, 31), "$argon2id$v=19$m=19456,t=2,p=1$");
  EXPECT_EQ(argon2_from_phc(*parse_phc(text)), argon2);

  // Optional parameters come after the costs, and only when not empty.
  argon2.variant = Argon2Variant::Argon2d;
  // Moving away from the initial version shows that the field is written from the object. It
  // appears in decimal, as v=16.
  argon2.version = 0x10;
  // Two bytes give the 3 characters "AQI", and the single byte of data gives "Aw". Key id comes
  // before data, and a fixed order is what makes the text canonical.
  argon2.keyid = {1, 2};
  argon2.data = {3};
  text = encode_argon2_phc(argon2);
  EXPECT_TRUE(text.starts_with("$argon2d$v=16$m=19456,t=2,p=1,keyid=AQI,data=Aw$")) << text;
  EXPECT_EQ(argon2_from_phc(*parse_phc(text)), argon2);

  // A string without version or costs is read with the defaults and
  // written back in full.
  EXPECT_EQ(encode_argon2_phc(*argon2_from_phc(*parse_phc("$argon2id$" + S + "$" + H))),
            "$argon2id$v=19$" + P + "$" + S + "$" + H);
}

}  // namespace
}  // namespace korvane::auth

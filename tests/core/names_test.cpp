/*
 * Checks the rules for tag and folder names, colours and database counts, mostly through tables of
 * input and expected result. Validation trims and composes a name but keeps its case; the key made
 * by normalize_name goes further, with compatibility and case folding, so that different spellings
 * compare equal. A shared helper checks that a refusal carries its user-facing message and names
 * the offending field.
 */
#include "core/names.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/casefold_table.h"

namespace korvane {
namespace {

using namespace std::string_literals;

constexpr std::string_view kTagMessage = "Le nom du tag doit contenir entre 1 et 64 caractères visibles.";
constexpr std::string_view kFolderMessage =
    "Le nom du dossier doit contenir entre 1 et 64 caractères visibles, sans / ni \\ .";

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

void expect_validation_error(const AppError& error, std::string_view message, std::string_view field) {
  EXPECT_EQ(error.code, ErrorCode::ValidationFailed);
  EXPECT_TRUE(error.recoverable);
  EXPECT_EQ(error.message, message);
  const DetailValue* value = error.detail("field");
  // A fatal assertion leaves only this helper, not the calling test, but it does keep a missing
  // detail from being dereferenced below.
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::get<std::string>(*value), field);
}

TEST(NameKeys, CompatibilityFormsCaseAndLigaturesShareOneKey) {
  // The sequence E, U+0301, t, É is folded to small letters and then composed, giving "été" with
  // two single é characters. One character can become two, as ß does. Folding looks at no context,
  // so the last Σ becomes σ and not the final form ς. A byte that is not UTF-8 turns into U+FFFD
  // instead of causing an error, so a key comes back even for damaged text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\uFF34\uFF41\uFF47", "tag"},
      {"Straße", "strasse"},
      {"\u1E9E", "ss"},
      {"\uFB01chier", "fichier"},
      {"\u212B", "\u00E5"},
      {"\u01C5", "d\u017E"},
      {"\u0130", "i\u0307"},
      {"I", "i"},  // never the dotless ı
      {"Projet", "projet"},
      {"PROJET", "projet"},
      {"\uFF50\uFF52\uFF4F\uFF4A\uFF45\uFF54", "projet"},
      {"E\u0301t\u00C9", "\u00E9t\u00E9"},  // composed again after folding
      {"ΣΟΦΟΣ", "σοφοσ"},
      {"\u1C90", "\u1C90"},  // Georgian capitals fold only after 10.0
      {"\uA7B8", "\uA7B8"},
      {"", ""},
      {"a\xFFz", "a\uFFFDz"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(normalize_name(name), key) << name;
}

TEST(NameKeys, CaseFoldingTableIsUnicodeTen) {
  std::size_t common = 0, full = 0;
  for (std::size_t i = 0; i < kCaseFoldTableSize; ++i) {
    const CaseFoldEntry& e = kCaseFoldTable[i];
    // Strictly rising codes also mean that no code has two entries, so a mapping can't be
    // ambiguous.
    if (i > 0) {
      EXPECT_LT(kCaseFoldTable[i - 1].code, e.code);
    }
    (e.status == 'C' ? common : full) += 1;
  }
  // Everything not marked 'C' is counted as full, so an entry with another status would upset the
  // second total.
  EXPECT_EQ(common, 1297u);
  EXPECT_EQ(full, 104u);

  // Statuses S and T are not used: U+1E9E folds fully, Turkic I does not apply.
  EXPECT_EQ(case_fold("\u1E9E"), "ss");
  EXPECT_EQ(case_fold("I\u0130"), "ii\u0307");
  EXPECT_EQ(case_fold("\u1F88"), "\u1F00\u03B9");  // F mapping, not the simple one
  EXPECT_EQ(case_fold("\uFB03"), "ffi");            // three characters
  // Folding alone keeps compatibility forms: only NFKC turns them into ASCII.
  EXPECT_EQ(case_fold("\uFF34\u2160"), "\uFF54\u2170");

  // In ASCII only A to Z fold, each to its small letter; every other byte,
  // NUL included, stays, in ASCII text as beside other characters.
  std::string ascii;
  std::string folded;
  // Characters are appended one at a time, so the NUL at position 0 becomes part of the string
  // instead of ending it.
  for (int c = 0; c < 128; ++c) {
    ascii += static_cast<char>(c);
    folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  EXPECT_EQ(case_fold(ascii), folded);
  EXPECT_EQ(case_fold(ascii + "\u00C9"), folded + "\u00E9");
  EXPECT_EQ(case_fold("/Docs/Rapport FINAL.PDF"), "/docs/rapport final.pdf");
}

struct NameCase {
  std::string raw;
  std::optional<std::string> cleaned;  // absent: refused
};

TEST(NameValidation, TagNamesAreTrimmedComposedAndBounded) {
  // The limit is counted after composing: 64 times e with U+0301 is 128 code points as typed but
  // 64 as é, so it passes. Nor are bytes counted, since 64 emoji take 256 bytes and pass while 65
  // are refused. The s suffix on "a\0b" keeps the NUL and what follows it; without it the string
  // would be the acceptable name "a".
  const std::vector<NameCase> cases = {
      {"  Projet  ", "Projet"},
      {"\t\u00A0\u3000Projet\u2029\u0085", "Projet"},
      {"Deux  mots", "Deux  mots"},  // inner space is kept, not collapsed
      {"   ", std::nullopt},
      {"\t\u00A0\u3000\u202F", std::nullopt},
      {"", std::nullopt},
      {repeat("a", 64), repeat("a", 64)},
      {repeat("a", 65), std::nullopt},
      {repeat("e\u0301", 64), repeat("\u00E9", 64)},
      {repeat("\U0001F600", 64), repeat("\U0001F600", 64)},
      {repeat("\U0001F600", 65), std::nullopt},
      {"a\u0085b", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\x7F", std::nullopt},
      {"a\0b"s, std::nullopt},
      {"a\u00ADb", "a\u00ADb"},
      // Scripts and emoji need the joiners and variation selectors.
      {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
      {"\U0001F468\u200D\U0001F467 \u2764\uFE0F", "\U0001F468\u200D\U0001F467 \u2764\uFE0F"},
      // Names that read as another: reordered, or split without a trace.
      {"facture\u202Efdp.exe", std::nullopt},
      {"\u202Etnegru", std::nullopt},
      {"urg\u200Bent", std::nullopt},
      {"a\u2066b\u2069", std::nullopt},
      {"a\u200Fb", std::nullopt},
      {"a\u061Cb", std::nullopt},
      {"urg\u2060ent", std::nullopt},
      {"\uFEFFurgent", std::nullopt},
      // Nothing that draws: not a visible name.
      {"\u200D", std::nullopt},
      {"\u200C \u00AD\uFE0F", std::nullopt},
      {"\u3164", std::nullopt},
      {"\U000E0001\U000E0041", std::nullopt},
      {"\uE000\U000E0001", "\uE000\U000E0001"},  // private use and format characters
      {"Clients/2024", "Clients/2024"},
      {"a\\b", "a\\b"},
      {"\u200B", std::nullopt},
      {"ok\xC3", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    // Adds the raw name to any failure in this round, including those reported from inside the
    // helper.
    SCOPED_TRACE("raw: " + c.raw);
    auto result = validate_tag_name(c.raw);
    if (c.cleaned) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *c.cleaned);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      expect_validation_error(result.error(), kTagMessage, "name");
    }
  }
}

TEST(NameValidation, FolderNamesAlsoRefuseSlashes) {
  // The same cleaning and length limit as for tags, with the slash and backslash refused on top:
  // "Clients/2024" is a valid tag but not a valid folder.
  const std::vector<NameCase> cases = {
      {" Clients ", "Clients"},
      {"Clients/2024", std::nullopt},
      {"a\\b", std::nullopt},
      {"Clients\uFF0F2024", "Clients\uFF0F2024"},  // NFC keeps the fullwidth solidus
      {"", std::nullopt},
      {repeat("é", 65), std::nullopt},
      {"Factures\u202E4202", std::nullopt},
      {"\u2060\u200D", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("raw: " + c.raw);
    auto result = validate_folder_name(c.raw);
    if (c.cleaned) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *c.cleaned);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      expect_validation_error(result.error(), kFolderMessage, "name");
    }
  }
  // The key of the accepted fullwidth name holds a plain slash after NFKC.
  EXPECT_EQ(normalize_name("Clients\uFF0F2024"), "clients/2024");
}

TEST(Colours, ExactlyHashAndSixHexDigitsAsWritten) {
  // "#A1B2C" with a NUL is seven bytes long, the right length, so it is refused for its last
  // character. An accepted colour may mix upper and lower case.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"#A1B2C3", true}, {"#a1b2c3", true}, {"#000000", true}, {"#fFfFfF", true},
      {"#ABC", false},   {" #A1B2C3", false}, {"#A1B2C3 ", false}, {"A1B2C3", false},
      {"#G1B2C3", false}, {"", false},       {"#A1B2C3D", false}, {"#A1B2C\0"s, false},
      {"\uFF03A1B2C", false},
  };
  for (const auto& [color, valid] : cases) {
    SCOPED_TRACE("color: " + color);
    // Both validators must give the same verdict on every row; they differ only in the message.
    auto tag = validate_tag_color(color);
    auto folder = validate_folder_color(color);
    EXPECT_EQ(tag.has_value(), valid);
    EXPECT_EQ(folder.has_value(), valid);
    if (!valid) {
      expect_validation_error(tag.error(), "La couleur du tag doit utiliser le format #RRGGBB.", "color");
      expect_validation_error(folder.error(), "La couleur du dossier doit utiliser le format #RRGGBB.",
                              "color");
    }
  }
}

TEST(Counts, NegativeSqlCountsMeanADamagedDatabase) {
  // The whole non-negative range of a signed 64-bit integer converts unchanged. A plain cast would
  // turn -1 into 18446744073709551615, so a negative count has to become an error.
  EXPECT_EQ(*count_to_u64(0, "deleted_folders"), 0u);
  EXPECT_EQ(*count_to_u64(INT64_MAX, "removed_associations"), static_cast<std::uint64_t>(INT64_MAX));
  auto negative = count_to_u64(-1, "deleted_folders");
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().code, ErrorCode::DatabaseCorrupt);
  // Unlike the name and colour refusals, which are recoverable, this error is not one that the
  // user can put right by other input.
  EXPECT_FALSE(negative.error().recoverable);
  EXPECT_EQ(negative.error().message, "La base locale n’a pas passé le contrôle d’intégrité.");
  EXPECT_EQ(std::get<std::string>(*negative.error().detail("field")), "deleted_folders");
}

}  // namespace
}  // namespace korvane

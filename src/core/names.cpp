#include "core/names.h"

#include <algorithm>
#include <array>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/casefold_table.h"

namespace korvane {

namespace {

constexpr std::string_view kTagNameMessage =
    "Le nom du tag doit contenir entre 1 et 64 caractères visibles.";
constexpr std::string_view kFolderNameMessage =
    "Le nom du dossier doit contenir entre 1 et 64 caractères visibles, sans / ni \\ .";
constexpr std::string_view kTagColorMessage = "La couleur du tag doit utiliser le format #RRGGBB.";
constexpr std::string_view kFolderColorMessage =
    "La couleur du dossier doit utiliser le format #RRGGBB.";

static_assert(MAX_NAME_CHARS == 64, "the name messages spell the bound out");

// The Unicode White_Space property, fixed here so that trimming does not move
// with the system's Unicode data.
bool is_white_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// General category Cc.
bool is_control(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Characters that draw nothing (the Default_Ignorable_Code_Point property,
// fixed here like White_Space): a name needs at least one that does.
bool is_invisible(UChar32 c) {
  return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
         c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFF8) ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
         (c >= 0xE0000 && c <= 0xE0FFF);
}

// Refused anywhere in a name: the bidirectional controls, which reorder what
// follows them ("facture\u202Efdp.exe"), and the zero-width characters that
// split a word without a trace. The joiners, variation selectors and the soft
// hyphen stay: scripts and emoji need them.
bool is_deceptive(UChar32 c) {
  return c == 0x61C || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

// Decodes well-formed UTF-8; nullopt on any ill-formed sequence.
std::optional<std::u32string> decode_strict(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// NFC/NFKC data ship inside ICU; should loading ever fail, the text is left
// as it is rather than failing a function that must not fail.
icu::UnicodeString normalized(const icu::Normalizer2* form, const icu::UnicodeString& text) {
  if (form == nullptr) return text;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = form->normalize(text, status);
  return U_SUCCESS(status) ? out : text;
}

const icu::Normalizer2* nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? form : nullptr;
}

const icu::Normalizer2* nfkc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form = icu::Normalizer2::getNFKCInstance(status);
  return U_SUCCESS(status) ? form : nullptr;
}

icu::UnicodeString fold(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    i = text.moveIndex32(i, 1);
    if (const CaseFoldEntry* entry = find_case_folding(static_cast<char32_t>(c))) {
      for (std::uint8_t k = 0; k < entry->length; ++k) out.append(static_cast<UChar32>(entry->mapped[k]));
    } else {
      out.append(c);
    }
  }
  return out;
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

AppError name_error(std::string_view message) {
  return validation_error(message).with_detail_text("field", "name");
}

Result<std::string> validate_name(std::string_view raw, bool folder) {
  const std::string_view message = folder ? kFolderNameMessage : kTagNameMessage;
  // Names arrive as JSON text and are valid UTF-8; anything else is refused
  // rather than stored half-replaced.
  auto chars = decode_strict(raw);
  if (!chars) return Unexpected{name_error(message)};
  std::u32string_view view = *chars;
  while (!view.empty() && is_white_space(static_cast<UChar32>(view.front()))) view.remove_prefix(1);
  while (!view.empty() && is_white_space(static_cast<UChar32>(view.back()))) view.remove_suffix(1);

  icu::UnicodeString cleaned = normalized(
      nfc(), icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(view.data()),
                                           static_cast<int32_t>(view.size())));
  const int32_t count = cleaned.countChar32();
  if (count < 1 || static_cast<std::size_t>(count) > MAX_NAME_CHARS) return Unexpected{name_error(message)};
  bool visible = false;
  for (int32_t i = 0; i < cleaned.length(); i = cleaned.moveIndex32(i, 1)) {
    UChar32 c = cleaned.char32At(i);
    if (is_control(c) || is_deceptive(c)) return Unexpected{name_error(message)};
    if (folder && (c == '/' || c == '\\')) return Unexpected{name_error(message)};
    visible = visible || (!is_invisible(c) && !is_white_space(c));
  }
  if (!visible) return Unexpected{name_error(message)};
  return to_utf8(cleaned);
}

bool is_hex_color(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return false;
  return std::all_of(color.begin() + 1, color.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

Status validate_color(std::string_view color, std::string_view message) {
  if (is_hex_color(color)) return ok();
  return Unexpected{validation_error(message).with_detail_text("field", "color")};
}

}  // namespace

const CaseFoldEntry* find_case_folding(char32_t code) {
  const CaseFoldEntry* end = kCaseFoldTable + kCaseFoldTableSize;
  const CaseFoldEntry* it = std::lower_bound(
      kCaseFoldTable, end, code, [](const CaseFoldEntry& e, char32_t c) { return e.code < c; });
  return (it != end && it->code == code) ? it : nullptr;
}

namespace {

// ASCII text folds byte for byte through the same table: paths and
// extensions are mostly ASCII, and the round trip through UTF-16 costs
// several times the fold itself.
struct AsciiFolds {
  std::array<char, 128> folded{};
  bool usable = true;  // every ASCII character folds to one ASCII character
};

const AsciiFolds& ascii_folds() {
  static const AsciiFolds table = [] {
    AsciiFolds t;
    for (char32_t c = 0; c < 128; ++c) {
      const CaseFoldEntry* entry = find_case_folding(c);
      if (entry != nullptr && (entry->length != 1 || entry->mapped[0] >= 128)) t.usable = false;
      t.folded[c] = static_cast<char>(entry != nullptr ? entry->mapped[0] : c);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string case_fold(std::string_view text) {
  const AsciiFolds& ascii = ascii_folds();
  if (ascii.usable && std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 128; })) {
    std::string out(text);
    for (char& c : out) c = ascii.folded[static_cast<unsigned char>(c)];
    return out;
  }
  return to_utf8(fold(icu::UnicodeString::fromUTF8(text)));
}

std::string normalize_name(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  return to_utf8(normalized(nfc(), fold(normalized(nfkc(), s))));
}

Result<std::string> validate_tag_name(std::string_view raw) { return validate_name(raw, false); }
Result<std::string> validate_folder_name(std::string_view raw) { return validate_name(raw, true); }

Status validate_tag_color(std::string_view color) { return validate_color(color, kTagColorMessage); }
Status validate_folder_color(std::string_view color) {
  return validate_color(color, kFolderColorMessage);
}

Result<std::uint64_t> count_to_u64(std::int64_t count, std::string_view column) {
  if (count < 0) return Unexpected{integrity_error().with_detail_text("field", column)};
  return static_cast<std::uint64_t>(count);
}

}  // namespace korvane

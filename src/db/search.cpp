/*
 * Turns the text of a search box into filters and diagnostics, and writes both as JSON. The text
 * is made valid UTF-8, decoded and cut into tokens; each token is matched against the known
 * prefixes, its value trimmed and checked, and the result given an id and a label. A token that
 * cannot be used leaves a diagnostic and is skipped, while the others still count. Positions are
 * UTF-16 units of the repaired text, not bytes. Ids hash the lower-cased value, so the
 * lower-casing, the hash and the kind names must stay as they are for ids to remain stable.
 */
#include "db/search.h"

#include <cstdint>
#include <map>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "core/utf8.h"

namespace korvane::db {

namespace {

// The value and the position differ in what they cover: offset and length span the source text,
// quotes and escapes included. tag:"a b" has the value tag:a b (7 characters) but length 9.
struct Token {
  std::string value;  // quotes and escapes removed, UTF-8
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Set when the text ended inside a quote: where the quote opened and how far
  // it runs to the token's end.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> open_quote;
};

// Code points above U+FFFF take a surrogate pair in UTF-16, so an emoji moves offsets by 2.
std::uint64_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// Expects a valid code point and checks nothing. U+00E9 takes the second branch and gives the
// bytes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes the code point at bytes[i] of well-formed UTF-8 and advances i.
char32_t decode_at(std::string_view bytes, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  // The lead byte alone decides the length, so `i` must stand at the start of a code point; inside
  // one, a continuation byte would be read as a two-byte lead.
  std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
  i += n;
  return c;
}

std::u32string decode(std::string_view valid_utf8) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound and the string does
  // not grow again.
  out.reserve(valid_utf8.size());
  for (std::size_t i = 0; i < valid_utf8.size();) out += decode_at(valid_utf8, i);
  return out;
}

// Removes White_Space at both ends of well-formed UTF-8.
std::string_view trim(std::string_view text) {
  // The result is a view into `text`, which must outlive it; text that is all whitespace gives an
  // empty view.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_search_whitespace(decode_at(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the last code point, since
    // UTF-8 can only be decoded forwards.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_search_whitespace(decode_at(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }

// Splits on whitespace outside quotes. Each character consumed advances `i` by code points and
// `offset` by UTF-16 units, and the two must move together or later diagnostics point at the wrong
// place.
std::vector<Token> tokenize(std::u32string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  std::uint64_t offset = 0;
  while (true) {
    while (i < text.size() && is_search_whitespace(text[i])) offset += utf16_units(text[i++]);
    // Whitespace at the end of the text stops here and makes no empty token.
    if (i == text.size()) break;

    Token token;
    token.offset = offset;
    char32_t quote = 0;
    std::uint64_t quote_offset = 0;
    while (i < text.size()) {
      const char32_t c = text[i];
      if (quote == 0) {
        if (is_search_whitespace(c)) break;
        // A quote only opens at the start of a value or right after a colon,
        // so apostrophes inside words (l'été) stay ordinary characters.
        if (is_quote(c) && (token.value.empty() || token.value.back() == ':')) {
          quote = c;
          quote_offset = offset;
        } else {
          append_utf8(token.value, c);
        }
        offset += utf16_units(c);
        ++i;
        continue;
      }
      // A closing quote does not end the token: "a b"c is one token with the value a bc.
      if (c == quote) {
        quote = 0;
        offset += 1;
        // Quotes and backslashes are one UTF-16 unit each, hence the fixed steps of 1 here and 2
        // for an escape.
        ++i;
      } else if (c == U'\\' && i + 1 < text.size() && (text[i + 1] == quote || text[i + 1] == U'\\')) {
        // A backslash escapes only the open quote character or another backslash, and only inside
        // quotes. In "C:\Users" it stays in the value, as does one that ends the text.
        append_utf8(token.value, text[i + 1]);
        offset += 2;
        i += 2;
      } else {
        append_utf8(token.value, c);
        offset += utf16_units(c);
        ++i;
      }
    }
    token.length = offset - token.offset;
    // Whitespace does not break a quoted part, so an unclosed quote takes in the rest of the text.
    // For tag:"ab the token is at 0 with length 7 and the quote at 4 with length 3.
    if (quote != 0) token.open_quote = std::pair{quote_offset, offset - quote_offset};
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Negation exists as a prefix for tags alone; -type:x matches no entry and is searched as plain
// text.
struct Prefix {
  std::string_view text;
  SearchFilterKind kind;
  bool negated;
};

// Order matters: -tag: is tried before tag:.
constexpr Prefix kPrefixes[] = {
    {"-tag:", SearchFilterKind::Tag, true},
    {"tag:", SearchFilterKind::Tag, false},
    {"type:", SearchFilterKind::Type, false},
    {"path:", SearchFilterKind::Path, false},
    {"missing:", SearchFilterKind::Missing, false},
};

// Bytes outside A-Z are left alone, so it can run over UTF-8 without damaging a multi-byte
// character, whatever the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
  }
  return true;
}

[[noreturn]] void throw_icu(UErrorCode status) {
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  throw std::runtime_error(std::string("ICU case mapping failed: ") + u_errorName(status));
}

// Full default lower-case mapping with Final_Sigma and no locale tailoring:
// the front end applies the same mapping, and the ids depend on it.
std::string lower_for_id(std::string_view utf8) {
  // ICU counts in int32_t; a lowered text may grow, so keep a wide margin.
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    throw std::length_error("search value too long to lower-case");
  }
  UErrorCode status = U_ZERO_ERROR;
  // No room is kept for a terminator. ICU reports that as a warning, which U_FAILURE does not
  // count as an error.
  std::u16string source(utf16_length(utf8), u'\0');
  int32_t source_length = 0;
  u_strFromUTF8(source.data(), static_cast<int32_t>(source.size()), &source_length, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) throw_icu(status);

  std::u16string lowered(source.size(), u'\0');
  int32_t lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(),
                                        source_length, "", &status);
  // Lower-casing can lengthen the text: U+0130 becomes "i" and a combining dot, two units for one.
  // ICU then returns the length it needs, and the second call has room for it. The status must be
  // cleared first, as ICU calls do nothing when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    lowered.resize(static_cast<std::size_t>(lowered_length));
    lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(),
                                  source_length, "", &status);
  }
  if (U_FAILURE(status)) throw_icu(status);

  int32_t out_length = 0;
  // Asks for the length only. With no buffer an overflow is the expected answer, so it is let
  // through and cleared before the real conversion.
  u_strToUTF8(nullptr, 0, &out_length, lowered.data(), lowered_length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw_icu(status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(out_length), '\0');
  u_strToUTF8(out.data(), out_length, &out_length, lowered.data(), lowered_length, &status);
  if (U_FAILURE(status)) throw_icu(status);
  return out;
}

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a: the byte is mixed in before the multiplication, and the unsigned product wraps modulo
// 2^64 by design.
void fnv_bytes(std::uint64_t& h, std::string_view bytes) {
  for (unsigned char b : bytes) {
    h ^= b;
    h *= kFnvPrime;
  }
}

// Each field goes in as its byte length (8 bytes, little-endian) and its bytes,
// so no two different field splits can hash the same sequence.
void fnv_field(std::uint64_t& h, std::string_view bytes) {
  std::uint64_t length = bytes.size();
  // Shifting fixes the byte order whatever the machine. With the lengths in, "ab" then "c" hashes
  // another sequence than "a" then "bc".
  for (int k = 0; k < 8; ++k) {
    h ^= (length >> (8 * k)) & 0xFF;
    h *= kFnvPrime;
  }
  fnv_bytes(h, bytes);
}

// The repeat number stays outside the hash: a second tag:x gets the same 16 digits as the first
// and ends in -2 instead of -1.
std::string filter_id(SearchFilterKind kind, bool negated, std::string_view lowered, std::uint64_t n) {
  const std::string_view name = search_filter_kind_name(kind);
  std::uint64_t h = kFnvOffsetBasis;
  fnv_field(h, name);
  const char flag = negated ? '\x01' : '\x00';
  // The explicit length matters: read as a C string, the zero flag would be an empty field.
  fnv_field(h, std::string_view(&flag, 1));
  fnv_field(h, lowered);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(16, '0');
  // Filled from the right, lowest four bits last, so small hashes keep their leading zeros.
  for (int k = 15; k >= 0; --k, h >>= 4) hex[static_cast<std::size_t>(k)] = kHex[h & 0xF];

  std::string id = "search-";
  id += name;
  id += negated ? "-not-" : "-is-";
  id += hex;
  id += '-';
  id += std::to_string(n);
  return id;
}

std::string make_label(SearchFilterKind kind, bool negated, std::string_view value) {
  std::string label;
  if (kind != SearchFilterKind::Text) {
    // The literal is enough because parse_search sets `negated` for tags alone. The label uses the
    // standard prefix but keeps the value's case: TAG:Chat is labelled tag:Chat.
    label = negated ? "-tag:" : std::string(search_filter_kind_name(kind)) + ":";
  }
  label += value;
  return label;
}

std::string json_string(std::string_view text) {
  // Compact output with non-ASCII text left as UTF-8. The replace handler puts U+FFFD for invalid
  // bytes, where the default would throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// These names go into the ids and the JSON, so renaming one changes the ids of its filters.
std::string_view search_filter_kind_name(SearchFilterKind kind) {
  switch (kind) {
    case SearchFilterKind::Text: return "text";
    case SearchFilterKind::Tag: return "tag";
    case SearchFilterKind::Type: return "type";
    case SearchFilterKind::Path: return "path";
    case SearchFilterKind::Missing: return "missing";
  }
  return "text";
}

// Serves both splitting and trimming. No-break spaces separate terms too, while the zero-width
// space U+200B does not.
bool is_search_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Quotes count as text here: a pair of empty quotes is not blank, though parse_search makes no
// filter of it.
bool is_blank_search_text(std::string_view text) { return trim(to_valid_utf8(text)).empty(); }

void push_diagnostic(std::vector<SearchDiagnostic>& diagnostics, std::string_view message,
                     std::uint64_t offset, std::uint64_t length) {
  diagnostics.push_back(SearchDiagnostic{std::string(message), offset, length});
}

// The position is that of the whole token, so the diagnostic for tag: marks the prefix as well. A
// quoted value of spaces is trimmed to nothing and reported the same way.
std::optional<std::string> filter_value(std::string_view remainder, std::uint64_t token_offset,
                                        std::uint64_t token_length,
                                        std::vector<SearchDiagnostic>& diagnostics) {
  const std::string_view value = trim(remainder);
  if (value.empty()) {
    push_diagnostic(diagnostics, search_messages::kValueExpected, token_offset, token_length);
    return std::nullopt;
  }
  return std::string(value);
}

ParsedSearch parse_search(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  const std::vector<Token> tokens = tokenize(decode(valid));

  ParsedSearch result;
  // Repeats of one (kind, negated, lower-cased value) are numbered so that
  // every chip keeps a distinct id.
  std::map<std::tuple<SearchFilterKind, bool, std::string>, std::uint64_t> repeats;

  for (const Token& token : tokens) {
    // Reported without dropping the token: tag:"ab still gives the filter ab. A lone tag:" gets
    // this diagnostic and then the one for the absent value.
    if (token.open_quote) {
      push_diagnostic(result.diagnostics, search_messages::kUnclosedQuote, token.open_quote->first,
                      token.open_quote->second);
    }

    const Prefix* prefix = nullptr;
    for (const Prefix& candidate : kPrefixes) {
      // Compared after quotes were removed, so "tag:a" in quotes is a tag filter too, and letter
      // case does not matter.
      if (token.value.size() >= candidate.text.size() &&
          equals_ascii_nocase(std::string_view(token.value).substr(0, candidate.text.size()), candidate.text)) {
        prefix = &candidate;
        break;
      }
    }

    SearchFilterKind kind = SearchFilterKind::Text;
    bool negated = false;
    std::string value;
    std::string lowered;
    if (prefix == nullptr) {
      const std::string_view term = trim(token.value);
      // Only quotes lead here, as in "" or " ", because unquoted whitespace never enters a token.
      if (term.empty()) {
        push_diagnostic(result.diagnostics, search_messages::kEmptyTerm, token.offset, token.length);
        continue;
      }
      value = term;
      lowered = lower_for_id(value);
    } else if (prefix->kind == SearchFilterKind::Missing) {
      // Does not use filter_value, so an empty missing: gets the message about the boolean. TRUE
      // and true are both stored as "true", which needs no further lower-casing.
      const std::string_view flag = trim(std::string_view(token.value).substr(prefix->text.size()));
      if (equals_ascii_nocase(flag, "true")) {
        value = "true";
      } else if (equals_ascii_nocase(flag, "false")) {
        value = "false";
      } else {
        push_diagnostic(result.diagnostics, search_messages::kMissingBoolean, token.offset, token.length);
        continue;
      }
      kind = SearchFilterKind::Missing;
      lowered = value;
    } else {
      std::optional<std::string> remainder = filter_value(std::string_view(token.value).substr(prefix->text.size()),
                                                          token.offset, token.length, result.diagnostics);
      if (!remainder) continue;
      kind = prefix->kind;
      negated = prefix->negated;
      value = std::move(*remainder);
      lowered = lower_for_id(value);
    }

    // A new key starts at 0, so the first filter gets 1. For "chat Chat" both lower to chat and
    // get 1 and 2; tokens skipped above use up no number.
    const std::uint64_t n = ++repeats[std::tuple{kind, negated, lowered}];

    SearchFilter filter;
    filter.id = filter_id(kind, negated, lowered, n);
    filter.label = make_label(kind, negated, value);
    // Moves the value out, so the id and label must be made before it.
    filter.value = std::move(value);
    filter.negated = negated;
    filter.kind = kind;
    result.filters.push_back(std::move(filter));
  }
  return result;
}

// The result is a JSON string with its quotes, ready to be placed after a key.
std::string serialize_search_filter_kind(SearchFilterKind kind) {
  return json_string(search_filter_kind_name(kind));
}

std::string serialize_negated_field(bool negated) { return negated ? "true" : "false"; }

std::string serialize_search_filter(const SearchFilter& filter) {
  // Joining the text by hand fixes the field order; an nlohmann::json object would sort its keys.
  std::string out = "{\"id\":";
  out += json_string(filter.id);
  out += ",\"kind\":";
  out += serialize_search_filter_kind(filter.kind);
  out += ",\"value\":";
  out += json_string(filter.value);
  out += ",\"label\":";
  out += json_string(filter.label);
  out += ",\"negated\":";
  out += serialize_negated_field(filter.negated);
  out += '}';
  return out;
}

std::string serialize_search_diagnostic(const SearchDiagnostic& diagnostic) {
  std::string out = "{\"offset\":";
  out += std::to_string(diagnostic.offset);
  out += ",\"length\":";
  out += std::to_string(diagnostic.length);
  out += ",\"message\":";
  out += json_string(diagnostic.message);
  out += '}';
  return out;
}

std::string serialize_parsed_search(const ParsedSearch& search) {
  std::string out = "{\"filters\":[";
  for (std::size_t k = 0; k < search.filters.size(); ++k) {
    // The comma goes before each element but the first, so an empty list gives [] and none trails.
    if (k > 0) out += ',';
    out += serialize_search_filter(search.filters[k]);
  }
  out += "],\"diagnostics\":[";
  for (std::size_t k = 0; k < search.diagnostics.size(); ++k) {
    if (k > 0) out += ',';
    out += serialize_search_diagnostic(search.diagnostics[k]);
  }
  out += "]}";
  return out;
}

}  // namespace korvane::db

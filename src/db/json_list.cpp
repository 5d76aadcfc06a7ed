/*
 * Builds JSON array text in a single string: each add writes its own '[' or ',' before the value,
 * so only the closing bracket is missing until take() ends it.
 */
#include "db/json_list.h"

#include <utility>

#include "core/utf8.h"

namespace korvane::db {

bool JsonList::can_carry(std::string_view text) { return is_valid_utf8(text); }

void JsonList::separate() {
  text_.push_back(count_ == 0 ? '[' : ',');
  ++count_;
}

void JsonList::add_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  separate();
  text_.push_back('"');
  for (char c : text) {
    // Unsigned, because where char is signed a UTF-8 byte from 0x80 up would compare below 0x20
    // and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text_.push_back('\\');
      text_.push_back(c);
    } else if (byte < 0x20) {
      text_.append("\\u00");
      text_.push_back(kHex[byte >> 4]);
      text_.push_back(kHex[byte & 0x0f]);
    } else {
      text_.push_back(c);
    }
  }
  text_.push_back('"');
}

void JsonList::add_integer(std::int64_t value) {
  separate();
  text_.append(std::to_string(value));
}

std::string JsonList::take() {
  // With no value added, no '[' was written yet; the result is still "[]".
  std::string out = count_ == 0 ? std::string("[") : std::move(text_);
  out.push_back(']');
  // A moved-from string has unspecified contents.
  text_.clear();
  count_ = 0;
  return out;
}

std::string json_integer_list(std::span<const std::int64_t> values) {
  JsonList list;
  for (std::int64_t value : values) list.add_integer(value);
  return list.take();
}

}  // namespace korvane::db

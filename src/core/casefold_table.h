// The program's own case-folding table (Unicode 10.0, statuses C and F),
// generated into casefold_table.cpp by tools/gen_casefold.py. It is frozen so
// that stored name keys never change with the system's Unicode data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane {

struct CaseFoldEntry {
  char32_t code;
  char status;          // 'C' (common, one character) or 'F' (full, one to three)
  std::uint8_t length;  // characters used in `mapped`
  char32_t mapped[3];
};

// Sorted by `code`, each code point once.
extern const CaseFoldEntry kCaseFoldTable[];
extern const std::size_t kCaseFoldTableSize;

// The entry of one character, or nullptr when it folds to itself.
const CaseFoldEntry* find_case_folding(char32_t code);

}  // namespace korvane

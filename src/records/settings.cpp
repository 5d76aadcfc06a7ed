/*
 * Turns the theme and language settings into lowercase texts and back; parsing is exact, so "Dark"
 * or an empty text gives none, not a default.
 */
#include "records/settings.h"

namespace korvane {

std::string_view theme_name(ThemePreference theme) {
  switch (theme) {
    case ThemePreference::System: return "system";
    case ThemePreference::Light: return "light";
    case ThemePreference::Dark: return "dark";
  }
  // Reached only by a value outside the enumeration, such as one cast from a number.
  return "system";
}

std::optional<ThemePreference> parse_theme(std::string_view text) {
  if (text == "system") return ThemePreference::System;
  if (text == "light") return ThemePreference::Light;
  if (text == "dark") return ThemePreference::Dark;
  return std::nullopt;
}

std::string_view language_name(Language language) { return language == Language::Fr ? "fr" : "en"; }

std::optional<Language> parse_language(std::string_view text) {
  if (text == "fr") return Language::Fr;
  if (text == "en") return Language::En;
  return std::nullopt;
}

}  // namespace korvane

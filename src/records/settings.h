// The application's configuration: the one row of the settings table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane {

// The order matters: as_str and parse in records/inputs.h use the value as an index into the
// EnumWire texts, so Light, index 1, must stay paired with "light". The same holds for Language.
enum class ThemePreference : std::uint8_t { System, Light, Dark };
enum class Language : std::uint8_t { Fr, En };

std::string_view theme_name(ThemePreference theme);
std::optional<ThemePreference> parse_theme(std::string_view text);
std::string_view language_name(Language language);
std::optional<Language> parse_language(std::string_view text);

struct IndexingSettings {
  bool watch_changes = true;
  bool rescan_on_startup = true;
  bool include_hidden_files = false;
  bool include_system_files = false;
  bool follow_reparse_points = false;
  bool operator==(const IndexingSettings&) const = default;
};

struct BehaviorSettings {
  bool open_on_double_click = true;
  bool confirm_before_remove = true;
  bool operator==(const BehaviorSettings&) const = default;
};

struct Settings {
  ThemePreference theme = ThemePreference::System;
  Language language = Language::Fr;
  IndexingSettings indexing;
  BehaviorSettings behavior;
  // Takes part in the comparison below, so two records with equal settings but different times are
  // unequal.
  std::optional<std::int64_t> updated_at;
  bool operator==(const Settings&) const = default;
};

// An optional holding false is itself true in a condition. Test whether it has a value first, then
// read the value, or switching a setting off looks like switching it on.
struct UpdateIndexingSettingsInput {
  std::optional<bool> watch_changes;
  std::optional<bool> rescan_on_startup;
  std::optional<bool> include_hidden_files;
  std::optional<bool> include_system_files;
  std::optional<bool> follow_reparse_points;
};

struct UpdateBehaviorSettingsInput {
  std::optional<bool> open_on_double_click;
  std::optional<bool> confirm_before_remove;
};

// A partial patch: absent members keep the stored value.
struct UpdateSettingsInput {
  std::optional<ThemePreference> theme;
  std::optional<Language> language;
  // Absence has two levels: the whole part may be missing, or it may be given with some or all of
  // its members empty.
  std::optional<UpdateIndexingSettingsInput> indexing;
  std::optional<UpdateBehaviorSettingsInput> behavior;
};

}  // namespace korvane

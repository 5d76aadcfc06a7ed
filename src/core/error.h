// The one error record of the program and the mapping of lower failures onto it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>



namespace korvane {

enum class ErrorCode : std::uint8_t {
  AppNotInitialized,
  DatabaseUnavailable,
  DatabaseCorrupt,
  DatabaseBusy,
  MigrationFailed,
  NotFound,
  AlreadyExists,
  ValidationFailed,
  AuthenticationRequired,
  InvalidPassword,
  PermissionDenied,
  VolumeOffline,
  ItemMissing,
  PathNotAllowed,
  ScanInProgress,
  ScanCancelled,
  BackupInvalid,
  BackupVersionMismatch,
  UnsupportedPlatform,
  Io,
  Unknown,
};

inline constexpr int kErrorCodeCount = 21;

// The camelCase wire name of a code ("appNotInitialized").
std::string_view error_code_name(ErrorCode code);
std::optional<ErrorCode> parse_error_code(std::string_view name);

// A detail value: a string, an unsigned or a signed 64-bit integer.
using DetailValue = std::variant<std::string, std::uint64_t, std::int64_t>;

// Keys sorted by their bytes (std::string compares as unsigned char).
using ErrorContext = std::map<std::string, DetailValue>;

namespace messages {
inline constexpr std::string_view kDatabaseBusy = "La base locale est occupée. Réessaie dans un instant.";
inline constexpr std::string_view kDatabaseCorrupt = "La base locale n’a pas passé le contrôle d’intégrité.";
inline constexpr std::string_view kDatabaseUnavailable = "La base locale est momentanément indisponible.";
inline constexpr std::string_view kIo = "L’opération locale n’a pas pu être effectuée.";
inline constexpr std::string_view kStateUnavailable = "L’état local de l’application est momentanément indisponible.";
inline constexpr std::string_view kNotInitialized = "L’application locale n’est pas encore initialisée.";
inline constexpr std::string_view kAuthenticationRequired = "Déverrouille Korvane pour accéder à la bibliothèque.";
inline constexpr std::string_view kNotFound = "L’élément demandé n’existe plus dans la bibliothèque.";
inline constexpr std::string_view kMigrationFailed = "La mise à niveau de la base locale a échoué.";
inline constexpr std::string_view kOutOfRange = "out of range integral type conversion attempted";
inline constexpr std::string_view kIdNotPositive = "L’identifiant doit être strictement positif.";
inline constexpr std::string_view kNotIndexable = "Ce type d’entrée n’est pas indexable.";
}  // namespace messages

struct AppError {
  ErrorCode code = ErrorCode::Unknown;
  std::string message;
  bool recoverable = true;
  std::optional<std::string> internal_cause;
  std::optional<ErrorContext> context;

  // Builder-style detail adders; a key already present is replaced.
  AppError& with_detail_text(std::string key, std::string_view text) &;
  AppError&& with_detail_text(std::string key, std::string_view text) &&;
  AppError& with_detail_count(std::string key, std::uint64_t value) &;
  AppError&& with_detail_count(std::string key, std::uint64_t value) &&;
  AppError& with_detail_number(std::string key, std::int64_t value) &;
  AppError&& with_detail_number(std::string key, std::int64_t value) &&;

  // The value of a detail, if present (for tests and callers that branch on it).
  const DetailValue* detail(std::string_view key) const;

  bool operator==(const AppError&) const = default;
};

AppError new_app_error(ErrorCode code, std::string_view message, bool recoverable);
AppError already_exists_error(std::string_view message);
AppError validation_error(std::string_view message);
// The lower failure is discarded: its text never reaches the record.
AppError io_error();
// The usual not-found error, with `entity` and `id`.
AppError not_found_error(std::string_view entity, std::int64_t id);
// `databaseCorrupt`, not recoverable: a stored value outside its allowed set.
AppError integrity_error();
// `unknown`, recoverable: the state behind a poisoned lock.
AppError poisoned_lock_error();

// The JSON string of the code's name, e.g. "\"io\"".
std::string serialize_error_code(ErrorCode code);
// Compact text form, members in declaration order, context keys sorted.
std::string serialize_app_error(const AppError& error);
// Value form: an object whose members come out sorted by key.
nlohmann::json app_error_to_json(const AppError& error);
// Reads the value form back (harness clients and tests); nullopt when malformed.
std::optional<AppError> app_error_from_json(const nlohmann::json& value);

}  // namespace korvane

/*
 * Builds the error record, maps its codes to wire names and turns the record into JSON in two
 * forms. The factory functions go through new_app_error, which leaves cause and context unset; the
 * detail adders create the context on first use. Codes and names are matched by position in one
 * table. serialize_app_error writes text directly, while app_error_to_json builds a value that
 * app_error_from_json can read back.
 */
#include "core/error.h"

#include <array>

#include <nlohmann/json.hpp>

namespace korvane {

namespace {

// Indexed by the numeric value of ErrorCode, so the order must follow the enum exactly. A name too
// many fails to compile, but one too few leaves an empty name at the end.
constexpr std::array<std::string_view, kErrorCodeCount> kCodeNames = {
    "appNotInitialized",   "databaseUnavailable",    "databaseCorrupt",     "databaseBusy",
    "migrationFailed",     "notFound",               "alreadyExists",       "validationFailed",
    "authenticationRequired", "invalidPassword",     "permissionDenied",    "volumeOffline",
    "itemMissing",         "pathNotAllowed",         "scanInProgress",      "scanCancelled",
    "backupInvalid",       "backupVersionMismatch",  "unsupportedPlatform", "io",
    "unknown",
};

// The replace handler matters: by default dump throws on ill-formed UTF-8, and here such bytes
// become U+FFFD.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each alternative keeps its own JSON kind, so signed and unsigned integers stay distinct in the
// value.
nlohmann::json detail_to_json(const DetailValue& value) {
  return std::visit([](const auto& v) { return nlohmann::json(v); }, value);
}

}  // namespace

// The index is not checked, so the code must be one of the enumerators.
std::string_view error_code_name(ErrorCode code) {
  return kCodeNames[static_cast<std::size_t>(code)];
}

std::optional<ErrorCode> parse_error_code(std::string_view name) {
  for (std::size_t i = 0; i < kCodeNames.size(); ++i)
    if (kCodeNames[i] == name) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

AppError& AppError::with_detail_text(std::string key, std::string_view text) & {
  if (!context) context.emplace();
  (*context)[std::move(key)] = std::string(text);
  return *this;
}
// Inside this overload *this is an lvalue, so the call goes to the & version and does not recurse.
// The result refers to the same object: a chain on a temporary must be consumed or moved from
// within the same full expression.
AppError&& AppError::with_detail_text(std::string key, std::string_view text) && {
  return std::move(with_detail_text(std::move(key), text));
}
AppError& AppError::with_detail_count(std::string key, std::uint64_t value) & {
  if (!context) context.emplace();
  (*context)[std::move(key)] = value;
  return *this;
}
AppError&& AppError::with_detail_count(std::string key, std::uint64_t value) && {
  return std::move(with_detail_count(std::move(key), value));
}
AppError& AppError::with_detail_number(std::string key, std::int64_t value) & {
  if (!context) context.emplace();
  (*context)[std::move(key)] = value;
  return *this;
}
AppError&& AppError::with_detail_number(std::string key, std::int64_t value) && {
  return std::move(with_detail_number(std::move(key), value));
}

// The map's comparator takes std::string only, hence the copy of the key. The pointer leads into
// the context and lasts no longer than that entry.
const DetailValue* AppError::detail(std::string_view key) const {
  if (!context) return nullptr;
  auto it = context->find(std::string(key));
  return it == context->end() ? nullptr : &it->second;
}

AppError new_app_error(ErrorCode code, std::string_view message, bool recoverable) {
  return AppError{code, std::string(message), recoverable, std::nullopt, std::nullopt};
}

AppError already_exists_error(std::string_view message) {
  return new_app_error(ErrorCode::AlreadyExists, message, true);
}

AppError validation_error(std::string_view message) {
  return new_app_error(ErrorCode::ValidationFailed, message, true);
}

AppError io_error() { return new_app_error(ErrorCode::Io, messages::kIo, true); }

// The chain ends in an rvalue, so the returned record is moved out of the temporary before it is
// destroyed.
AppError not_found_error(std::string_view entity, std::int64_t id) {
  return new_app_error(ErrorCode::NotFound, messages::kNotFound, true)
      .with_detail_text("entity", entity)
      .with_detail_number("id", id);
}

AppError integrity_error() {
  return new_app_error(ErrorCode::DatabaseCorrupt, messages::kDatabaseCorrupt, false);
}

AppError poisoned_lock_error() {
  return new_app_error(ErrorCode::Unknown, messages::kStateUnavailable, true);
}

std::string serialize_error_code(ErrorCode code) { return json_string(error_code_name(code)); }

// Assembled by hand because a nlohmann::json object would sort its members by key. An io_error()
// reads {"code":"io","message":"…","recoverable":true,"internalCause":null,"context":null}.
std::string serialize_app_error(const AppError& error) {
  std::string out = "{\"code\":";
  out += serialize_error_code(error.code);
  out += ",\"message\":";
  out += json_string(error.message);
  out += ",\"recoverable\":";
  out += error.recoverable ? "true" : "false";
  out += ",\"internalCause\":";
  out += error.internal_cause ? json_string(*error.internal_cause) : "null";
  out += ",\"context\":";
  // An unset context is written as null, while one that is set but empty gives {}.
  if (!error.context) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : *error.context) {
      if (!first) out += ',';
      first = false;
      out += json_string(key);
      out += ':';
      out += detail_to_json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    out += '}';
  }
  out += '}';
  return out;
}

// Strings go in as they are; unlike the text form, nothing is replaced here, so ill-formed bytes
// are met only when the value is dumped.
nlohmann::json app_error_to_json(const AppError& error) {
  nlohmann::json value = nlohmann::json::object();
  value["code"] = std::string(error_code_name(error.code));
  value["message"] = error.message;
  value["recoverable"] = error.recoverable;
  value["internalCause"] = error.internal_cause ? nlohmann::json(*error.internal_cause) : nlohmann::json(nullptr);
  if (!error.context) {
    value["context"] = nullptr;
  } else {
    nlohmann::json context = nlohmann::json::object();
    for (const auto& [key, detail] : *error.context) context[key] = detail_to_json(detail);
    value["context"] = std::move(context);
  }
  return value;
}

// Code, message and recoverable are required with the right type, and the code must be a known
// name. A cause or context that is absent or of another type is simply left unset.
std::optional<AppError> app_error_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto code_it = value.find("code");
  auto message_it = value.find("message");
  auto recoverable_it = value.find("recoverable");
  if (code_it == value.end() || !code_it->is_string() || message_it == value.end() ||
      !message_it->is_string() || recoverable_it == value.end() || !recoverable_it->is_boolean())
    return std::nullopt;
  auto code = parse_error_code(code_it->get<std::string>());
  if (!code) return std::nullopt;
  AppError error = new_app_error(*code, message_it->get<std::string>(), recoverable_it->get<bool>());
  if (auto it = value.find("internalCause"); it != value.end() && it->is_string())
    error.internal_cause = it->get<std::string>();
  if (auto it = value.find("context"); it != value.end() && it->is_object()) {
    error.context.emplace();
    for (const auto& [key, detail] : it->items()) {
      // Unsigned has to be tested first, since is_number_integer is true for unsigned values too.
      // Parsed JSON text holds non-negative integers as unsigned, so a signed id of 7 comes back
      // from text as std::uint64_t. A fraction, boolean, null or nested value refuses the whole
      // record.
      if (detail.is_string()) (*error.context)[key] = detail.get<std::string>();
      else if (detail.is_number_unsigned()) (*error.context)[key] = detail.get<std::uint64_t>();
      else if (detail.is_number_integer()) (*error.context)[key] = detail.get<std::int64_t>();
      else return std::nullopt;
    }
  }
  return error;
}

}  // namespace korvane

// Reading what a failed call answered: its error, and a text detail of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/result.h"

namespace korvane::testing {

// The error of a result, or nothing when it succeeded.
template <class T>
std::optional<AppError> error_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// A text detail of the error's context; empty when absent or not text.
inline std::string text_detail(const AppError& error, std::string_view key) {
  const DetailValue* value = error.detail(key);
  return value != nullptr && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : "";
}

}  // namespace korvane::testing

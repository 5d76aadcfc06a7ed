/*
 * Pins the two JSON forms of an application error, as text and as a JSON value, together with the
 * names and numbering of the error codes. Whole strings are compared, so a changed message, member
 * order or number format fails.
 */
#include "core/error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvane {
namespace {

TEST(ErrorModel, TextFormKeepsDeclarationOrderAndSortsContext) {
  EXPECT_EQ(serialize_app_error(io_error()),
            "{\"code\":\"io\",\"message\":\"L’opération locale n’a pas pu être effectuée.\","
            "\"recoverable\":true,\"internalCause\":null,\"context\":null}");

  // "field" is set twice and the later value, "second", replaces the first. The numbers come out
  // unquoted, with the sign kept.
  AppError error = validation_error("x")
                       .with_detail_text("reason", "r")
                       .with_detail_text("field", "first")
                       .with_detail_text("entity", "tag")
                       .with_detail_text("field", "second")
                       .with_detail_number("neg", -1)
                       .with_detail_number("pos", 7)
                       .with_detail_count("count", 7);
  EXPECT_EQ(serialize_app_error(error),
            "{\"code\":\"validationFailed\",\"message\":\"x\",\"recoverable\":true,\"internalCause\":null,"
            "\"context\":{\"count\":7,\"entity\":\"tag\",\"field\":\"second\",\"neg\":-1,\"pos\":7,\"reason\":\"r\"}}");
}

TEST(ErrorModel, ValueFormSortsMembersAndRoundTrips) {
  AppError error = not_found_error("item", 42);
  nlohmann::json value = app_error_to_json(error);
  EXPECT_EQ(value.dump(),
            "{\"code\":\"notFound\",\"context\":{\"entity\":\"item\",\"id\":42},\"internalCause\":null,"
            "\"message\":\"L’élément demandé n’existe plus dans la bibliothèque.\",\"recoverable\":true}");
  auto back = app_error_from_json(value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->code, ErrorCode::NotFound);
  EXPECT_EQ(back->message, error.message);
}

TEST(ErrorModel, EveryCodeHasItsCamelCaseName) {
  EXPECT_EQ(serialize_error_code(ErrorCode::AppNotInitialized), "\"appNotInitialized\"");
  EXPECT_EQ(serialize_error_code(ErrorCode::Unknown), "\"unknown\"");
  for (int i = 0; i < kErrorCodeCount; ++i) {
    // Casting each index relies on the codes being numbered from 0 without gaps. As every name
    // must parse back to its own code, no two codes can share a name.
    auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(parse_error_code(error_code_name(code)), code);
  }
  // Fixes the number of one code, so inserting or moving a code before it fails here.
  EXPECT_EQ(static_cast<int>(ErrorCode::Io), 19);
}

}  // namespace
}  // namespace korvane

#include "core/error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvane {
namespace {

TEST(ErrorModel, SqliteCodesMapByTheirPrimaryCode) {
  struct Case {
    int code;
    ErrorCode expected;
    bool recoverable;
  };
  const Case cases[] = {
      {5, ErrorCode::DatabaseBusy, true},        {6, ErrorCode::DatabaseBusy, true},
      {517, ErrorCode::DatabaseBusy, true},      {261, ErrorCode::DatabaseBusy, true},
      {262, ErrorCode::DatabaseBusy, true},      {11, ErrorCode::DatabaseCorrupt, false},
      {267, ErrorCode::DatabaseCorrupt, false},  {26, ErrorCode::DatabaseCorrupt, false},
      {10, ErrorCode::DatabaseUnavailable, true},  // SQLITE_IOERR
      {3850, ErrorCode::DatabaseUnavailable, true},  // SQLITE_IOERR_LOCK
      {13, ErrorCode::DatabaseUnavailable, true},  // SQLITE_FULL
      {8, ErrorCode::DatabaseUnavailable, true},   // SQLITE_READONLY
      {14, ErrorCode::DatabaseUnavailable, true},  // SQLITE_CANTOPEN
      {2067, ErrorCode::DatabaseUnavailable, true},  // SQLITE_CONSTRAINT_UNIQUE
      {1, ErrorCode::DatabaseUnavailable, true},
  };
  for (const auto& c : cases) {
    AppError error = map_sqlite_code(c.code);
    EXPECT_EQ(error.code, c.expected) << c.code;
    EXPECT_EQ(error.recoverable, c.recoverable) << c.code;
    EXPECT_FALSE(error.internal_cause.has_value());
    EXPECT_FALSE(error.context.has_value());
  }
  EXPECT_EQ(map_sqlite_code(5).message, "La base locale est occupée. Réessaie dans un instant.");
  EXPECT_EQ(map_sqlite_code(11).message, "La base locale n’a pas passé le contrôle d’intégrité.");
  EXPECT_EQ(map_sqlite_code(1).message, "La base locale est momentanément indisponible.");
}

TEST(ErrorModel, TextFormKeepsDeclarationOrderAndSortsContext) {
  EXPECT_EQ(serialize_app_error(io_error()),
            "{\"code\":\"io\",\"message\":\"L’opération locale n’a pas pu être effectuée.\","
            "\"recoverable\":true,\"internalCause\":null,\"context\":null}");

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
    auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(parse_error_code(error_code_name(code)), code);
  }
  EXPECT_EQ(static_cast<int>(ErrorCode::Io), 19);
}

}  // namespace
}  // namespace korvane

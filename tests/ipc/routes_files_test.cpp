// The rows of the item file actions through the real dispatcher: names,
// decoding, and the JSON forms of their answers.
#include <filesystem>
#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/dispatcher.h"
#include "support/image_files.h"
#include "support/indexed_items.h"
#include "support/test_app.h"

namespace korvane::ipc {
namespace {

// Turns the callback interface into a blocking call: the callback fills the promise and get()
// waits for it. The handler must call back exactly once, since a second set_value would throw and
// without a first one get() would wait forever. Holding the promise in a shared_ptr keeps the
// lambda copyable.
Answer invoke(CommandHandler& handler, std::string_view command, const nlohmann::json& input) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  const std::string args = nlohmann::json{{"input", input}}.dump();
  // ASSERT_TRUE would not compile here: it returns no value, and this function returns an Answer.
  EXPECT_TRUE(handler.invoke(command, args, [promise](Answer a) { promise->set_value(std::move(a)); })) << command;
  return answer.get();
}

TEST(FileRoutes, AnswerInTheirWireForms) {
  testing::TestApp app;
  testing::TempDir dir;
  testing::PngSpec spec{2, 2, testing::PngColor::Rgb, 8, false, {}, {}, {}};
  // 2 x 2 pixels of three RGB samples make 12.
  spec.samples.assign(12, 200);
  const std::string old_path = dir.write("a #1.png", testing::as_string(testing::make_png(spec)));
  const std::int64_t id = testing::index_path(app.library, old_path);
  auto dispatcher = make_dispatcher(app.handle());

  // The space and the # in the name must come back unescaped, as a path and not as a URI.
  Answer copied = invoke(*dispatcher, "copy_path_payload", {{"itemId", id}});
  ASSERT_TRUE(copied.ok) << copied.json;
  EXPECT_EQ(nlohmann::json::parse(copied.json), (nlohmann::json{{"text", old_path}}));

  Answer item = invoke(*dispatcher, "get_item", {{"itemId", id}});
  ASSERT_TRUE(item.ok) << item.json;
  EXPECT_EQ(nlohmann::json::parse(item.json)["displayPath"], old_path);

  // The same id twice must give two rows: a repeated id is not folded into one.
  Answer visuals = invoke(*dispatcher, "get_item_visuals", {{"itemIds", {id, id}}});
  ASSERT_TRUE(visuals.ok) << visuals.json;
  const auto pictures = nlohmann::json::parse(visuals.json);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0]["itemId"], id);
  EXPECT_EQ(pictures[0]["kind"], "thumbnail");
  EXPECT_EQ(pictures[0]["dataUrl"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  // Exactly itemId, kind and dataUrl; a further member would fail here.
  EXPECT_EQ(pictures[0].size(), 3u);

  Answer opened = invoke(*dispatcher, "open_item", {{"itemId", id}});
  ASSERT_TRUE(opened.ok) << opened.json;
  EXPECT_EQ(opened.json, "null");
  Answer revealed = invoke(*dispatcher, "reveal_item", {{"itemId", id}});
  EXPECT_EQ(revealed.json, "null");

  const std::string new_path = dir.join("b.png");
  // The item still points at the old path when the file moves, so relinking meets the same file
  // under a new name.
  std::filesystem::rename(old_path, new_path);
  Answer relinked = invoke(*dispatcher, "relink_item", {{"itemId", id}, {"newPath", new_path}});
  ASSERT_TRUE(relinked.ok) << relinked.json;
  const auto result = nlohmann::json::parse(relinked.json);
  ASSERT_EQ(result.size(), 2u);
  // Checked on the raw text, because the parsed json object sorts its keys and would lose the
  // order.
  EXPECT_EQ(relinked.json.rfind("{\"item\":{", 0), 0u);  // members in declaration order
  EXPECT_EQ(result["item"]["displayPath"], new_path);
  EXPECT_EQ(result["identityMatched"], true);

  Answer refreshed = invoke(*dispatcher, "refresh_items", {{"itemIds", {id}}});
  ASSERT_TRUE(refreshed.ok) << refreshed.json;
  EXPECT_EQ(nlohmann::json::parse(refreshed.json)[0]["id"], id);

  // json::array() is spelled out because bare braces would not give an empty array.
  Answer refused = invoke(*dispatcher, "refresh_items", {{"itemIds", nlohmann::json::array()}});
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("\"field\":\"itemIds\""), std::string::npos);
  Answer strict = invoke(*dispatcher, "relink_item", {{"itemId", id}, {"newPath", new_path}, {"extra", 1}});
  ASSERT_FALSE(strict.ok);
  EXPECT_TRUE(nlohmann::json::parse(strict.json).is_string()) << strict.json;
}

}  // namespace
}  // namespace korvane::ipc

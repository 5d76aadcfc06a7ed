// The item commands with a real library, real files, the growing worker pool
// and a recording launcher.
#include "commands/items.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "db/items.h"
#include "support/errors.h"
#include "support/faulty_file_system.h"
#include "support/image_files.h"
#include "support/indexed_items.h"
#include "support/library_fixture.h"
#include "support/test_app.h"

namespace korvane::commands {
namespace {

using db::queries::ItemStatus;
using platform::RecordingLauncher;
using testing::FaultyFileSystem;

using testing::error_of;

using testing::text_detail;

// The hash goes into the settings row and the unlocked flag into the state in memory; together
// they make the guarded commands answer AuthenticationRequired.
void lock(testing::TestApp& app) {
  app.library.exec("UPDATE settings SET password_hash = '$argon2id$x' WHERE id = 1");
  app.state().library.set_unlocked(false);
}

using testing::DroppingRuntime;

class ItemCommands : public ::testing::Test {
 protected:
  testing::TestApp app;
  // Built over app.library, so app must stay declared above it: members are constructed in
  // declaration order.
  testing::LibraryFixture fixture{app.library};
  testing::TempDir dir;
};

TEST_F(ItemCommands, OpenAndRevealRefreshTheItemThenHandItsPathToTheLauncher) {
  // A space, '#', '%' and '?' would all change under URL encoding; the launcher must be handed the
  // path exactly as it is on disk.
  const std::string file = dir.write("a b/#1 100% ?.txt", "one");
  const std::string folder = dir.make_dir("a b");
  const std::int64_t file_id = testing::index_path(app.library, file);
  const std::int64_t folder_id = testing::index_path(app.library, folder);
  // Rewritten after indexing, so the stored size is stale: 3 bytes for "one" against 5 for
  // "grown". The 5 read back below can only come from the refresh that open_item runs.
  dir.write("a b/#1 100% ?.txt", "grown");

  ASSERT_TRUE(open_item({file_id}, app.handle()));
  EXPECT_EQ(testing::item_detail(app.library, file_id).size_bytes, 5);
  ASSERT_TRUE(reveal_item({file_id}, app.handle()));
  ASSERT_TRUE(open_item({folder_id}, app.handle()));
  // Comparing the whole list checks the order of the calls and also that nothing was launched
  // twice.
  EXPECT_EQ(app.launcher.calls(),
            (std::vector<RecordingLauncher::Call>{{"open", file}, {"reveal", file}, {"open", folder}}));
}

TEST_F(ItemCommands, OpenAndRevealRefuseWhatIsNotAvailableAndKeepTheNewStatus) {
  const std::string deleted = dir.write("deleted.txt", "x");
  const std::string denied = dir.write("denied.txt", "x");
  const std::int64_t deleted_id = testing::index_path(app.library, deleted);
  const std::int64_t denied_id = testing::index_path(app.library, denied);
  // This row is inserted directly, with no file behind it. Its path lies under a mount point that
  // the table below does not list, which makes the answer VolumeOffline instead of ItemMissing.
  const std::int64_t usb_id = fixture.item({.path = "/media/korvane-test-usb/a.txt"});
  std::filesystem::remove(deleted);
  FaultyFileSystem faulty;
  // The file stays on disk and only reading its metadata fails, so the case does not depend on
  // real permission bits or on the user running the tests.
  faulty.fail(FaultyFileSystem::Op::Metadata, denied, EACCES);
  const platform::FixedMountTable unplugged({"/"});

  struct Case {
    std::int64_t id;
    bool reveal;
    ErrorCode code;
    std::string_view message;
    ItemStatus stored;
  };
  // The deleted item comes twice, first opened and then revealed. The second round starts from a
  // row already stored as Missing and must give the same answer.
  const std::vector<Case> cases = {
      {deleted_id, false, ErrorCode::ItemMissing, files::messages::kItemMissing, ItemStatus::Missing},
      {deleted_id, true, ErrorCode::ItemMissing, files::messages::kItemMissing, ItemStatus::Missing},
      {usb_id, false, ErrorCode::VolumeOffline, files::messages::kVolumeOffline, ItemStatus::VolumeOffline},
      {denied_id, true, ErrorCode::PermissionDenied, files::messages::kPermissionDenied,
       ItemStatus::PermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Called below open_item and reveal_item because this function takes the file system and the
    // mount table as arguments, which lets the faults in.
    Status answer = run_item_shell_action(app.handle(), c.id, c.reveal, {faulty, unplugged});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(answer.error().context, std::nullopt);
    // The refusal must not undo the refresh: the status just found has to stay in the row.
    EXPECT_EQ(testing::item_detail(app.library, c.id).status, c.stored);
  }
  EXPECT_TRUE(app.launcher.calls().empty());

  // A folder where the file was: the refresh's own refusal, naming the item.
  const std::string replaced = dir.write("replaced", "x");
  const std::int64_t replaced_id = testing::index_path(app.library, replaced);
  std::filesystem::remove(replaced);
  // The path exists again but is now a folder, while the row was indexed as a file. Existence
  // alone must not be enough to reveal it.
  dir.make_dir("replaced");
  Status answer = reveal_item({replaced_id}, app.handle());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ErrorCode::ItemMissing);
  EXPECT_NE(answer.error().detail("itemId"), nullptr);
  EXPECT_TRUE(app.launcher.calls().empty());
}

TEST_F(ItemCommands, LauncherFailureIsIo) {
  const std::int64_t id = testing::index_path(app.library, dir.write("a.txt", "x"));
  // The file exists and can be refreshed, so the launcher is the only step left that can fail.
  app.launcher.fail_calls(true);
  Status answer = open_item({id}, app.handle());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ErrorCode::Io);
}

TEST_F(ItemCommands, GuardsComeFirstButTheRefreshBatchSizeIsCheckedBeforeThem) {
  lock(app);
  // Several inputs are invalid in themselves, such as id 0, an empty new path or an empty visuals
  // batch, so AuthenticationRequired shows that the guard ran before they were looked at. The
  // refresh gets 10,000 ids, a size its earlier check must let through to reach the guard.
  const std::vector<std::pair<const char*, std::function<std::optional<AppError>()>>> guarded = {
      {"open_item", [&] { return error_of(open_item({1}, app.handle())); }},
      {"reveal_item", [&] { return error_of(reveal_item({1}, app.handle())); }},
      {"relink_item", [&] { return error_of(relink_item({1, ""}, app.handle())); }},
      {"get_item_visuals", [&] { return error_of(get_item_visuals({{}}, app.handle())); }},
      {"refresh_items", [&] { return error_of(refresh_items({std::vector<std::int64_t>(10'000, 1)}, app.handle())); }},
      {"get_item", [&] { return error_of(get_item(app.state(), {0})); }},
      {"copy_path_payload", [&] { return error_of(copy_path_payload(app.state(), {0})); }},
  };
  for (const auto& [name, body] : guarded) {
    SCOPED_TRACE(name);
    auto error = body();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorCode::AuthenticationRequired);
  }

  // The library is still locked here, so ValidationFailed instead of AuthenticationRequired proves
  // the order of the two checks. The sizes are an empty batch and one id more than the 10,000
  // accepted above.
  for (std::size_t size : {std::size_t{0}, std::size_t{10'001}}) {
    SCOPED_TRACE(size);
    auto refused = refresh_items({std::vector<std::int64_t>(size, 1)}, app.handle());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::ValidationFailed);
    EXPECT_EQ(refused.error().message, kRefreshBatchSizeMessage);
    EXPECT_EQ(text_detail(refused.error(), "field"), "itemIds");
  }
}

TEST_F(ItemCommands, RelinkAndRefreshRunTheirActionsOnThePool) {
  const std::string old_path = dir.write("a.txt", "x");
  const std::int64_t id = testing::index_path(app.library, old_path);
  const std::string new_path = dir.join("b.txt");
  // A rename within the directory keeps the same file under a new name, which is what lets the
  // relink below report a matching identity.
  std::filesystem::rename(old_path, new_path);

  // The refused path must leave the row usable, as the next call relinks the same item.
  auto empty = relink_item({id, ""}, app.handle());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, files::messages::kInvalidNewPath);
  EXPECT_EQ(text_detail(empty.error(), "field"), "newPath");

  auto relinked = relink_item({id, new_path}, app.handle());
  ASSERT_TRUE(relinked) << relinked.error().message;
  EXPECT_TRUE(relinked->identity_matched);
  EXPECT_EQ(relinked->item.display_path, new_path);

  // The same id twice gives two answers, one per position, instead of being merged.
  auto refreshed = refresh_items({{id, id}}, app.handle());
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  ASSERT_EQ(refreshed->size(), 2u);
  EXPECT_EQ((*refreshed)[1].display_path, new_path);
}

TEST_F(ItemCommands, ThumbnailsKeepTheOrderAndRepeatDuplicates) {
  testing::PngSpec spec{40, 10, testing::PngColor::Rgb, 8, false, {}, {}, {}};
  // 40 by 10 pixels with three RGB samples each, 1,200 in all, every one with the same value.
  spec.samples.assign(40 * 10 * 3, 90);
  const std::int64_t png = testing::index_path(app.library, dir.write("p.png", testing::as_string(testing::make_png(spec))));
  const std::int64_t text = testing::index_path(app.library, dir.write("t.txt", "text"));
  // A row whose file was never written.
  const std::int64_t gone = fixture.item({.path = dir.join("gone.png")});

  // Five ids go in and three visuals come out: the item without a file and the id without a row
  // are skipped and do not fail the batch. What remains keeps the order png, text, png.
  auto visuals = get_item_visuals({{png, gone, text, png, 12345}}, app.handle());
  ASSERT_TRUE(visuals) << visuals.error().message;
  ASSERT_EQ(visuals->size(), 3u);
  EXPECT_EQ((*visuals)[0].item_id, png);
  EXPECT_EQ((*visuals)[0].kind, files::VisualKind::Thumbnail);
  EXPECT_EQ((*visuals)[1].item_id, text);
  EXPECT_EQ((*visuals)[1].kind, files::VisualKind::NativeIcon);
  EXPECT_EQ((*visuals)[2], (*visuals)[0]);
  auto decoded = testing::read_png(*testing::png_from_data_url((*visuals)[0].data_url));
  ASSERT_TRUE(decoded);
  // The thumbnail is scaled up with its proportions kept: 40 to 96 is a factor of 2.4, and 10
  // times 2.4 is 24.
  EXPECT_EQ(decoded->width, 96u);
  EXPECT_EQ(decoded->height, 24u);

  for (std::size_t size : {std::size_t{0}, std::size_t{251}}) {
    SCOPED_TRACE(size);
    auto refused = get_item_visuals({std::vector<std::int64_t>(size, png)}, app.handle());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, files::messages::kVisualBatchSize);
    EXPECT_EQ(text_detail(refused.error(), "field"), "itemIds");
  }
}

TEST_F(ItemCommands, AWorkItemThatNeverRunsStillAnswers) {
  DroppingRuntime dropping;
  // Everything but the runtime comes from the normal app, so the answers below differ only because
  // the work is dropped.
  app::AppHandle handle{app.state(), app.watcher, app.events, dropping, app.launcher};
  // A real file with a valid row, so no command has another reason to refuse.
  const std::int64_t id = testing::index_path(app.library, dir.write("a.txt", "x"));
  const std::vector<std::optional<AppError>> answers = {
      error_of(open_item({id}, handle)),
      error_of(reveal_item({id}, handle)),
      error_of(relink_item({id, dir.join("a.txt")}, handle)),
      error_of(refresh_items({{id}}, handle)),
      error_of(get_item_visuals({{id}}, handle)),
  };
  // Each call returning at all is part of the test: a caller waiting for dropped work must get an
  // error and not block.
  for (const auto& error : answers) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorCode::Unknown);
    EXPECT_EQ(error->message, korvane::messages::kStateUnavailable);
    EXPECT_EQ(error->context, std::nullopt);
  }
  EXPECT_TRUE(app.launcher.calls().empty());
}

TEST_F(ItemCommands, GetItemAndCopyPathReadOnlyTheLibrary) {
  const std::string path = dir.write("gone.txt", "x");
  const std::int64_t id = testing::index_path(app.library, path);
  std::filesystem::remove(path);

  // The file is already gone, so the path can only come from the row.
  auto copied = copy_path_payload(app.state(), {id});
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->text, path);
  auto item = get_item(app.state(), {id});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->status, ItemStatus::Available);  // nothing was read from disk

  // Both commands refuse id 0, each with its own message.
  auto zero_copy = copy_path_payload(app.state(), {0});
  ASSERT_FALSE(zero_copy);
  EXPECT_EQ(zero_copy.error().message, db::queries::kActionItemIdNotPositive);
  EXPECT_EQ(text_detail(zero_copy.error(), "field"), "itemId");
  auto zero_get = get_item(app.state(), {0});
  ASSERT_FALSE(zero_get);
  EXPECT_EQ(zero_get.error().message, db::queries::kItemIdNotPositive);
  // This test inserts a single row, so id + 1 matches nothing. It is still positive, which takes
  // it past the check above and on to NotFound.
  for (auto error : {error_of(copy_path_payload(app.state(), {id + 1})), error_of(get_item(app.state(), {id + 1}))}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorCode::NotFound);
    EXPECT_EQ(text_detail(*error, "entity"), "item");
  }
}

}  // namespace
}  // namespace korvane::commands

#include "files/organizer_exec.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "files/actions.h"
#include "support/faulty_file_ops.h"
#include "support/library.h"
#include "support/library_fixture.h"
#include "support/library_rows.h"

namespace korvane::files {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileOps;
using testing::ItemSpec;
using testing::LibraryFixture;
using testing::TempDir;
using testing::TempLibrary;
using Op = FaultyFileOps::Op;

constexpr std::int64_t kJune2023 = 1685577600;
constexpr std::int64_t kMay2021 = 1620000000;
constexpr std::int64_t kMarch2019 = 1552176000;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool present(const std::string& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

// A library over a real tree: files under src/, the destination dest/.
struct Sandbox {
  std::int64_t file(const std::string& relative, std::optional<std::int64_t> modified) {
    const std::string path = tree.write(relative, "content of " + relative);
    return rows.item(ItemSpec{.path = path, .modified_at = modified});
  }
  Result<ExecuteOrganizationResult> run(std::vector<std::int64_t> ids, OrganizerDisk disk = {}) {
    return run_organization(library.connection(), ipc::ExecuteOrganizationInput{std::move(ids), dest},
                            std::move(disk));
  }
  std::string column(std::int64_t id, const std::string& name) {
    auto stmt = library.connection().prepare("SELECT " + name + " FROM items WHERE id = ?1");
    EXPECT_TRUE(stmt);
    stmt->bind(1, id);
    EXPECT_TRUE(stmt->step_row());
    return stmt->text(0).value_or("<not text>");
  }
  // Everything below dest/, relative, sorted.
  std::vector<std::string> dest_entries() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
      out.push_back(entry.path().lexically_relative(dest).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempLibrary library;
  LibraryFixture rows{library};
  TempDir tree;
  std::string dest = tree.make_dir("dest");
};

TEST(RunOrganization, MovesEveryFileAndRepointsItsRowInPlace) {
  Sandbox s;
  const std::int64_t a = s.file("src/a.jpg", kJune2023);
  const std::int64_t b = s.file("src/sub/b.jpg", kJune2023);
  const std::int64_t c = s.file("src/c.jpg", kJune2023);
  const std::int64_t notes = s.file("src/notes.txt", kMarch2019);
  s.tree.make_dir("dest/Documents/2019");
  const std::int64_t tag = s.rows.tag("travail");
  s.rows.link(a, tag);

  auto done = s.run({notes, c, b, a});
  ASSERT_TRUE(done) << done.error().message;
  // Images/2023 is new and counted; Images, made on the way, and the
  // existing Documents/2019 are not.
  EXPECT_EQ(*done, (ExecuteOrganizationResult{4, 1}));

  const std::vector<std::pair<std::int64_t, std::string>> moved = {
      {a, "src/a.jpg"}, {b, "src/sub/b.jpg"}, {c, "src/c.jpg"}, {notes, "src/notes.txt"}};
  const std::vector<std::string> targets = {"Images/2023/a.jpg", "Images/2023/b.jpg", "Images/2023/c.jpg",
                                            "Documents/2019/notes.txt"};
  for (std::size_t i = 0; i < moved.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    const std::string target = s.dest + "/" + targets[i];
    EXPECT_FALSE(present(s.tree.join(moved[i].second)));
    EXPECT_EQ(read_text(target), "content of " + moved[i].second);
    EXPECT_EQ(s.column(moved[i].first, "path"), target);
    EXPECT_EQ(s.column(moved[i].first, "normalized_path"), target);
    EXPECT_EQ(s.column(moved[i].first, "parent_path"), fs::path(target).parent_path().string());
    EXPECT_EQ(s.column(moved[i].first, "status"), "available");
  }
  EXPECT_EQ(testing::query_int(s.library, "SELECT COUNT(*) FROM item_tags WHERE item_id = " + std::to_string(a)), 1);
  EXPECT_EQ(s.dest_entries(),
            (std::vector<std::string>{"Documents", "Documents/2019", "Documents/2019/notes.txt", "Images",
                                      "Images/2023", "Images/2023/a.jpg", "Images/2023/b.jpg", "Images/2023/c.jpg"}));
}

TEST(RunOrganization, PlanWithoutMovesTouchesNothing) {
  Sandbox s;
  const std::int64_t folder = s.rows.item(ItemSpec{.path = s.tree.make_dir("src/album"), .kind = "folder"});
  const std::int64_t gone = s.rows.item(ItemSpec{.path = s.tree.join("src/gone.txt"), .status = "missing"});
  const std::string placed = s.tree.write("dest/Images/2023/photo.jpg", "x");
  const std::int64_t in_place = s.rows.item(ItemSpec{.path = placed, .modified_at = kJune2023});

  auto done = s.run({folder, gone, in_place});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, (ExecuteOrganizationResult{0, 0}));
  EXPECT_EQ(s.dest_entries(), (std::vector<std::string>{"Images", "Images/2023", "Images/2023/photo.jpg"}));
}

TEST(RunOrganization, PlanWithAConflictIsRefusedBeforeAnyFolderIsMade) {
  Sandbox s;
  const std::int64_t first = s.file("src/x/rapport.pdf", kJune2023);
  const std::int64_t second = s.file("src/y/rapport.pdf", kJune2023);
  const std::int64_t other = s.file("src/z/other.jpg", kJune2023);

  auto done = s.run({first, second, other});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, ErrorCode::AlreadyExists);
  EXPECT_EQ(done.error().message, "Le rangement a été annulé car un fichier du même nom existe déjà.");
  ASSERT_NE(done.error().detail("conflictCount"), nullptr);
  EXPECT_EQ(std::get<std::uint64_t>(*done.error().detail("conflictCount")), 1u);
  EXPECT_TRUE(s.dest_entries().empty());
  EXPECT_TRUE(present(s.tree.join("src/x/rapport.pdf")));
}

// Three files: a and c go to the new Images/2023, b to the new
// Documents/2021. Folders are made in the order Images, Images/2023,
// Documents, Documents/2021.
struct UndoSandbox : Sandbox {
  UndoSandbox() {
    ids = {file("src/a.jpg", kJune2023), file("src/b.txt", kMay2021), file("src/c.png", kJune2023)};
  }
  std::string source(int i) const { return tree.join(kSources[i]); }
  std::string target(int i) const { return dest + "/" + kTargets[i]; }

  static constexpr std::array<const char*, 3> kSources = {"src/a.jpg", "src/b.txt", "src/c.png"};
  static constexpr std::array<const char*, 3> kTargets = {"Images/2023/a.jpg", "Documents/2021/b.txt",
                                                          "Images/2023/c.png"};
  std::vector<std::int64_t> ids;
};

AppError injected_row_error() { return new_app_error(ErrorCode::DatabaseBusy, "busy", true); }

TEST(RunOrganization, FailedStepUndoesEveryEarlierStep) {
  struct Case {
    const char* label;
    std::function<void(UndoSandbox&, FaultyFileOps&)> arrange;
    int row_update_fails_at = 0;  // 0: the real relink every time
    ErrorCode code;
    const char* message;
    std::function<ErrorContext(const UndoSandbox&)> context;  // null: none
    std::array<bool, 3> at_target{};                          // where each file must end
    std::vector<std::string> left_in_dest{};
    bool stranger_at_target_2 = false;
  };
  const char* kIo = "L’opération locale n’a pas pu être effectuée.";
  auto link_context = [](int i) {
    return [i](const UndoSandbox& s) {
      return ErrorContext{{"destinationPath", s.target(i)}, {"sourcePath", s.source(i)}};
    };
  };
  auto source_context = [](int i) {
    return [i](const UndoSandbox& s) { return ErrorContext{{"path", s.source(i)}}; };
  };
  auto fail = [](Op op, int call) {
    return [op, call](UndoSandbox&, FaultyFileOps& ops) { ops.fail_call(op, call); };
  };
  const Case cases[] = {
      {"link fails at move 1", fail(Op::HardLink, 1), 0, ErrorCode::Io, kIo, link_context(0)},
      {"link fails at move 3", fail(Op::HardLink, 3), 0, ErrorCode::Io, kIo, link_context(2)},
      {"unlink fails at move 1", fail(Op::RemoveFile, 1), 0, ErrorCode::Io, kIo, source_context(0)},
      {"unlink fails at move 2", fail(Op::RemoveFile, 2), 0, ErrorCode::Io, kIo, source_context(1)},
      {"unlink fails at move 3", fail(Op::RemoveFile, 3), 0, ErrorCode::Io, kIo, source_context(2)},
      {"row update fails at move 1", nullptr, 1, ErrorCode::DatabaseBusy, "busy", nullptr},
      {"row update fails at move 3", nullptr, 3, ErrorCode::DatabaseBusy, "busy", nullptr},
      {"row refused: another item holds the target",
       [](UndoSandbox& s, FaultyFileOps&) {
         s.rows.item(ItemSpec{.path = s.target(1), .status = "missing"});
       },
       0, ErrorCode::AlreadyExists, "Ce nouvel emplacement appartient déjà à un autre élément de la bibliothèque.",
       nullptr},
      {"a stranger's file appears at target 2",
       [](UndoSandbox& s, FaultyFileOps& ops) {
         ops.before(Op::EntryType, [&s, done = false](int, const std::string& path) mutable {
           if (path != s.target(1) || done) return;
           done = true;
           s.tree.write("dest/Documents/2021/b.txt", "stranger");
         });
       },
       0, ErrorCode::AlreadyExists, "Un fichier du même nom existe déjà dans le dossier de rangement.",
       [](const UndoSandbox& s) { return ErrorContext{{"path", s.target(1)}}; },
       {}, {"Documents", "Documents/2021", "Documents/2021/b.txt"}, true},
      {"the second target folder cannot be made", fail(Op::CreateFolder, 3), 0, ErrorCode::Io, kIo, nullptr},
      {"the last folder cannot be made", fail(Op::CreateFolder, 4), 0, ErrorCode::Io, kIo, nullptr},
      {"a link stands in for a category folder",
       [](UndoSandbox& s, FaultyFileOps&) { fs::create_directory_symlink(s.tree.make_dir("elsewhere"), s.dest + "/Images"); },
       0, ErrorCode::Io, kIo, nullptr, {}, {"Images"}},
      {"undo goes on past a failed undo step",
       [](UndoSandbox&, FaultyFileOps& ops) {
         ops.fail_call(Op::HardLink, 3);  // move 3
         ops.fail_call(Op::HardLink, 4);  // putting b back
       },
       0, ErrorCode::Io, kIo, link_context(2), {false, true, false},
       {"Documents", "Documents/2021", "Documents/2021/b.txt"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UndoSandbox s;
    FaultyFileOps ops;
    if (c.arrange) c.arrange(s, ops);
    OrganizerDisk disk{.ops = ops};
    int row_updates = 0;
    if (c.row_update_fails_at > 0) {
      disk.relocate = [&row_updates, fail_at = c.row_update_fails_at](db::Connection& connection, std::int64_t id,
                                                                      const std::string& path) -> Status {
        if (++row_updates == fail_at) return Unexpected{injected_row_error()};
        auto relinked = relocate_item(connection, id, path);
        if (!relinked) return Unexpected{relinked.error()};
        return {};
      };
    }

    auto done = s.run(s.ids, disk);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, c.code);
    EXPECT_EQ(done.error().message, c.message);
    EXPECT_FALSE(done.error().internal_cause);
    if (c.context) {
      EXPECT_EQ(done.error().context, c.context(s));
    } else {
      EXPECT_FALSE(done.error().context);
    }

    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(UndoSandbox::kSources[i]);
      const std::string at = c.at_target[i] ? s.target(i) : s.source(i);
      const std::string not_at = c.at_target[i] ? s.source(i) : s.target(i);
      EXPECT_EQ(read_text(at), std::string("content of ") + UndoSandbox::kSources[i]);
      EXPECT_EQ(fs::hard_link_count(at), 1u);
      if (c.stranger_at_target_2 && not_at == s.target(1)) {
        EXPECT_EQ(read_text(not_at), "stranger");
      } else {
        EXPECT_FALSE(present(not_at));
      }
      EXPECT_EQ(s.column(s.ids[i], "path"), at);
      // A row left at its source was never rewritten: the transaction, not
      // a second relink, put it back.
      if (!c.at_target[i]) {
        EXPECT_EQ(s.column(s.ids[i], "stable_key"), "key:" + s.source(i));
      }
    }
    EXPECT_EQ(s.dest_entries(), c.left_in_dest);
  }
}

}  // namespace
}  // namespace korvane::files

/*
 * Runs the file organizer on real temporary folders and a library database, and checks afterwards
 * that files, item rows, destination folders and journal agree. run_organization makes folders,
 * moves files and then re-points rows; a failure on the way must put the earlier steps back.
 * settle_organization_journal finishes or undoes a run cut short, from the journal it left. Faults
 * and outside interference come in through FaultyFileOps, which counts calls per operation, and
 * through OrganizerDisk's relocate hook. The tests therefore depend on the order of operations:
 * files are handled a, b, c and undone from the last one back.
 */
#include "files/organizer_exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "files/actions.h"
#include "platform/durable_files.h"
#include "support/faulty_file_ops.h"
#include "support/library.h"
#include "support/library_fixture.h"
#include "support/library_rows.h"
#include "support/organizer_dates.h"

namespace korvane::files {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileOps;
using testing::ItemSpec;
using testing::LibraryFixture;
using testing::TempDir;
using testing::TempLibrary;
using Op = FaultyFileOps::Op;

using testing::kJune2023;
using testing::kMay2021;
using testing::kMarch2019;

// A file that cannot be opened reads as an empty string, the same as an empty file, so the tests
// ask present when absence is the point.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Does not follow links, so a dangling link still counts as present. An error other than a missing
// path gives file_type::none and counts too, so a path that cannot be examined is not reported as
// gone.
bool present(const std::string& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

// A library over a real tree: files under src/, the destination dest/.
struct Sandbox {
  // The text names where the file started, so reading it later tells which file has ended up at a
  // path. The file has to be on disk before its spec passes through with_disk_identity.
  std::int64_t file(const std::string& relative, std::optional<std::int64_t> modified) {
    const std::string path = tree.write(relative, "content of " + relative);
    return rows.item(testing::with_disk_identity(ItemSpec{.path = path, .modified_at = modified}));
  }
  Result<ExecuteOrganizationResult> run(std::vector<std::int64_t> ids, OrganizerDisk disk = {}) {
    return run_organization(library.database(), records::ExecuteOrganizationInput{std::move(ids), dest}, journal,
                            std::move(disk));
  }
  // Gives "<not text>" where the column holds no text, so a comparison fails with a readable
  // value. EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in
  // a function that returns a string.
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
    // The iterator does not enter linked folders by default, so a link shows up as one entry and
    // nothing behind it is listed. Its order is unspecified, hence the sort.
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
      out.push_back(entry.path().lexically_relative(dest).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are initialised in this order, and later ones use those before them: rows needs
  // library, root needs rows and tree, journal needs library's path. Reordering them would read
  // objects not yet built.
  TempLibrary library;
  LibraryFixture rows{library};
  TempDir tree;
  std::int64_t root = rows.root(tree.path());
  std::string dest = tree.make_dir("dest");
  std::string journal = organization_journal_path(library.db_path());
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
  // The tag link hangs on the item id, so it still counts only if the row kept its id; replacing
  // the row by a new one would break the link.
  EXPECT_EQ(testing::query_int(s.library, "SELECT COUNT(*) FROM item_tags WHERE item_id = " + std::to_string(a)), 1);
  EXPECT_EQ(s.dest_entries(),
            (std::vector<std::string>{"Documents", "Documents/2019", "Documents/2019/notes.txt", "Images",
                                      "Images/2023", "Images/2023/a.jpg", "Images/2023/b.jpg", "Images/2023/c.jpg"}));
  EXPECT_FALSE(present(s.journal));
}

TEST(RunOrganization, PlanWithoutMovesTouchesNothing) {
  Sandbox s;
  const std::int64_t folder = s.rows.item(ItemSpec{.path = s.tree.make_dir("src/album"), .kind = "folder"});
  const std::int64_t gone = s.rows.item(ItemSpec{.path = s.tree.join("src/gone.txt"), .status = "missing"});
  const std::string placed = s.tree.write("dest/Images/2023/photo.jpg", "x");
  const std::int64_t in_place = s.rows.item(testing::with_disk_identity(ItemSpec{.path = placed, .modified_at = kJune2023}));

  // None of the three gives a move: a folder, an item marked missing, and a photo already at the
  // place the plan would give it. The run then succeeds with zero counts instead of failing.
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
  // Two files after one target count as one conflict. other.jpg has no rival, yet it is not moved
  // either: the empty destination below shows that the plan is refused as a whole.
  EXPECT_EQ(std::get<std::uint64_t>(*done.error().detail("conflictCount")), 1u);
  EXPECT_TRUE(s.dest_entries().empty());
  EXPECT_TRUE(present(s.tree.join("src/x/rapport.pdf")));
}

// Three files: a and c go to the new Images/2023, b to the new
// Documents/2021. Folders are made in the order Images, Images/2023,
// Documents, Documents/2021.
struct UndoSandbox : Sandbox {
  UndoSandbox() {
    // The index of an id matches kSources and kTargets, and the files are moved in this order.
    // Call numbers in the fault cases rest on it: Op::Move call 3 is src/c.png.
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
    // The defaults from here on describe a complete undo: each file at its source, an empty
    // destination and no foreign file.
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
  // A link or the removal of a source is only made where moves are refused.
  auto fail = [](Op op, int call) {
    // refuse and fail_call play different parts. EINVAL from Op::Move tells the run that the file
    // system has no such moves and sends it to link and remove; a fault set by fail_call is a real
    // failure of that one call, and ends the run.
    return [op, call](UndoSandbox&, FaultyFileOps& ops) {
      if (op == Op::HardLink || op == Op::RemoveFile) ops.refuse(Op::Move, EINVAL);
      ops.fail_call(op, call);
    };
  };
  const Case cases[] = {
      {"move fails at move 1", fail(Op::Move, 1), 0, ErrorCode::Io, kIo, link_context(0)},
      {"move fails at move 3", fail(Op::Move, 3), 0, ErrorCode::Io, kIo, link_context(2)},
      {"link fails at move 1", fail(Op::HardLink, 1), 0, ErrorCode::Io, kIo, link_context(0)},
      {"link fails at move 3", fail(Op::HardLink, 3), 0, ErrorCode::Io, kIo, link_context(2)},
      {"unlink fails at move 1", fail(Op::RemoveFile, 1), 0, ErrorCode::Io, kIo, source_context(0)},
      {"unlink fails at move 2", fail(Op::RemoveFile, 2), 0, ErrorCode::Io, kIo, source_context(1)},
      {"unlink fails at move 3", fail(Op::RemoveFile, 3), 0, ErrorCode::Io, kIo, source_context(2)},
      {"row update fails at move 1", nullptr, 1, ErrorCode::DatabaseBusy, "busy", nullptr},
      {"row update fails at move 3", nullptr, 3, ErrorCode::DatabaseBusy, "busy", nullptr},
      {"row refused: another item holds the target",
       [](UndoSandbox& s, FaultyFileOps&) {
         // This row has no file on disk, so a look at the target finds it free. The clash appears
         // only when b's row is to take the path, after files have moved, and those moves then
         // have to be undone.
         s.rows.item(ItemSpec{.path = s.target(1), .status = "missing"});
       },
       0, ErrorCode::AlreadyExists, "Ce nouvel emplacement appartient déjà à un autre élément de la bibliothèque.",
       nullptr},
      {"a stranger's file appears at target 2",
       [](UndoSandbox& s, FaultyFileOps& ops) {
         // The hook writes the stranger just before the first look at b's target, then turns
         // itself off. By then the plan has passed, so the answer is the error for a target that
         // appeared, not the one for a planned conflict. The stranger keeps its two folders from
         // being removed.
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
         // Links 1 to 3 are the moves, the third failing. The undo starts with b, as link 4, and
         // fails there, yet goes on to a. b stays at its target under a single name, and its row
         // must say so.
         ops.refuse(Op::Move, EINVAL);
         ops.fail_call(Op::HardLink, 3);  // move 3
         ops.fail_call(Op::HardLink, 4);  // putting b back
       },
       0, ErrorCode::Io, kIo, link_context(2), {false, true, false},
       {"Documents", "Documents/2021", "Documents/2021/b.txt"}},
      {"undo goes on past a failed move back",
       [](UndoSandbox&, FaultyFileOps& ops) {
         // The same with moves: calls 3 and 4 fail, and a still goes back by call 5. Where plain
         // moves are refused, these two faults are still failures and not a reason to link.
         ops.fail_call(Op::Move, 3);  // move 3
         ops.fail_call(Op::Move, 4);  // putting b back
       },
       0, ErrorCode::Io, kIo, link_context(2), {false, true, false},
       {"Documents", "Documents/2021", "Documents/2021/b.txt"}},
  };

  // Each case on a file system that moves, and on one that refuses to move
  // without replacing (the link and the removal then do the move).
  for (const bool moves_refused : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SCOPED_TRACE(moves_refused ? "moves refused" : "moves");
    UndoSandbox s;
    FaultyFileOps ops;
    if (moves_refused) ops.refuse(Op::Move, EINVAL);
    if (c.arrange) c.arrange(s, ops);
    OrganizerDisk disk{.ops = ops};
    int row_updates = 0;
    if (c.row_update_fails_at > 0) {
      // Counts calls from 1 and fails the chosen one; the others do the real relink. A failure at
      // 3 thus leaves two rows already rewritten for the rollback to restore. row_updates is
      // captured by reference and must outlive the run.
      disk.relocate = [&row_updates, fail_at = c.row_update_fails_at](db::LibraryDatabase& library, std::int64_t id,
                                                                      const std::string& path) -> Status {
        if (++row_updates == fail_at) return Unexpected{injected_row_error()};
        auto relinked = relocate_item(library, id, path);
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
      // at is where the file must be, and not_at its other path, which must be free or hold the
      // stranger. A link count of 1 also rules out a second name left anywhere else.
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
        EXPECT_EQ(testing::query_int(s.library, "SELECT last_seen_at FROM items WHERE id = " + std::to_string(s.ids[i])),
                  1'700'000'000);
      }
    }
    EXPECT_EQ(s.dest_entries(), c.left_in_dest);
    EXPECT_FALSE(present(s.journal)) << "an undone run leaves no journal";
  }
}

TEST(RunOrganization, FoldersItMakesAreOwnerOnlyWhateverTheUmask) {
  // Mask 0 is the telling case: a folder made with mode 0777 would come out as 0777 there, but as
  // 0700 under 077.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    Sandbox s;
    const std::int64_t photo = s.file("src/a.jpg", kJune2023);
    // The umask belongs to the whole process, so it is put back straight after the run, before an
    // assertion can leave the test.
    const mode_t before = ::umask(mask);
    auto done = s.run({photo});
    ::umask(before);
    ASSERT_TRUE(done) << done.error().message;
    for (const char* folder : {"Images", "Images/2023"}) {
      struct stat info {};
      ASSERT_EQ(::stat((s.dest + "/" + folder).c_str(), &info), 0);
      // 07777 drops the file type and keeps the permission bits along with set-id and sticky, so
      // those must be clear too: 040700 & 07777 is 0700.
      EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
  }
}

// A writer in the destination swaps the year folder Images/2023 for a link
// to a folder outside it, at three moments of the run. Whatever the moment,
// no file ends outside the destination: the run is undone, every file back
// at its source with its row.
TEST(RunOrganization, FolderSwappedForALinkIsNeverFollowed) {
  struct Case {
    const char* label;
    FaultyFileOps::Op op;  // the swap happens just before the first such call on `at`
    const char* at;        // relative to dest
  };
  const Case cases[] = {
      {"made, then swapped before it is opened", Op::OpenFolder, "Images/2023"},
      {"swapped once opened, before a file is moved into it", Op::Move, "Images/2023/a.jpg"},
      {"swapped after a file was moved into it", Op::Move, "Images/2023/c.png"},
      {"swapped once opened, before a file is linked into it", Op::HardLink, "Images/2023/a.jpg"},
      {"swapped after its files were linked", Op::RemoveFile, UndoSandbox::kSources[2]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UndoSandbox s;
    const std::string outside = s.tree.make_dir("outside");
    const std::string moved_away = s.tree.join("moved-away");
    // Hooks are given the target path for Op::Move and Op::HardLink, but the name being removed
    // for Op::RemoveFile, so the source is watched there.
    const std::string at = c.op == Op::RemoveFile ? s.tree.join(c.at) : s.dest + "/" + c.at;
    FaultyFileOps ops;
    if (c.op == Op::HardLink || c.op == Op::RemoveFile) ops.refuse(Op::Move, EINVAL);
    bool swapped = false;
    ops.before(c.op, [&](int, const std::string& path) {
      if (swapped || path != at) return;
      swapped = true;
      // Renaming takes the folder with its contents, so files moved earlier now sit in moved-away
      // while the old path leads outside. The run must still reach them and bring them back, which
      // a lookup by path could not do.
      fs::rename(s.dest + "/Images/2023", moved_away);
      fs::create_directory_symlink(outside, s.dest + "/Images/2023");
    });

    auto done = s.run(s.ids, OrganizerDisk{.ops = ops});
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, ErrorCode::Io);

    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_empty(moved_away));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(UndoSandbox::kSources[i]);
      EXPECT_EQ(read_text(s.source(i)), std::string("content of ") + UndoSandbox::kSources[i]);
      EXPECT_EQ(fs::hard_link_count(s.source(i)), 1u);
      EXPECT_EQ(s.column(s.ids[i], "path"), s.source(i));
    }
    EXPECT_FALSE(present(s.target(1)));
    EXPECT_FALSE(present(s.journal));
  }
}

// The file itself moves: its inode reaches the target and no second name is
// ever made, unless the file system refuses such moves.
TEST(RunOrganization, AMoveKeepsTheFileItselfAndLinksOnlyWhereMovesAreRefused) {
  for (const bool moves_refused : {false, true}) {
    SCOPED_TRACE(moves_refused ? "moves refused" : "moves");
    UndoSandbox s;
    FaultyFileOps ops;
    if (moves_refused) ops.refuse(Op::Move, EINVAL);
    std::vector<std::optional<platform::FileKey>> before;
    // The key is made of device and inode. A rename or a hard link keeps it while a copy would get
    // a new inode, so an equal key at the target shows that the file was not copied.
    for (int i = 0; i < 3; ++i) before.push_back(platform::file_key(s.source(i), false));

    auto done = s.run(s.ids, OrganizerDisk{.ops = ops});
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, (ExecuteOrganizationResult{3, 2}));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(UndoSandbox::kSources[i]);
      EXPECT_EQ(platform::file_key(s.target(i), false), before[i]);
      EXPECT_EQ(fs::hard_link_count(s.target(i)), 1u);
      EXPECT_FALSE(present(s.source(i)));
      EXPECT_EQ(s.column(s.ids[i], "path"), s.target(i));
    }
    EXPECT_EQ(ops.calls(Op::HardLink), moves_refused ? 3 : 0);
  }
}

// An editor saves over b's source (a new file renamed over it) while the run
// moves it. Where files move, the save lands before or after the move;
// where they are linked, it can land between the link and the removal of
// the source. Either way the saved version stays at the source and the run
// is undone.
TEST(RunOrganization, ASaveOverTheSourceDuringAMoveIsNeverLost) {
  struct Case {
    const char* label;
    Op op;  // the save happens just before the first such call on b
    bool moves_refused;
    std::function<ErrorContext(const UndoSandbox&)> context;
  };
  const Case cases[] = {
      {"saved between the link and the removal of the source", Op::RemoveFile, true,
       [](const UndoSandbox& s) { return ErrorContext{{"path", s.source(1)}}; }},
      {"saved just before the move", Op::Move, false,
       [](const UndoSandbox& s) {
         return ErrorContext{{"destinationPath", s.target(1)}, {"sourcePath", s.source(1)}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UndoSandbox s;
    FaultyFileOps ops;
    if (c.moves_refused) ops.refuse(Op::Move, EINVAL);
    const std::string at = c.op == Op::RemoveFile ? s.source(1) : s.target(1);
    bool saved = false;
    ops.before(c.op, [&](int, const std::string& path) {
      if (saved || path != at) return;
      saved = true;
      // Renaming over the source puts a new inode there. In the linked case the target still names
      // the old file, and removing the source by name alone would lose the save. In the moved case
      // the saved file itself is carried to the target, is found not to be the planned one, and
      // goes back.
      fs::rename(s.tree.write("src/.b.txt.swp", "saved version"), s.source(1));
    });

    auto done = s.run(s.ids, OrganizerDisk{.ops = ops});
    ASSERT_TRUE(saved);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, ErrorCode::Io);
    EXPECT_EQ(done.error().context, c.context(s));

    EXPECT_EQ(read_text(s.source(1)), "saved version");
    EXPECT_FALSE(present(s.target(1)));
    for (int i : {0, 2}) {
      EXPECT_EQ(read_text(s.source(i)), std::string("content of ") + UndoSandbox::kSources[i]);
      EXPECT_FALSE(present(s.target(i)));
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.column(s.ids[i], "path"), s.source(i));
    EXPECT_TRUE(s.dest_entries().empty());
    EXPECT_FALSE(present(s.journal));
  }
}

// A run cut short, arranged by hand: the journal a run of the three files
// writes, and its files where the arrangement leaves them.
struct CutShort : UndoSandbox {
  CutShort() {
    // The keys are read while the files are still at their sources, so the journal describes the
    // original inodes. By them, recovery tells the moved file from a stranger at the same path.
    for (int i = 0; i < 3; ++i) {
      const auto key = platform::file_key(source(i), false);
      journal_record.moves.push_back({ids[i], key->device, key->inode, source(i), target(i)});
    }
    // Parents come before children, the order in which a run makes them, so removal has to go
    // through the list backwards. The folders exist on disk from here on, whether or not a file is
    // moved into them.
    for (const char* folder : {"Images", "Images/2023", "Documents", "Documents/2021"}) {
      journal_record.folders.push_back(tree.make_dir("dest/" + std::string(folder)));
    }
  }
  // Leaves what a finished move leaves: the same inode under the target name only. The link has to
  // come first, as removing the source first would free the file.
  void moved(int i) {
    fs::create_hard_link(source(i), target(i));
    fs::remove(source(i));
  }
  void record() { ASSERT_TRUE(write_journal(journal, journal_record)); }

  OrganizationJournal journal_record;
};

enum class Place { Source, Target, Both };

TEST(RecoverOrganization, RunCutShortIsSettledFromItsJournal) {
  struct Case {
    const char* label;
    std::function<void(CutShort&, FaultyFileOps&)> arrange;
    std::optional<ErrorCode> error;  // the first recovery's answer
    std::array<Place, 3> files;      // after the first recovery
    std::array<Place, 3> rows;
    bool journal_kept = false;
    std::vector<std::string> left_in_dest{};
  };
  const Case cases[] = {
      {"moved files go back and the folders made go",
       [](CutShort& s, FaultyFileOps&) {
         // Three stages of progress: a fully moved, b with two names, c untouched. The rows still
         // hold the sources, so the run is undone and all four folders, empty again, go.
         s.moved(0);
         fs::create_hard_link(s.source(1), s.target(1));  // cut before its source went
         s.record();
       },
       std::nullopt, {Place::Source, Place::Source, Place::Source}, {Place::Source, Place::Source, Place::Source}},
      {"re-pointed rows finish the run",
       [](CutShort& s, FaultyFileOps&) {
         // The rows decide: once they hold the targets, the moves are kept. The journal is removed
         // and the folders stay in use.
         for (int i = 0; i < 3; ++i) {
           s.moved(i);
           ASSERT_TRUE(relocate_item(s.library.database(), s.ids[i], s.target(i)));
         }
         s.record();
       },
       std::nullopt, {Place::Target, Place::Target, Place::Target}, {Place::Target, Place::Target, Place::Target},
       false,
       {"Documents", "Documents/2021", "Documents/2021/b.txt", "Images", "Images/2023", "Images/2023/a.jpg",
        "Images/2023/c.png"}},
      {"a file whose source was taken stays at its target, and its row follows",
       [](CutShort& s, FaultyFileOps&) {
         s.moved(0);
         // The source path now holds another inode. Putting a back would overwrite it, so a stays,
         // its row is changed to the target, and only the unused Documents folders are removed.
         s.tree.write("src/a.jpg", "stranger");
         s.record();
       },
       std::nullopt, {Place::Target, Place::Source, Place::Source}, {Place::Target, Place::Source, Place::Source},
       false, {"Images", "Images/2023", "Images/2023/a.jpg"}},
      {"a stranger at a target is not taken for the file",
       [](CutShort& s, FaultyFileOps&) {
         s.tree.write("dest/Documents/2021/b.txt", "stranger");
         s.record();
       },
       std::nullopt, {Place::Source, Place::Source, Place::Source}, {Place::Source, Place::Source, Place::Source},
       false, {"Documents", "Documents/2021", "Documents/2021/b.txt"}},
      {"a journal that cannot be read is kept and nothing moves",
       [](CutShort& s, FaultyFileOps&) {
         s.moved(0);
         std::string text = encode_journal(s.journal_record);
         // Dropping the last byte takes only the newline after end, which is enough to make the
         // text invalid. No guess is made from the rest: a stays at its target while its row still
         // names the source.
         text.resize(text.size() - 1);
         ASSERT_TRUE(platform::replace_file_durably(s.journal, s.journal + ".tmp", text));
       },
       ErrorCode::Io, {Place::Target, Place::Source, Place::Source}, {Place::Source, Place::Source, Place::Source},
       true, {"Documents", "Documents/2021", "Images", "Images/2023", "Images/2023/a.jpg"}},
      {"a name that cannot be removed keeps the journal for the next start",
       [](CutShort& s, FaultyFileOps& ops) {
         fs::create_hard_link(s.source(0), s.target(0));
         s.record();
         // The first removal is that of a's target name. When it fails, a keeps both names and the
         // folders above the target stay, while the empty Documents branch still goes.
         ops.fail_call(Op::RemoveFile, 1);
       },
       ErrorCode::Io, {Place::Both, Place::Source, Place::Source}, {Place::Source, Place::Source, Place::Source},
       true, {"Images", "Images/2023", "Images/2023/a.jpg"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CutShort s;
    const std::int64_t tag = s.rows.tag("travail");
    for (std::int64_t id : s.ids) s.rows.link(id, tag);
    FaultyFileOps ops;
    c.arrange(s, ops);

    auto recovered = settle_organization_journal(s.library.database(), s.journal, OrganizerDisk{.ops = ops});
    if (c.error) {
      ASSERT_FALSE(recovered);
      EXPECT_EQ(recovered.error().code, *c.error);
    } else {
      ASSERT_TRUE(recovered) << recovered.error().message;
    }
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(UndoSandbox::kSources[i]);
      const bool at_source = c.files[i] != Place::Target;
      const bool at_target = c.files[i] != Place::Source;
      EXPECT_EQ(read_text(at_source ? s.source(i) : s.target(i)),
                std::string("content of ") + UndoSandbox::kSources[i]);
      if (!at_target && present(s.target(i))) {
        EXPECT_EQ(read_text(s.target(i)), "stranger");
      }
      if (!at_source && present(s.source(i))) {
        EXPECT_EQ(read_text(s.source(i)), "stranger");
      }
      EXPECT_EQ(s.column(s.ids[i], "path"), c.rows[i] == Place::Target ? s.target(i) : s.source(i));
    }
    EXPECT_EQ(testing::query_int(s.library, "SELECT COUNT(*) FROM item_tags"), 3) << "tags stay with the rows";
    EXPECT_EQ(present(s.journal), c.journal_kept);
    EXPECT_EQ(s.dest_entries(), c.left_in_dest);

    // The next start, with nothing in the way any more, settles what is left.
    if (c.journal_kept && c.files[0] == Place::Both) {
      ASSERT_TRUE(settle_organization_journal(s.library.database(), s.journal));
      EXPECT_FALSE(present(s.target(0)));
      EXPECT_EQ(fs::hard_link_count(s.source(0)), 1u);
      EXPECT_FALSE(present(s.journal));
      EXPECT_TRUE(s.dest_entries().empty());
    }
  }
}

TEST(OrganizationJournal, EveryByteOfAPathSurvivesAndAPartialJournalIsRefused) {
  // Paths are stored with their length in front, as in 1:a, so newlines, spaces and digits with a
  // colon inside them cannot be taken for separators. The second move tries the edges: id 2^53 +
  // 1, which a double cannot hold, inode 2^64 - 1, and a path with a zero byte, whose length 9 is
  // given because a C string would end there.
  const OrganizationJournal journal{
      JournalState::Undoing,
      {"/d/Images", "/d/Images/2023"},
      {{1, 2049, 77, "/src/a\nb 12:3.jpg", "/d/Images/2023/a\nb 12:3.jpg"},
       {9'007'199'254'740'993, 0, 18'446'744'073'709'551'615u, std::string("/src/\xff\n\0x", 9), "/d/x"}}};
  const std::string text = encode_journal(journal);
  EXPECT_EQ(decode_journal(text), journal);
  EXPECT_EQ(decode_journal(encode_journal(OrganizationJournal{})), OrganizationJournal{});

  // The last four bytes are the word end and its newline, without which a journal counts as cut
  // short. The hand-written texts each break one rule: a known state, an id other than zero, a
  // length within the text, folders before moves.
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"empty", ""},
      {"cut anywhere", text.substr(0, text.size() / 2)},
      {"no end line", text.substr(0, text.size() - 4)},
      {"bytes after the end", text + "x"},
      {"another version", "korvane-rangement-journal 2" + text.substr(text.find('\n'))},
      {"unknown state", "korvane-rangement-journal 1\nstate pending\nend\n"},
      {"id zero", "korvane-rangement-journal 1\nstate running\nmove 0 1 1 1:a 1:b\nend\n"},
      {"field longer than the text", "korvane-rangement-journal 1\nstate running\nfolder 99:ab\nend\n"},
      {"folder after a move", "korvane-rangement-journal 1\nstate running\nmove 1 1 1 1:a 1:b\nfolder 1:c\nend\n"},
  };
  for (const auto& [label, bytes] : damaged) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(decode_journal(bytes));
  }
}


// A stranger's file that appears at a target between the look and the move
// (or the link, where moves are refused) is a target taken, not a failure to
// link: the run is undone and the file left alone.
TEST(RunOrganizationRaces, ATargetThatAppearsAtTheMoveIsATargetTaken) {
  for (const bool moves_refused : {false, true}) {
    SCOPED_TRACE(moves_refused ? "moves refused" : "moves");
    UndoSandbox s;
    FaultyFileOps ops;
    if (moves_refused) ops.refuse(Op::Move, EINVAL);
    bool appeared = false;
    // Op::Move is tried first even where it is refused, so this hook comes after the look at the
    // target and before either way of placing the file.
    ops.before(Op::Move, [&](int, const std::string& path) {
      if (appeared || path != s.target(1)) return;
      appeared = true;
      s.tree.write("dest/Documents/2021/b.txt", "stranger");
    });
    auto done = s.run(s.ids, OrganizerDisk{.ops = ops});
    ASSERT_TRUE(appeared);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, ErrorCode::AlreadyExists);
    EXPECT_EQ(done.error().message, messages::kTargetAppeared);
    EXPECT_EQ(done.error().context, (ErrorContext{{"path", s.target(1)}}));
    EXPECT_EQ(read_text(s.target(1)), "stranger");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(read_text(s.source(i)), std::string("content of ") + UndoSandbox::kSources[i]);
      EXPECT_EQ(s.column(s.ids[i], "path"), s.source(i));
    }
    EXPECT_FALSE(present(s.journal));
  }
}

// The journal stays while a file keeps two names, whichever way the run
// ended: undone by the run itself, or finished or undone at the next start.
// That start, with nothing in the way, leaves each file one name.
TEST(RecoverOrganizationRaces, TheJournalStaysWhileAFileKeepsTwoNames) {
  struct Case {
    const char* label;
    std::function<void(CutShort&, FaultyFileOps&)> arrange;  // on the cut run; null: a real run
    Place file_b;                                            // where b's file ends, after the next start
  };
  const Case cases[] = {
      {"a run undone whose last file cannot lose its target name", nullptr, Place::Source},
      {"a run finished at the start whose source name cannot be removed",
       [](CutShort& s, FaultyFileOps& ops) {
         for (int i = 0; i < 3; ++i) {
           if (i == 1) {
             fs::create_hard_link(s.source(i), s.target(i));
           } else {
             s.moved(i);
           }
           // With the rows at the targets, the next start finishes the run, and the one name left
           // to remove is b's source. That is removal call 1, made to fail.
           ASSERT_TRUE(relocate_item(s.library.database(), s.ids[i], s.target(i)));
         }
         s.record();
         ops.fail_call(Op::RemoveFile, 1);
       },
       Place::Target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CutShort s;
    FaultyFileOps ops;
    if (c.arrange) {
      c.arrange(s, ops);
      ASSERT_FALSE(settle_organization_journal(s.library.database(), s.journal, OrganizerDisk{.ops = ops}));
    } else {
      // Moves refused: each file is linked, then its source removed; the
      // rows fail, and putting the last file back cannot remove its target.
      fs::remove(s.journal);
      // CutShort made these folders itself. They go so that the run makes and journals its own;
      // children come first because fs::remove takes only an empty folder.
      for (const char* folder : {"Documents/2021", "Images/2023", "Documents", "Images"})
        fs::remove(s.dest + "/" + folder);
      ops.refuse(Op::Move, EINVAL);
      // Removals 1 to 3 take the sources of a, b and c. The first row update then fails and the
      // undo starts with c: its source name is linked back, and removal 4, of its target name,
      // fails.
      ops.fail_call(Op::RemoveFile, 4);
      OrganizerDisk disk{.ops = ops};
      disk.relocate = [](db::LibraryDatabase&, std::int64_t, const std::string&) -> Status {
        return Unexpected{injected_row_error()};
      };
      ASSERT_FALSE(s.run(s.ids, disk));
    }
    EXPECT_TRUE(present(s.journal)) << "a file keeps two names";

    ASSERT_TRUE(settle_organization_journal(s.library.database(), s.journal));
    EXPECT_FALSE(present(s.journal));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(UndoSandbox::kSources[i]);
      const bool at_target = i == 1 ? c.file_b == Place::Target : c.arrange != nullptr;
      const std::string at = at_target ? s.target(i) : s.source(i);
      EXPECT_EQ(read_text(at), std::string("content of ") + UndoSandbox::kSources[i]);
      EXPECT_EQ(fs::hard_link_count(at), 1u);
      EXPECT_FALSE(present(at_target ? s.source(i) : s.target(i)));
      EXPECT_EQ(s.column(s.ids[i], "path"), at);
    }
  }
}

// Finishing a run at the next start removes a source name only while it is
// still the moved file: a save over it since stays.
TEST(RecoverOrganizationRaces, AFileSavedAtASourceBeforeTheRunIsFinishedStays) {
  CutShort s;
  FaultyFileOps ops;
  for (int i = 0; i < 3; ++i) {
    if (i == 1) {
      // Only b still has a source name, and the rows hold the targets, so finishing the run comes
      // down to removing that name.
      fs::create_hard_link(s.source(i), s.target(i));
    } else {
      s.moved(i);
    }
    ASSERT_TRUE(relocate_item(s.library.database(), s.ids[i], s.target(i)));
  }
  s.record();
  bool saved = false;
  ops.before(Op::RemoveFile, [&](int, const std::string& path) {
    if (saved || path != s.source(1)) return;
    saved = true;
    // The save replaces the inode at the source just when it is about to be removed. The moved
    // file lives on under its target name, so both versions must remain.
    fs::rename(s.tree.write("src/.b.txt.swp", "saved version"), s.source(1));
  });
  (void)settle_organization_journal(s.library.database(), s.journal, OrganizerDisk{.ops = ops});
  ASSERT_TRUE(saved);
  EXPECT_EQ(read_text(s.source(1)), "saved version");
  EXPECT_EQ(read_text(s.target(1)), "content of src/b.txt");
  EXPECT_EQ(s.column(s.ids[1], "path"), s.target(1));
  // The next start has nothing left to settle, and keeps the save.
  ASSERT_TRUE(settle_organization_journal(s.library.database(), s.journal));
  EXPECT_FALSE(present(s.journal));
  EXPECT_EQ(read_text(s.source(1)), "saved version");
}

}  // namespace
}  // namespace korvane::files

/*
 * Checks how a tidy-up plan is built from rows of an indexed library and real files on disk. Small
 * table tests pin the parts first: the folder chosen for a name, the year folder, the limits on
 * the id list and the checks on the destination. The plan tests then join them: PlanSandbox
 * creates files and their rows, plan_organization turns ids into moves, and the results are
 * compared with targets of the form destination/category/year/name. Planned files are not moved
 * here; the result holds moves, conflicts and skip counts. One file system wrapper and one fault
 * injector stand in for the disk when volumes must differ or be unreadable.
 */
#include "files/organizer_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <numeric>
#include <vector>

#include "support/errors.h"
#include "support/faulty_file_system.h"
#include "support/indexed_items.h"
#include "support/library.h"
#include "support/library_fixture.h"
#include "support/organizer_dates.h"
#include "watcher/entry.h"

namespace korvane::files {
namespace {

using testing::ItemSpec;
using testing::LibraryFixture;
using testing::TempDir;
using testing::TempLibrary;

using testing::kJune2023;
using testing::kMarch2019;

using testing::text_detail;

// The extension arrives as its own argument, so a case can tell a name without a dot (nullopt)
// from one ending in a dot (an empty string); both end in "Autres".
TEST(OrganizationCategory, ExtensionsAndInvoiceNamesPickTheFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> extension;
    const char* folder;
  };
  // Invoice words count only for PDF files: "facture.docx" stays in Documents while "recu.pdf"
  // goes to Factures. The words match anywhere in the name and in either case, with or without the
  // cedilla. An extension absent from the known lists, such as "jpe", falls back to "Autres" even
  // though "JPG" is an image.
  const Case cases[] = {
      {"photo.JPG", "JPG", "Images"},
      {"scan.heic", "heic", "Images"},
      {"archive.tar.gz", "gz", "Archives"},
      {"old.jpe", "jpe", "Autres"},
      {"long.abcde", "abcde", "Autres"},
      {"README", std::nullopt, "Autres"},
      {"empty.", "", "Autres"},
      {"budget.xlsx", "xlsx", "Tableurs"},
      {"notes.md", "md", "Documents"},
      {"deck.pptx", "pptx", "Présentations"},
      {"song.m4a", "m4a", "Audio"},
      {"clip.webm", "webm", "Vidéos"},
      {"main.c", "c", "Code"},
      {"config.yaml", "yaml", "Code"},
      {"Facture-mars.pdf", "pdf", "Factures"},
      {"REÇU 12.pdf", "pdf", "Factures"},
      {"scan_receipt.PDF", "PDF", "Factures"},
      {"INVOICE-7.pdf", "pdf", "Factures"},
      {"recu.pdf", "pdf", "Factures"},
      {"notes.pdf", "pdf", "PDF"},
      {"facture.docx", "docx", "Documents"},
      // Full lower case turns U+0130 into "i" and a combining dot, which no
      // word matches.
      {"\u0130NVOICE.pdf", "pdf", "PDF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folder_name(organization_category(c.name, c.extension)), c.folder);
  }
}

// A run of digits counts as a whole. In "x20991y2000.txt" the five digits of 20991 are passed over
// although they begin with 2099, and 2000 is taken. In "bilan 1999 2021.pdf" the first run has
// four digits but the wrong century, so the search goes on to 2021.
TEST(OrganizationYear, FirstFourDigitRunOfThisCenturyElseModificationYear) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> modified_at;
    const char* year;
  };
  // Modification times are seconds since 1970 and may be negative: -1 is the last second of 1969.
  // The pairs one second apart pin the edges: -62167219200 opens year 0 and the second before it
  // belongs to year -1. Years from -9999 to 9999 are written without padding, so 999 stays three
  // digits; anything outside that range gives "Sans date".
  const Case cases[] = {
      {"bilan 1999 2021.pdf", kMarch2019, "2021"},
      {"v2024b.txt", std::nullopt, "2024"},
      {"IMG_20230115.jpg", kMarch2019, "2019"},  // eight digits are no year
      {"plan 3000.txt", kMarch2019, "2019"},
      {"x20991y2000.txt", std::nullopt, "2000"},
      {"r\u0662\u0660\u0662\u0661.txt", kJune2023, "2023"},  // Arabic-Indic digits end runs
      {"sans.txt", std::nullopt, "Sans date"},
      {"old.txt", -30628713600, "999"},
      {"eve.txt", -1, "1969"},
      {"zero.txt", -62167219200, "0"},
      {"before-zero.txt", -62167219201, "-1"},
      {"first.txt", -377705116800, "-9999"},
      {"too-early.txt", -377705116801, "Sans date"},
      {"last.txt", 253402300799, "9999"},
      {"too-late.txt", 253402300800, "Sans date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(organization_year_folder(c.name, c.modified_at), c.year);
  }
}

TEST(OrganizationItemIds, CountIsCheckedBeforeEachId) {
  struct Case {
    const char* label;
    std::vector<std::int64_t> ids;
    const char* message;  // null: accepted
  };
  // Holds 1 to 1000, which is the longest accepted list, with distinct positive ids so that
  // nothing but its length is on trial.
  std::vector<std::int64_t> thousand(1000);
  std::iota(thousand.begin(), thousand.end(), 1);
  // Repeats of one id still count towards the limit: 1001 copies of 1 are refused although they
  // name a single item.
  std::vector<std::int64_t> too_many(1001, 1);
  // Both rules are broken at once here. Getting the message about the count shows that the length
  // is judged before the sign of an id.
  std::vector<std::int64_t> too_many_with_zero(1001, 0);
  const Case cases[] = {
      {"empty", {}, "Le rangement doit contenir entre 1 et 1 000 éléments."},
      {"one", {7}, nullptr},
      {"1000", thousand, nullptr},
      {"1001 duplicates", too_many, "Le rangement doit contenir entre 1 et 1 000 éléments."},
      {"1001 zeros", too_many_with_zero, "Le rangement doit contenir entre 1 et 1 000 éléments."},
      {"zero", {3, 0}, "Les identifiants à ranger doivent être strictement positifs."},
      {"negative", {-4}, "Les identifiants à ranger doivent être strictement positifs."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Status checked = validate_organization_item_ids(c.ids);
    if (!c.message) {
      EXPECT_TRUE(checked);
      continue;
    }
    // ASSERT leaves the test at once when the list was accepted, since there would be no error to
    // read in the lines below.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, ErrorCode::ValidationFailed);
    EXPECT_EQ(checked.error().message, c.message);
    EXPECT_EQ(text_detail(checked.error(), "field"), "itemIds");
  }
}

// The accepted path comes back exactly as given, and a refusal is checked down to its code,
// message and details, because the kinds of failure differ: a missing folder is an Io error, while
// a wrong kind of path is a validation error.
TEST(OrganizationDestination, MustBeAnAbsolutePathToAFolderItself) {
  TempDir tree;
  const std::string folder = tree.make_dir("dest");
  const std::string file = tree.write("file.txt", "x");
  const std::string link = tree.join("link");
  // The link leads to a real folder, so a check that followed links would accept it. The expected
  // refusal requires looking at the last component itself.
  std::filesystem::create_directory_symlink(folder, link);
  const std::string fifo = tree.join("fifo");
  // A FIFO is neither a file nor a folder. It exists on disk, so it must fail as "not a folder"
  // and not as missing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* label;
    std::string path;
    // Read only for refused paths; accepted rows fill it in just to reach the message.
    ErrorCode code;
    const char* message;  // null: accepted
  };
  // The NUL case builds its byte with std::string(1, '\0'), because a plain literal would end at
  // the NUL and the path would shrink to the valid folder. "C:\dossier" has no leading slash, so
  // it counts as relative here.
  const Case cases[] = {
      {"folder", folder, ErrorCode::ValidationFailed, nullptr},
      {"folder with trailing slash", folder + "/", ErrorCode::ValidationFailed, nullptr},
      {"empty", "", ErrorCode::ValidationFailed, "Le dossier de destination est invalide."},
      {"nul", folder + std::string(1, '\0') + "x", ErrorCode::ValidationFailed,
       "Le dossier de destination est invalide."},
      {"relative", "dossier", ErrorCode::ValidationFailed, "Le dossier de destination doit utiliser un chemin absolu."},
      {"drive form", "C:\\dossier", ErrorCode::ValidationFailed,
       "Le dossier de destination doit utiliser un chemin absolu."},
      {"missing", tree.join("nowhere"), ErrorCode::Io, "L’opération locale n’a pas pu être effectuée."},
      {"a file", file, ErrorCode::ValidationFailed, "La destination choisie n’est pas un dossier."},
      {"a link to a folder", link, ErrorCode::ValidationFailed, "La destination choisie n’est pas un dossier."},
      {"a fifo", fifo, ErrorCode::ValidationFailed, "La destination choisie n’est pas un dossier."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto checked = validate_organization_destination(c.path);
    if (!c.message) {
      ASSERT_TRUE(checked);
      // A trailing slash is kept, not trimmed; code that joins names to this path has to cope with
      // it.
      EXPECT_EQ(*checked, c.path);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, c.code);
    EXPECT_EQ(checked.error().message, c.message);
    EXPECT_FALSE(checked.error().internal_cause);
    // A failure of the disk carries no field detail, unlike a validation error, which names the
    // request field to correct.
    if (c.code == ErrorCode::Io) {
      EXPECT_FALSE(checked.error().context);
    } else {
      EXPECT_EQ(text_detail(checked.error(), "field"), "destinationPath");
    }
  }
}

// A library over a real tree: files under src/, the destination dest/.
struct PlanSandbox {
  // Writes the file with its own relative path as content, then adds a row carrying the identity
  // read from disk. The order matters: the identity exists only once the file does. The status
  // goes into the row alone, so a file can be present on disk and still be recorded as "missing".
  std::int64_t file(const std::string& relative, std::optional<std::int64_t> modified = kJune2023,
                    const std::string& status = "available") {
    const std::string path = tree.write(relative, relative);
    return rows.item(testing::with_disk_identity(ItemSpec{.path = path, .modified_at = modified, .status = status}));
  }
  // The file system is a parameter so that a test can replace it; by default the plan looks at the
  // real disk.
  Result<OrganizationPlan> plan(std::vector<std::int64_t> ids, platform::FileSystem& fs = platform::default_file_system()) {
    return plan_organization(library.database(), ids, dest, fs);
  }
  // Joins with one slash, which is right because dest is stored without a trailing one.
  std::string target(const std::string& relative) const { return dest + "/" + relative; }

  // Members are built in the order they are declared, and later ones use earlier ones: rows needs
  // library, root needs rows and tree, and dest needs tree. Moving one above what it uses would
  // read an object not yet constructed.
  TempLibrary library;
  LibraryFixture rows{library};
  TempDir tree;
  // The root covers the whole tree, destination included, until a test narrows it.
  std::int64_t root = rows.root(tree.path());
  std::string dest = tree.make_dir("dest");
};

// Gives TEST_F bodies the sandbox's members directly. Table tests create a PlanSandbox for each
// case instead, so that rows and files of one case cannot reach the next.
class PlanTest : public ::testing::Test, public PlanSandbox {};

TEST_F(PlanTest, EachSelectedIdOnceInOrderWithWhatCannotMoveCounted) {
  const std::int64_t photo = file("src/photo.jpg");
  const std::int64_t folder = rows.item(ItemSpec{.path = tree.make_dir("src/album"), .kind = "folder"});
  // The file is really there; the status stored in its row is what keeps it out of the plan.
  const std::int64_t missing = file("src/missing.txt", kJune2023, "missing");
  // The opposite of the row above: it still says "available", but its file is removed on the next
  // line, so the disk has to be consulted.
  const std::int64_t deleted = file("src/deleted.txt");
  std::filesystem::remove(tree.join("src/deleted.txt"));
  const std::string fifo = tree.join("src/pipe.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::int64_t pipe = rows.item(ItemSpec{.path = fifo});
  const std::string link = tree.join("src/link.txt");
  // The link's target is a plain file that can be planned, yet the row for the link must be
  // skipped, not followed.
  std::filesystem::create_symlink(tree.join("src/photo.jpg"), link);
  const std::int64_t linked = rows.item(ItemSpec{.path = link});
  const std::int64_t notes = file("src/notes 2021.txt");

  // The request starts with notes and repeats both notes and photo. The moves come back as photo
  // then notes, in ascending id order and once each, so neither the order nor the repeats of the
  // request affect the result.
  auto planned = plan({notes, linked, pipe, deleted, missing, folder, photo, notes, photo});
  ASSERT_TRUE(planned) << planned.error().message;
  EXPECT_EQ(planned->destination_path, dest);
  ASSERT_EQ(planned->moves.size(), 2u);
  EXPECT_EQ(planned->moves[0], (OrganizationMove{photo, "photo.jpg", tree.join("src/photo.jpg"),
                                                 target("Images/2023/photo.jpg"), "Images/2023"}));
  // The year in the name wins over the modification date: the file was indexed with the June 2023
  // default but goes to 2021. The photo has no year in its name and takes 2023 from that date.
  EXPECT_EQ(planned->moves[1], (OrganizationMove{notes, "notes 2021.txt", tree.join("src/notes 2021.txt"),
                                                 target("Documents/2021/notes 2021.txt"), "Documents/2021"}));
  EXPECT_EQ(planned->skipped_folders, 1u);
  EXPECT_EQ(planned->skipped_unavailable, 4u);  // missing, deleted, FIFO, link
  EXPECT_TRUE(planned->conflicts.empty());
}

TEST_F(PlanTest, TrailingSeparatorOfTheDestinationChangesNoTarget) {
  const std::int64_t photo = file("src/photo.jpg");
  auto with_slash = plan_organization(library.database(), std::vector<std::int64_t>{photo}, dest + "/",
                                      platform::default_file_system());
  ASSERT_TRUE(with_slash);
  // The plan reports the destination as it was given, while the targets built from it hold a
  // single separator.
  EXPECT_EQ(with_slash->destination_path, dest + "/");
  ASSERT_EQ(with_slash->moves.size(), 1u);
  EXPECT_EQ(with_slash->moves[0].destination_path, target("Images/2023/photo.jpg"));
}

TEST_F(PlanTest, FileAlreadyInPlaceIsLeftOutAndCountedNowhere) {
  tree.write("dest/Images/2023/photo.jpg", "x");
  // Stored with a doubled separator and a "." component: still the target.
  const std::int64_t placed = rows.item(
      testing::with_disk_identity(ItemSpec{.path = dest + "/Images//./2023/photo.jpg", .modified_at = kJune2023}));
  // Case tells folders apart here: the same name under "images" is elsewhere.
  tree.write("dest/images/2023/other.jpg", "y");
  // Its category folder is "Images", not "images", so this file has to move even though the two
  // paths differ only in case.
  const std::int64_t elsewhere = rows.item(
      testing::with_disk_identity(ItemSpec{.path = dest + "/images/2023/other.jpg", .modified_at = kJune2023}));

  auto planned = plan({placed, elsewhere});
  ASSERT_TRUE(planned);
  ASSERT_EQ(planned->moves.size(), 1u);
  EXPECT_EQ(planned->moves[0].item_id, elsewhere);
  // A file already at its target is neither a move nor a skip, so the totals of a plan can be
  // lower than the number of ids asked for.
  EXPECT_EQ(planned->skipped_folders + planned->skipped_unavailable, 0u);
  EXPECT_TRUE(planned->conflicts.empty());
}

// A conflict is reported beside the moves and does not remove any: each case checks both the
// number of moves kept and the exact list of targets in conflict, in order.
TEST(OrganizationPlan, ConflictsAreListedAndTheirMovesKept) {
  struct Case {
    const char* label;
    // Fills a new sandbox and answers the ids to plan, in the order they are to be requested.
    std::function<std::vector<std::int64_t>(PlanSandbox&)> arrange;
    std::size_t moves;
    std::vector<std::string> conflicts;  // relative to dest
  };
  const Case cases[] = {
      {"existing target, only move",
       [](PlanSandbox& t) {
         t.tree.write("dest/Images/2023/photo.jpg", "other");
         return std::vector{t.file("src/photo.jpg")};
       },
       1, {"Images/2023/photo.jpg"}},
      {"dangling link at the target",
       [](PlanSandbox& t) {
         t.tree.make_dir("dest/Images/2023");
         // A link to nowhere looks absent to a check that follows links, yet it occupies the name.
         // It must therefore count as an existing target.
         std::filesystem::create_symlink(t.tree.join("gone"), t.target("Images/2023/photo.jpg"));
         return std::vector{t.file("src/photo.jpg")};
       },
       1, {"Images/2023/photo.jpg"}},
      {"two moves share a target: the higher id collides",
       [](PlanSandbox& t) {
         // Both files are called rapport.pdf and share a year, so both lead to
         // PDF/2023/rapport.pdf. That target is free on disk: the first move takes it, and the
         // path is listed once, for the second.
         const std::int64_t first = t.file("src/a/rapport.pdf");
         const std::int64_t second = t.file("src/b/rapport.pdf");
         return std::vector{second, first};
       },
       2, {"PDF/2023/rapport.pdf"}},
      {"names differing in case do not collide",
       [](PlanSandbox& t) { return std::vector{t.file("src/a/rapport.pdf"), t.file("src/b/Rapport.pdf")}; }, 2, {}},
      {"an existing target claims no key",
       [](PlanSandbox& t) {
         // With the target taken on disk beforehand, each of the three moves conflicts with that
         // file and the path is listed three times. Two moves sharing a free target give only one
         // entry.
         t.tree.write("dest/PDF/2023/rapport.pdf", "other");
         return std::vector{t.file("src/a/rapport.pdf"), t.file("src/b/rapport.pdf"), t.file("src/c/rapport.pdf")};
       },
       3, {"PDF/2023/rapport.pdf", "PDF/2023/rapport.pdf", "PDF/2023/rapport.pdf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PlanSandbox t;
    auto planned = t.plan(c.arrange(t));
    ASSERT_TRUE(planned) << planned.error().message;
    EXPECT_EQ(planned->moves.size(), c.moves);
    std::vector<std::string> expected;
    // The temporary folder differs for each sandbox, so full paths can be formed only now.
    for (const auto& relative : c.conflicts) expected.push_back(t.target(relative));
    EXPECT_EQ(planned->conflicts, expected);
  }
}

// Only a row that still leads to the file indexed is planned, under a root
// or not (a file added on its own has none): a row can come from a backup
// and name anything.
TEST(OrganizationPlan, OnlyRowsLeadingToTheFileIndexedAreMoved) {
  struct Case {
    const char* label;
    // Answers the row to plan; the sandbox's root covers src/ only.
    std::function<std::int64_t(PlanSandbox&)> arrange;
    bool planned;
  };
  // Rewrites the stored name behind the index's back. The name is bound as a parameter, which lets
  // it carry a NUL byte. A failed ASSERT leaves only this lambda, not the test that called it.
  auto set_name = [](PlanSandbox& t, std::int64_t id, const std::string& name) {
    auto stmt = t.library.connection().prepare("UPDATE items SET name = ?1 WHERE id = ?2");
    ASSERT_TRUE(stmt);
    stmt->bind(1, name).bind(2, id);
    ASSERT_TRUE(stmt->run());
  };
  const Case cases[] = {
      {"a file as a scan writes it", [](PlanSandbox& t) {
         return testing::index_path(t.library, t.tree.write("src/photo.jpg", "x"));
       }, true},
      {"a fallback key that still matches the file", [](PlanSandbox& t) {
         // The key is computed from the path, the size and the modification time in milliseconds,
         // all read from the file just written. A row holding that key still matches and is
         // planned.
         const std::string path = t.tree.write("src/photo.jpg", "x");
         auto metadata = platform::default_file_system().metadata(path, false);
         const auto key = watcher::fallback_identity(
             path, metadata->size, watcher::unix_millis(metadata->modified_seconds, metadata->modified_nanoseconds));
         return t.rows.item(ItemSpec{.path = path, .modified_at = kJune2023, .stable_key = key.stable_key});
       }, true},
      {"outside every root, as a file added on its own", [](PlanSandbox& t) {
         return t.rows.item(testing::with_disk_identity(ItemSpec{.path = t.tree.write("other/photo.jpg", "x")}));
       }, true},
      {"under a disabled root only", [](PlanSandbox& t) {
         // Turning the root off does not stop the move: the row is judged by the file it leads to,
         // not by the state of its root.
         t.library.exec("UPDATE watch_roots SET enabled = 0");
         return t.file("src/photo.jpg");
       }, true},
      {"below the children of a root that does not descend", [](PlanSandbox& t) {
         t.library.exec("UPDATE watch_roots SET recursive = 0");
         return t.file("src/deeper/photo.jpg");
       }, true},
      {"outside every root, another file at its path", [](PlanSandbox& t) {
         const std::int64_t id =
             t.rows.item(testing::with_disk_identity(ItemSpec{.path = t.tree.write("other/photo.jpg", "x")}));
         // The replacement is written while the first file still exists, so the two have different
         // inodes. After the rename the path is unchanged but the stored identity no longer fits.
         const std::string other = t.tree.write("other/new.jpg", "replacement");
         std::filesystem::rename(other, t.tree.join("other/photo.jpg"));
         return id;
       }, false},
      {"a child of a root that does not descend", [](PlanSandbox& t) {
         t.library.exec("UPDATE watch_roots SET recursive = 0");
         return t.file("src/photo.jpg");
       }, true},
      {"the file was replaced by another one", [](PlanSandbox& t) {
         const std::int64_t id = t.file("src/photo.jpg");
         // Made before the first goes, so it cannot take its inode.
         const std::string other = t.tree.write("src/other.jpg", "replacement");
         std::filesystem::rename(other, t.tree.join("src/photo.jpg"));
         return id;
       }, false},
      {"a fallback key the file no longer matches", [](PlanSandbox& t) {
         const std::string path = t.tree.write("src/photo.jpg", "x");
         // The file holds the single byte "x", so the size of 1 agrees with the disk. The time of
         // 1 ms is what makes this key differ.
         const auto key = watcher::fallback_identity(path, 1, 1);
         return t.rows.item(ItemSpec{.path = path, .stable_key = key.stable_key});
       }, false},
      {"no stored key", [&](PlanSandbox& t) {
         const std::int64_t id = t.file("src/photo.jpg");
         // Without a key nothing ties the row to the file, so it is skipped although path and name
         // are right. The update needs no WHERE clause, as the sandbox holds one item.
         t.library.exec("UPDATE items SET stable_key = NULL");
         return id;
       }, false},
      {"a NUL in the stored path", [](PlanSandbox& t) {
         // The system calls stop at the NUL: the identity is the file's.
         ItemSpec spec = testing::with_disk_identity(ItemSpec{.path = t.tree.write("src/photo.jpg", "x")});
         // The length of 10 is given because the text starts with a NUL; without it the string
         // would be built empty and the path would stay valid.
         spec.path += std::string("\0/../x.jpg", 10);
         return t.rows.item(spec);
       }, false},
      {"a NUL in the stored name", [&](PlanSandbox& t) {
         const std::int64_t id = t.file("src/photo.jpg");
         // Nine bytes of name, the NUL and ".txt" make 14. Read as a C string this would equal the
         // file's real name, so the comparison has to cover the full length.
         set_name(t, id, std::string("photo.jpg\0.txt", 14));
         return id;
       }, false},
      {"a name that is not the file's own", [&](PlanSandbox& t) {
         const std::int64_t id = t.file("src/photo.jpg");
         set_name(t, id, "Vacances 2024.jpg");
         return id;
       }, false},
      {"a name that climbs out of the destination", [&](PlanSandbox& t) {
         const std::int64_t id = t.file("src/photo.jpg");
         // The last component equals the file's own name, so comparing only that part would let
         // the row through and the target would leave the destination folder.
         set_name(t, id, "../../../photo.jpg");
         return id;
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PlanSandbox t;
    // Narrows the root from the whole tree to src/ before the case is arranged, which places files
    // under other/ outside it.
    t.library.exec("UPDATE watch_roots SET path = '" + t.tree.join("src") + "', normalized_path = '" +
                   t.tree.join("src") + "'");
    const std::int64_t id = c.arrange(t);
    auto planned = t.plan({id});
    ASSERT_TRUE(planned) << planned.error().message;
    // A row ends up in exactly one place: planned as a move, or counted as unavailable. It is not
    // an error for the whole plan.
    EXPECT_EQ(planned->moves.size(), c.planned ? 1u : 0u);
    EXPECT_EQ(planned->skipped_unavailable, c.planned ? 0u : 1u);
    EXPECT_EQ(planned->skipped_folders, 0u);
  }
}

// An id with no row differs from a row whose file is gone: the second is skipped and counted,
// while the first fails the whole request. The valid photo has the lower id, so a partly built
// plan is dropped too.
TEST_F(PlanTest, UnknownIdEndsThePlanEvenAfterPlannedOnes) {
  const std::int64_t photo = file("src/photo.jpg");
  auto planned = plan({photo, photo + 40});
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().code, ErrorCode::NotFound);
  EXPECT_EQ(planned.error().message, "L’élément demandé n’existe plus dans la bibliothèque.");
}

// The real disk, but the destination reports another volume.
class OtherVolumeFileSystem : public platform::FileSystem {
 public:
  // The destination must be spelled exactly as the plan will ask for it, since paths are compared
  // as text.
  explicit OtherVolumeFileSystem(std::string destination) : destination_(std::move(destination)) {}
  Result<platform::FileMetadata, platform::SystemError> metadata(const std::string& path, bool follow) override {
    return real().metadata(path, follow);
  }
  platform::IdentityReading read_identity(const std::string& path) override {
    platform::IdentityReading reading = real().read_identity(path);
    if (path == destination_) {
      // XOR with a non-zero value always changes the volume id, whatever the real one is. A
      // reading without a FileId is passed on unchanged.
      if (auto* id = std::get_if<platform::FileId>(&reading)) id->volume_id ^= 0x5a5a5a5a;
    }
    return reading;
  }
  Result<std::shared_ptr<platform::OpenFolder>, platform::SystemError> open_folder(const std::string& path,
                                                                                    bool follow) override {
    return real().open_folder(path, follow);
  }

 private:
  static platform::FileSystem& real() { return platform::default_file_system(); }
  std::string destination_;
};

TEST_F(PlanTest, AnotherVolumeIsRefusedAtTheFirstFileUnlessAVolumeIsUnknown) {
  const std::int64_t folder = rows.item(ItemSpec{.path = tree.make_dir("src/album"), .kind = "folder"});
  const std::int64_t photo = file("src/photo.jpg");
  const std::int64_t notes = file("src/notes.txt");
  // Without a stable identity for the destination there is no volume id to alter, and the refusal
  // below could not happen.
  if (!std::holds_alternative<platform::FileId>(platform::default_file_system().read_identity(dest))) {
    GTEST_SKIP() << "this file system gives no stable identity";
  }

  OtherVolumeFileSystem other(dest);
  // The folder has the lowest id but takes no part in the volume check. Among the files, photo
  // comes before notes in id order although it is requested second, so the error names photo.
  auto refused = plan({notes, photo, folder}, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(refused.error().message,
            "Le dossier de rangement doit être sur le même volume que les fichiers sélectionnés.");
  ASSERT_TRUE(refused.error().context);
  EXPECT_EQ(refused.error().context->size(), 1u);
  ASSERT_NE(refused.error().detail("itemId"), nullptr);
  EXPECT_EQ(std::get<std::int64_t>(*refused.error().detail("itemId")), photo);

  testing::FaultyFileSystem unknown;
  // Reading the destination's identity now fails, so its volume is unknown. The plan goes ahead in
  // that case; only a volume known to be different is refused.
  unknown.fail(testing::FaultyFileSystem::Op::Identity, dest, EIO);
  auto planned = plan({notes, photo}, unknown);
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->moves.size(), 2u);
}

}  // namespace
}  // namespace korvane::files

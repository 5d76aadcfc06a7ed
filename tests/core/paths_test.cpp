/*
 * Checks the Windows and POSIX path rules, which share the PathRules interface and are tested here
 * on text alone, so both sets can run on one platform. Normalising either refuses a path with a
 * message and the field "path", or gives a key for comparison and a verbatim form. The keys then
 * feed the ownership test, while splitting, joining and same_path take paths as they were written.
 * Tables hold the cases, and small helpers run them against whichever rules they are given.
 */
#include "core/paths.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::string_literals;

// Gives null both when the detail is absent and when it holds something other than text, so null
// has to be ruled out before dereferencing.
const std::string* field_of(const AppError& error) {
  const DetailValue* value = error.detail("field");
  return value ? std::get_if<std::string>(value) : nullptr;
}

// Either a refusal with a message, or the expected forms.
struct NormalizeCase {
  std::string input;
  std::optional<std::string> error;  // message
  // The defaults let a refused case stop after its message; these members are read only when a
  // path is accepted.
  std::string key = {};
  std::string verbatim = {};
  bool is_unc = false;
  bool had_verbatim_prefix = false;
};

void expect_normalizes(const PathRules& rules, const std::vector<NormalizeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    auto result = rules.normalize(c.input);
    // normalize and normalize_key have to agree on which paths they accept and on the key, so a
    // caller that needs just the key can use the second.
    auto key = rules.normalize_key(c.input);
    ASSERT_EQ(key.has_value(), !c.error);
    if (key) EXPECT_EQ(*key, c.key);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << "key " << result->key;
      EXPECT_EQ(result.error().code, ErrorCode::ValidationFailed);
      EXPECT_TRUE(result.error().recoverable);
      EXPECT_EQ(result.error().message, *c.error);
      ASSERT_NE(field_of(result.error()), nullptr);
      EXPECT_EQ(*field_of(result.error()), "path");
      // A refused path has no forms to compare, and reading the result below would be invalid.
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The input is kept untouched beside the derived forms.
    EXPECT_EQ(result->supplied, c.input);
    EXPECT_EQ(result->key, c.key);
    EXPECT_EQ(result->verbatim, c.verbatim);
    EXPECT_EQ(result->is_unc, c.is_unc);
    EXPECT_EQ(result->had_verbatim_prefix, c.had_verbatim_prefix);
  }
}

std::string text(PathError kind) { return std::string(path_error_text(kind)); }

// Accepted paths start with a drive and a separator, with a server and a share, or with the
// verbatim prefix before either. "C:foo" depends on the current directory of the drive and "\foo"
// on the current drive, so both are refused as not absolute. After the verbatim prefix, anything
// other than a rooted drive or UNC counts as a device path.
TEST(WindowsPaths, NormalisationFollowsThePrefixAndComponentRules) {
  // Traced for "c:/Data//Photos/./2024/": slashes become backslashes, the empty and "." components
  // drop out, and the key is lower-cased to "c:\data\photos\2024". The verbatim form keeps the
  // case of the names, raises the drive letter and gets the prefix "\\?\". A bare drive root keeps
  // its separator. A ".." component is refused and not resolved, even at the end, but "..." is an
  // ordinary name.
  const std::vector<NormalizeCase> cases = {
      {"", text(PathError::Empty)},
      {"C:\\a\0"s, text(PathError::ContainsNul)},
      {"\0relative"s, text(PathError::ContainsNul)},  // NUL is checked before the prefix
      {"C:", text(PathError::NotAbsolute)},
      {"C:foo", text(PathError::NotAbsolute)},
      {"\\foo", text(PathError::NotAbsolute)},
      {"foo\\bar", text(PathError::NotAbsolute)},
      {"x", text(PathError::NotAbsolute)},
      {"c:/Data//Photos/./2024/", std::nullopt, "c:\\data\\photos\\2024", "\\\\?\\C:\\Data\\Photos\\2024"},
      {"C:\\", std::nullopt, "c:\\", "\\\\?\\C:\\"},
      {"d:\\.\\", std::nullopt, "d:\\", "\\\\?\\D:\\"},
      {"C:\\a\\..\\b", text(PathError::Traversal)},
      {"C:\\a\\..", text(PathError::Traversal)},
      {"C:\\a\\...", std::nullopt, "c:\\a\\...", "\\\\?\\C:\\a\\..."},
      {"\\\\?\\c:\\Temp", std::nullopt, "c:\\temp", "\\\\?\\C:\\Temp", false, true},
      {"\\\\?\\C:", text(PathError::DeviceNamespace)},
      {"\\\\?\\", text(PathError::DeviceNamespace)},
      {"\\\\?\\GLOBALROOT\\Device", text(PathError::DeviceNamespace)},
      {"\\\\.\\PhysicalDrive0", text(PathError::DeviceNamespace)},
      {"\\\\?\\unc\\Srv\\Share\\x", std::nullopt, "\\\\srv\\share\\x", "\\\\?\\UNC\\Srv\\Share\\x", true, true},
      {"\\\\?\\UNC\\", text(PathError::IncompleteUnc)},
      {"\\\\?\\UNC\\.\\share", text(PathError::IncompleteUnc)},
      {"//Srv/Share", std::nullopt, "\\\\srv\\share", "\\\\?\\UNC\\Srv\\Share", true},
      {"\\\\Srv\\Share\\\\Docs\\", std::nullopt, "\\\\srv\\share\\docs", "\\\\?\\UNC\\Srv\\Share\\Docs", true},
      {"\\\\srv", text(PathError::IncompleteUnc)},
      {"\\\\srv\\", text(PathError::IncompleteUnc)},
      {"\\\\?", text(PathError::IncompleteUnc)},  // too short for the verbatim rule
      {"\\\\.\\x", text(PathError::DeviceNamespace)},
      {"\\\\..\\share", text(PathError::Traversal)},
      {"\\\\srv\\..\\x", text(PathError::Traversal)},
      {"\\\\srv\\.\\x", text(PathError::IncompleteUnc)},
      {"C:\\ÉTÉ\\\xC4\xB0", std::nullopt, "c:\\été\\\xC4\xB0", "\\\\?\\C:\\ÉTÉ\\\xC4\xB0"},
  };
  expect_normalizes(windows_path_rules(), cases);
}

TEST(WindowsPaths, ErrorTextsAreTheUserFacingPhrases) {
  EXPECT_EQ(path_error_text(PathError::Empty), "le chemin est vide");
  EXPECT_EQ(path_error_text(PathError::ContainsNul), "le chemin contient un octet nul");
  EXPECT_EQ(path_error_text(PathError::NotAbsolute), "un chemin Windows absolu est requis");
  EXPECT_EQ(path_error_text(PathError::Traversal), "les composants de traversal ne sont pas autorisés");
  EXPECT_EQ(path_error_text(PathError::IncompleteUnc), "le chemin UNC est incomplet");
  EXPECT_EQ(path_error_text(PathError::DeviceNamespace),
            "cet espace de noms de périphérique Windows n'est pas autorisé");

  auto key = windows_path_rules().normalize_key("relative\\path");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message, "un chemin Windows absolu est requis");
  EXPECT_EQ(*field_of(key.error()), "path");
  // The trailing separator is gone, so a folder written with or without it has one key.
  EXPECT_EQ(*windows_path_rules().normalize_key("C:\\Data\\"), "c:\\data");
}

TEST(WindowsPaths, CompareKeyNeverRefuses) {
  // The empty, relative, NUL-holding and ".." inputs, which normalize_key refuses, all get a key
  // here, so having one says nothing about validity. "C:\" keeps its separator, but "c:" followed
  // by two separators loses both.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:/Data/", "c:\\data"},  {"C:\\", "c:\\"},
      {"c:\\\\", "c:"},          {"\\\\", ""},
      {"relative/Path", "relative\\path"},
      {"", ""},                  {"a\0b"s, "a\0b"s},
      {"C:\\a\\..\\B", "c:\\a\\..\\b"},
  };
  for (const auto& [input, key] : cases) EXPECT_EQ(path_compare_key(input), key) << input;
}

// A character is replaced only by a single character, so U+0130 stays as it is here, whereas
// canonical_key lowers it to i and U+0307.
TEST(WindowsPaths, SimpleLowercaseKeepsMultiCharacterLowerCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ÉTÉ", "été"},
      {"\xC4\xB0stanbul", "\xC4\xB0stanbul"},  // U+0130 lowers to two characters
      {"ΣΟΦΟΣ", "σοφοσ"},                     // no final-sigma context
      {"ÅNGSTRÖM Ǆ", "ångström ǆ"},
      {"ok\xFF\xC3", "ok\xFF\xC3"},             // bytes that are not UTF-8 pass through
  };
  for (const auto& [input, lowered] : cases) EXPECT_EQ(simple_lowercase(input), lowered) << input;
}

TEST(PosixPaths, NormalisationKeepsCaseAndBackslashes) {
  const std::string not_absolute(kPosixNotAbsoluteText);
  // Key and verbatim form are the same on POSIX, since case is kept and no prefix is added. A
  // backslash belongs to the name, so "a\..\b" is one component and no traversal, and "..b" passes
  // because only a component of exactly ".." is refused. Bytes that are not UTF-8 stay. However
  // many slashes a root is written with, it becomes "/".
  const std::vector<NormalizeCase> cases = {
      {"", text(PathError::Empty)},
      {"/home/a\0"s, text(PathError::ContainsNul)},
      {"home/anna", not_absolute},
      {"./x", not_absolute},
      {"C:\\Users", not_absolute},
      {"/", std::nullopt, "/", "/"},
      {"//", std::nullopt, "/", "/"},
      {"/home//Anna/./Docs/", std::nullopt, "/home/Anna/Docs", "/home/Anna/Docs"},
      {"/a/../b", text(PathError::Traversal)},
      {"/a/..", text(PathError::Traversal)},
      {"/a/..b/...", std::nullopt, "/a/..b/...", "/a/..b/..."},
      {"/srv/a\\..\\b", std::nullopt, "/srv/a\\..\\b", "/srv/a\\..\\b"},
      {"/docs/README", std::nullopt, "/docs/README", "/docs/README"},
      {"/docs/readme", std::nullopt, "/docs/readme", "/docs/readme"},
      {"/n\xFF", std::nullopt, "/n\xFF", "/n\xFF"},  // names are bytes
      {"/a/.", std::nullopt, "/a", "/a"},
      {"/./a", std::nullopt, "/a", "/a"},
      {"/a/", std::nullopt, "/a", "/a"},
      {"/a/\0b"s, text(PathError::ContainsNul)},
  };
  expect_normalizes(posix_path_rules(), cases);
  // Compares addresses, not behaviour: the native rules must be the POSIX object itself, which
  // ties this expectation to a build for a POSIX platform.
  EXPECT_EQ(&native_path_rules(), &posix_path_rules());
}

TEST(PosixPaths, CompareKeyKeepsTheRootSeparator) {
  const auto& rules = posix_path_rules();
  // Trailing slashes are stripped, but never the last one of a root: "/a//" gives "/a" and "///"
  // gives "/". The backslash in "/a\" is no separator and stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"}, {"///", "/"}, {"/Data/", "/Data"}, {"/a//", "/a"},
      {"rel/", "rel"}, {"", ""}, {"/a\\", "/a\\"},
  };
  for (const auto& [input, key] : cases) EXPECT_EQ(rules.compare_key(input), key) << input;
}

struct SplitCase {
  std::string path;
  std::string parent;
  std::string file_name;
  // The text after the last dot, without the dot. It is absent when the only dot comes first, as
  // in ".bashrc", or when nothing follows it, as in "name.".
  std::optional<std::string> extension;
};

void expect_splits(const PathRules& rules, const std::vector<SplitCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("path: " + c.path);
    EXPECT_EQ(rules.parent(c.path), c.parent);
    EXPECT_EQ(rules.file_name(c.path), c.file_name);
    EXPECT_EQ(rules.extension(c.path), c.extension);
  }
}

TEST(WindowsPaths, ParentAndNameComeFromTheTextAsGiven) {
  // Only the end of the text is worked on: "C:/Data//sub/./x.tar.gz" loses the name and the "."
  // before it, while the double slash further up stays in the parent. Roots, whether a drive or a
  // share, have neither parent nor name. A final ".." has an empty name but still a parent. The
  // parent of a file directly in a share keeps its trailing separator, as "C:\" does.
  expect_splits(windows_path_rules(), {
      {"C:\\Data\\Photo.JPG", "C:\\Data", "Photo.JPG", "JPG"},
      {"C:\\Data\\", "C:\\", "Data", std::nullopt},
      {"C:/Data//sub/./x.tar.gz", "C:/Data//sub", "x.tar.gz", "gz"},
      {"C:\\a", "C:\\", "a", std::nullopt},
      {"C:\\", "", "", std::nullopt},
      {"C:", "", "", std::nullopt},
      {"\\\\srv\\share\\x.txt", "\\\\srv\\share\\", "x.txt", "txt"},
      {"\\\\srv\\share", "", "", std::nullopt},
      {"\\\\?\\C:\\a\\b", "\\\\?\\C:\\a", "b", std::nullopt},
      {"\\\\?\\C:\\", "", "", std::nullopt},
      {"C:\\a\\..", "C:\\a", "", std::nullopt},
      {"C:\\.bashrc", "C:\\", ".bashrc", std::nullopt},
      {"C:\\name.", "C:\\", "name.", std::nullopt},
      {"", "", "", std::nullopt},
  });
}

TEST(PosixPaths, ParentAndNameTreatBackslashAsAByte) {
  // In "/a/b/." the last component is ignored, so the name is b and the parent "/a". A lone
  // relative name has an empty parent, which join accepts and answers with the child alone.
  expect_splits(posix_path_rules(), {
      {"/data/Photo.JPG", "/data", "Photo.JPG", "JPG"},
      {"/data/", "/", "data", std::nullopt},
      {"/data//sub/./x.tar.gz", "/data//sub", "x.tar.gz", "gz"},
      {"/a", "/", "a", std::nullopt},
      {"/", "", "", std::nullopt},
      {"/dir/a\\b.txt", "/dir", "a\\b.txt", "txt"},
      {"/dir/..", "/dir", "", std::nullopt},
      {"/home/.profile", "/home", ".profile", std::nullopt},
      {"/home/...", "/home", "...", std::nullopt},
      {"/a/b/.", "/a", "b", std::nullopt},
      {"//a", "/", "a", std::nullopt},
      {"rel", "", "rel", std::nullopt},
  });
}

TEST(PathRules, JoinInsertsOneSeparatorOnlyWhenMissing) {
  const auto& win = windows_path_rules();
  const auto& posix = posix_path_rules();
  // On Windows either kind of slash at the end counts as a separator, so none is added after
  // "D:/Rangement/". On POSIX "/srv\" ends in an ordinary character and still gets its slash. With
  // an empty parent no separator is added, as it would turn a relative name into a rooted one.
  EXPECT_EQ(win.join("D:\\Rangement", "Images"), "D:\\Rangement\\Images");
  EXPECT_EQ(win.join("D:\\Rangement\\", "Images"), "D:\\Rangement\\Images");
  EXPECT_EQ(win.join("D:/Rangement/", "Images"), "D:/Rangement/Images");
  EXPECT_EQ(win.join("", "Images"), "Images");
  EXPECT_EQ(posix.join("/mnt/rangement", "Images"), "/mnt/rangement/Images");
  EXPECT_EQ(posix.join("/", "home"), "/home");
  EXPECT_EQ(posix.join("/srv\\", "x"), "/srv\\/x");
  // A joined child splits back into the same parent and name.
  for (const PathRules* rules : {&win, &posix}) {
    // On Windows this builds "C:\dir" and then "C:\dir\f.txt", and taking the parent twice has to
    // lead back to "C:\" with its separator.
    std::string root = rules == &win ? "C:\\" : "/";
    std::string child = rules->join(rules->join(root, "dir"), "f.txt");
    EXPECT_EQ(rules->file_name(child), "f.txt");
    EXPECT_EQ(rules->parent(rules->parent(child)), root);
  }
}

struct UnderCase {
  std::string key;
  std::string root;
  bool under;
};

TEST(PathRules, TopOfVolumeRootsOwnEverythingBelowThem) {
  // A root owns itself, and otherwise the match must end at a separator: "/data/a/b" is under
  // "/data", but "/database" is not, although it starts with the same text. The root "/" already
  // ends in a separator, so it needs no second one after it. An empty root owns nothing.
  const std::vector<UnderCase> posix_cases = {
      {"/", "/", true},
      {"/home/anna", "/", true},
      {"/data", "/data", true},
      {"/data/a/b", "/data", true},
      {"/database", "/data", false},
      {"/dat", "/data", false},
      {"/Data/x", "/data", false},
      {"/data\\x", "/data", false},  // a backslash is part of the name "data\x"
      {"/x", "", false},
  };
  for (const auto& c : posix_cases)
    EXPECT_EQ(posix_path_rules().is_under(c.key, c.root), c.under) << c.key << " under " << c.root;

  // The same boundary holds for a share: "\\srv\shared" begins with "\\srv\share" but is a
  // different share.
  const std::vector<UnderCase> windows_cases = {
      {"c:\\", "c:\\", true},
      {"c:\\photos\\2024", "c:\\", true},
      {"c:\\data\\x", "c:\\data", true},
      {"c:\\database", "c:\\data", false},
      {"d:\\data", "c:\\", false},
      {"\\\\srv\\share\\x", "\\\\srv\\share", true},
      {"\\\\srv\\shared", "\\\\srv\\share", false},
  };
  for (const auto& c : windows_cases)
    EXPECT_EQ(windows_path_rules().is_under(c.key, c.root), c.under) << c.key << " under " << c.root;

  // Keys straight from normalisation, as the owning-root lookups use them.
  const auto& posix = posix_path_rules();
  // The keys become "/srv/x" and "/", so the doubled slash of the root does not get in the way of
  // the match.
  EXPECT_TRUE(posix.is_under(*posix.normalize_key("/srv/x/"), *posix.normalize_key("//")));
  const auto& win = windows_path_rules();
  // Case and slashes no longer matter once both sides are keys: "d:\photos\a.jpg" lies under
  // "d:\".
  EXPECT_TRUE(win.is_under(*win.normalize_key("D:/Photos/a.jpg"), *win.normalize_key("d:\\")));
}

TEST(PathRules, SamePathComparesComponents) {
  const auto& win = windows_path_rules();
  // Doubled separators, "." and the case of the drive letter are ignored, but the case of names is
  // not, even on Windows. That makes this stricter than comparing normalised keys, which are
  // lower-cased.
  EXPECT_TRUE(win.same_path("D:\\Rangement\\Images\\2023\\photo.jpg", "d:/Rangement//Images/./2023/photo.jpg"));
  EXPECT_FALSE(win.same_path("D:\\Rangement\\photo.jpg", "D:\\rangement\\photo.jpg"));
  // "D:a" has no root after the drive, so it is relative and can't equal "D:\a".
  EXPECT_FALSE(win.same_path("D:\\a", "D:a"));
  EXPECT_FALSE(win.same_path("D:\\a", "E:\\a"));
  EXPECT_TRUE(win.same_path("\\\\Srv\\Share\\a", "//Srv/Share/a/"));
  // The case of the server name counts too, unlike that of a drive letter.
  EXPECT_FALSE(win.same_path("\\\\Srv\\Share\\a", "\\\\srv\\Share\\a"));

  const auto& posix = posix_path_rules();
  EXPECT_TRUE(posix.same_path("/mnt/r/Images/photo.jpg", "/mnt//r/./Images/photo.jpg/"));
  EXPECT_FALSE(posix.same_path("/mnt/r/photo.jpg", "/mnt/R/photo.jpg"));
  EXPECT_FALSE(posix.same_path("/a", "a"));
  EXPECT_FALSE(posix.same_path("/a/b\\c", "/a/b/c"));
}

TEST(PathRules, AbsolutenessFollowsEachPlatform) {
  // Being absolute does not mean that normalize accepts the path: "\\.\COM1" is absolute here,
  // while a path with that prefix is refused there as a device path. A server without a share is
  // not absolute.
  const std::vector<std::pair<std::string, bool>> windows_cases = {
      {"C:\\", true},      {"c:/dossier", true},      {"\\\\srv\\share", true},
      {"\\\\?\\C:\\x", true}, {"\\\\.\\COM1", true},  {"C:", false},
      {"C:dossier", false}, {"\\dossier", false},     {"dossier", false},
      {"\\\\srv", false},  {"", false},               {"/home", false},
  };
  for (const auto& [path, absolute] : windows_cases)
    EXPECT_EQ(windows_path_rules().is_absolute(path), absolute) << path;

  const std::vector<std::pair<std::string, bool>> posix_cases = {
      {"/", true}, {"/home/x", true}, {"home", false}, {"C:\\x", false}, {"", false},
  };
  for (const auto& [path, absolute] : posix_cases)
    EXPECT_EQ(posix_path_rules().is_absolute(path), absolute) << path;
}

TEST(PathRules, CanonicalKeysFoldOnlyOnWindows) {
  // The verbatim prefix stays and slashes become backslashes, so this form differs from the key
  // made by normalize, which drops the prefix. The two kinds of key must not be compared with each
  // other.
  EXPECT_EQ(windows_path_rules().canonical_key("\\\\?\\C:/Users/\xC4\xB0LKER"),
            "\\\\?\\c:\\users\\i\xCC\x87lker");  // full lower case: i and U+0307
  EXPECT_EQ(posix_path_rules().canonical_key("/home/Anna/Docs"), "/home/Anna/Docs");
  // These are two different files on a case-sensitive file system, so folding here would merge
  // them.
  EXPECT_NE(posix_path_rules().canonical_key("/x/README"), posix_path_rules().canonical_key("/x/readme"));
}

}  // namespace
}  // namespace korvane

/*
 * Works out where each chosen item would go, reading the library and the disk but moving nothing.
 * The ids and the destination are validated first; then each item is refused, skipped, left where
 * it is or given a target built as destination, category folder, year folder and name. Category
 * and year come from the name, the extension and the modification time alone, so the same row gets
 * the same folder on each run. A target that is occupied or wanted twice is recorded as a conflict
 * beside its move, not dropped.
 */
#include "files/organizer_plan.h"

#include <array>
#include <set>
#include <unordered_set>
#include <utility>

#include <unicode/ustring.h>

#include "db/items.h"
#include "db/scan_candidates.h"
#include "core/paths.h"
#include "watcher/entry.h"
#include "watcher/own_folders.h"

namespace korvane::files {

namespace {

using db::queries::ItemKind;
using db::queries::ItemStatus;

AppError destination_error(std::string_view message) {
  return validation_error(message).with_detail_text("field", "destinationPath");
}

AppError item_ids_error(std::string_view message) {
  return validation_error(message).with_detail_text("field", "itemIds");
}

// Changes ASCII letters only and ignores the locale; the bytes of a multi-byte UTF-8 character
// pass through untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct ExtensionRow {
  std::string_view extension;
  OrganizationCategory category;
};

// Compared byte for byte with a lowered extension, so an entry must be lower case and have no dot
// to be found. "pdf" is absent because organization_category settles it before looking here.
constexpr std::array kExtensionTable = {
    ExtensionRow{"bmp", OrganizationCategory::Images},   ExtensionRow{"gif", OrganizationCategory::Images},
    ExtensionRow{"jpg", OrganizationCategory::Images},   ExtensionRow{"png", OrganizationCategory::Images},
    ExtensionRow{"svg", OrganizationCategory::Images},   ExtensionRow{"tif", OrganizationCategory::Images},
    ExtensionRow{"avif", OrganizationCategory::Images},  ExtensionRow{"heic", OrganizationCategory::Images},
    ExtensionRow{"jpeg", OrganizationCategory::Images},  ExtensionRow{"tiff", OrganizationCategory::Images},
    ExtensionRow{"webp", OrganizationCategory::Images},
    ExtensionRow{"csv", OrganizationCategory::Spreadsheets}, ExtensionRow{"ods", OrganizationCategory::Spreadsheets},
    ExtensionRow{"xls", OrganizationCategory::Spreadsheets}, ExtensionRow{"xlsx", OrganizationCategory::Spreadsheets},
    ExtensionRow{"md", OrganizationCategory::Documents},  ExtensionRow{"doc", OrganizationCategory::Documents},
    ExtensionRow{"log", OrganizationCategory::Documents}, ExtensionRow{"odt", OrganizationCategory::Documents},
    ExtensionRow{"rtf", OrganizationCategory::Documents}, ExtensionRow{"txt", OrganizationCategory::Documents},
    ExtensionRow{"docx", OrganizationCategory::Documents},
    ExtensionRow{"odp", OrganizationCategory::Presentations}, ExtensionRow{"ppt", OrganizationCategory::Presentations},
    ExtensionRow{"pptx", OrganizationCategory::Presentations},
    ExtensionRow{"7z", OrganizationCategory::Archives},  ExtensionRow{"gz", OrganizationCategory::Archives},
    ExtensionRow{"xz", OrganizationCategory::Archives},  ExtensionRow{"bz2", OrganizationCategory::Archives},
    ExtensionRow{"rar", OrganizationCategory::Archives}, ExtensionRow{"tar", OrganizationCategory::Archives},
    ExtensionRow{"zip", OrganizationCategory::Archives},
    ExtensionRow{"aac", OrganizationCategory::Audio},    ExtensionRow{"m4a", OrganizationCategory::Audio},
    ExtensionRow{"mp3", OrganizationCategory::Audio},    ExtensionRow{"ogg", OrganizationCategory::Audio},
    ExtensionRow{"wav", OrganizationCategory::Audio},    ExtensionRow{"flac", OrganizationCategory::Audio},
    ExtensionRow{"avi", OrganizationCategory::Videos},   ExtensionRow{"m4v", OrganizationCategory::Videos},
    ExtensionRow{"mkv", OrganizationCategory::Videos},   ExtensionRow{"mov", OrganizationCategory::Videos},
    ExtensionRow{"mp4", OrganizationCategory::Videos},   ExtensionRow{"webm", OrganizationCategory::Videos},
    ExtensionRow{"c", OrganizationCategory::Code},       ExtensionRow{"go", OrganizationCategory::Code},
    ExtensionRow{"js", OrganizationCategory::Code},      ExtensionRow{"py", OrganizationCategory::Code},
    ExtensionRow{"rb", OrganizationCategory::Code},      ExtensionRow{"rs", OrganizationCategory::Code},
    ExtensionRow{"sh", OrganizationCategory::Code},      ExtensionRow{"ts", OrganizationCategory::Code},
    ExtensionRow{"cpp", OrganizationCategory::Code},     ExtensionRow{"css", OrganizationCategory::Code},
    ExtensionRow{"jsx", OrganizationCategory::Code},     ExtensionRow{"lua", OrganizationCategory::Code},
    ExtensionRow{"php", OrganizationCategory::Code},     ExtensionRow{"sql", OrganizationCategory::Code},
    ExtensionRow{"tsx", OrganizationCategory::Code},     ExtensionRow{"xml", OrganizationCategory::Code},
    ExtensionRow{"yml", OrganizationCategory::Code},     ExtensionRow{"html", OrganizationCategory::Code},
    ExtensionRow{"java", OrganizationCategory::Code},    ExtensionRow{"json", OrganizationCategory::Code},
    ExtensionRow{"yaml", OrganizationCategory::Code},
};

// Full Unicode lower case (ICU's root rules, final sigma included), in
// UTF-16; ill-formed bytes become U+FFFD and can match nothing.
std::u16string full_lowercase_utf16(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // This first call only measures: with no buffer, ICU reports an overflow and sets the length.
  // The status must be reset before the second call, since ICU functions do nothing when handed a
  // failed status.
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  std::u16string wide(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(wide.data()), length, &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  // Lower case can be longer than its source: "İ" becomes two units, an i and a combining dot.
  // Eight spare units cover a few of these without a second pass.
  std::u16string lower(wide.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()),
                                   reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                                   "", &status);
    // ICU returns the length it needed, so the second pass has exactly enough room. A result that
    // fills the buffer with no terminator is only a warning, which U_FAILURE does not count.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return {};
    lower.resize(static_cast<std::size_t>(n));
    return lower;
  }
  return {};
}

bool names_an_invoice(std::string_view name) {
  static constexpr std::array<std::u16string_view, 5> kWords = {u"facture", u"invoice", u"reçu", u"recu",
                                                                 u"receipt"};
  // A word counts anywhere in the name and in any case, so "Scan_FACTURES_mars.pdf" matches. If
  // the conversion fails, the text is empty and nothing matches.
  const std::u16string lower = full_lowercase_utf16(name);
  for (std::u16string_view word : kWords) {
    if (lower.find(word) != std::u16string::npos) return true;
  }
  return false;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before. For 2024-03-01, era is 5, yoe 24, doy 0 and doe 8766, which gives
  // 730485 + 8766 - 719468 = 19783.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to land in the era below;
  // yoe then stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, keeping only the year. Day 19783 becomes 739251, so era is 5 and
// doe 8766.
constexpr std::int64_t year_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. With doe 8766, (8766 - 6) / 365 is exactly 24,
  // hence 2024; without the correction, the last days of some years would count as the next one.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted in the year before, so they get one back: day 0 gives 1969
  // here, plus 1, 1970.
  return yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// The two bounds are inclusive and span the years -9999 to 9999; a time outside them is treated as
// no date at all.
constexpr std::int64_t kFirstDatedSecond = days_from_civil(-9999, 1, 1) * 86400;
constexpr std::int64_t kLastDatedSecond = days_from_civil(10000, 1, 1) * 86400 - 1;

std::int64_t floor_days(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  // Rounds down for times before 1970: second -1 divides to 0 but belongs to day -1, 1969-12-31.
  // Without this step it would be filed under 1970.
  if (seconds % 86400 < 0) --days;
  return days;
}

std::optional<std::string> volume_of(const std::string& path, const std::string& key, platform::FileSystem& fs) {
  auto identity = watcher::read_file_identity(path, fs);
  // When the identity cannot be read, the volume is derived from the path key alone, and may
  // remain unknown.
  if (!identity) return db::queries::fallback_identity(key, std::nullopt, std::nullopt).volume_id;
  return identity->volume_id;
}

// The destination's volume, read once per plan and only when a file needs it.
class DestinationVolume {
 public:
  // The destination and the file system are held by reference and must outlive this object; in
  // plan_organization both are the caller's arguments.
  DestinationVolume(const std::string& destination, std::string key, platform::FileSystem& fs)
      : destination_(destination), key_(std::move(key)), fs_(fs) {}

  const std::optional<std::string>& get() {
    // A separate flag is needed because an unknown volume is a valid answer: testing volume_
    // itself would read the disk again for each file.
    if (!read_) {
      read_ = true;
      volume_ = volume_of(destination_, key_, fs_);
    }
    return volume_;
  }

 private:
  const std::string& destination_;
  std::string key_;
  platform::FileSystem& fs_;
  bool read_ = false;
  std::optional<std::string> volume_;
};

// Whether the stored row still describes the file at its path: its path and
// name are whole texts naming that file, and what sits there now is the file
// the library identified (native identity, else the fallback key of what is
// there). A row brought by a backup can name any file; only the one indexed
// may move, wherever it was indexed from (a root's walk or a file added on
// its own).
bool row_leads_to_its_file(const db::queries::ItemDetail& item, const std::optional<std::string>& stable_key,
                           platform::FileSystem& fs) {
  const PathRules& rules = native_path_rules();
  const std::string& path = item.display_path;
  // A path handed to the system ends at its first NUL, so a text containing one could name a
  // different file from the one compared here.
  if (path.find('\0') != std::string::npos || item.name.find('\0') != std::string::npos) return false;
  // The name becomes the target's last component: it must be the file's own.
  if (item.name.empty() || item.name != rules.file_name(path)) return false;
  auto key = db::queries::normalize_db_path(path);
  if (!key) return false;
  // The link itself is examined, so a symbolic link put at the path is not a regular file and the
  // row is refused.
  auto metadata = fs.metadata(path, /*follow=*/false);
  if (!metadata || metadata->type != platform::FileType::Regular) return false;
  if (!stable_key) return false;
  // A native key that differs does not refuse the row yet: the stored key may be a fallback one,
  // which is compared next.
  if (auto native = watcher::read_file_identity(path, fs); native && native->stable_key == *stable_key) return true;
  // This key is rebuilt from the path, the current size and the modification time in milliseconds,
  // the values the stored one is compared on.
  const auto fallback = db::queries::fallback_identity(
      *key, metadata->size, db::queries::unix_millis(metadata->modified_seconds, metadata->modified_nanoseconds));
  return fallback.stable_key == *stable_key;
}

// The library, its journals and backups, and the thumbnail cache never move,
// and nothing is moved in among them.
Status refuse_destination_in_own_folders(const watcher::OwnFolders& own, const std::string& destination) {
  if (!own.contain(destination)) return {};
  return new_app_error(ErrorCode::PathNotAllowed, messages::kDestinationInOwnData, true)
      .with_detail_text("field", "destinationPath");
}

Status refuse_item_in_own_folders(const watcher::OwnFolders& own, const db::queries::ItemDetail& item,
                                  std::int64_t id) {
  // An item in there fails the whole plan instead of being skipped, and the error carries its id.
  if (!own.contain(item.display_path)) return {};
  return new_app_error(ErrorCode::PathNotAllowed, messages::kSourceInOwnData, true).with_detail_number("itemId", id);
}

}  // namespace

// These are the names of folders on disk. Changing one gives the files already sorted under the
// old name a new target, so the next run would move them again.
std::string_view folder_name(OrganizationCategory category) {
  switch (category) {
    case OrganizationCategory::Invoices: return "Factures";
    case OrganizationCategory::Pdf: return "PDF";
    case OrganizationCategory::Images: return "Images";
    case OrganizationCategory::Spreadsheets: return "Tableurs";
    case OrganizationCategory::Documents: return "Documents";
    case OrganizationCategory::Presentations: return "Présentations";
    case OrganizationCategory::Archives: return "Archives";
    case OrganizationCategory::Audio: return "Audio";
    case OrganizationCategory::Videos: return "Vidéos";
    case OrganizationCategory::Code: return "Code";
    case OrganizationCategory::Other: return "Autres";
  }
  return "Autres";
}

OrganizationCategory organization_category(std::string_view name, const std::optional<std::string>& extension) {
  std::string ext = extension.value_or("");
  for (char& c : ext) c = ascii_lower(c);
  // Only a PDF can be an invoice: "facture.pdf" goes to Invoices, but "facture.docx" to Documents.
  // A missing extension is an empty text, which no table row matches, and ends in Other.
  if (ext == "pdf") return names_an_invoice(name) ? OrganizationCategory::Invoices : OrganizationCategory::Pdf;
  for (const ExtensionRow& row : kExtensionTable) {
    if (row.extension == ext) return row.category;
  }
  return OrganizationCategory::Other;
}

std::string organization_year_folder(std::string_view name, std::optional<std::int64_t> modified_at) {
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] < '0' || name[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    // Only a whole run of exactly four digits counts, and the first one in range wins. In
    // "IMG_20230514_2021.jpg" the run of eight is passed over and 2021 is taken; in
    // "1999-2005.txt" the answer is 2005.
    if (i - start == 4) {
      const std::string_view run = name.substr(start, 4);
      // Both sides are four digits, so comparing them as text orders them as numbers.
      if (run >= "2000" && run <= "2099") return std::string(run);
    }
  }
  // The time is in seconds and its year is the UTC one, so a file changed around midnight on New
  // Year's Eve may fall in the neighbouring year of local time.
  if (modified_at && *modified_at >= kFirstDatedSecond && *modified_at <= kLastDatedSecond) {
    return std::to_string(year_from_days(floor_days(*modified_at)));
  }
  return "Sans date";
}

Status validate_organization_item_ids(std::span<const std::int64_t> item_ids) {
  // The size is that of the list as given: repeated ids count here, though the plan merges them
  // later.
  if (item_ids.empty() || item_ids.size() > kMaxOrganizationBatch) {
    return Unexpected{item_ids_error(messages::kOrganizationBatchSize)};
  }
  for (std::int64_t id : item_ids) {
    if (id < 1) return Unexpected{item_ids_error(messages::kOrganizationIdsNotPositive)};
  }
  return {};
}

Result<std::string> validate_organization_destination(std::string_view destination_path, platform::FileSystem& fs) {
  if (destination_path.empty() || destination_path.find('\0') != std::string_view::npos) {
    return Unexpected{destination_error(messages::kDestinationInvalid)};
  }
  if (!native_path_rules().is_absolute(destination_path)) {
    return Unexpected{destination_error(messages::kDestinationNotAbsolute)};
  }
  std::string destination(destination_path);
  // Following links, this answers an I/O error for a missing folder or a dangling link. A link to
  // a real folder passes here and is refused below as not being a folder.
  if (!fs.metadata(destination, /*follow=*/true)) return Unexpected{io_error()};
  // The folder itself, not a link to one: the files must land where the
  // user pointed, on the volume the same-volume check looked at.
  auto own = fs.metadata(destination, /*follow=*/false);
  if (!own) return Unexpected{io_error()};
  if (own->type != platform::FileType::Directory) {
    return Unexpected{destination_error(messages::kDestinationNotFolder)};
  }
  return destination;
}

Result<OrganizationPlan> plan_organization(db::LibraryDatabase& library, std::span<const std::int64_t> item_ids,
                                           const std::string& destination, platform::FileSystem& fs) {
  const PathRules& rules = native_path_rules();
  const watcher::OwnFolders own = watcher::OwnFolders::around_library(library.path);
  KV_CHECK(refuse_destination_in_own_folders(own, destination));
  // The set merges repeated ids and sorts them: 5, 2, 5 is planned as 2, 5. A repeated id would
  // otherwise claim its own target twice and conflict with itself, and the order of the moves
  // would depend on the selection.
  const std::set<std::int64_t> ids(item_ids.begin(), item_ids.end());
  // A destination that does not normalise skips the volume check.
  std::optional<DestinationVolume> destination_volume;
  if (auto key = db::queries::normalize_db_path(destination)) destination_volume.emplace(destination, std::move(*key), fs);
  std::unordered_set<std::string> claimed;
  OrganizationPlan plan;
  plan.destination_path = destination;

  for (std::int64_t id : ids) {
    db::queries::ItemDetail item = KV_TRY(db::queries::get_item_detail(library, id));
    // Checked before the kind and the status, so even an item that would only be skipped is
    // refused here.
    KV_CHECK(refuse_item_in_own_folders(own, item, id));
    if (item.item_kind == ItemKind::Folder) {
      ++plan.skipped_folders;
      continue;
    }
    if (item.status != ItemStatus::Available) {
      ++plan.skipped_unavailable;
      continue;
    }
    const db::queries::ActionItem row = KV_TRY(db::queries::load_item_for_action(library, id));
    // The library's status can be out of date, so the disk is asked as well; a file that is gone
    // or replaced counts as unavailable.
    if (!row_leads_to_its_file(item, row.stable_key, fs)) {
      ++plan.skipped_unavailable;
      continue;
    }

    // A hard link cannot cross volumes. A side whose volume is unknown does
    // not block: the link itself then decides, and a refusal is undone.
    auto item_key = db::queries::normalize_db_path(item.display_path);
    if (item_key && destination_volume) {
      const std::optional<std::string> item_volume = volume_of(item.display_path, *item_key, fs);
      const std::optional<std::string>& target_volume = destination_volume->get();
      if (item_volume && target_volume && *item_volume != *target_volume) {
        return Unexpected{validation_error(messages::kOtherVolume).with_detail_number("itemId", id)};
      }
    }

    const std::string relative_folder = rules.join(folder_name(organization_category(item.name, item.extension)),
                                                   organization_year_folder(item.name, item.modified_at));
    std::string target = rules.join(rules.join(destination, relative_folder), item.name);
    // A file already in its place is neither moved nor counted. This must precede the occupancy
    // test, which would find the file itself at the target and report a conflict.
    if (rules.same_path(target, item.display_path)) continue;

    // Targets are claimed by their normalised form, so two spellings that normalise alike count as
    // one place.
    std::string key = KV_TRY(db::queries::normalize_db_path(target));
    // Anything at the target, a dangling link included, would make the link
    // fail; a target already present claims no key.
    const bool occupied = fs.metadata(target, /*follow=*/false).has_value();
    // Two files named "a.pdf" of the same category and year share a target: the first claims it,
    // the second is the conflict. The target is copied here because the next statement moves it
    // away.
    if (occupied || !claimed.insert(std::move(key)).second) plan.conflicts.push_back(target);

    // A conflicting move is listed too, so the moves alone do not tell whether the plan can run;
    // the conflicts must be looked at as well.
    plan.moves.push_back(OrganizationMove{id, item.name, item.display_path, std::move(target), relative_folder});
  }
  return plan;
}

Result<OrganizationPlan> build_organization_preview(db::LibraryDatabase& library,
                                                    const records::PreviewOrganizationInput& input,
                                                    platform::FileSystem& fs) {
  // The ids are checked first, so a bad batch is refused before the disk is read. The plan relies
  // on both checks and does not repeat them.
  KV_CHECK(validate_organization_item_ids(input.item_ids));
  const std::string destination = KV_TRY(validate_organization_destination(input.destination_path, fs));
  return plan_organization(library, input.item_ids, destination, fs);
}

}  // namespace korvane::files

// The rangement planner: where each selected file would go under a
// destination folder (one folder per category, one per year inside it),
// which items are left out and which targets collide. It reads the library
// and file metadata only; the executor recomputes the same plan before it
// moves anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/library_database.h"
#include "records/inputs.h"
#include "platform/file_system.h"
#include "core/result.h"

namespace korvane::files {

namespace messages {
inline constexpr std::string_view kOrganizationBatchSize = "Le rangement doit contenir entre 1 et 1 000 éléments.";
inline constexpr std::string_view kOrganizationIdsNotPositive =
    "Les identifiants à ranger doivent être strictement positifs.";
inline constexpr std::string_view kDestinationInvalid = "Le dossier de destination est invalide.";
inline constexpr std::string_view kDestinationNotAbsolute = "Le dossier de destination doit utiliser un chemin absolu.";
inline constexpr std::string_view kDestinationNotFolder = "La destination choisie n’est pas un dossier.";
inline constexpr std::string_view kDestinationInOwnData =
    "Le rangement ne peut pas se faire dans les dossiers de Korvane (bibliothèque, sauvegardes ou miniatures).";
inline constexpr std::string_view kSourceInOwnData =
    "Le rangement ne peut pas déplacer les fichiers de Korvane (bibliothèque, sauvegardes ou miniatures).";
inline constexpr std::string_view kOtherVolume =
    "Le dossier de rangement doit être sur le même volume que les fichiers sélectionnés.";
}  // namespace messages

inline constexpr std::size_t kMaxOrganizationBatch = 1000;

struct OrganizationMove {
  std::int64_t item_id = 0;
  std::string item_name;         // the item's name, extension included
  std::string source_path;       // the stored display path
  std::string destination_path;  // the target path
  std::string relative_folder;   // category and year folders, joined by the path separator

  bool operator==(const OrganizationMove&) const = default;
};

struct OrganizationPlan {
  std::string destination_path;           // exactly as the caller gave it
  std::vector<OrganizationMove> moves;    // ascending item id
  std::uint64_t skipped_folders = 0;      // selected folder items
  // Not available, or not the file indexed: no regular file on disk, another
  // file at its path, or a path or name that is not a whole text naming that
  // file.
  std::uint64_t skipped_unavailable = 0;
  std::vector<std::string> conflicts;     // colliding targets, in the order of `moves`

  bool operator==(const OrganizationPlan&) const = default;
};

enum class OrganizationCategory : std::uint8_t {
  Invoices,
  Pdf,
  Images,
  Spreadsheets,
  Documents,
  Presentations,
  Archives,
  Audio,
  Videos,
  Code,
  Other,
};

// The folder name used on disk ("Factures", "PDF", ... "Autres").
std::string_view folder_name(OrganizationCategory category);

// From the stored extension (ASCII case ignored); a pdf whose name speaks of
// an invoice or a receipt is an invoice.
OrganizationCategory organization_category(std::string_view name, const std::optional<std::string>& extension);

// The first four-digit run of 2000 to 2099 in the name, else the UTC year of
// the modification time (years -9999 to 9999), else "Sans date".
std::string organization_year_folder(std::string_view name, std::optional<std::int64_t> modified_at);

// 1 to 1,000 ids (duplicates counted), each at least 1.
Status validate_organization_item_ids(std::span<const std::int64_t> item_ids);

// The destination unchanged when it names an existing folder itself (not a
// link to one) by an absolute path.
Result<std::string> validate_organization_destination(std::string_view destination_path,
                                                      platform::FileSystem& fs = platform::default_file_system());

// The plan for the ids (made an ascending set) under an already validated
// destination, or the first error met; no partial plan. Neither the
// destination nor any selected item may lie in the program's own folders.
Result<OrganizationPlan> plan_organization(db::LibraryDatabase& library, std::span<const std::int64_t> item_ids,
                                           const std::string& destination,
                                           platform::FileSystem& fs = platform::default_file_system());

// Both validations, then the plan: the body of the preview.
Result<OrganizationPlan> build_organization_preview(db::LibraryDatabase& library,
                                                    const records::PreviewOrganizationInput& input,
                                                    platform::FileSystem& fs = platform::default_file_system());

}  // namespace korvane::files

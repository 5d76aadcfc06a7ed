// The texts of two failed writes that the user can mend, named by the SQLite
// error mapping; their code stays `databaseUnavailable`.
#pragma once

#include <string_view>

namespace korvane::db {

inline constexpr std::string_view kDatabaseDiskFullMessage =
    "Le disque de la bibliothèque est plein : Korvane ne peut plus y écrire.";
inline constexpr std::string_view kDatabaseReadOnlyMessage =
    "La bibliothèque est en lecture seule : Korvane ne peut pas y écrire.";
// SQLite found an index or a search index out of step with the rows, or
// unreadable: damage the index rebuild mends from the rows.
inline constexpr std::string_view kDerivedDamageMessage =
    "Les index de la bibliothèque sont endommagés : « Reconstruire l’index » (Réglages, Données) les refait "
    "à partir de ses éléments.";
inline constexpr std::string_view kRepairAtStartMessage =
    "Les index de la bibliothèque sont trop endommagés pour être refaits pendant qu’elle est ouverte : "
    "redémarre Korvane, qui la reconstruira à partir de ses éléments en gardant le fichier endommagé à côté.";

}  // namespace korvane::db

// Library and backup files with a marker, and small crafted SQLite files, for
// the backup, restore and lock tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace korvane::testing {

// Adds a tag named `marker` to an open library.
void insert_marker(db::Connection& connection, const std::string& marker);

// A library of ours at `path` (created, migrated) holding one tag `marker`;
// with a password hash stored when one is given.
void write_marked_library(const std::string& path, const std::string& marker,
                          const std::optional<std::string>& password_hash = std::nullopt);

// A verified backup at `destination` of a library holding the tag `marker`;
// the library it was taken from is written beside it and kept.
std::string write_marked_backup(const std::string& destination, const std::string& marker,
                                const std::optional<std::string>& password_hash = std::nullopt);

// The tag names of the library at `path`, opened as the program opens it but
// never created; nullopt when it does not open.
std::optional<std::vector<std::string>> read_markers(const std::string& path);

// A bare SQLite file (journal DELETE) with one small table and the given
// identifier and user version.
void write_sqlite_file(const std::string& path, std::int64_t application_id, std::int64_t user_version);

// A cheap Argon2id hash of `password` (8 KiB, one pass), which verifies like
// any stored string.
std::string cheap_password_hash(const std::string& password);

std::string read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
// The paths of the entries of `folder` whose names start with `prefix`, sorted.
std::vector<std::string> files_named(const std::string& folder, const std::string& prefix);

}  // namespace korvane::testing

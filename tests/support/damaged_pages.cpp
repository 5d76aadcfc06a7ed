#include "support/damaged_pages.h"

#include <sqlite3.h>

#include <stdexcept>

#include "support/backup_files.h"

namespace korvane::testing {

PageOfTable page_of(const std::string& path, const std::string& object, const char* type, int nth) {
  sqlite3* raw = nullptr;
  // Immutable: no journal files are made beside a library in WAL mode.
  const std::string uri = "file:" + path + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    throw std::runtime_error("open " + path);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT pageno, ncell FROM dbstat WHERE name = ?1 AND pagetype = ?2 ORDER BY pageno LIMIT 1 OFFSET ?3";
  PageOfTable found;
  bool row = false;
  if (sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, object.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, type, -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 3, nth);
    row = sqlite3_step(stmt) == SQLITE_ROW;
    if (row) found = {sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)};
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  if (!row) throw std::runtime_error("no " + std::string(type) + " page of " + object);
  return found;
}

void garble_page(const std::string& path, std::int64_t page) {
  std::string content = read_bytes(path);
  // The header's page size, big-endian at offset 16; 1 stands for 65536.
  std::size_t page_size = (static_cast<unsigned char>(content[16]) << 8) | static_cast<unsigned char>(content[17]);
  if (page_size == 1) page_size = 65536;
  // Past the 8 bytes of a leaf's header: every cell offset and every cell.
  const std::size_t start = page_size * static_cast<std::size_t>(page - 1) + 8;
  content.replace(start, page_size - 8, std::string(page_size - 8, '\x5a'));
  write_bytes(path, content);
}

}  // namespace korvane::testing

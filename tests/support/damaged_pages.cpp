/*
 * Finds a page of a SQLite file and damages it by editing raw bytes. page_of asks SQLite for a
 * page number, and the other functions take that number, read the whole file into a string, change
 * bytes in place and write it back at the same length. Page numbers start at 1, so a page begins
 * at page size * (page - 1). The library must be closed, since these edits bypass SQLite's locks
 * and cache.
 */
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
    // SQLite can hand back a handle even when the open fails, and it must still be closed.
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
    // The offset counts from 0: with leaves on pages 5, 9 and 12, nth = 1 finds page 9.
    sqlite3_bind_int(stmt, 3, nth);
    row = sqlite3_step(stmt) == SQLITE_ROW;
    if (row) found = {sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)};
  }
  // After a failed prepare stmt is still null, which finalize accepts; row is then false and the
  // throw below reports it.
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  if (!row) throw std::runtime_error("no " + std::string(type) + " page of " + object);
  return found;
}

namespace {

std::size_t page_size_of(const std::string& content) {
  // The header's page size, big-endian at offset 16; 1 stands for 65536.
  const std::size_t size = (static_cast<unsigned char>(content[16]) << 8) | static_cast<unsigned char>(content[17]);
  return size == 1 ? 65536 : size;
}

// The high bit of a byte says another follows, so 0x81 0x00 has length 2. A ninth byte is the last
// whatever its high bit, hence the bound.
std::size_t varint_length(const std::string& content, std::size_t at) {
  std::size_t length = 1;
  while (length < 9 && (static_cast<unsigned char>(content[at + length - 1]) & 0x80) != 0) ++length;
  return length;
}

}  // namespace

void set_cell_rowid(const std::string& path, std::int64_t page, int cell, std::int64_t rowid) {
  std::string content = read_bytes(path);
  const std::size_t start = page_size_of(content) * static_cast<std::size_t>(page - 1);
  // Two-byte cell pointers follow the 8-byte leaf header: cell 3 has its pointer at start + 14.
  // This layout holds for pages after the first, which begins with the 100-byte file header
  // instead.
  const std::size_t pointer = start + 8 + 2 * static_cast<std::size_t>(cell);
  // The pointer is an offset from the start of the page, not of the file.
  const std::size_t at = start + ((static_cast<unsigned char>(content[pointer]) << 8) |
                                  static_cast<unsigned char>(content[pointer + 1]));
  // A table leaf's cell: the payload's size, then the rowid, both varints.
  const std::size_t rowid_at = at + varint_length(content, at);
  const std::size_t length = varint_length(content, rowid_at);
  // The new rowid must fit the bytes the old one takes, or the rest of the cell would have to
  // move: one byte holds up to 127, two up to 16383. Nine bytes are refused because the last would
  // carry eight bits, not seven.
  if (length == 9 || rowid < 0 || rowid >= (std::int64_t{1} << (7 * length))) throw std::runtime_error("rowid size");
  // Seven bits a byte, high first, every byte but the last flagged: a longer
  // form than needed reads the same.
  for (std::size_t k = 0; k < length; ++k) {
    // Rowid 5 in two bytes: shift 7 gives 0, flagged as 0x80, then shift 0 gives 0x05.
    const int shift = static_cast<int>(7 * (length - 1 - k));
    const auto bits = static_cast<unsigned char>((rowid >> shift) & 0x7f);
    content[rowid_at + k] = static_cast<char>(k + 1 < length ? bits | 0x80 : bits);
  }
  write_bytes(path, content);
}

void garble_page(const std::string& path, std::int64_t page) {
  std::string content = read_bytes(path);
  const std::size_t page_size = page_size_of(content);
  // Past the 8 bytes of a leaf's header: every cell offset and every cell.
  const std::size_t start = page_size * static_cast<std::size_t>(page - 1) + 8;
  content.replace(start, page_size - 8, std::string(page_size - 8, '\x5a'));
  write_bytes(path, content);
}

void zero_page(const std::string& path, std::int64_t page) {
  std::string content = read_bytes(path);
  const std::size_t page_size = page_size_of(content);
  content.replace(page_size * static_cast<std::size_t>(page - 1), page_size, std::string(page_size, '\0'));
  write_bytes(path, content);
}

void drop_last_cells(const std::string& path, std::int64_t page, int fewer) {
  std::string content = read_bytes(path);
  // The cell count is two big-endian bytes at offset 3 of the page header. Bytes 0x01 0x02 are 258
  // cells; with 3 fewer, 255 is written back as 0x00 0xff.
  const std::size_t at = page_size_of(content) * static_cast<std::size_t>(page - 1) + 3;
  const int cells = (static_cast<unsigned char>(content[at]) << 8 | static_cast<unsigned char>(content[at + 1])) - fewer;
  if (cells < 1) throw std::runtime_error("too few cells");
  content[at] = static_cast<char>(cells >> 8);
  content[at + 1] = static_cast<char>(cells & 0xff);
  write_bytes(path, content);
}

}  // namespace korvane::testing

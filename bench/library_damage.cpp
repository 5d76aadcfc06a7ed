/*
 * Damages a closed SQLite library at page level and reads back what such a file holds. The damage
 * path gathers candidate pages for the chosen kind from SQLite's page listing, the freelist chain
 * or the plain file size, draws some of them, and writes random bytes straight into the file.
 * Listings and table rows are read through short-lived immutable connections, while the freelist
 * and the damage itself use plain file access. Changes must already be in the main file, because
 * an immutable connection ignores a write-ahead log.
 */
#include "library_damage.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace korvane::bench {

namespace {

// Page offsets are computed from this size and not from the one in the file's header, so the
// library must use 4096-byte pages.
constexpr std::size_t kPageSize = 4096;

// A read-only connection of its own on the closed file, which makes no
// journal files beside it.
class Reader {
 public:
  explicit Reader(const std::string& path) {
    const std::string uri = "file:" + path + "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
  }
  ~Reader() { sqlite3_close(db_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Every row as its columns' texts joined by tabs.
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    std::vector<std::string> out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        if (column > 0) row += '\t';
        // The text is fetched before its byte count, since the fetch may convert the value and the
        // count then belongs to the converted form. Using the count also keeps bytes that follow
        // an embedded NUL.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        row += text == nullptr ? "NULL" : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    // The loop also ends on an error, such as an unreadable page, so a partial result is thrown
    // away and never passes for the whole table.
    if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errstr(rc));
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  // Each byte goes through unsigned char first: a plain char may be signed, and 0x80 or above
  // would then set all the higher bits too. The bytes 00 00 01 02 give 258. The caller ensures
  // that four bytes exist at `at`.
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

std::vector<std::int64_t> pick(std::vector<std::int64_t> pages, std::size_t count, std::mt19937_64& random) {
  // The vector is a copy, so shuffling it leaves the caller's list alone. Asking for more pages
  // than there are gives them all, and an empty list stays empty.
  std::shuffle(pages.begin(), pages.end(), random);
  pages.resize(std::min(count, pages.size()));
  return pages;
}

}  // namespace

const char* damage_kind_name(DamageKind kind) {
  switch (kind) {
    case DamageKind::IndexPage: return "index pages";
    case DamageKind::SearchIndexPage: return "search-index pages";
    case DamageKind::TextBlockPage: return "text-block pages";
    case DamageKind::FreelistTrunk: return "freelist trunk";
    case DamageKind::TablePage: return "items table pages";
    case DamageKind::RandomPages: return "random pages (1-16)";
  }
  return "?";
}

std::vector<std::int64_t> object_pages(const std::string& path, const std::string& prefix, const std::string& type) {
  Reader reader(path);
  std::vector<std::int64_t> pages;
  for (const std::string& row : reader.rows("SELECT pageno, pagetype, name FROM dbstat ORDER BY pageno")) {
    const std::size_t first = row.find('\t');
    const std::size_t second = row.find('\t', first + 1);
    // A row such as "12, leaf, idx_a", joined by tabs, has them at 2 and 7, so the type is the
    // four characters from 3 and the name starts at 8. An empty type lets each page type through.
    if (!type.empty() && row.substr(first + 1, second - first - 1) != type) continue;
    if (row.compare(second + 1, prefix.size(), prefix) == 0) pages.push_back(std::stoll(row.substr(0, first)));
  }
  return pages;
}

std::vector<std::int64_t> freelist_trunks(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<std::int64_t> trunks;
  // Offset 32 of the file header holds the first trunk's page number, and each trunk begins with
  // the number of the next; zero ends the chain. The cap of 1000 stops a chain that loops back on
  // itself.
  for (std::uint32_t trunk = big_endian(bytes, 32); trunk != 0 && trunks.size() < 1000;
       trunk = big_endian(bytes, (trunk - 1) * kPageSize)) {
    // Ends the walk at a trunk beyond the end of the file, which also keeps the loop's next read
    // inside the bytes.
    if ((trunk - 1) * kPageSize + 8 > bytes.size()) break;
    trunks.push_back(trunk);
  }
  return trunks;
}

void garble_page(const std::string& path, std::int64_t page, std::size_t offset, std::size_t length,
                 std::mt19937_64& random) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes(length, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  // Pages count from 1, so page 3 with offset 8 lands at 2 * 4096 + 8 = 8200.
  file.seekp(static_cast<std::streamoff>(static_cast<std::size_t>(page - 1) * kPageSize + offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::int64_t> damage_library(const std::string& path, DamageKind kind, std::mt19937_64& random) {
  std::vector<std::int64_t> pages;
  std::size_t count = 1 + random() % 3;
  switch (kind) {
    case DamageKind::IndexPage: {
      pages = object_pages(path, "idx_");
      // SQLite gives this name prefix to the indexes it makes itself for UNIQUE and PRIMARY KEY
      // constraints.
      for (std::int64_t page : object_pages(path, "sqlite_autoindex_")) pages.push_back(page);
      break;
    }
    case DamageKind::SearchIndexPage: {
      pages = object_pages(path, "item_search_");
      for (std::int64_t page : object_pages(path, "item_chars_")) pages.push_back(page);
      break;
    }
    case DamageKind::TextBlockPage: pages = object_pages(path, "item_text_blocks"); break;
    case DamageKind::FreelistTrunk: pages = freelist_trunks(path); count = 1; break;
    case DamageKind::TablePage: pages = object_pages(path, "items"); break;
    case DamageKind::RandomPages: {
      const auto total = static_cast<std::int64_t>(read_file(path).size() / kPageSize);
      // Page 1 is left out because it starts with the file header.
      for (std::int64_t page = 2; page <= total; ++page) pages.push_back(page);
      count = 1 + random() % 16;
      break;
    }
  }
  pages = pick(pages, count, random);
  for (std::int64_t page : pages) {
    // The freelist's trunk: its list of leaves (after the next trunk and the count).
    const std::size_t offset = kind == DamageKind::FreelistTrunk ? 8 : random() % (kPageSize - 16);
    // Outside the freelist the offset is at most 4079, which leaves 17 bytes, so a run is 16 to
    // 255 bytes long and stays within its page.
    const std::size_t length = std::min<std::size_t>(kPageSize - offset, 16 + random() % 240);
    garble_page(path, page, offset, length, random);
  }
  return pages;
}

std::vector<std::int64_t> row_pages(const std::string& path) {
  std::vector<std::int64_t> pages;
  for (const char* table : kProgramTables) {
    Reader reader(path);
    // The name is matched whole, so pages of a table's indexes are not counted as row pages.
    for (const std::string& row : reader.rows(std::string("SELECT pageno FROM dbstat WHERE name = '") + table + "'"))
      pages.push_back(std::stoll(row));
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

std::map<std::string, std::vector<std::string>> program_rows(const std::string& path) {
  Reader reader(path);
  std::map<std::string, std::vector<std::string>> rows;
  for (const char* table : kProgramTables) {
    // NOT INDEXED keeps the read off the secondary indexes, so damage there cannot change which
    // rows come back.
    std::vector<std::string> read = reader.rows(std::string("SELECT * FROM ") + table + " NOT INDEXED");
    // Sorting makes two readings comparable even when the rows are stored in another order.
    std::sort(read.begin(), read.end());
    rows[table] = std::move(read);
  }
  return rows;
}

}  // namespace korvane::bench

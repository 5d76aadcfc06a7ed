// Bulk upkeep of the search index for large writes. FTS5 writes out what it
// holds in memory at every statement that may need undoing, so keeping it in
// step row by row, one statement per row, costs several times the write
// itself. While deferred, the triggers only note which ids changed (and the
// texts the index holds for them); `flush` then updates the index in a few
// set-based statements, inside the same transaction. Rows added above the
// highest id there was when deferring began are not noted at all: the flush
// reads them from `items`, which a first scan's million inserts need.
#pragma once

#include "db/sqlite.h"

namespace korvane::db {

// Adds every item whose id is above `highest` to the search index and the
// character index, in id order, and brings the text blocks in step (see
// db/text_blocks.h): their own build (from 0) and a flush's new rows.
DbStatus index_items_above(Connection& connection, std::int64_t highest);

class DeferredSearchIndex {
 public:
  // Starts deferring on a connection inside an open transaction.
  static DbResult<DeferredSearchIndex> begin(Connection& connection);
  DeferredSearchIndex(DeferredSearchIndex&& other) noexcept
      : connection_(other.connection_), highest_(other.highest_) {
    other.connection_ = nullptr;
  }
  DeferredSearchIndex(const DeferredSearchIndex&) = delete;
  DeferredSearchIndex& operator=(const DeferredSearchIndex&) = delete;
  // Stops deferring; what was noted and not flushed goes with the
  // transaction's rollback.
  ~DeferredSearchIndex();

  // Brings the index in step with every noted id and stops deferring.
  DbStatus flush();

 private:
  DeferredSearchIndex(Connection* connection, std::int64_t highest) : connection_(connection), highest_(highest) {}
  Connection* connection_;
  std::int64_t highest_;  // of `items` when deferring began
};

}  // namespace korvane::db

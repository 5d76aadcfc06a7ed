/*
 * Fills a library database with a synthetic file tree, tags, virtual folders and links, and keeps
 * the finished file in a cache directory for later runs. A single random generator, seeded from
 * the shape, is passed through the item writer and then the link writer, so the order of the calls
 * decides the content. Items go in first and are expected to get the ids 1 to n, which the links
 * then use without looking them up. A cached file is built under a temporary name and renamed once
 * complete; it is then opened for use, and its busiest tag, virtual folder and directory can be
 * looked up.
 */
#include "library_generator.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "db/migrations.h"
#include "core/names.h"

namespace korvane::bench {

namespace {

// Bump when the generated content changes, so stale cache files are not reused.
constexpr int kFormatVersion = 3;

// splitmix64: small, fast and the same on every machine.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The state moves by an odd constant, so it passes through all 2^64 values before it repeats;
    // the shifts and multiplications only scramble the output.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, so the
  // result can be 0 but never 1.
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // `n` must be above zero, as it is the divisor; the result runs from 0 to n - 1.
  std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n)); }
  // One draw is used whatever `p` is, so changing a probability does not by itself shift the draws
  // that follow. As unit() stays below 1, a `p` of 1 always holds and a `p` of 0 never does.
  bool chance(double p) { return unit() < p; }

 private:
  std::uint64_t state_;
};

// Capitals, accents and plain words are mixed, so name normalisation and sorting have something to
// work on.
constexpr std::array<std::string_view, 40> kWords{
    "rapport", "facture", "photo",   "vacances", "projet",  "budget", "contrat", "notes",
    "Rapport", "Facture", "Photo",   "scan",     "devis",   "Plan",   "agenda",  "recette",
    "musique", "video",   "archive", "brouillon", "Compte", "releve", "impots",  "export",
    "Ecole",   "cours",   "manuel",  "design",   "logo",    "carte",  "billet",  "menu",
    "journal", "lettre",  "Mémoire", "thèse",    "élément", "été",    "dossier", "copie"};

struct Extension {
  std::string_view text;  // as stored: normalised, no dot; empty for none
  double weight;
};
// The weights add up to 100 and so read as percentages, but the pick sums them itself and other
// totals work too.
constexpr std::array<Extension, 12> kExtensions{{{"pdf", 15},
                                                 {"jpg", 20},
                                                 {"png", 10},
                                                 {"docx", 10},
                                                 {"xlsx", 5},
                                                 {"txt", 10},
                                                 {"mp4", 5},
                                                 {"zip", 5},
                                                 {"md", 5},
                                                 {"", 5},
                                                 {"csv", 5},
                                                 {"mkv", 5}}};

constexpr std::array<std::string_view, 8> kColors{"#ef4444", "#f97316", "#eab308", "#22c55e",
                                                  "#06b6d4", "#3b82f6", "#8b5cf6", "#64748b"};
constexpr std::array<std::string_view, 8> kIcons{"tag", "folder", "briefcase", "star",
                                                 "camera", "music", "book", "heart"};

std::string_view pick_extension(Rng& rng) {
  double total = 0;
  for (const auto& e : kExtensions) total += e.weight;
  // Walks the weights, taking each off the draw until the rest fits. A draw of 40 passes pdf (25
  // left) and jpg (5 left) and stops at png, whose weight is 10.
  double u = rng.unit() * total;
  for (const auto& e : kExtensions) {
    if (u < e.weight) return e.text;
    u -= e.weight;
  }
  // Reached only if rounding in the subtractions carries the draw past the last entry.
  return kExtensions.front().text;
}

// Items are written in path order, so ids follow the tree as a scan would.
class ItemWriter {
 public:
  // The connection and the generator are held by reference and must outlive the writer. Draws made
  // here move the same sequence that the caller goes on using.
  ItemWriter(db::Connection& connection, Rng& rng, std::int64_t now, bool scanned_names)
      : connection_(connection), rng_(rng), now_(now), scanned_names_(scanned_names) {}

  Result<std::int64_t> folder(const std::string& path, const std::string& parent, const std::string& name,
                              std::optional<std::int64_t> root) {
    return write(path, parent, name, std::nullopt, "folder", std::nullopt, root);
  }

  Result<std::int64_t> file(const std::string& parent, std::optional<std::int64_t> root) {
    const std::string_view ext = pick_extension(rng_);
    std::string name;
    if (scanned_names_) {
      // The middle number alternates between 0 and 1 while the serial keeps rising, giving
      // fichier-0-0, fichier-1-1, fichier-0-2 and so on.
      name = "fichier-" + std::to_string(serial_ % 2) + "-" + std::to_string(serial_);
      ++serial_;
    } else {
      name = kWords[static_cast<std::size_t>(rng_.below(kWords.size()))];
      name += rng_.chance(0.5) ? "-" : " ";
      // The serial runs across the whole library, so two files that draw the same word still get
      // different names and paths.
      name += std::to_string(serial_++);
    }
    if (!ext.empty()) {
      // Names keep the case found on disk; the stored extension is normalised.
      std::string shown(ext);
      if (rng_.chance(0.1)) std::transform(shown.begin(), shown.end(), shown.begin(), [](char c) { return c - 'a' + 'A'; });
      name += '.';
      name += shown;
    }
    std::optional<std::int64_t> size;
    // About two files in a hundred have no size at all and are stored with NULL.
    if (!rng_.chance(0.02)) {
      // Log-uniform from 1 KiB to 256 MiB, and one file in two hundred from
      // 1 to 8 GiB.
      const double kib = rng_.chance(0.005) ? std::exp2(20.0 + 3.0 * rng_.unit())
                                            : std::exp2(18.0 * rng_.unit());
      // In the common case a draw of 0.5 gives 2^9 = 512 KiB, or 524,288 bytes, so about half of
      // these files are smaller than that.
      size = static_cast<std::int64_t>(kib * 1024.0);
    }
    std::optional<std::string> extension;
    // A name without an extension is stored as NULL and not as empty text.
    if (!ext.empty()) extension = std::string(ext);
    return write(parent + "/" + name, parent, name, extension, "file", size, root);
  }

  std::int64_t written() const { return written_; }

 private:
  Result<std::int64_t> write(const std::string& path, const std::string& parent, const std::string& name,
                             const std::optional<std::string>& extension, std::string_view kind,
                             std::optional<std::int64_t> size, std::optional<std::int64_t> root) {
    constexpr std::int64_t kDay = 86400;
    // A scanned library looks freshly indexed, with each item added within the last day. Otherwise
    // about 2% fall within the last six days and the others spread over two years.
    const std::int64_t added = scanned_names_    ? now_ - rng_.below(kDay)
                               : rng_.chance(0.02) ? now_ - rng_.below(6 * kDay)
                                                   : now_ - rng_.below(730 * kDay);
    std::optional<std::int64_t> modified;
    // About 3% have no modification time. The value is drawn apart from the added time, so either
    // of the two may be the later one.
    if (!rng_.chance(0.03))
      modified = rng_.chance(0.02) ? now_ - rng_.below(6 * kDay) : now_ - rng_.below(1095 * kDay);
    const double s = rng_.unit();
    // The thresholds are cumulative: 96% available, 2.5% missing, 1% volume_offline and 0.5%
    // permission_denied. A draw of 0.99 gives volume_offline.
    const std::string_view status = s < 0.96    ? "available"
                                    : s < 0.985 ? "missing"
                                    : s < 0.995 ? "volume_offline"
                                                : "permission_denied";
    // Parameter ?2 fills both path columns, so generated paths must already be in the normalised
    // form.
    auto stmt = KV_TRY(connection_.prepare(
        "INSERT INTO items (stable_key, path, normalized_path, parent_path, name, extension, item_kind, "
        "identity_kind, size_bytes, modified_at, added_at, last_seen_at, status, is_favorite, watch_root_id) "
        "VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, 'fallback', ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
    std::string stable_key = "fallback:";
    stable_key += path;
    stmt.bind_all(stable_key, path, parent, name, extension, kind, size, modified, added, now_, status,
                  rng_.chance(0.01), root);
    KV_CHECK(stmt.run());
    // Folders count as well as files, and only after a successful insert; the caller fills the
    // library up to its size by this number.
    ++written_;
    return connection_.last_insert_rowid();
  }

  db::Connection& connection_;
  Rng& rng_;
  std::int64_t now_;
  bool scanned_names_;
  std::int64_t serial_ = 0;
  std::int64_t written_ = 0;
};

Status write_tags(db::Connection& connection, const LibraryShape& shape, std::int64_t now) {
  auto stmt = KV_TRY(connection.prepare(
      "INSERT INTO tags (id, name, normalized_name, color, icon, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)"));
  for (int t = 1; t <= shape.tags; ++t) {
    // The number keeps names apart once the words repeat: tag 1 is "facture 1" and tag 41 is
    // "facture 41".
    std::string name(kWords[static_cast<std::size_t>(t) % kWords.size()]);
    name += ' ';
    name += std::to_string(t);
    std::optional<std::string> icon;
    // Every third tag goes without an icon, so both cases occur.
    if (t % 3 != 0) icon = std::string(kIcons[static_cast<std::size_t>(t) % kIcons.size()]);
    stmt.bind_all(std::int64_t{t}, name, normalize_name(name), kColors[static_cast<std::size_t>(t) % kColors.size()],
                  icon, now);
    KV_CHECK(stmt.run());
    stmt.reset();
  }
  return {};
}

Status write_virtual_folders(db::Connection& connection, const LibraryShape& shape, std::int64_t now) {
  auto stmt = KV_TRY(connection.prepare(
      "INSERT INTO virtual_folders (id, parent_id, name, normalized_name, created_at, updated_at, color, is_pinned) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7)"));
  // A quarter at the top, the rest spread under them.
  const int top = std::max(1, shape.virtual_folders / 4);
  for (int f = 1; f <= shape.virtual_folders; ++f) {
    std::optional<std::int64_t> parent;
    // Parents are taken in turn from the top folders, whose ids are lower, so a parent's row
    // exists before its children's. With 20 folders 5 are at the top, and folders 6 and 11 both go
    // under folder 1.
    if (f > top) parent = 1 + (f - top - 1) % top;
    const std::string name = "Dossier " + std::to_string(f);
    stmt.bind_all(std::int64_t{f}, parent, name, normalize_name(name), now,
                  kColors[static_cast<std::size_t>(f) % kColors.size()], f <= 2);
    KV_CHECK(stmt.run());
    stmt.reset();
  }
  return {};
}

// Links and folder assignments for the item ids 1..count.
Status write_links(db::Connection& connection, const LibraryShape& shape, std::int64_t count, Rng& rng,
                   std::int64_t now) {
  // Two draws for one item may hit the same tag. OR IGNORE drops the repeat, so an item can end up
  // with fewer links than were drawn.
  auto link = KV_TRY(connection.prepare("INSERT OR IGNORE INTO item_tags (item_id, tag_id, created_at) VALUES (?1, ?2, ?3)"));
  auto assign = KV_TRY(connection.prepare(
      "INSERT INTO item_virtual_folders (item_id, folder_id, assigned_at) VALUES (?1, ?2, ?3)"));
  for (std::int64_t id = 1; id <= count; ++id) {
    // About 30% untagged; popularity falls off with the square of the draw.
    if (shape.tags > 0 && !rng.chance(0.3)) {
      const std::int64_t links = 1 + rng.below(std::max(1, shape.max_links_per_item));
      for (std::int64_t l = 0; l < links; ++l) {
        const double u = rng.unit();
        // Squaring pulls the draws towards low ids: with 100 tags, a draw of 0.5 gives tag 26, and
        // tag 1 gets about a tenth of all draws.
        const auto tag = 1 + static_cast<std::int64_t>(u * u * shape.tags);
        link.bind_all(id, std::min<std::int64_t>(tag, shape.tags), now);
        KV_CHECK(link.run());
        link.reset();
      }
    }
    if (shape.virtual_folders > 0 && rng.chance(0.1)) {
      const double u = rng.unit();
      // The same skew as for tags, but with a single insert, so an item is in one virtual folder
      // at most.
      assign.bind_all(id, 1 + static_cast<std::int64_t>(u * u * shape.virtual_folders), now);
      KV_CHECK(assign.run());
      assign.reset();
    }
  }
  return {};
}

std::string cache_name(const LibraryShape& shape) {
  char name[160];
  // The name is the cache key. A shape field that changes the content needs a place in it, or two
  // different shapes would share one file.
  std::snprintf(name, sizeof name, "library-v%d-i%lld-t%d-r%d-l%d-f%d-s%llu%s.sqlite3", kFormatVersion,
                static_cast<long long>(shape.items), shape.tags, shape.watch_roots, shape.max_links_per_item,
                shape.virtual_folders, static_cast<unsigned long long>(shape.seed),
                shape.scanned_names ? "-scanned" : "");
  return name;
}

}  // namespace

std::string bench_cache_dir() {
  // An empty variable counts as unset and falls back to the default directory.
  if (const char* dir = std::getenv("KORVANE_BENCH_CACHE"); dir != nullptr && *dir != '\0') return dir;
  return "/tmp/korvane-bench-cache";
}

Status generate_library(db::Connection& connection, const LibraryShape& shape) {
  Rng rng(shape.seed);
  // Times are counted back from the moment of generation, so the same seed repeats names and
  // structure but not the absolute times.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // All rows go in under one transaction, which spares a commit for each insert; an early return
  // on an error never reaches the commit.
  auto transaction = KV_TRY(db::Transaction::begin(connection));

  {
    auto root = KV_TRY(connection.prepare(
        "INSERT INTO watch_roots (id, path, normalized_path, recursive, enabled, created_at) "
        "VALUES (?1, ?2, ?2, 1, 1, ?3)"));
    for (int r = 1; r <= shape.watch_roots; ++r) {
      root.bind_all(std::int64_t{r}, "/bench/root-" + std::to_string(r), now);
      KV_CHECK(root.run());
      root.reset();
    }
  }

  ItemWriter writer(connection, rng, now, shape.scanned_names);
  // One item in a hundred is added on its own, outside any root.
  const std::int64_t loose = shape.items / 100;
  const std::int64_t rooted = shape.items - loose;
  const int roots = std::max(1, shape.watch_roots);
  // Two folder levels under each root, about a hundred files per leaf.
  const auto fan = std::max<std::int64_t>(
      1, std::llround(std::sqrt(static_cast<double>(rooted) / roots / 100.0)));
  // The root itself, its middle folders and their leaves. For 10,000 items and one root, 9,900 are
  // rooted, the fan is 10 and there are 111 folders.
  const std::int64_t folders_per_root = 1 + fan + fan * fan;
  // Folders are items too, so they come off the root's share: 9,900 - 111 leaves 9,789 files. The
  // floor of zero matters for tiny shapes: 10 items over 5 roots give 2 - 3, so those roots get
  // folders and no files.
  const std::int64_t files_per_root = std::max<std::int64_t>(0, rooted / roots - folders_per_root);
  const std::int64_t files_per_leaf = files_per_root / (fan * fan);

  for (int r = 1; r <= shape.watch_roots; ++r) {
    // What the even split leaves over, handed out one file per leaf from the first leaf on. In the
    // example 97 files per leaf leave 89, so 89 leaves get 98. Whatever is lost in dividing items
    // among the roots is made up by the loose files after this loop.
    std::int64_t extra = files_per_root - files_per_leaf * fan * fan;
    const std::string root_path = "/bench/root-" + std::to_string(r);
    KV_CHECK(writer.folder(root_path, "/bench", "root-" + std::to_string(r), r));
    for (std::int64_t a = 0; a < fan; ++a) {
      const std::string mid_name =
          (shape.scanned_names ? std::string("dossier") : std::string(kWords[static_cast<std::size_t>(a) % kWords.size()])) +
          "-" + std::to_string(a);
      const std::string mid = root_path + "/" + mid_name;
      KV_CHECK(writer.folder(mid, root_path, mid_name, r));
      for (std::int64_t b = 0; b < fan; ++b) {
        const std::string leaf_name = "lot-" + std::to_string(b);
        const std::string leaf = mid + "/" + leaf_name;
        KV_CHECK(writer.folder(leaf, mid, leaf_name, r));
        std::int64_t files = files_per_leaf + (extra > 0 ? 1 : 0);
        if (extra > 0) --extra;
        for (std::int64_t f = 0; f < files; ++f) KV_CHECK(writer.file(leaf, r));
      }
    }
  }
  while (writer.written() < shape.items) KV_CHECK(writer.file("/bench/loose", std::nullopt));

  // Tags and virtual folders come before the links, which refer to their ids.
  KV_CHECK(write_tags(connection, shape, now));
  KV_CHECK(write_virtual_folders(connection, shape, now));
  KV_CHECK(write_links(connection, shape, writer.written(), rng, now));
  KV_CHECK(transaction.commit());
  return {};
}

Result<std::string> cached_library(const LibraryShape& shape) {
  const std::filesystem::path dir = bench_cache_dir();
  const std::filesystem::path path = dir / cache_name(shape);
  std::error_code ec;
  // A file under the final name is taken as complete, because only the rename below puts it there.
  // It keeps the times of its generation, however old it is.
  if (std::filesystem::exists(path, ec)) return path.string();
  std::filesystem::create_directories(dir, ec);
  if (ec) return io_error();
  std::string temporary_name = ".";
  temporary_name += cache_name(shape);
  temporary_name += '.';
  // The process id keeps two runs that build the same library at once from writing to one
  // temporary file.
  temporary_name += std::to_string(::getpid());
  temporary_name += ".tmp";
  const std::filesystem::path temporary = dir / temporary_name;
  // Clears a leftover of the same name, since the generator inserts fixed ids and needs an empty
  // database.
  std::filesystem::remove(temporary, ec);
  {
    auto opened = KV_TRY(db::open_database(temporary.string()));
    db::Connection& connection = opened.database.connection;
    // A scratch file: durability does not matter while it is written.
    KV_CHECK(connection.exec("PRAGMA synchronous = OFF"));
    // A negative cache size is in KiB, so this allows 256 MiB of pages.
    KV_CHECK(connection.exec("PRAGMA cache_size = -262144"));
    std::fprintf(stderr, "generating %s ...\n", path.c_str());
    KV_CHECK(generate_library(connection, shape));
    // Moves everything from the write-ahead log into the main file, the only one that the rename
    // carries over.
    KV_CHECK(connection.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    KV_CHECK(connection.close());
  }
  // Both names are in the same directory, so the finished file appears in one step and replaces
  // one that another run may have put there meanwhile.
  std::filesystem::rename(temporary, path, ec);
  if (ec) return io_error();
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(temporary.string() + suffix, ec);
  return path.string();
}

Result<LibraryLandmarks> find_landmarks(db::Connection& connection) {
  LibraryLandmarks marks;
  auto single = [&](std::string_view sql) -> Result<std::int64_t> {
    auto stmt = KV_TRY(connection.prepare_uncached(sql));
    // A query without rows gives id 1, so a library without links or folders still yields a
    // landmark.
    if (!KV_TRY(stmt.step())) return std::int64_t{1};
    return KV_TRY(stmt.int64(0));
  };
  // Ties go to the lowest id, so the choice is the same on each run.
  marks.popular_tag_id =
      KV_TRY(single("SELECT tag_id FROM item_tags GROUP BY tag_id ORDER BY COUNT(*) DESC, tag_id LIMIT 1"));
  marks.virtual_folder_id = KV_TRY(
      single("SELECT folder_id FROM item_virtual_folders GROUP BY folder_id ORDER BY COUNT(*) DESC, folder_id LIMIT 1"));
  // The join keeps only parents that have a folder row of their own. The loose files' parent has
  // none, so it cannot win even when it holds the most files.
  marks.directory_id = KV_TRY(single(
      "SELECT d.id FROM (SELECT parent_path, COUNT(*) AS n FROM items GROUP BY parent_path) c "
      "JOIN items d ON d.path = c.parent_path AND d.item_kind = 'folder' ORDER BY c.n DESC, d.id LIMIT 1"));
  return marks;
}

Result<db::Connection> open_bench_library(const std::string& path) {
  // Without the create flag a missing file is an error and not a new empty library. NOMUTEX leaves
  // out SQLite's own locking, so two threads must not use the connection at the same time.
  auto connection = KV_TRY(db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  KV_CHECK(db::configure_connection(connection));
  // As a real open does, so a cached file follows the derived structures.
  KV_CHECK(db::ensure_derived_structures(connection));
  return connection;
}

}  // namespace korvane::bench

/*
 * Builds reusable file trees and throwaway folders on disk, and edits the command line before
 * Google Benchmark parses it. A tree is kept between runs and reused once its marker file exists,
 * while a scratch folder lives as long as its object. The flag takers shrink argc and argv in
 * place, so they have to run before BenchmarkArguments copies what is left.
 */
#include "bench_files.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace korvane::bench {

namespace {
constexpr int kTopFolders = 20;
}  // namespace

std::string ensure_file_tree(std::string_view name, std::int64_t files, int sub_folders) {
  namespace fs = std::filesystem;
  const char* base = std::getenv("KORVANE_BENCH_TREES");
  const std::string tree = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvane-" +
                           std::string(name) + "-bench-" + std::to_string(files);
  const fs::path marker = fs::path(tree) / ".complete";
  if (fs::exists(marker)) return tree;
  // Without the marker, an earlier build may have stopped halfway, so the tree is started again
  // from nothing.
  fs::remove_all(tree);
  // Rounds down, but to no less than one: 30,000 files over 20 x 10 folders gives 150 each, while
  // 100 files still gives 200 in total.
  const std::int64_t per_folder = std::max<std::int64_t>(1, files / (kTopFolders * sub_folders));
  char file_name[64];
  for (int t = 0; t < kTopFolders; ++t) {
    for (int s = 0; s < sub_folders; ++s) {
      const fs::path folder = fs::path(tree) / ("projet-" + std::to_string(t)) / ("lot-" + std::to_string(s));
      fs::create_directories(folder);
      for (std::int64_t f = 0; f < per_folder; ++f) {
        std::snprintf(file_name, sizeof file_name, "document_%05lld.%s", static_cast<long long>(f),
                      f % 3 == 0 ? "pdf" : (f % 3 == 1 ? "jpg" : "txt"));
        std::ofstream(folder / file_name) << std::string(static_cast<std::size_t>(f % 64), 'x');
      }
    }
  }
  std::ofstream(marker) << "ok";
  return tree;
}

void warm_tree(const std::string& tree) { (void)std::system(("find " + tree + " > /dev/null").c_str()); }

ScratchFolder::ScratchFolder(std::string_view name) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("korvane-" + std::string(name) + "-bench-XXXXXX")).string();
  // mkdtemp writes the unique name over the X's in place, so the path is taken from pattern only
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::int64_t take_count_flag(int& argc, char** argv, std::string_view flag, std::int64_t fallback) {
  const std::string prefix = std::string(flag) + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
    fallback = std::atoll(argv[i] + prefix.size());
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    // The next argument has moved into this slot, so it is looked at again; otherwise the second
    // of two adjacent flags would be skipped.
    --i;
  }
  return fallback;
}

bool take_smoke_flag(int& argc, char** argv) {
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") != 0) continue;
    smoke = true;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  return smoke;
}

BenchmarkArguments::BenchmarkArguments(int argc, char** argv, bool smoke, const char* smoke_filter) {
  auto given = [&](std::string_view prefix) {
    return std::any_of(argv + 1, argv + argc, [&](const char* arg) { return std::string_view(arg).starts_with(prefix); });
  };
  texts_.assign(argv, argv + argc);
  if (smoke && !given("--benchmark_min_time")) texts_.emplace_back("--benchmark_min_time=0.01");
  if (smoke && smoke_filter != nullptr && !given("--benchmark_filter")) {
    texts_.push_back(std::string("--benchmark_filter=") + smoke_filter);
  }
  // Pointers are taken only once texts_ has its final size, since a later append could move the
  // strings and leave them dangling.
  for (std::string& text : texts_) pointers_.push_back(text.data());
  argc_ = static_cast<int>(texts_.size());
  // The closing null that argv carries by convention, not counted in argc_.
  pointers_.push_back(nullptr);
}

}  // namespace korvane::bench

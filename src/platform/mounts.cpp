#include "platform/mounts.h"

#include <fstream>
#include <iterator>

namespace korvane::platform {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

std::string unescape_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

class ProcMountTable final : public MountTable {
 public:
  std::vector<std::string> mount_points() const override {
    std::ifstream in("/proc/self/mountinfo", std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_mountinfo(text);
  }
};

}  // namespace

std::vector<std::string> parse_mountinfo(std::string_view text) {
  std::vector<std::string> points;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Fields: id, parent id, major:minor, root, mount point, ...
    std::size_t field = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
      std::size_t space = line.find(' ', pos);
      std::string_view value = line.substr(pos, space == std::string_view::npos ? line.npos : space - pos);
      if (field == 4) {
        if (!value.empty()) points.push_back(unescape_field(value));
        break;
      }
      ++field;
      if (space == std::string_view::npos) break;
      pos = space + 1;
    }
  }
  return points;
}

const MountTable& system_mount_table() {
  static const ProcMountTable table;
  return table;
}

}  // namespace korvane::platform

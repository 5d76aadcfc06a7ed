/*
 * Reads the kernel's mountinfo text and answers two questions from it: where file systems are
 * mounted, and which type a given device has. The parsers take the text as an argument and keep no
 * state, while the system functions hand them a fresh read of /proc/self/mountinfo. Both walk the
 * text line by line and undo the kernel's octal escapes only in the field they return.
 */
#include "platform/mounts.h"

#include <fstream>
#include <iterator>

namespace korvane::platform {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// A backslash not followed by three octal digits is copied as it stands. For \040 the sum is 0*64
// + 4*8 + 0 = 32, a space.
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

// An unopened file gives empty text, which both parsers answer with an empty result.
std::string read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ProcMountTable final : public MountTable {
 public:
  std::vector<std::string> mount_points() const override { return parse_mountinfo(read_mountinfo()); }
};

}  // namespace

std::vector<std::string> parse_mountinfo(std::string_view text) {
  std::vector<std::string> points;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; without this case npos + 1 would wrap to 0 and the loop
    // would never end.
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

std::string mount_type_of_device(std::string_view text, unsigned major, unsigned minor) {
  const std::string device = std::to_string(major) + ":" + std::to_string(minor);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // id, parent id, major:minor, ...; the optional fields end at " - ".
    std::size_t first = line.find(' ');
    std::size_t second = first == line.npos ? line.npos : line.find(' ', first + 1);
    std::size_t third = second == line.npos ? line.npos : line.find(' ', second + 1);
    // The whole field is compared, so device 8:1 does not match a line for 8:17.
    if (third == line.npos || line.substr(second + 1, third - second - 1) != device) continue;
    // The number of optional fields varies, so the type is found by the separator and not by
    // counting.
    std::size_t dash = line.find(" - ", third);
    if (dash == line.npos) continue;
    std::string_view rest = line.substr(dash + 3);
    return unescape_field(rest.substr(0, rest.find(' ')));
  }
  return {};
}

std::string system_mount_type_of_device(unsigned major, unsigned minor) {
  return mount_type_of_device(read_mountinfo(), major, minor);
}

const MountTable& system_mount_table() {
  static const ProcMountTable table;
  return table;
}

}  // namespace korvane::platform

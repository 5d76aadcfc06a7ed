/*
 * Two routes handle path text. Normalising a path checks it once, rebuilds it from cleaned
 * components and refuses what it cannot accept. Parent, file name and equality instead parse the
 * text as given into views over it and refuse nothing. Both rule classes are stateless and sit on
 * these helpers, while join, extension, is_under and below are written once in the base class
 * through the virtual separator and file-name calls. The results of is_under and below hold only
 * for keys that came out of normalize or normalize_key of the same rules.
 */
#include "core/paths.h"

#include <vector>

#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace korvane {

namespace {

// These three work on ASCII bytes alone and ignore the locale. Bytes of a multi-byte UTF-8
// sequence fall outside both ranges and come back unchanged.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The unsafe ICU macro checks neither the value nor the room, so `c` must be a valid code point.
// Callers pass only values decoded from well-formed text, and U8_MAX_LENGTH covers the longest
// encoding.
void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

// The full lower case of one character, without context (a lone capital
// sigma has no neighbours, so it always becomes σ). Returns the number of
// UTF-16 units written to `out` (room for 8).
int32_t full_lowercase(UChar32 c, UChar* out) {
  UChar src[2];
  int32_t len = 0;
  U16_APPEND_UNSAFE(src, len, c);
  // The empty locale name selects ICU's root locale, so the result does not depend on the user's
  // language settings (no Turkic dotless i).
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(out, 8, src, len, "", &status);
  // On failure the character is copied through as it was, one or two units, so callers always get
  // something to write. A result too long for the 8 units also ends here.
  if (U_FAILURE(status)) {
    out[0] = src[0];
    if (len == 2) out[1] = src[1];
    return len;
  }
  return n;
}

// Walks UTF-8 text; for each well-formed character calls on_char(c), and for
// each ill-formed sequence on_bytes(bytes) so that it can pass through as is.
template <class OnChar, class OnBytes>
void for_each_char(std::string_view text, OnChar on_char, OnBytes on_bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves `i` past what it read even when the bytes are ill-formed, and then sets `c`
    // negative. This guarantees progress, and start..i is exactly the slice to hand to on_bytes.
    U8_NEXT(s, i, length, c);
    if (c < 0)
      on_bytes(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    else
      on_char(c);
  }
}

std::string replace_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// The returned Unexpected converts to a Result of whichever value type the caller returns, Status
// included, so one helper serves every refusal.
Unexpected<AppError> fail(PathError kind) { return Unexpected{path_error(path_error_text(kind))}; }

// Splits `text` at `sep`, dropping empty and "." components; a ".." refuses.
Result<std::vector<std::string_view>> clean_components(std::string_view text, char sep) {
  // The views point into the memory behind `text`, which must outlive the returned vector.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // `<=` lets an empty text or a trailing separator yield one last empty part, which is then
  // dropped. The loop ends because the last part sets pos to size + 1.
  while (pos <= text.size()) {
    std::size_t next = text.find(sep, pos);
    if (next == std::string_view::npos) next = text.size();
    std::string_view part = text.substr(pos, next - pos);
    // ".." is refused and not resolved: "a\..\b" fails, it does not become "b". The test is on the
    // whole component, so a name such as "..a" passes.
    if (part == "..") return fail(PathError::Traversal);
    if (!part.empty() && part != ".") out.push_back(part);
    pos = next + 1;
  }
  return out;
}

void append_joined(std::string& out, const std::vector<std::string_view>& parts, char sep) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out.append(parts[i]);
  }
}

// ---------------------------------------------------------------------------
// Splitting a path into its prefix, root and components, for the operations
// that work on display texts as given (parent, file name, equality).

struct Parsed {
  // The kind of prefix takes part in equality, so "C:\a" and "\\?\C:\a" parse to different values
  // and same_path tells them apart.
  enum class Prefix { None, Disk, VerbatimDisk, VerbatimUnc, Verbatim, Device, Unc };
  Prefix prefix = Prefix::None;
  std::string_view first;   // drive letter, server, or verbatim/device name
  std::string_view second;  // share
  bool has_root = false;    // a root separator, given or implied by the prefix
  std::size_t root_end = 0; // bytes taken by the prefix and a given root separator
  // Components without empty and "." ones; ".." is kept as a component.
  std::vector<std::string_view> parts;
  // Parallel to `parts`: the byte offset in the original text just past each component. parent_of
  // cuts there, which keeps the original spelling of everything before the cut.
  std::vector<std::size_t> part_ends;
};

// Starts at root_end, so prefix and root must be settled first. `sep` is a parameter because
// inside a verbatim path only the backslash separates.
void split_parts(std::string_view text, Parsed& p, bool (*sep)(char)) {
  std::size_t pos = p.root_end;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !sep(text[end])) ++end;
    std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      p.parts.push_back(part);
      p.part_ends.push_back(end);
    }
    pos = end + 1;
  }
}

bool win_sep(char c) { return c == '\\' || c == '/'; }
bool backslash_only(char c) { return c == '\\'; }
bool slash_only(char c) { return c == '/'; }

// The end of the component that starts at `pos`.
std::size_t component_end(std::string_view text, std::size_t pos, bool (*sep)(char)) {
  while (pos < text.size() && !sep(text[pos])) ++pos;
  return pos;
}

Parsed parse_windows(std::string_view text) {
  Parsed p;
  auto sep = win_sep;
  std::size_t prefix_end = 0;
  // Two leading separators open four cases, tried from the most specific: verbatim, device,
  // network share, and last a plain rooted path. Tested earlier, the share case would take "?" or
  // "." for a server name.
  if (text.size() >= 2 && win_sep(text[0]) && win_sep(text[1])) {
    // A verbatim prefix is only one when written with backslashes: the system
    // passes such paths on untouched, so "/" is a name byte inside them.
    if (text.size() >= 4 && text.substr(0, 4) == "\\\\?\\") {
      sep = backslash_only;
      std::size_t pos = 4;
      if (text.size() >= 8 && ascii_iequal(text.substr(4, 4), "UNC\\")) {
        std::size_t server_end = component_end(text, 8, sep);
        // When the text stops after the server there is no share to look for. share_end then
        // equals server_end, and `second` stays empty.
        std::size_t share_end = server_end < text.size() ? component_end(text, server_end + 1, sep)
                                                         : server_end;
        p.prefix = Parsed::Prefix::VerbatimUnc;
        p.first = text.substr(8, server_end - 8);
        if (server_end < text.size()) p.second = text.substr(server_end + 1, share_end - server_end - 1);
        prefix_end = share_end;
      } else if (text.size() >= 6 && is_ascii_letter(text[4]) && text[5] == ':' &&
                 (text.size() == 6 || text[6] == '\\')) {
        p.prefix = Parsed::Prefix::VerbatimDisk;
        p.first = text.substr(4, 1);
        prefix_end = 6;
      } else {
        p.prefix = Parsed::Prefix::Verbatim;
        prefix_end = component_end(text, pos, sep);
        p.first = text.substr(pos, prefix_end - pos);
      }
      // Set even when no separator follows the prefix, so "\\?\C:" counts as rooted, whereas a
      // plain "C:" does not.
      p.has_root = true;
    } else if (text.size() >= 4 && text[2] == '.' && win_sep(text[3])) {
      p.prefix = Parsed::Prefix::Device;
      prefix_end = component_end(text, 4, sep);
      p.first = text.substr(4, prefix_end - 4);
      p.has_root = true;
    } else {
      std::size_t server_end = component_end(text, 2, sep);
      std::size_t share_end = server_end < text.size() ? component_end(text, server_end + 1, sep)
                                                       : server_end;
      // Both server and share must be non-empty. In "\\srv\share\a" server_end is 5 and share_end
      // 11, so the prefix takes 11 bytes and root_end becomes 12. "\\srv" alone falls to the
      // branch below and "srv" becomes an ordinary component.
      if (server_end > 2 && share_end > server_end + 1) {
        p.prefix = Parsed::Prefix::Unc;
        p.first = text.substr(2, server_end - 2);
        p.second = text.substr(server_end + 1, share_end - server_end - 1);
        prefix_end = share_end;
        p.has_root = true;
      } else {
        p.has_root = true;  // a leading separator without a prefix
      }
    }
  } else if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    p.prefix = Parsed::Prefix::Disk;
    p.first = text.substr(0, 1);
    prefix_end = 2;
    // "C:a" is relative to the drive's current directory: prefix Disk, no root, root_end 2. "C:\a"
    // has a root and root_end 3.
    p.has_root = text.size() > 2 && win_sep(text[2]);
  } else {
    p.has_root = !text.empty() && win_sep(text[0]);
  }
  p.root_end = prefix_end;
  // Takes in one separator after the prefix, if there is one. Further ones become empty parts that
  // split_parts skips.
  if (p.root_end < text.size() && sep(text[p.root_end])) ++p.root_end;
  split_parts(text, p, sep);
  return p;
}

Parsed parse_posix(std::string_view text) {
  Parsed p;
  p.has_root = !text.empty() && text[0] == '/';
  p.root_end = p.has_root ? 1 : 0;
  split_parts(text, p, slash_only);
  return p;
}

// With two components or more the cut is at the end of the last but one, so "/a//b" gives "/a"
// without the doubled separator. With a single one the prefix and root remain: "C:\a" gives "C:\",
// and a relative "a" gives an empty text.
std::string parent_of(std::string_view text, const Parsed& p) {
  if (p.parts.empty()) return {};
  if (p.parts.size() >= 2) return std::string(text.substr(0, p.part_ends[p.parts.size() - 2]));
  return std::string(text.substr(0, p.root_end));
}

std::string file_name_of(const Parsed& p) {
  if (p.parts.empty() || p.parts.back() == "..") return {};
  return std::string(p.parts.back());
}

// Server, share and component names compare byte for byte; only the drive letter may ignore case.
// Thus "C:\a" equals "c:/a/." but not "C:\A".
bool same_parsed(const Parsed& a, const Parsed& b, bool drive_case_blind) {
  if (a.prefix != b.prefix || a.has_root != b.has_root || a.second != b.second) return false;
  bool disk = a.prefix == Parsed::Prefix::Disk || a.prefix == Parsed::Prefix::VerbatimDisk;
  if (disk && drive_case_blind) {
    // Reading first[0] needs no length check, because both disk prefixes are set together with a
    // one-letter `first`.
    if (ascii_upper(a.first[0]) != ascii_upper(b.first[0])) return false;
  } else if (a.first != b.first) {
    return false;
  }
  return a.parts == b.parts;
}

// ---------------------------------------------------------------------------

class WindowsPathRules final : public PathRules {
 public:
  Result<NormalizedPath> normalize(std::string_view path) const override {
    return normalize_windows_path(path);
  }
  std::string compare_key(std::string_view path) const override { return path_compare_key(path); }

  // Every character takes its full lower case, several characters included:
  // canonical paths come from the system, so only spelling needs folding.
  std::string canonical_key(std::string_view canonical_path) const override {
    std::string out;
    out.reserve(canonical_path.size());
    for_each_char(
        canonical_path,
        [&](UChar32 c) {
          if (c < 0x80) {
            out.push_back(c == '/' ? '\\' : ascii_lower(static_cast<char>(c)));
            return;
          }
          UChar lower[8];
          int32_t n = full_lowercase(c, lower);
          // One character can give several: U+0130 becomes "i" and a combining dot, and both are
          // written. simple_lowercase would leave it as it is, so the two kinds of key must not be
          // compared with each other.
          for (int32_t i = 0; i < n;) {
            UChar32 d;
            U16_NEXT_UNSAFE(lower, i, d);
            append_utf8(out, d);
          }
        },
        [&](std::string_view bytes) { out.append(bytes); });
    return out;
  }

  char separator() const override { return '\\'; }
  bool is_separator(char c) const override { return win_sep(c); }

  // "\dir" has a root but no drive and "C:dir" a drive but no root, so both are refused. So is
  // "\\srv", which parses without a prefix.
  bool is_absolute(std::string_view path) const override {
    Parsed p = parse_windows(path);
    if (p.prefix == Parsed::Prefix::None) return false;
    if (p.prefix == Parsed::Prefix::Disk) return p.has_root;
    return true;  // network, verbatim and device prefixes carry their root
  }

  std::string parent(std::string_view path) const override {
    return parent_of(path, parse_windows(path));
  }
  std::string file_name(std::string_view path) const override {
    return file_name_of(parse_windows(path));
  }
  bool same_path(std::string_view a, std::string_view b) const override {
    return same_parsed(parse_windows(a), parse_windows(b), true);
  }
};

// Whether a POSIX path is already in its normal form: absolute, no empty,
// "." or ".." component, no trailing separator, no NUL. Paths the system
// hands over (a walk's, the notifier's) nearly always are, and their key,
// parent and name then come from the text at once.
bool posix_as_normalized(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // The root needs its own answer: in the loop its single component would be empty and fail.
  if (path.size() == 1) return true;
  for (std::size_t start = 1;;) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // The empty test also catches a trailing separator: for "/a/" the last round starts at the end
    // of the text and finds an empty part.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

class PosixPathRules final : public PathRules {
 public:
  Result<std::string> normalize_key(std::string_view path) const override {
    // A path in normal form is its own key, so this returns what normalize would give without
    // building its three strings. Both must keep agreeing, or stored keys would stop matching.
    // Other paths, bad ones included, go the full way and get their error there.
    if (posix_as_normalized(path)) return std::string(path);
    return PathRules::normalize_key(path);
  }

  Result<NormalizedPath> normalize(std::string_view path) const override {
    if (path.empty()) return fail(PathError::Empty);
    if (path.find('\0') != std::string_view::npos) return fail(PathError::ContainsNul);
    // The empty check has to come first, since this reads path[0].
    if (path[0] != '/') return Unexpected{path_error(kPosixNotAbsoluteText)};
    auto parts = KV_TRY(clean_components(path.substr(1), '/'));
    // Rebuilt from the root, so "//a/./b/" becomes "/a/b" and "/." becomes "/".
    std::string display = "/";
    append_joined(display, parts, '/');
    NormalizedPath out;
    out.supplied = std::string(path);
    // Key and system form are the same text here. The key is copied before `display` is moved
    // away.
    out.key = display;
    out.verbatim = std::move(display);
    return out;
  }

  // Trailing separators go, but the root keeps its one.
  std::string compare_key(std::string_view path) const override {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
  }

  // A resolved path already names one folder one way; case tells folders apart.
  std::string canonical_key(std::string_view canonical_path) const override {
    return std::string(canonical_path);
  }

  char separator() const override { return '/'; }
  bool is_separator(char c) const override { return c == '/'; }
  bool is_absolute(std::string_view path) const override { return !path.empty() && path[0] == '/'; }

  std::string parent(std::string_view path) const override {
    if (posix_as_normalized(path)) {
      // The shortcut must give what parent_of gives: nothing for the root, "/" for "/a" (cut is 0,
      // so the one separator stays) and "/a" for "/a/b".
      if (path.size() == 1) return {};
      const std::size_t cut = path.rfind('/');
      return std::string(path.substr(0, cut == 0 ? 1 : cut));
    }
    return parent_of(path, parse_posix(path));
  }
  std::string file_name(std::string_view path) const override {
    // For "/" the cut falls at the end and the name is empty. ".." needs no test here, because
    // posix_as_normalized has already turned it away.
    if (posix_as_normalized(path)) return std::string(path.substr(path.rfind('/') + 1));
    return file_name_of(parse_posix(path));
  }
  bool same_path(std::string_view a, std::string_view b) const override {
    return same_parsed(parse_posix(a), parse_posix(b), false);
  }
};

}  // namespace

std::string_view path_error_text(PathError kind) {
  switch (kind) {
    case PathError::Empty: return "le chemin est vide";
    case PathError::ContainsNul: return "le chemin contient un octet nul";
    case PathError::NotAbsolute: return "un chemin Windows absolu est requis";
    case PathError::Traversal: return "les composants de traversal ne sont pas autorisés";
    case PathError::IncompleteUnc: return "le chemin UNC est incomplet";
    case PathError::DeviceNamespace: return "cet espace de noms de périphérique Windows n'est pas autorisé";
  }
  // Reached only by a value outside the enumerators; the function then still returns a text.
  return "le chemin est vide";
}

AppError path_error(std::string_view message) {
  return validation_error(message).with_detail_text("field", "path");
}

std::string simple_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(
      text,
      [&](UChar32 c) {
        if (c < 0x80) {
          out.push_back(ascii_lower(static_cast<char>(c)));
          return;
        }
        UChar lower[8];
        int32_t n = full_lowercase(c, lower);
        // Counts code points, not UTF-16 units, so a lower case stored as a surrogate pair still
        // counts as one character.
        if (u_countChar32(lower, n) == 1) {
          UChar32 d;
          int32_t i = 0;
          U16_NEXT_UNSAFE(lower, i, d);
          append_utf8(out, d);
        } else {
          append_utf8(out, c);
        }
      },
      [&](std::string_view bytes) { out.append(bytes); });
  return out;
}

Result<NormalizedPath> normalize_windows_path(std::string_view input) {
  if (input.empty()) return fail(PathError::Empty);
  if (input.find('\0') != std::string_view::npos) return fail(PathError::ContainsNul);
  // `server`, `share`, `remainder` and the components are all views into `work`, so it must live
  // until the result is built.
  const std::string work = replace_slashes(input);
  const std::string_view w = work;

  bool network = false;
  bool verbatim_prefix = false;
  char drive = 0;
  std::string_view server, share, remainder;

  // Reads server and share from what follows the network prefix. "srv\share" is complete with an
  // empty remainder, while "srv", "srv\" and "srv\\x" are refused as incomplete. `network` is set
  // only once both names have passed.
  auto parse_network = [&](std::string_view rest) -> Status {
    std::size_t slash = rest.find('\\');
    if (slash == std::string_view::npos) return fail(PathError::IncompleteUnc);
    server = rest.substr(0, slash);
    std::string_view after = rest.substr(slash + 1);
    std::size_t next = after.find('\\');
    share = after.substr(0, next);
    remainder = next == std::string_view::npos ? std::string_view{} : after.substr(next + 1);
    if (server.empty() || server == ".") return fail(PathError::IncompleteUnc);
    if (server == "..") return fail(PathError::Traversal);
    if (share.empty() || share == ".") return fail(PathError::IncompleteUnc);
    if (share == "..") return fail(PathError::Traversal);
    network = true;
    return ok();
  };

  // The longer prefixes must be tested first, as each also matches the shorter tests below.
  // Slashes are already backslashes here, so "//?/C:/x" takes the verbatim branch too.
  if (w.size() >= 8 && ascii_iequal(w.substr(0, 8), "\\\\?\\UNC\\")) {
    KV_CHECK(parse_network(w.substr(8)));
    verbatim_prefix = true;
  } else if (w.size() >= 4 && w.substr(0, 4) == "\\\\?\\") {
    // Only a drive with its backslash is accepted after "\\?\". Another name there, or "\\?\C:"
    // alone, is refused as a device namespace.
    if (w.size() >= 7 && is_ascii_letter(w[4]) && w[5] == ':' && w[6] == '\\') {
      drive = w[4];
      remainder = w.substr(7);
      verbatim_prefix = true;
    } else {
      return fail(PathError::DeviceNamespace);
    }
  } else if (w.size() >= 4 && w.substr(0, 4) == "\\\\.\\") {
    return fail(PathError::DeviceNamespace);
  } else if (w.size() >= 2 && w.substr(0, 2) == "\\\\") {
    KV_CHECK(parse_network(w.substr(2)));
  } else if (w.size() >= 3 && is_ascii_letter(w[0]) && w[1] == ':' && w[2] == '\\') {
    drive = w[0];
    remainder = w.substr(3);
  } else {
    return fail(PathError::NotAbsolute);
  }

  // Cleaning also applies after a verbatim prefix: "." and empty components go and ".." is
  // refused.
  auto parts = KV_TRY(clean_components(remainder, '\\'));

  NormalizedPath out;
  out.supplied = std::string(input);
  out.is_unc = network;
  out.had_verbatim_prefix = verbatim_prefix;
  std::string display;
  if (network) {
    display.append("\\\\").append(server).append("\\").append(share);
    out.verbatim.append("\\\\?\\UNC\\").append(server).append("\\").append(share);
    // A bare share gets no trailing backslash ("\\srv\share"), unlike a drive root, which keeps
    // its own ("C:\").
    if (!parts.empty()) {
      std::string tail = "\\";
      append_joined(tail, parts, '\\');
      display += tail;
      out.verbatim += tail;
    }
  } else {
    // "c:/Photos/./Album/" gives the display text "C:\Photos\Album", the verbatim form
    // "\\?\C:\Photos\Album" and the key "c:\photos\album".
    display.push_back(ascii_upper(drive));
    display.append(":\\");
    append_joined(display, parts, '\\');
    out.verbatim = "\\\\?\\" + display;
  }
  // Built from the display text and not the verbatim form, so a path given with or without "\\?\"
  // has the same key.
  out.key = simple_lowercase(display);
  return out;
}

// Doubled separators, "." and ".." stay as they are, so this key equals a normalised one only for
// a path that is already clean. A text of separators alone becomes empty.
std::string path_compare_key(std::string_view input) {
  std::string key = simple_lowercase(replace_slashes(input));
  if (key.size() == 3 && is_ascii_letter(key[0]) && key[1] == ':' && key[2] == '\\') return key;
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

// Goes through the virtual normalize, so each rule class gets its own checks and errors. Rules
// with a cheaper way to the key may override it, as the POSIX ones do.
Result<std::string> PathRules::normalize_key(std::string_view path) const {
  auto normalized = KV_TRY(normalize(path));
  return std::move(normalized.key);
}

std::string PathRules::join(std::string_view parent, std::string_view name) const {
  std::string out(parent);
  if (!out.empty() && !is_separator(out.back())) out.push_back(separator());
  out.append(name);
  return out;
}

std::optional<std::string> PathRules::extension(std::string_view path) const {
  std::string name = file_name(path);
  std::size_t dot = name.rfind('.');
  // ".profile" and "name." have no extension, and "a.tar.gz" has "gz". Working on file_name keeps
  // a dot in a folder name from counting.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

bool PathRules::is_under(std::string_view key, std::string_view root_key) const {
  // An empty root contains nothing; this also keeps root_key.back() below from reading an empty
  // text.
  if (root_key.empty() || key.size() < root_key.size()) return false;
  if (key.substr(0, root_key.size()) != root_key) return false;
  if (key.size() == root_key.size()) return true;
  // The prefix alone is not enough: "/ab" starts with "/a", but the byte after it is "b", so it is
  // not under it. With the root "/" the separator is already part of the prefix. Equal lengths
  // have returned above, so the index is within `key`.
  return is_separator(root_key.back()) || is_separator(key[root_key.size()]);
}

// Keys use one separator only, so every key below `key` starts with key and
// that separator; a key that already ends with it (a volume's top) is followed
// by at least one byte, and no key holds a NUL byte.
KeyRange PathRules::below(std::string_view key) const {
  KeyRange range;
  range.low = std::string(key);
  if (range.low.empty() || range.low.back() != separator()) range.low.push_back(separator());
  range.high = range.low;
  // Raising the last byte gives the first text past everything that starts with `low`: for "/a"
  // the range is "/a/" to "/a0", as "0" follows "/" in ASCII.
  range.high.back() = static_cast<char>(static_cast<unsigned char>(range.high.back()) + 1);
  // Equal sizes mean `key` already ended with the separator, so `low` is still the key itself and
  // would fall in the range. The added byte shuts it out: "/" gives "/\x01" to "0".
  if (range.low.back() == separator() && range.low.size() == key.size()) range.low.push_back('\x01');
  return range;
}

// Built on the first call, which C++ makes thread-safe, and kept until the program ends, so
// callers may hold the reference. The object has no state and can be shared between threads.
const PathRules& windows_path_rules() {
  static const WindowsPathRules rules;
  return rules;
}

const PathRules& posix_path_rules() {
  static const PosixPathRules rules;
  return rules;
}

const PathRules& native_path_rules() { return posix_path_rules(); }

}  // namespace korvane

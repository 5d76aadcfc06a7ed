/*
 * Turns JSON text into typed IPC input values, or into a message that says what is wrong and, for
 * a bad type or value, where. TreeBuilder first stores the text as a Node tree, then
 * Codec<T>::decode walks that tree, choosing a codec by member type and reading a record through
 * its list of wire fields. A fault travels back up as a Refusal, which may gain path segments on
 * the way and becomes plain text at the entry point. The walk relies on the builder having sorted
 * the object members, and Ctx carries the redaction switch down with it.
 */
#include "ipc/decode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::ipc {
namespace {

// ---------------------------------------------------------------------------
// A parsed JSON value that remembers how its numbers were written. nlohmann's
// own DOM folds 1e3 and 3.0 into doubles and loses the literal of a whole
// number too large for 64 bits, and both matter to the id rule.

struct Node {
  // Tells which of the value fields below is meaningful; the others keep their defaults. The
  // codecs switch on it, so the way a number was written decides whether it fits a type.
  enum class Kind : std::uint8_t { kNull, kBool, kSigned, kUnsigned, kFloat, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  // kFloat only: the literal had neither fraction nor exponent, so it is a
  // whole number outside the 64-bit ranges rather than a real number.
  bool whole = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  std::string text;               // kString: the value; kFloat: the literal
  // A child and its key share an index, so both vectors must be reordered or trimmed together.
  std::vector<std::string> keys;  // kObject: ascending, unique; parallel to children
  std::vector<Node> children;     // array elements or member values
};

using Kind = Node::Kind;

// Binary search by bytes, which works only on an object whose keys settle_members has sorted. The
// result points into the object and lives no longer than it. An absent key gives nullptr, while a
// member written as null gives a Node of kind kNull, and callers depend on that difference.
const Node* find_member(const Node& object, std::string_view key) {
  auto it = std::lower_bound(object.keys.begin(), object.keys.end(), key,
                             [](const std::string& a, std::string_view b) { return a < b; });
  if (it == object.keys.end() || *it != key) return nullptr;
  return &object.children[static_cast<std::size_t>(it - object.keys.begin())];
}

// Containers nested deeper than this are refused, as a JSON reader's
// recursion limit would; it also bounds the recursion of Node's destructor.
constexpr std::size_t kMaxDepth = 128;

// One fault on its way up from the value that caused it. The message is fixed where the fault is
// found; the path grows as outer codecs pass the refusal through within().
struct Refusal {
  explicit Refusal(std::string text, bool names_a_field = false)
      : message(std::move(text)), names_field(names_a_field) {}

  std::string message;
  // Where the offending value sits in the record ("itemIds[0]",
  // "sort.field"), built on the way out; only type and value faults carry
  // it, the others name their key or record already.
  std::string path;
  // Set by invalid_type and invalid_value alone; within() leaves a refusal without it untouched.
  bool names_field = false;
};

// The refusal as met inside `segment`, a field name or "[index]".
Refusal within(Refusal refusal, std::string_view segment) {
  if (!refusal.names_field) return refusal;
  // An index joins its owner without a dot. A fault with path "[0]" met inside "itemIds" becomes
  // "itemIds[0]", whereas "field" inside "sort" becomes "sort.field".
  if (refusal.path.empty() || refusal.path.front() == '[') {
    refusal.path.insert(0, segment);
  } else {
    refusal.path.insert(0, std::string(segment) + ".");
  }
  return refusal;
}

// Index counts from zero, so the first element of a list shows as "[0]".
Refusal at_index(Refusal refusal, std::size_t index) {
  return within(std::move(refusal), "[" + std::to_string(index) + "]");
}

// A bad first id, for example, reads: invalid type: boolean `true`, expected i64 at `itemIds[0]`.
std::string rendered(const Refusal& refusal) {
  // The path is empty when the fault lies in the outermost value itself, or when the refusal is of
  // a sort that carries no path.
  if (refusal.path.empty()) return refusal.message;
  return refusal.message + " at `" + refusal.path + "`";
}

template <class T>
using Decoded = Result<T, Refusal>;

// Builds a Node tree from nlohmann's SAX events. With `only_member`, the
// root object's other members are skipped without being stored.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Only a view of the name is kept, so the characters behind it must outlive the builder.
  explicit TreeBuilder(std::optional<std::string_view> only_member) : only_member_(only_member) {}

  bool null() override { return scalar(Node{}); }

  bool boolean(bool value) override {
    Node node;
    node.kind = Kind::kBool;
    node.boolean = value;
    return scalar(std::move(node));
  }

  // nlohmann reports negative integers here and non-negative ones below.
  bool number_integer(number_integer_t value) override {
    Node node;
    node.kind = Kind::kSigned;
    node.signed_value = value;
    return scalar(std::move(node));
  }

  bool number_unsigned(number_unsigned_t value) override {
    Node node;
    node.kind = Kind::kUnsigned;
    node.unsigned_value = value;
    return scalar(std::move(node));
  }

  // Also reached by whole literals that overflow 64 bits; the literal tells.
  bool number_float(number_float_t, const string_t& literal) override {
    Node node;
    node.kind = Kind::kFloat;
    node.text = literal;
    // So 18446744073709551616, one past the unsigned 64-bit range, is whole, while 3.0 and 1e3 are
    // not.
    node.whole = literal.find_first_of(".eE") == std::string::npos;
    return scalar(std::move(node));
  }

  bool string(string_t& value) override {
    Node node;
    node.kind = Kind::kString;
    node.text = std::move(value);
    return scalar(std::move(node));
  }

  bool binary(binary_t&) override { return false; }  // never produced by JSON text

  bool start_object(std::size_t) override { return open(Kind::kObject); }
  bool start_array(std::size_t) override { return open(Kind::kArray); }

  bool key(string_t& key) override {
    // Keys inside a skipped value must not touch pending_key_ or set skip_next_, because the value
    // as a whole is already being dropped.
    if (skip_depth_ > 0) return true;
    // A stack of size one means the key belongs to the root object. A key of the same level name
    // deeper down, inside the wanted member, has a larger stack and is stored as usual.
    if (only_member_ && stack_.size() == 1 && key != *only_member_) {
      skip_next_ = true;
      return true;
    }
    pending_key_ = std::move(key);
    return true;
  }

  bool end_object() override {
    // Closes a container that was counted but not stored. For {"a":{"b":[1]}} with "a" skipped,
    // the depth goes 1, 2, 1, 0, and storing resumes at 0.
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // The object is complete here and no pointer to its children remains on the stack, so they can
    // be moved about. Sorting must be done before anyone calls find_member on it.
    settle_members(*stack_.back());
    stack_.pop_back();
    return true;
  }

  bool end_array() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // Elements stay in the order they were written, since array forms are decoded by position.
    stack_.pop_back();
    return true;
  }

  // nlohmann's own message quotes the text around the fault, which may be a
  // password; only the position is kept.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::json::exception&) override {
    error_ = "invalid JSON text at byte " + std::to_string(position);
    return false;
  }

  // Empty when parsing has not failed or was stopped without a recorded reason; parse_json then
  // supplies a general text.
  const std::string& error() const { return error_; }
  // Moves the tree out, so it is meant to be called once, after a parse that succeeded.
  Node take_root() { return std::move(root_); }

 private:
  // Attaches a finished scalar or a newly opened container to the innermost open container, or
  // makes it the root. The returned pointer holds until a further child is pushed to the same
  // parent, which may reallocate the vector.
  Node* put(Node&& node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node& parent = *stack_.back();
    // The key event came just before this value, so pushing both here keeps keys and children the
    // same length.
    if (parent.kind == Kind::kObject) parent.keys.push_back(std::move(pending_key_));
    parent.children.push_back(std::move(node));
    return &parent.children.back();
  }

  bool scalar(Node&& node) {
    // The depth is tested before skip_next_, as a value inside a skipped container is dropped
    // without ending the skip.
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    put(std::move(node));
    return true;
  }

  // Three outcomes: inside a skipped value only the depth counter rises, right after a skipped key
  // the skip starts at depth 1, and otherwise a Node is stored and becomes the innermost
  // container.
  bool open(Kind kind) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      skip_depth_ = 1;
      return true;
    }
    // The stack holds the containers already open, so 128 nested ones are accepted and the 129th
    // is refused. Skipped containers create no Node and do not count.
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Node node;
    node.kind = kind;
    // Only the innermost open container grows, so the pointers to its
    // ancestors stay valid.
    stack_.push_back(put(std::move(node)));
    return true;
  }

  // Orders the members by key bytes and keeps the last occurrence of a
  // repeated key, as a parsed JSON object would hold them.
  static void settle_members(Node& object) {
    const std::size_t count = object.keys.size();
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indices rather than the nodes. The sort has to be stable so that equal keys stay in
    // written order, which lets the loop below find the last one at the end of its run.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return object.keys[a] < object.keys[b];
    });
    std::vector<std::string> keys;
    std::vector<Node> children;
    keys.reserve(count);
    children.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = order[i];
      // Written keys b, a, b give the order 1, 0, 2; index 0 is passed over because index 2 has
      // the same key, leaving a and the second b. Just the current and the following key are
      // compared, and neither has been moved from yet.
      if (i + 1 < count && object.keys[order[i + 1]] == object.keys[at]) continue;
      keys.push_back(std::move(object.keys[at]));
      children.push_back(std::move(object.children[at]));
    }
    object.keys = std::move(keys);
    object.children = std::move(children);
  }

  std::optional<std::string_view> only_member_;
  // The stack points into this node and its descendants, so the builder must stay in place while
  // parsing.
  Node root_;
  // The open stored containers from the root inwards; its size is the current depth.
  std::vector<Node*> stack_;
  // Holds the latest stored key until put() moves it into the parent object.
  std::string pending_key_;
  // Number of containers open within the value being skipped; zero means events are stored again.
  std::size_t skip_depth_ = 0;
  // Set by a root key that is not wanted and cleared by the value that follows, be it a scalar or
  // a container.
  bool skip_next_ = false;
  std::string error_;
};

// Gives a Node tree or a refusal without a path. Restricting it to one member saves storage but
// not checking: the text is still parsed to its end, so a syntax error in a skipped member refuses
// the input too.
Decoded<Node> parse_json(std::string_view text, std::optional<std::string_view> only_member) {
  // nlohmann's lexer takes a NUL byte for the end of the input and would
  // accept whatever follows it unread. JSON allows no raw NUL anywhere.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    // Byte positions count from one, so a NUL at offset 0 is reported as byte 1.
    return Unexpected{Refusal{"invalid JSON text at byte " + std::to_string(nul + 1)}};
  }
  TreeBuilder builder(only_member);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
    return Unexpected{Refusal{builder.error().empty() ? "invalid JSON text" : builder.error()}};
  }
  return builder.take_root();
}

// ---------------------------------------------------------------------------
// Messages. The frames are a JSON reader's usual ones; the expectation texts
// are the records' own.

struct Ctx {
  // Set inside the password records: no received string is quoted.
  bool redact = false;
};

std::string printable(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size());
  // Unsigned on purpose: where char is signed, the bytes of a multi-byte UTF-8 character would be
  // negative, pass the test for control characters below and be torn apart. They are copied
  // unchanged instead.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Six characters and the terminator fit, since the bytes formatted here are below 0x80.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          if (c == static_cast<unsigned char>(quote)) out += '\\';
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string backticked(std::string_view text) { return "`" + printable(text, '`') + "`"; }

// Names the received value for a message. Arrays and objects are named by kind only, so a message
// does not grow with their contents.
std::string describe(const Node& v, const Ctx& ctx) {
  switch (v.kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kSigned: return "integer `" + std::to_string(v.signed_value) + "`";
    case Kind::kUnsigned: return "integer `" + std::to_string(v.unsigned_value) + "`";
    // The literal is quoted as it was written, so 1e3 shows as floating point `1e3` and not as
    // 1000.
    case Kind::kFloat: return (v.whole ? "integer `" : "floating point `") + v.text + "`";
    case Kind::kString: return ctx.redact ? "string" : "string \"" + printable(v.text, '"') + "\"";
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return "value";
}

// For a value of the wrong kind, such as a boolean where a number belongs. Its refusal carries a
// path, which the callers fill in.
Refusal invalid_type(const Node& v, std::string_view expected, const Ctx& ctx) {
  return Refusal{"invalid type: " + describe(v, ctx) + ", expected " + std::string(expected), true};
}

// For a value of a usable kind that is out of range or badly shaped, such as 4294967296 for a u32.
// It carries a path as well.
Refusal invalid_value(const Node& v, std::string_view expected, const Ctx& ctx) {
  return Refusal{"invalid value: " + describe(v, ctx) + ", expected " + std::string(expected), true};
}

// Stands as the expectation when an array is too long; a too short one names the record or variant
// instead.
constexpr std::string_view kFewerElements = "fewer elements in array";

Refusal invalid_length(std::size_t length, std::string_view expected) {
  return Refusal{"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

// A single name gives `itemId`, several give: one of `itemIds`, `favorite`. The order is that of
// the list passed in.
std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return backticked(names[0]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += backticked(names[i]);
  }
  return out;
}

Refusal unknown_field(std::string_view key, std::span<const std::string_view> names,
                      const Ctx& ctx) {
  // The leading space belongs to the optional part, so the redacted text reads "unknown field,
  // expected" without a gap.
  std::string quoted = ctx.redact ? "" : " " + backticked(key);
  return Refusal{"unknown field" + quoted + ", expected " + expected_names(names)};
}

Refusal unknown_variant(std::string_view text, std::span<const std::string_view> names,
                        const Ctx& ctx) {
  std::string quoted = ctx.redact ? "" : " " + backticked(text);
  return Refusal{"unknown variant" + quoted + ", expected " + expected_names(names)};
}

Refusal missing_field(std::string_view name) { return Refusal{"missing field " + backticked(name)}; }

// ---------------------------------------------------------------------------
// One codec per member type; records are described once by their field
// lists below and decoded by the generic record codec.

template <class T>
struct Codec;

// Also true for an optional inside an optional, so a three-state field may be absent from an
// object like a plain optional one.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Absent and null differ; only such a field may be left off an array's end.
template <class T>
struct IsThreeState : std::false_type {};
template <class T>
struct IsThreeState<std::optional<std::optional<T>>> : std::true_type {};

template <>
struct Codec<std::int64_t> {
  // Accepts the whole signed 64-bit range. A whole number beyond it is an invalid value, whether
  // it arrived as kUnsigned or as a whole kFloat, whereas 3.0 and 1e3 are an invalid type although
  // their amounts would fit.
  static Decoded<std::int64_t> decode(const Node& v, const Ctx& ctx) {
    constexpr std::string_view kExpected = "i64";
    switch (v.kind) {
      case Kind::kSigned: return v.signed_value;
      case Kind::kUnsigned:
        // Compared as unsigned before the cast: 9223372036854775807 passes and 9223372036854775808
        // is refused rather than wrapping to a negative number.
        if (v.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return static_cast<std::int64_t>(v.unsigned_value);
        }
        return Unexpected{invalid_value(v, kExpected, ctx)};
      case Kind::kFloat:
        if (v.whole) return Unexpected{invalid_value(v, kExpected, ctx)};
        return Unexpected{invalid_type(v, kExpected, ctx)};
      default: return Unexpected{invalid_type(v, kExpected, ctx)};
    }
  }
};

template <>
struct Codec<std::uint32_t> {
  // Range 0 to 4294967295. Negative numbers and larger whole ones are invalid values, while
  // numbers with a fraction or exponent are an invalid type.
  static Decoded<std::uint32_t> decode(const Node& v, const Ctx& ctx) {
    constexpr std::string_view kExpected = "u32";
    switch (v.kind) {
      case Kind::kUnsigned:
        if (v.unsigned_value <= std::numeric_limits<std::uint32_t>::max()) {
          return static_cast<std::uint32_t>(v.unsigned_value);
        }
        return Unexpected{invalid_value(v, kExpected, ctx)};
      // -0 is written with a sign but is the number 0, as it is for an id.
      case Kind::kSigned:
        if (v.signed_value == 0) return std::uint32_t{0};
        return Unexpected{invalid_value(v, kExpected, ctx)};
      case Kind::kFloat:
        if (v.whole) return Unexpected{invalid_value(v, kExpected, ctx)};
        return Unexpected{invalid_type(v, kExpected, ctx)};
      default: return Unexpected{invalid_type(v, kExpected, ctx)};
    }
  }
};

template <>
struct Codec<bool> {
  // Nothing is converted: 0, 1 and "true" are refused like other non-booleans.
  static Decoded<bool> decode(const Node& v, const Ctx& ctx) {
    if (v.kind == Kind::kBool) return v.boolean;
    return Unexpected{invalid_type(v, "a boolean", ctx)};
  }
};

// Kept exactly as received: empty, blank or with control characters.
template <>
struct Codec<std::string> {
  static Decoded<std::string> decode(const Node& v, const Ctx& ctx) {
    if (v.kind == Kind::kString) return v.text;
    return Unexpected{invalid_type(v, "a string", ctx)};
  }
};

// Any length, the empty list included; the first bad element refuses it all.
template <class T>
struct Codec<std::vector<T>> {
  static Decoded<std::vector<T>> decode(const Node& v, const Ctx& ctx) {
    if (v.kind != Kind::kArray) return Unexpected{invalid_type(v, "a sequence", ctx)};
    std::vector<T> out;
    out.reserve(v.children.size());
    for (std::size_t i = 0; i < v.children.size(); ++i) {
      auto decoded = Codec<T>::decode(v.children[i], ctx);
      // The index is added here and the field name by the record's fill(), which together give a
      // path such as "itemIds[2]".
      if (!decoded) return Unexpected{at_index(std::move(decoded).error(), i)};
      out.push_back(std::move(*decoded));
    }
    return out;
  }
};

// Null is "not given", like an absent member.
template <class T>
struct Codec<std::optional<T>> {
  static Decoded<std::optional<T>> decode(const Node& v, const Ctx& ctx) {
    if (v.kind == Kind::kNull) return std::optional<T>{};
    auto decoded = Codec<T>::decode(v, ctx);
    // Passed on without a path segment, since being optional adds no level to the JSON.
    if (!decoded) return Unexpected{std::move(decoded).error()};
    return std::optional<T>{std::move(*decoded)};
  }
};

// Present: null gives an engaged outer with an empty inner.
template <class T>
struct Codec<std::optional<std::optional<T>>> {
  static Decoded<std::optional<std::optional<T>>> decode(const Node& v, const Ctx& ctx) {
    // The in_place tag engages the outer optional. An empty initializer would leave it disengaged,
    // and an explicit null could not be told from an absent member.
    if (v.kind == Kind::kNull) return std::optional<std::optional<T>>{std::in_place};
    auto decoded = Codec<T>::decode(v, ctx);
    if (!decoded) return Unexpected{std::move(decoded).error()};
    return std::optional<std::optional<T>>{std::in_place, std::move(*decoded)};
  }
};

// A wire text, or an object whose single key is one and whose value is null.
template <WireEnum E>
struct Codec<E> {
  // Both "x" and {"x":null} give the value whose wire text is x.
  static Decoded<E> decode(const Node& v, const Ctx& ctx) {
    switch (v.kind) {
      case Kind::kString: return named(v.text, ctx);
      case Kind::kObject: {
        // The count is taken after repeated keys were merged, so the same key written twice still
        // counts as one.
        if (v.keys.size() != 1) return Unexpected{invalid_value(v, "map with a single key", ctx)};
        auto value = named(v.keys[0], ctx);
        // An unknown name is reported before the value beside it is looked at.
        if (!value) return value;
        if (v.children[0].kind != Kind::kNull) {
          return Unexpected{invalid_type(v.children[0], "unit", ctx)};
        }
        return value;
      }
      default: return Unexpected{invalid_type(v, "string or map", ctx)};
    }
  }

  // Goes by the enum's own wire texts, and a refusal lists them all.
  static Decoded<E> named(std::string_view text, const Ctx& ctx) {
    if (auto value = parse<E>(text)) return *value;
    return Unexpected{unknown_variant(text, EnumWire<E>::kTexts, ctx)};
  }
};

// ---------------------------------------------------------------------------
// The scope: tagged by `kind`, whose members other than the variant's own
// field are ignored rather than refused.

struct ScopeKind {
  std::string_view text;
  // Besides naming the member, this decides which path the codec takes: empty leads to unit_scope,
  // anything else to scope_with_field.
  std::string_view field;      // empty: a variant without a field
  // Expectation shown when the array form has the kind but lacks the field's element.
  std::string_view length_text;
};

// The position in this table is the number that scope_kind returns and that unit_scope and
// scope_with_field switch on. Moving a row means changing those numbers as well; the assertion
// below compares only the count, not the order.
constexpr std::array<ScopeKind, 8> kScopeKinds{{
    {"all", "", ""},
    {"untagged", "", ""},
    {"favorites", "", ""},
    {"missing", "", ""},
    {"tag", "tagId", "struct variant LibraryScope::Tag with 1 element"},
    {"folder", "folderId", "struct variant LibraryScope::Folder with 1 element"},
    {"directory", "folderId", "struct variant LibraryScope::Directory with 1 element"},
    {"smart", "smartId", "struct variant LibraryScope::Smart with 1 element"},
}};
static_assert(std::variant_size_v<LibraryScope::Variant> == kScopeKinds.size());

// Derived from the table, so the names listed in a refusal match the names accepted.
constexpr std::array<std::string_view, 8> kScopeKindTexts = [] {
  std::array<std::string_view, 8> texts{};
  for (std::size_t i = 0; i < kScopeKinds.size(); ++i) texts[i] = kScopeKinds[i].text;
  return texts;
}();

// Gives the row index in kScopeKinds. The match is exact, so case and surrounding blanks matter.
Decoded<std::size_t> scope_kind(const Node& v, const Ctx& ctx) {
  if (v.kind != Kind::kString) return Unexpected{invalid_type(v, "variant identifier", ctx)};
  for (std::size_t i = 0; i < kScopeKinds.size(); ++i) {
    if (kScopeKinds[i].text == v.text) return i;
  }
  return Unexpected{unknown_variant(v.text, kScopeKindTexts, ctx)};
}

// Expects a row without a field, 0 to 3; the default branch is row 3. Callers ensure this by
// testing the row's field for emptiness first.
LibraryScope unit_scope(std::size_t kind) {
  switch (kind) {
    case 0: return {LibraryScope::All{}};
    case 1: return {LibraryScope::Untagged{}};
    case 2: return {LibraryScope::Favorites{}};
    default: return {LibraryScope::Missing{}};
  }
}

// Expects a row with a field, 4 to 7, and is shared by the object and array forms. Faults get the
// field's name as path segment even in the array form, where that name was not written.
Decoded<LibraryScope> scope_with_field(std::size_t kind, const Node& value, const Ctx& ctx) {
  const std::string_view field = kScopeKinds[kind].field;
  // Row 7 holds a SmartScope, which has a codec of its own; rows 4 to 6 hold an integer id.
  if (kind == 7) {
    auto smart = Codec<SmartScope>::decode(value, ctx);
    if (!smart) return Unexpected{within(std::move(smart).error(), field)};
    return LibraryScope{LibraryScope::Smart{*smart}};
  }
  auto id = Codec<std::int64_t>::decode(value, ctx);
  if (!id) return Unexpected{within(std::move(id).error(), field)};
  switch (kind) {
    case 4: return LibraryScope{LibraryScope::Tag{*id}};
    case 5: return LibraryScope{LibraryScope::Folder{*id}};
    default: return LibraryScope{LibraryScope::Directory{*id}};
  }
}

template <>
struct Codec<LibraryScope> {
  static Decoded<LibraryScope> decode(const Node& v, const Ctx& ctx) {
    switch (v.kind) {
      case Kind::kObject: return from_object(v, ctx);
      case Kind::kArray: return from_array(v, ctx);
      default: return Unexpected{invalid_type(v, "internally tagged enum LibraryScope", ctx)};
    }
  }

  // The kind is looked up by name, so its place among the members is free. For
  // {"kind":"tag","tagId":5} the row is 4 and the result is Tag with id 5.
  static Decoded<LibraryScope> from_object(const Node& v, const Ctx& ctx) {
    const Node* tag = find_member(v, "kind");
    if (tag == nullptr) return Unexpected{missing_field("kind")};
    auto kind = scope_kind(*tag, ctx);
    if (!kind) return Unexpected{within(std::move(kind).error(), "kind")};
    const ScopeKind& variant = kScopeKinds[*kind];
    if (variant.field.empty()) return unit_scope(*kind);
    const Node* value = find_member(v, variant.field);
    // Covers an absent member only. One written as null is found and then refused by the codec of
    // its type.
    if (value == nullptr) return Unexpected{missing_field(variant.field)};
    return scope_with_field(*kind, *value, ctx);
  }

  // Lengths count the elements after the kind.
  static Decoded<LibraryScope> from_array(const Node& v, const Ctx& ctx) {
    if (v.children.empty()) return Unexpected{missing_field("kind")};
    auto kind = scope_kind(v.children[0], ctx);
    if (!kind) return Unexpected{within(std::move(kind).error(), "kind")};
    const ScopeKind& variant = kScopeKinds[*kind];
    const std::size_t rest = v.children.size() - 1;
    if (variant.field.empty()) {
      // For ["all",1] the message is: invalid length 1, expected fewer elements in array.
      if (rest > 0) return Unexpected{invalid_length(rest, kFewerElements)};
      return unit_scope(*kind);
    }
    if (rest == 0) return Unexpected{invalid_length(0, variant.length_text)};
    auto scope = scope_with_field(*kind, v.children[1], ctx);
    if (!scope) return scope;
    // Checked after decoding, so in ["tag",true,6] the bad id is reported and not the surplus
    // element.
    if (rest > 1) return Unexpected{invalid_length(rest, kFewerElements)};
    return scope;
  }
};

// ---------------------------------------------------------------------------
// Records: each one's wire names in declaration order, with the member each
// fills. A member of type std::optional is optional; every other is required.

template <class R, class M>
struct WireField {
  using Member = M;
  std::string_view name;
  M R::*member;
};

// Deduces the record and member types from the pointer, and the member type later picks the codec.
// Changing a member's C++ type therefore changes what its field accepts.
template <class R, class M>
constexpr WireField<R, M> wire(std::string_view name, M R::*member) {
  return {name, member};
}

// Has no general definition, so the Record concept below holds only for types given a field list.
template <class R>
struct RecordShape;

// Password records: a refusal must never echo what was typed, not even a
// string sent in the wrong place.
template <class R>
constexpr bool kQuotesNothing = false;
// A new record that carries a password needs a line of its own here, because the general answer is
// false.
template <>
constexpr bool kQuotesNothing<UnlockAppInput> = true;
template <>
constexpr bool kQuotesNothing<SetPasswordInput> = true;
template <>
constexpr bool kQuotesNothing<RemovePasswordInput> = true;

// The type's C++ name is turned into text and appears in messages as "struct" plus that name, so
// renaming a type alters them.
#define KORVANE_RECORD(Type, ...)                                 \
  template <>                                                     \
  struct RecordShape<Type> {                                       \
    static constexpr std::string_view kName = #Type;              \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__); \
  };

// The order of the fields is part of the format: the array form assigns elements by it, and the
// first missing field is chosen by it. Adding, removing or swapping one changes how existing
// arrays are read.
KORVANE_RECORD(ItemIdInput, wire("itemId", &ItemIdInput::item_id))
KORVANE_RECORD(ItemIdsInput, wire("itemIds", &ItemIdsInput::item_ids))
KORVANE_RECORD(ItemVisualsInput, wire("itemIds", &ItemVisualsInput::item_ids))
KORVANE_RECORD(RemoveItemsInput, wire("itemIds", &RemoveItemsInput::item_ids))
KORVANE_RECORD(SetFavoriteInput,
               wire("itemIds", &SetFavoriteInput::item_ids),
               wire("favorite", &SetFavoriteInput::favorite))
KORVANE_RECORD(RelinkItemInput,
               wire("itemId", &RelinkItemInput::item_id),
               wire("newPath", &RelinkItemInput::new_path))
KORVANE_RECORD(QuerySort,
               wire("field", &QuerySort::field),
               wire("direction", &QuerySort::direction))
KORVANE_RECORD(QueryItemsInput,
               wire("query", &QueryItemsInput::query),
               wire("scope", &QueryItemsInput::scope),
               wire("sort", &QueryItemsInput::sort),
               wire("cursor", &QueryItemsInput::cursor),
               wire("limit", &QueryItemsInput::limit))
KORVANE_RECORD(CreateTagInput,
               wire("name", &CreateTagInput::name),
               wire("color", &CreateTagInput::color),
               wire("icon", &CreateTagInput::icon))
KORVANE_RECORD(UpdateTagInput,
               wire("tagId", &UpdateTagInput::tag_id),
               wire("name", &UpdateTagInput::name),
               wire("color", &UpdateTagInput::color),
               wire("icon", &UpdateTagInput::icon))
KORVANE_RECORD(DeleteTagInput, wire("tagId", &DeleteTagInput::tag_id))
KORVANE_RECORD(AssignTagsInput,
               wire("itemIds", &AssignTagsInput::item_ids),
               wire("tagIds", &AssignTagsInput::tag_ids))
KORVANE_RECORD(RemoveTagsInput,
               wire("itemIds", &RemoveTagsInput::item_ids),
               wire("tagIds", &RemoveTagsInput::tag_ids))
KORVANE_RECORD(CreateVirtualFolderInput,
               wire("name", &CreateVirtualFolderInput::name),
               wire("parentId", &CreateVirtualFolderInput::parent_id),
               wire("color", &CreateVirtualFolderInput::color),
               wire("isPinned", &CreateVirtualFolderInput::is_pinned))
KORVANE_RECORD(UpdateVirtualFolderInput,
               wire("folderId", &UpdateVirtualFolderInput::folder_id),
               wire("name", &UpdateVirtualFolderInput::name),
               wire("color", &UpdateVirtualFolderInput::color),
               wire("isPinned", &UpdateVirtualFolderInput::is_pinned))
KORVANE_RECORD(DeleteVirtualFolderInput, wire("folderId", &DeleteVirtualFolderInput::folder_id))
KORVANE_RECORD(AssignItemsToVirtualFolderInput,
               wire("itemIds", &AssignItemsToVirtualFolderInput::item_ids),
               wire("folderId", &AssignItemsToVirtualFolderInput::folder_id))
KORVANE_RECORD(AddFilesInput,
               wire("paths", &AddFilesInput::paths),
               wire("virtualFolderId", &AddFilesInput::virtual_folder_id))
KORVANE_RECORD(AddFolderInput,
               wire("path", &AddFolderInput::path),
               wire("virtualFolderId", &AddFolderInput::virtual_folder_id),
               wire("recursive", &AddFolderInput::recursive),
               wire("includeHiddenFiles", &AddFolderInput::include_hidden_files),
               wire("includeSystemFiles", &AddFolderInput::include_system_files),
               wire("followReparsePoints", &AddFolderInput::follow_reparse_points))
KORVANE_RECORD(RescanRootsInput, wire("watchRootIds", &RescanRootsInput::watch_root_ids))
KORVANE_RECORD(CancelScanInput, wire("scanId", &CancelScanInput::scan_id))
KORVANE_RECORD(AddWatchRootInput,
               wire("path", &AddWatchRootInput::path),
               wire("recursive", &AddWatchRootInput::recursive))
KORVANE_RECORD(RemoveWatchRootInput, wire("watchRootId", &RemoveWatchRootInput::watch_root_id))
KORVANE_RECORD(PreviewOrganizationInput,
               wire("itemIds", &PreviewOrganizationInput::item_ids),
               wire("destinationPath", &PreviewOrganizationInput::destination_path))
KORVANE_RECORD(ExecuteOrganizationInput,
               wire("itemIds", &ExecuteOrganizationInput::item_ids),
               wire("destinationPath", &ExecuteOrganizationInput::destination_path))
KORVANE_RECORD(UpdateIndexingSettingsInput,
               wire("watchChanges", &UpdateIndexingSettingsInput::watch_changes),
               wire("rescanOnStartup", &UpdateIndexingSettingsInput::rescan_on_startup),
               wire("includeHiddenFiles", &UpdateIndexingSettingsInput::include_hidden_files),
               wire("includeSystemFiles", &UpdateIndexingSettingsInput::include_system_files),
               wire("followReparsePoints", &UpdateIndexingSettingsInput::follow_reparse_points))
KORVANE_RECORD(UpdateBehaviorSettingsInput,
               wire("openOnDoubleClick", &UpdateBehaviorSettingsInput::open_on_double_click),
               wire("confirmBeforeRemove", &UpdateBehaviorSettingsInput::confirm_before_remove))
KORVANE_RECORD(UpdateSettingsInput,
               wire("theme", &UpdateSettingsInput::theme),
               wire("language", &UpdateSettingsInput::language),
               wire("indexing", &UpdateSettingsInput::indexing),
               wire("behavior", &UpdateSettingsInput::behavior))
KORVANE_RECORD(UnlockAppInput, wire("password", &UnlockAppInput::password))
KORVANE_RECORD(SetPasswordInput,
               wire("currentPassword", &SetPasswordInput::current_password),
               wire("newPassword", &SetPasswordInput::new_password))
KORVANE_RECORD(RemovePasswordInput, wire("currentPassword", &RemovePasswordInput::current_password))
KORVANE_RECORD(CreateBackupInput, wire("destinationPath", &CreateBackupInput::destination_path))
KORVANE_RECORD(RestoreBackupInput, wire("backupPath", &RestoreBackupInput::backup_path))

#undef KORVANE_RECORD

template <class R>
concept Record = requires { RecordShape<R>::kFields; };

// Decodes a registered record from an object by name or from an array by position, recursing into
// nested records through their own codecs.
template <Record R>
struct Codec<R> {
  using Shape = RecordShape<R>;
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_const_t<decltype(Shape::kFields)>>;
  static constexpr std::array<std::string_view, kCount> kNames = std::apply(
      [](const auto&... field) { return std::array<std::string_view, kCount>{field.name...}; },
      Shape::kFields);

  // The context is taken by value so that redaction, once on, covers this record and whatever is
  // nested in it without reaching the caller's other members.
  static Decoded<R> decode(const Node& v, Ctx ctx) {
    ctx.redact = ctx.redact || kQuotesNothing<R>;
    switch (v.kind) {
      case Kind::kObject: return from_object(v, ctx);
      case Kind::kArray: return from_array(v, ctx);
      default: return Unexpected{invalid_type(v, expectation(), ctx)};
    }
  }

 private:
  static std::string expectation() { return "struct " + std::string(Shape::kName); }

  static std::string length_text() {
    return expectation() + " with " + std::to_string(kCount) +
           (kCount == 1 ? " element" : " elements");
  }

  // Calls fn(field, index) for every field in declaration order.
  template <class Fn>
  static void for_each_field(Fn&& fn) {
    std::apply(
        [&](const auto&... field) {
          // The comma fold runs from left to right, which keeps the index in step with the field.
          // It cannot stop early, so callers use a flag to ignore the remaining fields.
          std::size_t index = 0;
          (fn(field, index++), ...);
        },
        Shape::kFields);
  }

  // Decodes one value into its member and returns nothing on success. On failure the member stays
  // untouched and the refusal gains the field's name.
  template <class Field>
  static std::optional<Refusal> fill(R& record, const Field& field, const Node& value,
                                     const Ctx& ctx) {
    using Member = typename Field::Member;
    auto decoded = Codec<Member>::decode(value, ctx);
    if (!decoded) return within(std::move(decoded).error(), field.name);
    record.*field.member = std::move(*decoded);
    return std::nullopt;
  }

  static Decoded<R> from_object(const Node& v, const Ctx& ctx) {
    R record{};
    // Tracks which fields had a key, which cannot be read from the record itself because an absent
    // member merely keeps its default.
    std::array<bool, kCount> seen{};
    // Members come sorted by key, so faults are met in that order; unknown
    // keys are therefore reported before any missing field is counted.
    for (std::size_t m = 0; m < v.keys.size(); ++m) {
      bool known = false;
      std::optional<Refusal> failure;
      for_each_field([&](const auto& field, std::size_t index) {
        // Once a field has matched, the remaining calls for this key do nothing.
        if (known || field.name != v.keys[m]) return;
        known = true;
        seen[index] = true;
        failure = fill(record, field, v.children[m], ctx);
      });
      if (!known) return Unexpected{unknown_field(v.keys[m], kNames, ctx)};
      if (failure) return Unexpected{std::move(*failure)};
    }
    std::optional<Refusal> missing;
    for_each_field([&](const auto& field, std::size_t index) {
      using Member = typename std::remove_cvref_t<decltype(field)>::Member;
      // Remembers the first absent required field in declaration order. A required field given as
      // null counts as seen and is judged by its codec.
      if (!missing && !seen[index] && !IsOptional<Member>::value) missing = missing_field(field.name);
    });
    if (missing) return Unexpected{std::move(*missing)};
    return record;
  }

  // Every field needs its element (null stands for an optional one not
  // given) except a three-state field, which may be left off the end.
  static Decoded<R> from_array(const Node& v, const Ctx& ctx) {
    R record{};
    const std::size_t length = v.children.size();
    std::optional<Refusal> failure;
    for_each_field([&](const auto& field, std::size_t index) {
      using Member = typename std::remove_cvref_t<decltype(field)>::Member;
      if (failure) return;
      if (index >= length) {
        // The number reported is the index of the field left without an element. Two required
        // fields and one element give: invalid length 1, expected struct, its name, with 2
        // elements.
        if (!IsThreeState<Member>::value) failure = invalid_length(index, length_text());
        return;
      }
      failure = fill(record, field, v.children[index], ctx);
    });
    if (failure) return Unexpected{std::move(*failure)};
    // Surplus elements are reported last, after the ones that belong to fields were decoded
    // without a fault.
    if (length > kCount) return Unexpected{invalid_length(length, kFewerElements)};
    return record;
  }
};

constexpr std::string_view kMissingInput = "missing required key `input`";

}  // namespace

template <class T>
Result<T, std::string> decode(std::string_view json_text) {
  auto tree = parse_json(json_text, std::nullopt);
  // A parse refusal has no path, so its bare message is the whole text.
  if (!tree) return Unexpected{std::move(tree).error().message};
  auto decoded = Codec<T>::decode(*tree, Ctx{});
  if (!decoded) return Unexpected{rendered(decoded.error())};
  return std::move(*decoded);
}

template <class T>
Result<T, InputError> decode_input_argument(std::string_view args_json) {
  // Arguments other than "input" are checked for syntax but not stored, so they cost no memory in
  // the tree and their contents cannot cause a decoding fault.
  auto tree = parse_json(args_json, "input");
  if (!tree) return InputError{InputFault::kUndecodable, std::move(tree).error().message};
  // Arguments that are not an object count as lacking the key. An "input" of null is present,
  // however, and goes to the codec, which reports it as undecodable if the type does not take
  // null.
  const Node* input = tree->kind == Kind::kObject ? find_member(*tree, "input") : nullptr;
  if (input == nullptr) return InputError{InputFault::kMissing, std::string(kMissingInput)};
  // Input points into the tree, which has to stay alive until decoding ends. Paths start inside
  // the input, so "itemIds[0]" appears without an "input." prefix.
  auto decoded = Codec<T>::decode(*input, Ctx{});
  if (!decoded) return InputError{InputFault::kUndecodable, rendered(decoded.error())};
  return std::move(*decoded);
}

// The template bodies exist only here, so other source files can link against these functions just
// for the types instantiated by this list. A new record needs an entry there as well as its field
// list above.
#define KORVANE_IPC_DEFINE_DECODE(T)                           \
  template Result<T, std::string> decode<T>(std::string_view); \
  template Result<T, InputError> decode_input_argument<T>(std::string_view);
KORVANE_IPC_DECODABLE_TYPES(KORVANE_IPC_DEFINE_DECODE)
#undef KORVANE_IPC_DEFINE_DECODE

}  // namespace korvane::ipc

/*
 * Decodes a message a second way, through a full tree, so its result and failure text can be set
 * beside the one-pass decoder's. parse feeds the text to Boost.JSON's basic_parser with Builder as
 * handler, and place records each value's byte span. On a syntax error, prune keeps only the
 * values finished before the failure offset. deserialize then looks for the "type" tag in that
 * tree and picks the kind, and decode_record walks the members through a sink that fill routes to
 * each field. Field lists and refusal texts come from the row table here, built once into Shapes.
 */
#include "tree_decoder.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/json/basic_parser_impl.hpp>

#include "quern_protocol/json_failure_text.hpp"

namespace quern_tree {

namespace json = quern_protocol::json;
using namespace quern_protocol::message;

namespace {

using boost::json::error_code;
using boost::json::string_view;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Covers every character a JSON number can hold. It is used only to skip a number the parser
// already accepted, so it does not check their order.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
using json::double_of;
using json::duplicate_field;
using json::elements_in_sequence;
using json::invalid_length;
using json::missing_field;

// SAX handler that builds the tree; what it holds after a failure is the
// part of the text read before it.
class Builder {
 public:
  // The tree holds whatever the text holds: the parser refuses nothing for
  // its size.
  static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = unlimited;
  static constexpr std::size_t max_object_size = unlimited;
  static constexpr std::size_t max_string_size = unlimited;
  static constexpr std::size_t max_key_size = unlimited;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  // Containers go on stack_ as incomplete and are attached to their parent only when closed, or
  // else by take.
  bool on_array_begin(error_code&) { return open(Kind::array); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) { return open(Kind::object); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  // Long strings arrive in parts. part_ collects them until on_string or on_key brings the last
  // piece, and it is reset there, so keys and strings can share it.
  bool on_string_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    Value v;
    v.kind = Kind::string;
    v.string = std::exchange(part_, {});
    return add(std::move(v));
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The key is pushed as a member whose value is default and incomplete; add fills that member's
  // value later, so a cut right after a key leaves the key with no value.
  bool on_key(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    Member m;
    m.key = std::exchange(part_, {});
    m.value.complete = false;
    stack_.back().members.push_back(std::move(m));
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // number_ may hold parts from on_number_part, but the parser hands over the whole value here, so
  // the parts are dropped.
  bool on_int64(std::int64_t i, string_view, error_code&) {
    number_.clear();
    Value v;
    v.kind = Kind::int64;
    v.int64 = i;
    return add(std::move(v));
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    number_.clear();
    Value v;
    v.kind = Kind::uint64;
    v.uint64 = u;
    return add(std::move(v));
  }
  // Here number_ plus the last piece is the whole token. Integer text too wide for 64 bits also
  // lands here and is kept as its digits, so a refusal can quote them exactly.
  bool on_double(double, string_view s, error_code& ec) {
    number_.append(s.data(), s.size());
    auto d = double_of(number_);
    std::string digits = std::exchange(number_, {});
    if (!d) {
      // Infinity is no JSON value: stop, the checker words the failure.
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    Value v;
    if (json::is_integer_text(digits)) {
      v.kind = Kind::big_integer;
      v.string = std::move(digits);
    } else {
      v.kind = Kind::float64;
      v.float64 = *d;
    }
    return add(std::move(v));
  }
  bool on_bool(bool b, error_code&) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return add(std::move(v));
  }
  bool on_null(error_code&) {
    Value v;
    v.kind = Kind::null;
    return add(std::move(v));
  }
  // Comment events add nothing to the tree.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  // The tree read so far; containers still open are closed as incomplete.
  Value take() {
    // Each still-open container is popped, innermost first, and attached to its parent with
    // complete left false, so the root ends up holding the whole partial tree.
    while (!stack_.empty()) {
      Value v = std::move(stack_.back());
      stack_.pop_back();
      add(std::move(v));
    }
    // No value was started at all, as with empty or whitespace-only text, so the result is an
    // incomplete value.
    if (!root_) {
      Value none;
      none.complete = false;
      return none;
    }
    return std::move(*root_);
  }

 private:
  bool open(Kind kind) {
    Value v;
    v.kind = kind;
    v.complete = false;
    stack_.push_back(std::move(v));
    return true;
  }
  // Runs only on an end event, which the parser pairs with a begin, so stack_ holds the container
  // being closed.
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    v.complete = true;
    return add(std::move(v));
  }
  // A value with no open container becomes the root. In an object, the value belongs to the member
  // that on_key pushed just before.
  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Kind::array)
      top.items.push_back(std::move(v));
    else
      top.members.back().value = std::move(v);
    return true;
  }

  // Holds the open containers, outermost first.
  std::vector<Value> stack_;
  std::optional<Value> root_;
  std::string part_;
  std::string number_;
};

std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// Index just past the string token at t[i] (its opening quote).
std::size_t skip_string(std::string_view t, std::size_t i) {
  // A backslash skips two bytes, so an escaped quote never ends the string. The result is clamped
  // for an unclosed string: for "ab of size 3, i runs to 3 and min(4, 3) gives 3.
  ++i;
  while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
  return std::min(i + 1, t.size());
}

// Declared ahead because place and place_elements call each other.
std::size_t place(Value& v, std::string_view t, std::size_t i);

// Places the elements of a container from `i`, just past its opening
// bracket; an object's element is a key, a colon and a value. Returns the
// index past the closing bracket, or past the last element read when the
// container was left open.
std::size_t place_elements(Value& v, std::string_view t, std::size_t i) {
  // The element count comes from the tree, not the text: the tree holds only what the parser
  // emitted, so the walk stops there.
  const bool object = v.kind == Kind::object;
  const std::size_t n = object ? v.members.size() : v.items.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (object) {
      Member& m = v.members[k];
      // key_end lies just past the key's closing quote; prune and the duplicate-tag failure use it
      // as the key's position.
      i = skip_string(t, skip_ws(t, i));
      m.key_end = i;
      // The key's value never arrived, so there is nothing further to place.
      if (m.value.kind == Kind::missing) return i;
      // A value was read after this key, so the parser accepted the colon that this skips.
      i = skip_ws(t, i) + 1;  // the colon
    }
    Value& element = object ? v.members[k].value : v.items[k];
    i = place(element, t, i);
    if (!element.complete) return i;
    i = skip_ws(t, i);
    // Steps over a comma; after the last element, the next byte is the closing bracket instead.
    if (i < t.size() && t[i] == ',') ++i;
  }
  // Only a closed container owns its closing bracket; an open one ends after its last element.
  return v.complete ? std::min(t.size(), skip_ws(t, i) + 1) : i;
}

// Records where each value read lies in the text. Every completed token
// lies in a prefix that the parser accepted, so plain skipping suffices.
// Returns the index after the placed part.
std::size_t place(Value& v, std::string_view t, std::size_t i) {
  // begin is the value's first byte after whitespace, so positions point at the token, not at the
  // spaces before it.
  i = skip_ws(t, i);
  v.begin = i;
  switch (v.kind) {
    case Kind::missing: break;
    case Kind::null:
    // The parser accepted these literals, so null and true take 4 bytes and false takes 5.
    case Kind::boolean: i = std::min(t.size(), i + (v.kind == Kind::null || v.boolean ? 4 : 5)); break;
    case Kind::int64:
    case Kind::uint64:
    case Kind::big_integer:
    case Kind::float64:
      // The whole run of number characters: "01" ends after the 1, so a
      // leading zero that the checker refuses lies beyond any failure.
      while (i < t.size() && is_number_char(t[i])) ++i;
      break;
    case Kind::string: i = skip_string(t, i); break;
    case Kind::array:
    case Kind::object: i = place_elements(v, t, i + 1); break;
  }
  v.end = i;
  return i;
}

// A value marked incomplete, like a member's value when the text is cut after its key; place and
// find_tag treat such a member as cut off.
Value missing_value() {
  Value v;
  v.complete = false;
  return v;
}

// Drops from a partial tree whatever ends beyond the failure, so that only
// values read in full before it remain.
void prune(Value& v, std::size_t limit) {
  // In an array, the first complete item that ends past the limit goes, with every item after it,
  // and the array becomes incomplete. With items ending at 2 and 5 and a limit of 4, one item
  // stays. Incomplete items are pruned inside.
  if (v.kind == Kind::array) {
    for (std::size_t k = 0; k < v.items.size(); ++k) {
      Value& item = v.items[k];
      if (item.complete && item.end > limit) {
        v.items.resize(k);
        v.complete = false;
        return;
      }
      if (!item.complete) prune(item, limit);
    }
  } else if (v.kind == Kind::object) {
    for (std::size_t k = 0; k < v.members.size(); ++k) {
      Member& m = v.members[k];
      // A key that ends past the failure was not read in full, so it and all later members go.
      if (m.key_end > limit) {
        v.members.resize(k);
        v.complete = false;
        return;
      }
      // A value that ends past the failure keeps its key but becomes missing, so a "type" key read
      // in full still shows as present but cut off.
      if (m.value.complete && m.value.end > limit) {
        m.value = missing_value();
        v.members.resize(k + 1);
        v.complete = false;
        return;
      }
      if (!m.value.complete) prune(m.value, limit);
    }
  }
}

}  // namespace

// write_some with more set to false treats the text as the whole document, and used is how many
// bytes the parser consumed before it stopped.
Parsed parse(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = json::max_depth;
  // Nesting deeper than json::max_depth stops the parser with an error.
  boost::json::basic_parser<Builder> parser(options);
  error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);

  Parsed out;
  // The tree is taken and placed even after a failure, because the tag and the error offset are
  // judged against it.
  out.root = parser.handler().take();
  place(out.root, text, 0);
  // Success needs both no error and every byte consumed.
  if (!ec && used == text.size()) return out;

  SyntaxError err = json::syntax_error(text, ec, used);
  std::size_t offset = err.offset;
  out.error = std::move(err);
  // A complete root can still end past the offset, for instance a number whose run of number
  // characters reaches beyond where the parser failed; then nothing counts as read.
  if (out.root.complete && out.root.end > offset)
    out.root = missing_value();
  else if (!out.root.complete)
    prune(out.root, offset);
  return out;
}

// Any syntax error fails the whole text, even when a partial tree was built.
std::expected<Value, SyntaxError> parse_value(std::string_view text) {
  Parsed p = parse(text);
  if (p.error) return std::unexpected(std::move(*p.error));
  return std::move(p.root);
}

// Maps the tree's kind onto json::Scalar so the "invalid type" wording comes from the shared
// helper; a missing value is described as null.
std::string unexpected(const Value& v) {
  json::Scalar s;
  s.boolean = v.boolean;
  s.int64 = v.int64;
  s.uint64 = v.uint64;
  s.float64 = v.float64;
  s.text = v.string;
  switch (v.kind) {
    case Kind::missing:
    case Kind::null: s.kind = json::Kind::null; break;
    case Kind::boolean: s.kind = json::Kind::boolean; break;
    case Kind::int64: s.kind = json::Kind::int64; break;
    case Kind::uint64: s.kind = json::Kind::uint64; break;
    case Kind::big_integer: s.kind = json::Kind::big_integer; break;
    case Kind::float64: s.kind = json::Kind::float64; break;
    case Kind::string: s.kind = json::Kind::string; break;
    case Kind::array: s.kind = json::Kind::array; break;
    case Kind::object: s.kind = json::Kind::object; break;
  }
  return json::unexpected(s);
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

namespace {

// An integer type's name in a failure text: its sign, then its width in bits.
template <class T>
std::string integer_name() {
  // For example, std::int32_t gives i32 and std::uint16_t gives u16.
  return (std::is_signed_v<T> ? "i" : "u") + std::to_string(8 * sizeof(T));
}

}  // namespace

// An integer within T's range is cast. Any other integer is refused as an invalid value that
// quotes its digits: 70000 for u16 gives "invalid value: integer `70000`, expected u16". A
// big_integer is always out of range, and a non-integer, floats included, is an invalid type.
template <class T>
std::expected<T, std::string> to_integer(const Value& v) {
  static const std::string name = integer_name<T>();
  std::string digits;  // of an integer that T cannot hold
  if (v.kind == Kind::int64) {
    if (std::in_range<T>(v.int64)) return static_cast<T>(v.int64);
    digits = std::to_string(v.int64);
  } else if (v.kind == Kind::uint64) {
    if (std::in_range<T>(v.uint64)) return static_cast<T>(v.uint64);
    digits = std::to_string(v.uint64);
  } else if (v.kind == Kind::big_integer) {
    digits = v.string;
  } else {
    return std::unexpected(invalid_type(v, name));
  }
  return std::unexpected("invalid value: integer `" + digits + "`, expected " + name);
}

// The template is defined only in this file, so only these explicitly instantiated widths can be
// used from other files.
template std::expected<std::uint16_t, std::string> to_integer<std::uint16_t>(const Value&);
template std::expected<std::uint32_t, std::string> to_integer<std::uint32_t>(const Value&);
template std::expected<std::uint64_t, std::string> to_integer<std::uint64_t>(const Value&);
template std::expected<std::int32_t, std::string> to_integer<std::int32_t>(const Value&);
template std::expected<std::int64_t, std::string> to_integer<std::int64_t>(const Value&);

std::expected<bool, std::string> to_bool(const Value& v) {
  if (v.kind == Kind::boolean) return v.boolean;
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::string, std::string> to_string(const Value& v) {
  if (v.kind == Kind::string) return v.string;
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<PtyId, std::string> to_pty_id(const Value& v) {
  if (v.kind != Kind::string) return std::unexpected(invalid_type(v, "a string"));
  // Length is checked only after the type, so a value that is not a string reports its type
  // whatever its size.
  if (v.string.size() > 256) return std::unexpected(invalid_length(v.string.size(), "a PTY id of at most 256 bytes"));
  return PtyId{v.string};
}

// An object is matched by name. Unknown names are skipped, a known name given twice fails, and the
// sink sees members in text order, so a bad field fails before a later duplicate. Absent required
// fields are checked last, in field order.
std::expected<void, std::string> decode_record(const Value& v, const Record& record, const FieldSink& sink,
                                               std::size_t first_element) {
  const auto& fields = record.fields;
  if (v.kind == Kind::object) {
    std::vector<bool> given(fields.size(), false);
    for (const Member& m : v.members) {
      auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == m.key; });
      if (it == fields.end()) continue;
      auto index = static_cast<std::size_t>(it - fields.begin());
      if (given[index]) return std::unexpected(duplicate_field(it->name));
      given[index] = true;
      if (auto r = sink(index, m.value); !r) return r;
    }
    for (std::size_t k = 0; k < fields.size(); ++k)
      if (fields[k].required && !given[k]) return std::unexpected(missing_field(fields[k].name));
    return {};
  }
  // An array is matched by position from first_element, which lets a message skip its tag at index
  // 0.
  if (v.kind == Kind::array) {
    std::size_t count = v.items.size() > first_element ? v.items.size() - first_element : 0;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (k < count) {
        if (auto r = sink(k, v.items[first_element + k]); !r) return r;
      } else if (fields[k].required) {
        // The reported length is how many elements were given: a Cursor given as [5] fails with
        // invalid_length(1, "struct Cursor with 2 elements").
        return std::unexpected(invalid_length(k, record.array_expecting));
      }
    }
    // Extra elements fail only after every field that is present has decoded.
    if (count > fields.size()) return std::unexpected(invalid_length(count, elements_in_sequence(fields.size())));
    return {};
  }
  return std::unexpected(invalid_type(v, record.expecting));
}

namespace {

using json::Field;
using Status = std::expected<void, std::string>;

// The shapes, written here as the rows of the protocol's table of messages
// and records: a name, then the members in declaration order, each one that
// decoding may miss marked with '?'. The tags, the field lists and the texts
// that name a shape are made from these rows by the format's rules, so that
// this decoder does not share the one-pass decoder's tables (nor a slip in
// them).
struct Row {
  std::string_view name;
  std::string_view members;
};

constexpr Row KIND_ROWS[] = {
    {"Hello", "versions"},
    {"Welcome", "version"},
    {"Attach", "id cols rows resume? drive? cwd? argv? env?"},
    {"Detach", "id"},
    {"Write", "id"},
    {"Resize", "id cols rows drive?"},
    {"Close", "id"},
    {"List", ""},
    {"Listed", "entries"},
    {"Pause", "id"},
    {"Resume", "id"},
    {"Output", "id epoch sequence"},
    {"Exited", "id epoch sequence code? signal?"},
    {"Error", "id? message"},
};
constexpr std::size_t KINDS = std::size(KIND_ROWS);
static_assert(KINDS == std::variant_size_v<Message::Variant>);

constexpr Row CURSOR_ROW{"Cursor", "epoch sequence"};
constexpr Row EXIT_ROW{"Exit", "code? signal?"};
constexpr Row PTY_ENTRY_ROW{"PtyEntry", "id cursor exited?"};

// A row made into what decoding needs.
struct Shape {
  std::vector<Field> fields;
  std::string expecting;        // a record's name in a refusal, "struct Cursor"
  std::string array_expecting;  // "struct Cursor with 2 elements"

  Record record() const { return Record{fields, expecting, array_expecting}; }
};

// `prefix` comes before the row's name: "struct " for a record, "struct
// variant Message::" for a kind of message.
Shape shape_of(const Row& row, std::string_view prefix) {
  // Splits members on single spaces, and a trailing '?' clears required. PTY_ENTRY_ROW gives
  // required id and cursor, an optional exited, and "struct PtyEntry with 3 elements". An empty
  // row such as List gives no fields and "with 0 elements".
  Shape shape;
  std::string_view rest = row.members;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    std::string_view member = rest.substr(0, end);
    // The min keeps remove_prefix in range for the last member, where find returns npos.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const bool may_miss = member.ends_with('?');
    if (may_miss) member.remove_suffix(1);
    shape.fields.push_back(Field{member, !may_miss});
  }
  const std::size_t n = shape.fields.size();
  shape.expecting = std::string(prefix) + std::string(row.name);
  shape.array_expecting = shape.expecting + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return shape;
}

// Built once, on first use through shapes(), so every decoding reads the same tables.
struct Shapes {
  Shape cursor = shape_of(CURSOR_ROW, "struct ");
  Shape exit = shape_of(EXIT_ROW, "struct ");
  Shape pty_entry = shape_of(PTY_ENTRY_ROW, "struct ");
  std::array<Shape, KINDS> kinds;
  // A kind's tag is its name in lower case.
  std::array<std::string, KINDS> tags;

  Shapes() {
    for (std::size_t k = 0; k < KINDS; ++k) {
      kinds[k] = shape_of(KIND_ROWS[k], "struct variant Message::");
      // Cast through unsigned char, as std::tolower requires; "Listed" gives "listed".
      for (char c : KIND_ROWS[k].name) tags[k] += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
};

const Shapes& shapes() {
  static const Shapes made;
  return made;
}

// Moves a decoded value into its field, or passes the failure text on unchanged.
template <class T>
Status assign(T& out, std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// Declared ahead because fill calls them and they call fill through decode_fields.
std::expected<Cursor, std::string> decode_cursor(const Value& v);
std::expected<Exit, std::string> decode_exit(const Value& v);
std::expected<PtyEntry, std::string> decode_pty_entry(const Value& v);

std::expected<std::optional<std::int32_t>, std::string> optional_i32(const Value& v) {
  return to_optional(v, to_integer<std::int32_t>);
}

// Any non-array is refused as "a sequence", and the first element that fails stops the whole
// sequence with its own text.
template <class T, class F>
std::expected<std::vector<T>, std::string> sequence_of(const Value& v, F&& element) {
  if (v.kind != Kind::array) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto r = element(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

std::expected<std::map<std::string, std::string>, std::string> string_map(const Value& v) {
  if (v.kind != Kind::object) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const Member& m : v.members) {
    auto s = to_string(m.value);
    if (!s) return std::unexpected(std::move(s.error()));
    out.insert_or_assign(m.key, std::move(*s));  // a repeated name keeps its last value
  }
  return out;
}

// The sink that fills a record or a kind of message T from its fields by
// index.
template <class T>
Status fill(T& m, std::size_t f, const Value& x) {
  if constexpr (std::is_same_v<T, Cursor>) {
    return assign(f == 0 ? m.epoch : m.sequence, to_integer<std::uint64_t>(x));
  } else if constexpr (std::is_same_v<T, Exit>) {
    return assign(f == 0 ? m.code : m.signal, optional_i32(x));
  } else if constexpr (std::is_same_v<T, PtyEntry>) {
    switch (f) {
      case 0: return assign(m.id, to_pty_id(x));
      case 1: return assign(m.cursor, decode_cursor(x));
      default: return assign(m.exited, to_optional(x, decode_exit));
    }
  } else if constexpr (std::is_same_v<T, Hello>) {
    return assign(m.versions, sequence_of<std::uint32_t>(x, to_integer<std::uint32_t>));
  } else if constexpr (std::is_same_v<T, Welcome>) {
    return assign(m.version, to_integer<std::uint32_t>(x));
  } else if constexpr (std::is_same_v<T, Attach>) {
    switch (f) {
      case 0: return assign(m.id, to_pty_id(x));
      case 1: return assign(m.cols, to_integer<std::uint16_t>(x));
      case 2: return assign(m.rows, to_integer<std::uint16_t>(x));
      case 3: return assign(m.resume, to_optional(x, decode_cursor));
      case 4: return assign(m.drive, to_bool(x));
      case 5: return assign(m.cwd, to_optional(x, to_string));
      case 6: return assign(m.argv, sequence_of<std::string>(x, to_string));
      default: return assign(m.env, string_map(x));
    }
  } else if constexpr (std::is_same_v<T, Resize>) {
    switch (f) {
      case 0: return assign(m.id, to_pty_id(x));
      case 1: return assign(m.cols, to_integer<std::uint16_t>(x));
      case 2: return assign(m.rows, to_integer<std::uint16_t>(x));
      default: return assign(m.drive, to_bool(x));
    }
  } else if constexpr (std::is_same_v<T, List>) {
    return {};
  } else if constexpr (std::is_same_v<T, Listed>) {
    return assign(m.entries, sequence_of<PtyEntry>(x, decode_pty_entry));
  } else if constexpr (std::is_same_v<T, Output>) {
    switch (f) {
      case 0: return assign(m.id, to_pty_id(x));
      case 1: return assign(m.epoch, to_integer<std::uint64_t>(x));
      default: return assign(m.sequence, to_integer<std::uint64_t>(x));
    }
  } else if constexpr (std::is_same_v<T, Exited>) {
    switch (f) {
      case 0: return assign(m.id, to_pty_id(x));
      case 1: return assign(m.epoch, to_integer<std::uint64_t>(x));
      case 2: return assign(m.sequence, to_integer<std::uint64_t>(x));
      case 3: return assign(m.code, optional_i32(x));
      default: return assign(m.signal, optional_i32(x));
    }
  } else if constexpr (std::is_same_v<T, Error>) {
    if (f == 0) return assign(m.id, to_optional(x, to_pty_id));
    return assign(m.message, to_string(x));
  } else {
    // Detach, Write, Close, Pause, Resume: the id alone.
    return assign(m.id, to_pty_id(x));
  }
}

// A T filled from `v`'s fields as `record` lays them out; in an array they
// begin at `first_element`.
template <class T>
std::expected<T, std::string> decode_fields(const Value& v, const Record& record, std::size_t first_element = 0) {
  // Value-initialized, so an absent optional field keeps its zero or empty default.
  T out{};
  auto r = decode_record(
      v, record, [&](std::size_t f, const Value& x) { return fill(out, f, x); }, first_element);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<Cursor, std::string> decode_cursor(const Value& v) {
  return decode_fields<Cursor>(v, shapes().cursor.record());
}

std::expected<Exit, std::string> decode_exit(const Value& v) { return decode_fields<Exit>(v, shapes().exit.record()); }

std::expected<PtyEntry, std::string> decode_pty_entry(const Value& v) {
  return decode_fields<PtyEntry>(v, shapes().pty_entry.record());
}

// Steps 3 and 4: the kept members, interpreted for the kind.
template <std::size_t I>
std::expected<Message, std::string> decode_as(const Value& root) {
  using T = std::variant_alternative_t<I, Message::Variant>;
  // The expecting text is empty because deserialize has already refused a root that is neither
  // object nor array, so decode_record never reaches its type refusal. In an array, the first
  // element is the tag and is skipped.
  const Shape& shape = shapes().kinds[I];
  auto m = decode_fields<T>(root, Record{shape.fields, "", shape.array_expecting}, root.is_array() ? 1 : 0);
  if (!m) return std::unexpected(std::move(m.error()));
  return Message(std::move(*m));
}

template <std::size_t... I>
std::expected<Message, std::string> decode_kind(std::size_t kind, const Value& root, std::index_sequence<I...>) {
  using Fn = std::expected<Message, std::string> (*)(const Value&);
  // Holds one decode_as instantiation per alternative, indexed by the runtime kind; kind_of_tag
  // yields only indices below KINDS.
  constexpr Fn table[] = {&decode_as<I>...};
  return table[kind](root);
}

// Builds, for example, "unknown variant `hi`, expected one of `hello`, `welcome`, ..." with the
// tags listed in row order.
std::string unknown_variant(std::string_view found) {
  std::string out = "unknown variant `";
  out += found;
  out += "`, expected one of ";
  for (std::size_t k = 0; k < KINDS; ++k) {
    if (k) out += ", ";
    out += '`';
    out += shapes().tags[k];
    out += '`';
  }
  return out;
}

// The kind a tag value names, or the failure text with its position.
std::expected<std::size_t, std::string> kind_of_tag(const Value& tag, std::string_view text) {
  if (tag.kind == Kind::array || tag.kind == Kind::object)
    // Refused as soon as it opens, whatever follows inside it.
    return std::unexpected(json::with_position(invalid_type(tag, "variant identifier"), text, tag.begin));
  // Scalars are positioned at their end, unlike containers, which are positioned at their begin.
  if (tag.kind != Kind::string)
    return std::unexpected(json::with_position(invalid_type(tag, "variant identifier"), text, tag.end));
  // Tags match exactly, so case matters: "Hello" is an unknown variant.
  for (std::size_t k = 0; k < KINDS; ++k)
    if (shapes().tags[k] == tag.string) return k;
  return std::unexpected(json::with_position(unknown_variant(tag.string), text, tag.end));
}

// Step 2: finds the tag among what was read, in text order. No kind and no
// failure means the tag was not (yet) seen.
std::expected<std::optional<std::size_t>, std::string> find_tag(const Value& root, std::string_view text) {
  std::optional<std::size_t> kind;
  if (root.kind == Kind::array) {
    // An empty array gives no kind, so deserialize reports a missing type or the syntax error.
    if (root.items.empty()) return kind;
    auto k = kind_of_tag(root.items.front(), text);
    if (!k) return std::unexpected(std::move(k.error()));
    return *k;
  }
  // Members are visited in text order and any tag failure returns at once, so a bad first "type"
  // is reported before a second one is seen.
  for (const Member& m : root.members) {
    if (m.key != "type") continue;
    // A second "type" fails even when both name the same kind, and it is positioned after its key.
    if (kind) return std::unexpected(json::with_position(json::duplicate_field("type"), text, m.key_end));
    if (m.value.kind == Kind::missing) break;  // cut off by a syntax error
    auto k = kind_of_tag(m.value, text);
    if (!k) return std::unexpected(std::move(k.error()));
    kind = *k;
  }
  return kind;
}

DecodeError failure(std::string text) { return DecodeError{std::move(text)}; }

}  // namespace

// Failures come in a fixed order. On a cut-off text, a faulty tag read before the cut outranks the
// syntax error. On a complete root, the checks run as root type, then tag, then fields, and only
// then a syntax error after the root.
std::expected<Message, DecodeError> deserialize(std::string_view text) {
  Parsed parsed = parse(text);
  const Value& root = parsed.root;

  if (!root.complete) {
    if (root.kind == Kind::object || root.kind == Kind::array) {
      auto tag = find_tag(root, text);
      if (!tag) return std::unexpected(failure(std::move(tag.error())));
    }
    return std::unexpected(failure(parsed.error->text()));
  }

  if (root.kind != Kind::object && root.kind != Kind::array)
    return std::unexpected(
        failure(json::with_position(invalid_type(root, "internally tagged enum Message"), text, root.end)));
  auto tag = find_tag(root, text);
  if (!tag) return std::unexpected(failure(std::move(tag.error())));
  // With no "type" member, as in {}, the failure is placed at the root's end, past its closing
  // brace.
  if (!*tag) return std::unexpected(failure(json::with_position(json::missing_field("type"), text, root.end)));

  auto message = decode_kind(**tag, root, std::make_index_sequence<KINDS>{});
  if (!message) return std::unexpected(failure(std::move(message.error())));
  // A root that is still complete ends at or before the failure offset, so the failure lay after
  // it, as with trailing text; field failures above take precedence over it.
  if (parsed.error) return std::unexpected(failure(parsed.error->text()));
  return std::move(*message);
}

}  // namespace quern_tree

/*
 * Converts protocol messages between their C++ variant form and JSON, and renders them as debug
 * text. Decoding drives a MessageRoot through the json decoder. The tag, taken from the "type"
 * member or from an array's first element, picks one of fourteen kinds; members read before the
 * tag are held in a Members scratch record, capped at EARLY_LIMIT bytes, and judged once the kind
 * is known. Past that cap the text is decoded a second time with the kind preset. first_failure
 * words syntax and tag failures with positions, message_from applies member failures, and build
 * assembles the variant.
 */
#include "quern_protocol/message.hpp"

#include <array>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quern_protocol/json.hpp"
#include "quern_protocol/json_decoder.hpp"
#include "quern_protocol/json_failure_text.hpp"
#include "quern_protocol/json_locate.hpp"
#include "quern_protocol/json_syntax_error.hpp"
#include "quern_protocol/utf8.hpp"

namespace quern_protocol::message {

namespace {

constexpr std::array<std::string_view, 14> NAMES = {
    "Hello", "Welcome", "Attach", "Detach", "Write",  "Resize", "Close",
    "List",  "Listed",  "Pause",  "Resume", "Output", "Exited", "Error",
};
// Both arrays are indexed by Message::Variant's alternative index, so they must follow its order;
// the static_assert below checks only the count, 14.
constexpr std::array<std::string_view, 14> TAGS = {
    "hello", "welcome", "attach", "detach", "write",  "resize", "close",
    "list",  "listed",  "pause",  "resume", "output", "exited", "error",
};
static_assert(std::variant_size_v<Message::Variant> == TAGS.size());

// Merges the given lambdas into one visitor for std::visit, each lambda's call operator becoming
// one overload.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang before 17 does not deduce aggregate template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// ---- Decoding ----------------------------------------------------------------

using json::Field;
using json::Shape;
using json::Slot;

// Field order fixes the index f passed to the accessors below: for Cursor 0 is epoch and 1 is
// sequence. A false second value marks a field that may be left out.
constexpr Field CURSOR_FIELDS[] = {{"epoch"}, {"sequence"}};
constexpr Field EXIT_FIELDS[] = {{"code", false}, {"signal", false}};
constexpr Field PTY_ENTRY_FIELDS[] = {{"id"}, {"cursor"}, {"exited", false}};

// Returns where field f of the Cursor at r is decoded; r must point to a Cursor, and any f other
// than 0 means sequence.
Slot cursor_field(void* r, std::size_t f) {
  auto& c = *static_cast<Cursor*>(r);
  return Slot{Shape::u64, false, f == 0 ? &c.epoch : &c.sequence};
}
Slot exit_field(void* r, std::size_t f) {
  auto& e = *static_cast<Exit*>(r);
  return Slot{Shape::i32, true, f == 0 ? &e.code : &e.signal};
}

constexpr json::RecordType CURSOR =
    json::record_type<Cursor>(CURSOR_FIELDS, "struct Cursor", "struct Cursor with 2 elements", cursor_field);
constexpr json::RecordType EXIT =
    json::record_type<Exit>(EXIT_FIELDS, "struct Exit", "struct Exit with 2 elements", exit_field);

// Index 0 is the id, 1 nests a Cursor through CURSOR, and any higher index goes to exited, an
// optional Exit record.
Slot pty_entry_field(void* r, std::size_t f) {
  auto& p = *static_cast<PtyEntry*>(r);
  switch (f) {
    case 0: return Slot{Shape::pty_id, false, &p.id};
    case 1: return Slot{Shape::record, false, &p.cursor, &CURSOR};
    default: return Slot{Shape::record, true, &p.exited, &EXIT};
  }
}

constexpr json::RecordType PTY_ENTRY = json::record_type<PtyEntry>(PTY_ENTRY_FIELDS, "struct PtyEntry",
                                                                   "struct PtyEntry with 3 elements", pty_entry_field);

// Every member name of every kind. A name has one shape in all kinds that
// have it; "id" is kept as optional and refused as null where it is required.
enum Name : std::uint8_t {
  VERSIONS,
  VERSION,
  ID,
  COLS,
  ROWS,
  RESUME,
  DRIVE,
  CWD,
  ARGV,
  ENV,
  ENTRIES,
  EPOCH,
  SEQUENCE,
  CODE,
  SIGNAL,
  MESSAGE,
  // NAME_COUNT is 16, so every name's bit, up to 1 << 15, fits the uint32_t masks; NO_NAME equals
  // it and is what any unlisted key yields.
  NAME_COUNT,
  NO_NAME = NAME_COUNT,
};
constexpr std::array<std::string_view, NAME_COUNT> NAME_TEXTS = {
    "versions", "version", "id",      "cols",  "rows",     "resume", "drive",  "cwd",
    "argv",     "env",     "entries", "epoch", "sequence", "code",   "signal", "message",
};

// The name a key is, picked by its length and first byte before one compare.
constexpr Name name_of(std::string_view key) {
  Name n = NO_NAME;
  if (key.empty()) return n;
  switch (key.size()) {
    case 2: n = ID; break;
    case 3: n = key[0] == 'c' ? CWD : ENV; break;
    // "code" and "cols" share their first two bytes, so the third splits them. Any other four-byte
    // key not starting with 'c' or 'r' is taken as ARGV, so "type" becomes ARGV and the final
    // compare with "argv" turns it into NO_NAME.
    case 4: n = key[0] == 'c' ? (key[1] == 'o' && key[2] == 'd' ? CODE : COLS) : key[0] == 'r' ? ROWS : ARGV; break;
    case 5: n = key[0] == 'd' ? DRIVE : EPOCH; break;
    case 6: n = key[0] == 'r' ? RESUME : SIGNAL; break;
    case 7: n = key[0] == 'v' ? VERSION : key[0] == 'e' ? ENTRIES : MESSAGE; break;
    case 8: n = key[0] == 'v' ? VERSIONS : SEQUENCE; break;
    default: return NO_NAME;
  }
  return NAME_TEXTS[n] == key ? n : NO_NAME;
}
static_assert([] {
  for (std::size_t n = 0; n < NAME_COUNT; ++n)
    if (name_of(NAME_TEXTS[n]) != n) return false;
  return name_of("type") == NO_NAME && name_of("") == NO_NAME && name_of("x") == NO_NAME;
}());

// The fields of every kind's members, whatever kind the text turns out to be.
struct Members {
  std::vector<std::uint32_t> versions;
  std::uint32_t version = 0;
  std::optional<PtyId> id;
  // The fields of attach, which resize shares; its id is `id` above.
  Attach attach;
  std::vector<PtyEntry> entries;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  std::string message;

  // Maps a name to where its value is decoded; the bool is set for targets that are optional and
  // so can take null. MESSAGE falls to the default branch.
  Slot slot(Name n) {
    switch (n) {
      case VERSIONS: return Slot{Shape::u32_sequence, false, &versions};
      case VERSION: return Slot{Shape::u32, false, &version};
      case ID: return Slot{Shape::pty_id, true, &id};
      case COLS: return Slot{Shape::u16, false, &attach.cols};
      case ROWS: return Slot{Shape::u16, false, &attach.rows};
      case RESUME: return Slot{Shape::record, true, &attach.resume, &CURSOR};
      case DRIVE: return Slot{Shape::boolean, false, &attach.drive};
      case CWD: return Slot{Shape::string, true, &attach.cwd};
      case ARGV: return Slot{Shape::string_sequence, false, &attach.argv};
      case ENV: return Slot{Shape::string_map, false, &attach.env};
      case ENTRIES: return Slot{Shape::record_sequence, false, &entries, &PTY_ENTRY};
      case EPOCH: return Slot{Shape::u64, false, &epoch};
      case SEQUENCE: return Slot{Shape::u64, false, &sequence};
      case CODE: return Slot{Shape::i32, true, &code};
      case SIGNAL: return Slot{Shape::i32, true, &signal};
      default: return Slot{Shape::string, false, &message};
    }
  }
};

// The fields of every kind, in declaration order.
struct KindShape {
  std::span<const Field> fields;
  // Wording passed to invalid_length when an array form holds too few elements.
  std::string_view array_expecting;
};

constexpr Field HELLO_FIELDS[] = {{"versions"}};
constexpr Field WELCOME_FIELDS[] = {{"version"}};
// Field order is also the element order of the array form, since element() maps element k to
// fields[k - 1].
constexpr Field ATTACH_FIELDS[] = {{"id"},           {"cols"},       {"rows"},        {"resume", false},
                                   {"drive", false}, {"cwd", false}, {"argv", false}, {"env", false}};
constexpr Field ID_FIELDS[] = {{"id"}};
constexpr Field RESIZE_FIELDS[] = {{"id"}, {"cols"}, {"rows"}, {"drive", false}};
constexpr Field LISTED_FIELDS[] = {{"entries"}};
constexpr Field OUTPUT_FIELDS[] = {{"id"}, {"epoch"}, {"sequence"}};
constexpr Field EXITED_FIELDS[] = {{"id"}, {"epoch"}, {"sequence"}, {"code", false}, {"signal", false}};
constexpr Field ERROR_FIELDS[] = {{"id", false}, {"message"}};

// Indexed by kind in TAGS order; Detach, Write, Close, Pause and Resume share ID_FIELDS and differ
// only in wording.
constexpr std::array<KindShape, 14> SHAPES = {{
    {HELLO_FIELDS, "struct variant Message::Hello with 1 element"},
    {WELCOME_FIELDS, "struct variant Message::Welcome with 1 element"},
    {ATTACH_FIELDS, "struct variant Message::Attach with 8 elements"},
    {ID_FIELDS, "struct variant Message::Detach with 1 element"},
    {ID_FIELDS, "struct variant Message::Write with 1 element"},
    {RESIZE_FIELDS, "struct variant Message::Resize with 4 elements"},
    {ID_FIELDS, "struct variant Message::Close with 1 element"},
    {{}, "struct variant Message::List with 0 elements"},
    {LISTED_FIELDS, "struct variant Message::Listed with 1 element"},
    {ID_FIELDS, "struct variant Message::Pause with 1 element"},
    {ID_FIELDS, "struct variant Message::Resume with 1 element"},
    {OUTPUT_FIELDS, "struct variant Message::Output with 3 elements"},
    {EXITED_FIELDS, "struct variant Message::Exited with 5 elements"},
    {ERROR_FIELDS, "struct variant Message::Error with 2 elements"},
}};
// Index of "error" in TAGS, the one kind whose id may be null.
constexpr std::size_t ERROR_KIND = 13;

// For every kind, the bit of every name it has, and of those it requires.
constexpr std::array<std::uint32_t, 14> NAME_BITS = [] {
  std::array<std::uint32_t, 14> bits{};
  // For example, Output has id, epoch and sequence, names 2, 11 and 12, so its mask is 4 + 2048 +
  // 4096 = 6148.
  for (std::size_t k = 0; k < SHAPES.size(); ++k)
    for (const Field& f : SHAPES[k].fields) bits[k] |= std::uint32_t{1} << name_of(f.name);
  return bits;
}();
constexpr std::array<std::uint32_t, 14> REQUIRED_BITS = [] {
  std::array<std::uint32_t, 14> bits{};
  // Error's required mask holds only message, bit 15, since its id is optional; List's masks are
  // both 0.
  for (std::size_t k = 0; k < SHAPES.size(); ++k)
    for (const Field& f : SHAPES[k].fields)
      if (f.required) bits[k] |= std::uint32_t{1} << name_of(f.name);
  return bits;
}();

// The rejected text is followed by every tag in TAGS order, separated by commas.
std::string unknown_variant(std::string_view found) {
  std::string out = "unknown variant `";
  out += found;
  out += "`, expected one of ";
  for (std::size_t k = 0; k < TAGS.size(); ++k) {
    if (k) out += ", ";
    out += '`';
    out += TAGS[k];
    out += '`';
  }
  return out;
}

// The kind a tag names, picked by its length and a byte before one compare.
constexpr std::optional<std::size_t> kind_of(std::string_view tag) {
  std::size_t k = 0;
  switch (tag.size()) {
    case 4: k = 7; break;  // list
    case 5:
      k = tag[0] == 'h' ? 0 : tag[0] == 'w' ? 4 : tag[0] == 'c' ? 6 : tag[0] == 'p' ? 9 : 13;
      break;  // hello write close pause error
    case 6:
      // Six-byte tags not starting with a, d, l or o are resize, resume or exited: a third byte
      // 's' marks the first two, and the fourth byte splits them. A near miss such as "exiled"
      // lands on 12 and is refused by the compare below.
      k = tag[0] == 'a'   ? 2
          : tag[0] == 'd' ? 3
          : tag[0] == 'l' ? 8
          : tag[0] == 'o' ? 11
          : tag[2] == 's' ? (tag[3] == 'i' ? 5 : 10)
                          : 12;  // attach detach listed output resize resume exited
      break;
    case 7: k = 1; break;  // welcome
    default: return std::nullopt;
  }
  // The switch only narrows the choice; this compare rejects other words of the same length, and
  // case counts, so "Hello" maps to 13 and is refused.
  if (TAGS[k] != tag) return std::nullopt;
  return k;
}
static_assert([] {
  for (std::size_t k = 0; k < TAGS.size(); ++k)
    if (kind_of(TAGS[k]) != k) return false;
  return !kind_of("lists") && !kind_of("") && !kind_of("Hello") && !kind_of("exiled");
}());

// Above this many bytes kept for members read before the tag, the pass stops
// keeping them and a second pass, knowing the kind, decodes the text again.
constexpr std::size_t EARLY_LIMIT = 1 << 20;

// The root of a message: the tag ("type", or the array's first element) names
// the kind; members read before it are decoded into `Members` and judged once
// the kind is known, in text order with those after it.
class MessageRoot final : public json::Root {
 public:
  // kind is preset only by a second pass; with it set, members before the tag go straight to
  // field() and open() sets no byte limit.
  explicit MessageRoot(std::optional<std::size_t> kind = std::nullopt) : kind_(kind) {}

  // Called when the root is a scalar; the text kept is used in first_failure's invalid-type
  // wording.
  void scalar(const json::Scalar& v) override { scalar_ = json::unexpected(v); }

  // The byte limit applies only while the kind is unknown; it is lifted again when a valid tag is
  // read or on overflow.
  void open(json::Kind container) override {
    opened_ = true;
    object_ = container == json::Kind::object;
    if (!kind_) limit = EARLY_LIMIT;
  }

  // Ordinals count every member, "type" included, so tag_ordinal_ and duplicate_ can later be
  // found in the text by member_at.
  Slot member(std::string_view key) override {
    const std::size_t ordinal = count_++;
    current_ = Current::none;
    if (key == "type") {
      if (!tag_seen_) {
        tag_seen_ = true;
        tag_ordinal_ = ordinal;
        current_ = Current::tag;
        return Slot{Shape::tag, false, &tag_text_};
      }
      // A second "type" is recorded only once the first was read and named a kind; later ones, and
      // those after a failed tag, are skipped.
      if (tag_valid_ && !duplicate_) duplicate_ = ordinal;
      return {};
    }
    const Name n = name_of(key);
    // Once the tag has failed or the pass has overflowed, no member value is decoded; a second
    // pass reads them if needed.
    if (n == NO_NAME || tag_error_ || overflowed_) return {};
    // On a second pass the kind is already known, so members before the tag are handled like those
    // after it.
    if (tag_valid_ || (kind_ && !tag_seen_)) return field(n);
    // Before the tag: kept for later. A second occurrence is refused if the
    // kind has the name, before its value is looked at; later ones never count.
    if (early_seen_[n] == 2) return {};
    // early_ holds at most two entries per name, hence 2 * NAME_COUNT, since a third occurrence
    // has already returned.
    early_[early_count_++] = Early{n, early_seen_[n] == 1, NO_ERROR};
    if (early_seen_[n]++ == 1) return {};
    current_ = Current::early;
    return members_.slot(n);
  }

  // In the array form index 0 is the tag and element k fills fields[k - 1]; elements past the
  // kind's fields are skipped here and counted by close().
  Slot element(std::size_t index) override {
    current_ = Current::none;
    if (index == 0) {
      tag_seen_ = true;
      current_ = Current::tag;
      return Slot{Shape::tag, false, &tag_text_};
    }
    if (!tag_valid_) return {};
    const auto& fields = SHAPES[*kind_].fields;
    if (index - 1 >= fields.size()) return {};
    const Name n = name_of(fields[index - 1].name);
    current_ = Current::field;
    current_name_ = n;
    return members_.slot(n);
  }

  // current_ says which bookkeeping applies to the value just finished; container tells whether
  // that value was an array or object.
  void done(json::Status status, bool container) override {
    switch (current_) {
      case Current::tag:
        tag_read_ = true;
        tag_container_ = container;
        if (!status) {
          tag_error_ = std::move(status.error());
        } else if (auto k = kind_of(tag_text_)) {
          kind_ = *k;
          tag_valid_ = true;
          // With the kind known nothing more is kept early, so the byte limit is lifted before
          // earlier members are marked as given.
          limit = std::size_t(-1);
          // Members read before the tag now count as given.
          for (std::size_t e = 0; e < early_count_; ++e)
            if (!early_[e].repeat && has(early_[e].name)) given_ |= bit(early_[e].name);
        } else {
          // A readable tag that names no kind, such as "Hello", gets the unknown-variant wording.
          tag_error_ = unknown_variant(tag_text_);
        }
        break;
      case Current::early:
        if (!status) {
          // The index fits a byte: only a name's first early occurrence is decoded, so at most
          // NAME_COUNT = 16 errors are stored, all below NO_ERROR.
          early_[early_count_ - 1].error = static_cast<std::uint8_t>(early_errors_.size());
          early_errors_.push_back(std::move(status.error()));
        }
        break;
      case Current::field:
        // After the tag, failures go to late_, which keeps only the first. The id slot accepts
        // null for every kind, so a null id is refused here for every kind except error.
        if (!status)
          late(std::move(status.error()));
        else if (current_name_ == ID && *kind_ != ERROR_KIND && !members_.id)
          late(null_id());
        break;
      case Current::none: break;
    }
    current_ = Current::none;
  }

  // Only the array form is checked here; objects are checked in finish. count includes the tag, so
  // ["resize","p",80] gives n = 2, and fields[2], rows, is required, which yields
  // invalid_length(2, ...). ["list",1] gives n = 1 against zero fields, an over-long sequence.
  void close(std::size_t count) override {
    if (object_ || !tag_valid_) return;
    const auto& fields = SHAPES[*kind_].fields;
    const std::size_t n = count - 1;
    for (std::size_t k = n; k < fields.size(); ++k)
      if (fields[k].required) return late(json::invalid_length(k, SHAPES[*kind_].array_expecting));
    if (n > fields.size()) late(json::invalid_length(n, json::elements_in_sequence(fields.size())));
  }

  void overflow() override {
    overflowed_ = true;
    limit = std::size_t(-1);  // nothing more is kept before the tag
    members_ = Members{};     // given back; the second pass decodes again
  }

  bool opened() const { return opened_; }
  bool overflowed() const { return overflowed_; }
  std::optional<std::size_t> kind() const { return tag_valid_ ? kind_ : std::nullopt; }
  const std::string& scalar_text() const { return scalar_; }

  // Whether the tag failed, in a text without syntax errors.
  bool tag_failed() const { return tag_seen_ && tag_read_ && (tag_error_ || duplicate_); }

  // The failure of the tag with its position, considering only what lies
  // before `limit` (the offset of a syntax error), or none.
  std::optional<std::string> tag_failure(std::string_view text, std::size_t limit) const {
    if (!tag_failed()) return std::nullopt;
    std::size_t begin = 0;
    // The tag value follows the member with the recorded ordinal, or is the array's first element;
    // a key ending past limit counts as unread, so the syntax error wins.
    if (object_) {
      json::MemberAt at = json::member_at(text, tag_ordinal_);
      if (at.key_end > limit) return std::nullopt;
      begin = at.value_begin;
    } else {
      begin = json::first_element(text);
    }
    // A container is refused as soon as it opens, a scalar once read whole.
    if (tag_container_) return json::with_position(*tag_error_, text, begin);
    // A scalar tag is judged only once read whole, so its failure is placed at the value's end and
    // only when that end lies before limit.
    const std::size_t end = json::value_end(text, begin);
    if (end > limit) return std::nullopt;
    if (tag_error_) return json::with_position(*tag_error_, text, end);
    if (duplicate_) {
      // A duplicate "type" is placed at the end of its key, since its value is never read.
      std::size_t key_end = json::member_at(text, *duplicate_).key_end;
      if (key_end <= limit) return json::with_position(json::duplicate_field("type"), text, key_end);
    }
    return std::nullopt;
  }

  // The message, once the text and its tag are known to be sound.
  std::expected<Message, std::string> finish() {
    // Early members are judged in text order and before late_, which holds only failures after the
    // tag, so the first failure in the text is reported. Names the kind lacks are ignored, even
    // when repeated or failed.
    for (std::size_t e = 0; e < early_count_; ++e) {
      const Early& m = early_[e];
      if (!has(m.name)) continue;
      if (m.repeat) return std::unexpected(json::duplicate_field(NAME_TEXTS[m.name]));
      if (m.error != NO_ERROR) return std::unexpected(early_errors_[m.error]);
      if (m.name == ID && *kind_ != ERROR_KIND && !members_.id) return std::unexpected(null_id());
    }
    if (late_) return std::unexpected(*late_);
    // Missing fields are reported in the kind's declaration order, and only for the object form;
    // close() checks the array form.
    if (object_ && (REQUIRED_BITS[*kind_] & ~given_))
      for (const Field& f : SHAPES[*kind_].fields)
        if (f.required && !(given_ & bit(name_of(f.name)))) return std::unexpected(json::missing_field(f.name));
    return build();
  }

 private:
  // What the slot returned last points at, so done() knows how to account for the value.
  enum class Current : std::uint8_t { none, tag, early, field };
  static constexpr std::uint8_t NO_ERROR = 0xFF;
  struct Early {
    Name name;
    bool repeat;         // the name's second occurrence
    std::uint8_t error;  // index into early_errors_, or NO_ERROR
  };

  // NO_NAME gives bit 16, which no mask holds, so has(NO_NAME) is false.
  static std::uint32_t bit(Name n) { return std::uint32_t{1} << n; }
  // Reads *kind_, so it is called only after a valid tag or with a preset kind.
  bool has(Name n) const { return NAME_BITS[*kind_] & bit(n); }
  static std::string null_id() { return json::invalid_type(json::Scalar{}, "a string"); }
  void late(std::string why) {
    if (!late_) late_ = std::move(why);
  }

  // A member after the tag: decoded when the kind has it.
  Slot field(Name n) {
    if (!has(n)) return {};
    if (given_ & bit(n)) {
      late(json::duplicate_field(NAME_TEXTS[n]));
      return {};
    }
    given_ |= bit(n);
    if (late_) return {};
    current_ = Current::field;
    current_name_ = n;
    return members_.slot(n);
  }

  // Error keeps its id optional. Every other kind unwraps it, and the empty fallback is only
  // reached by kinds without an id, since a null or absent required id was refused earlier.
  Message build() {
    Members& m = members_;
    if (*kind_ == ERROR_KIND) return Error{std::move(m.id), std::move(m.message)};
    PtyId id = m.id ? std::move(*m.id) : PtyId{};
    switch (*kind_) {
      case 0: return Hello{std::move(m.versions)};
      case 1: return Welcome{m.version};
      case 2: {
        Attach attach = std::move(m.attach);
        attach.id = std::move(id);
        return attach;
      }
      case 3: return Detach{std::move(id)};
      case 4: return Write{std::move(id)};
      // Resize takes cols, rows and drive from the attach scratch record, which the shared names
      // fill.
      case 5: return Resize{std::move(id), m.attach.cols, m.attach.rows, m.attach.drive};
      case 6: return Close{std::move(id)};
      case 7: return List{};
      case 8: return Listed{std::move(m.entries)};
      case 9: return Pause{std::move(id)};
      case 10: return Resume{std::move(id)};
      case 11: return Output{std::move(id), m.epoch, m.sequence};
      default: return Exited{std::move(id), m.epoch, m.sequence, m.code, m.signal};
    }
  }

  std::optional<std::size_t> kind_;  // preset on a second pass
  bool opened_ = false;
  bool object_ = false;
  std::string scalar_;
  // Members seen so far, used as each member's ordinal.
  std::size_t count_ = 0;
  Current current_ = Current::none;
  Name current_name_ = NO_NAME;

  bool tag_seen_ = false;
  bool tag_read_ = false;
  bool tag_container_ = false;
  bool tag_valid_ = false;
  std::size_t tag_ordinal_ = 0;
  std::string tag_text_;
  std::optional<std::string> tag_error_;
  std::optional<std::size_t> duplicate_;  // ordinal of a second "type"

  Members members_;
  // Bits of names counted as given: early ones once the tag is valid, later ones as they are read.
  // Kept only for the object form.
  std::uint32_t given_ = 0;
  std::array<Early, 2 * NAME_COUNT> early_;
  std::size_t early_count_ = 0;
  std::vector<std::string> early_errors_;
  // How many times each name was seen before the tag, stopping at 2.
  std::array<std::uint8_t, NAME_COUNT> early_seen_{};
  bool overflowed_ = false;
  std::optional<std::string> late_;
};

DecodeError failure(std::string text) { return DecodeError{std::move(text)}; }

// ---- Encoding helpers ----------------------------------------------------

boost::json::value optional_i32_value(const std::optional<std::int32_t>& v) {
  // An absent value is written as null rather than left out.
  if (!v) return nullptr;
  return static_cast<std::int64_t>(*v);
}

boost::json::value id_value(const PtyId& id) { return boost::json::string(id.text); }

// ---- Debug helpers -------------------------------------------------------

class Debug {
 public:
  // Builds text of the form "Name { a: 1, b: 2 }", with fields in call order; done() moves the
  // buffer out, so each builder is used once.
  explicit Debug(std::string_view name) : out_(name) { out_ += " { "; }
  Debug& field(std::string_view name, const std::string& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  std::string done() { return std::move(out_) + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

std::string num(std::uint64_t v) { return std::to_string(v); }
std::string num(std::int64_t v) { return std::to_string(v); }
std::string boolean(bool b) { return b ? "true" : "false"; }

// The opening of output's and exited's debug form: the session and the
// place in its output stream.
template <class M>
Debug stream_place_debug(std::string_view name, const M& m) {
  Debug d(name);
  d.field("id", message::debug(m.id)).field("epoch", num(m.epoch)).field("sequence", num(m.sequence));
  return d;
}

template <class T, class F>
std::string optional_debug(const std::optional<T>& v, F&& show) {
  // Shows a value as "Some(x)" with show applied, or "None".
  return v ? "Some(" + show(*v) + ")" : std::string("None");
}

std::string optional_i32_debug(const std::optional<std::int32_t>& v) {
  // num has only 64-bit overloads and an int32_t converts equally well to either, so it is widened
  // to int64_t explicitly.
  return optional_debug(v, [](std::int32_t x) { return num(std::int64_t{x}); });
}

template <class T, class F>
std::string list_debug(const std::vector<T>& v, F&& show) {
  std::string out = "[";
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k) out += ", ";
    out += show(v[k]);
  }
  return out + "]";
}

}  // namespace

// ---- Records ---------------------------------------------------------------

boost::json::value serialize(const Cursor& c) {
  return boost::json::object{{"epoch", c.epoch}, {"sequence", c.sequence}};
}

boost::json::value serialize(const Exit& e) {
  return boost::json::object{{"code", optional_i32_value(e.code)}, {"signal", optional_i32_value(e.signal)}};
}

boost::json::value serialize(const PtyEntry& e) {
  // An absent exit is written as null.
  return boost::json::object{
      {"id", id_value(e.id)}, {"cursor", serialize(e.cursor)}, {"exited", e.exited ? serialize(*e.exited) : nullptr}};
}

std::optional<PtyIdFault> pty_id_fault(std::string_view text) {
  // Length is checked first and counted in bytes, so an over-long text that is also not UTF-8
  // reports too_long.
  if (text.size() > PTY_ID_MAX_BYTES) return PtyIdFault::too_long;
  if (!utf8::is_valid(text)) return PtyIdFault::not_utf8;
  return std::nullopt;
}

std::string debug(const PtyId& id) { return "PtyId(" + json::quoted(id.text) + ")"; }

std::string debug(const Cursor& c) {
  return Debug("Cursor").field("epoch", num(c.epoch)).field("sequence", num(c.sequence)).done();
}

std::string debug(const Exit& e) {
  return Debug("Exit").field("code", optional_i32_debug(e.code)).field("signal", optional_i32_debug(e.signal)).done();
}

std::string debug(const PtyEntry& e) {
  return Debug("PtyEntry")
      .field("id", debug(e.id))
      .field("cursor", debug(e.cursor))
      .field("exited", optional_debug(e.exited, [](const Exit& x) { return debug(x); }))
      .done();
}

// ---- Message ---------------------------------------------------------------

std::string_view Message::name() const { return NAMES[value.index()]; }
std::string_view Message::tag() const { return TAGS[value.index()]; }

boost::json::value Message::serialize() const {
  boost::json::object o;
  // Every kind gets its tag under "type", then its own fields.
  o["type"] = boost::json::string(tag());
  std::visit(Overloaded{
                 [&](const Hello& m) {
                   boost::json::array a;
                   for (std::uint32_t v : m.versions) a.emplace_back(std::uint64_t{v});
                   o["versions"] = std::move(a);
                 },
                 [&](const Welcome& m) { o["version"] = std::uint64_t{m.version}; },
                 [&](const Attach& m) {
                   o["id"] = id_value(m.id);
                   o["cols"] = std::uint64_t{m.cols};
                   o["rows"] = std::uint64_t{m.rows};
                   // resume and drive are always written, resume as null when absent, while cwd,
                   // argv and env are left out when absent or empty.
                   o["resume"] = m.resume ? message::serialize(*m.resume) : nullptr;
                   o["drive"] = m.drive;
                   if (m.cwd) o["cwd"] = boost::json::string(*m.cwd);
                   if (!m.argv.empty()) {
                     boost::json::array a;
                     for (const std::string& s : m.argv) a.emplace_back(boost::json::string(s));
                     o["argv"] = std::move(a);
                   }
                   if (!m.env.empty()) {
                     boost::json::object env;
                     for (const auto& [k, v] : m.env) env[k] = boost::json::string(v);
                     o["env"] = std::move(env);
                   }
                 },
                 [&](const Resize& m) {
                   o["id"] = id_value(m.id);
                   o["cols"] = std::uint64_t{m.cols};
                   o["rows"] = std::uint64_t{m.rows};
                   o["drive"] = m.drive;
                 },
                 [&](const List&) {},
                 [&](const Listed& m) {
                   boost::json::array a;
                   for (const PtyEntry& e : m.entries) a.push_back(message::serialize(e));
                   o["entries"] = std::move(a);
                 },
                 [&](const Output& m) {
                   o["id"] = id_value(m.id);
                   o["epoch"] = m.epoch;
                   o["sequence"] = m.sequence;
                 },
                 [&](const Exited& m) {
                   o["id"] = id_value(m.id);
                   o["epoch"] = m.epoch;
                   o["sequence"] = m.sequence;
                   o["code"] = optional_i32_value(m.code);
                   o["signal"] = optional_i32_value(m.signal);
                 },
                 [&](const Error& m) {
                   o["id"] = m.id ? id_value(*m.id) : nullptr;
                   o["message"] = boost::json::string(m.message);
                 },
                 // Detach, Write, Close, Pause, Resume.
                 [&](const auto& m) { o["id"] = id_value(m.id); },
             },
             value);
  return o;
}

std::expected<Message, DecodeError> Message::deserialize(std::span<const std::uint8_t> json) {
  // Views the bytes as characters without copying, so the span must stay valid for the call.
  return deserialize(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

namespace {

// What the first reading of a text says before any message is made from it:
// a failure, or nothing yet (`syntax` then holds what is wrong after the
// value, if anything). Unless `word`, a failure comes without its text, and
// the text must be one JSON value.
std::optional<DecodeError> first_failure(std::string_view text, const MessageRoot& root, const json::Outcome& outcome,
                                         std::optional<json::SyntaxError>& syntax, bool word = true) {
  // Wording a failure can take passes over the whole text.
  if (!word) {
    // Unworded: an incomplete root, a scalar root, a failed tag or no kind each give a failure
    // with empty text, and syntax is left unset.
    if (!outcome.root_complete || !root.opened() || root.tag_failed() || !root.kind()) return failure({});
    return std::nullopt;
  }
  // From here on each failure is worded with its position.
  if (!outcome.well_formed) syntax = outcome.syntax_error(text);
  auto root_end = [&] { return json::value_end(text, json::skip_ws(text, 0)); };

  bool complete = outcome.root_complete;
  // A root counts as whole only when any syntax error lies after its end; an error inside it
  // counts as cutting the value short.
  if (complete && syntax && root_end() > syntax->offset) complete = false;
  if (!complete) {
    // A syntax error cut the value short; a tag failure before it still
    // comes first.
    if (root.opened())
      if (auto tag = root.tag_failure(text, syntax->offset)) return failure(*tag);
    return failure(syntax->text());
  }

  // A scalar root such as 42 is refused with the scalar's own wording, placed at the end of the
  // value.
  if (!root.opened())
    return failure(json::with_position(
        "invalid type: " + root.scalar_text() + ", expected internally tagged enum Message", text, root_end()));
  if (auto tag = root.tag_failure(text, std::size_t(-1))) return failure(*tag);
  // A whole object or array with no tag, such as {} or [], is missing "type".
  if (!root.kind()) return failure(json::with_position(json::missing_field("type"), text, root_end()));
  return std::nullopt;
}

// The message a whole reading made (the second one, when the first
// overflowed before the tag).
std::expected<Message, DecodeError> message_from(MessageRoot& root, const std::optional<json::SyntaxError>& syntax) {
  // finish runs before the syntax error is looked at, so a bad member is reported ahead of junk
  // after the value.
  std::expected<Message, std::string> message = root.finish();
  if (!message) return std::unexpected(failure(std::move(message.error())));
  // Only trailing characters can be wrong once the value itself was whole.
  if (syntax) return std::unexpected(failure(syntax->text()));
  return std::move(*message);
}

}  // namespace

// The second pass reuses syntax from the first, as both read the same text; its own outcome is not
// consulted.
std::expected<Message, DecodeError> Message::deserialize(std::string_view text) {
  MessageRoot root;
  const json::Outcome outcome = json::decode(text, root);
  std::optional<json::SyntaxError> syntax;
  if (auto failed = first_failure(text, root, outcome, syntax)) return std::unexpected(std::move(*failed));
  if (root.overflowed()) {
    // Reached only with a valid kind, since first_failure refuses a text that has none.
    MessageRoot again(root.kind());
    json::decode(text, again);
    return message_from(again, syntax);
  }
  return message_from(root, syntax);
}

// root is declared before pass, and again before again_pass, so each root exists when the pass
// referring to it is built and is destroyed after it. text is a view, so the caller's buffer must
// outlive the decoder.
struct MessageDecoder::State {
  explicit State(std::string_view text) : text(text), pass(text, root) {}

  std::string_view text;
  MessageRoot root;
  json::Pass pass;
  // The second reading, when the first overflowed before the tag.
  std::optional<MessageRoot> again;
  std::optional<json::Pass> again_pass;
  std::optional<json::SyntaxError> syntax;
  // Set once the last pass needed has finished.
  bool read = false;
};

MessageDecoder::MessageDecoder(std::string_view text) : state_(std::make_unique<State>(text)) {}
MessageDecoder::~MessageDecoder() = default;

// Why a text is not a message is worded only when asked: the wording can
// take a pass over the whole text of its own.
bool MessageDecoder::step(std::size_t budget) {
  // Returns true once reading is over; budget goes to whichever pass is running, so the two passes
  // never share one call.
  State& s = *state_;
  if (s.read) return true;
  if (s.again_pass) return s.read = s.again_pass->step(budget);
  if (!s.pass.step(budget)) return false;
  if (!s.root.overflowed()) return s.read = true;
  // Read again even when the text has already failed: which failure comes
  // first is only known once the failure is worded.
  s.again.emplace(s.root.kind());
  // The second pass takes the first's kind, which is empty when the tag was not valid; result()
  // still refuses such a text through the first root.
  s.again_pass.emplace(s.text, *s.again);
  // Returns false so the caller steps again and the new pass runs.
  return false;
}

std::expected<Message, DecodeError> MessageDecoder::result(bool word) {
  State& s = *state_;
  // Steps with no budget limit until reading is over.
  while (!step(std::size_t(-1))) {
  }
  // Failures are judged on the first pass's outcome; the message comes from the second root when
  // there is one.
  if (auto failed = first_failure(s.text, s.root, s.pass.outcome(), s.syntax, word))
    return std::unexpected(std::move(*failed));
  return message_from(s.again ? *s.again : s.root, s.syntax);
}

std::expected<Message, DecodeError> MessageDecoder::finish() { return result(true); }

// Like finish but unworded: any failure, including text that is not well formed, gives nullopt.
std::optional<Message> MessageDecoder::message() {
  while (!step(std::size_t(-1))) {
  }
  // A text that is not one JSON value is no message, whatever else is wrong.
  if (!state_->pass.outcome().well_formed) return std::nullopt;
  auto m = result(false);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Each kind is shown as its name with its fields in declaration order; List, which has no fields,
// is just "List".
std::string Message::debug() const {
  return std::visit(
      Overloaded{
          [](const Hello& m) {
            return Debug("Hello")
                .field("versions", list_debug(m.versions, [](std::uint32_t v) { return num(std::uint64_t{v}); }))
                .done();
          },
          [](const Welcome& m) { return Debug("Welcome").field("version", num(std::uint64_t{m.version})).done(); },
          [](const Attach& m) {
            // env is shown as a brace list of quoted keys and values in the map's iteration order,
            // for example {"TERM": "xterm"}.
            std::string env = "{";
            bool first = true;
            for (const auto& [k, v] : m.env) {
              if (!first) env += ", ";
              first = false;
              env += json::quoted(k) + ": " + json::quoted(v);
            }
            env += "}";
            return Debug("Attach")
                .field("id", message::debug(m.id))
                .field("cols", num(std::uint64_t{m.cols}))
                .field("rows", num(std::uint64_t{m.rows}))
                .field("resume", optional_debug(m.resume, [](const Cursor& c) { return message::debug(c); }))
                .field("drive", boolean(m.drive))
                .field("cwd", optional_debug(m.cwd, json::quoted))
                .field("argv", list_debug(m.argv, json::quoted))
                .field("env", env)
                .done();
          },
          [](const Resize& m) {
            return Debug("Resize")
                .field("id", message::debug(m.id))
                .field("cols", num(std::uint64_t{m.cols}))
                .field("rows", num(std::uint64_t{m.rows}))
                .field("drive", boolean(m.drive))
                .done();
          },
          [](const List&) { return std::string("List"); },
          [](const Listed& m) {
            return Debug("Listed")
                .field("entries", list_debug(m.entries, [](const PtyEntry& e) { return message::debug(e); }))
                .done();
          },
          [](const Output& m) { return stream_place_debug("Output", m).done(); },
          [](const Exited& m) {
            return stream_place_debug("Exited", m)
                .field("code", optional_i32_debug(m.code))
                .field("signal", optional_i32_debug(m.signal))
                .done();
          },
          [](const Error& m) {
            return Debug("Error")
                .field("id", optional_debug(m.id, [](const PtyId& id) { return message::debug(id); }))
                .field("message", json::quoted(m.message))
                .done();
          },
          // Detach, Write, Close, Pause, Resume.
          [this](const auto& m) { return Debug(name()).field("id", message::debug(m.id)).done(); },
      },
      value);
}

}  // namespace quern_protocol::message

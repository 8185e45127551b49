// The JSON text layer: strict syntax with fixed failure texts and positions,
// number kinds, quoting and decoding into slots; and the tree of the former
// decoder that the tests compare the one-pass decoder with.
#include "quern_protocol/json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quern_protocol/json_decoder.hpp"
#include "quern_protocol/json_failure_text.hpp"
#include "quern_protocol/json_syntax_error.hpp"
#include "tree_decoder.hpp"

namespace {

using namespace quern_protocol::json;
using quern_tree::parse;
using quern_tree::parse_value;
using quern_tree::Parsed;
using quern_tree::Value;

// The syntax failure of a text read into nothing, or "(accepted)".
std::string failure_of(std::string_view text) {
  // syntax_error is handed the same text again, because the failure texts carry a line and column
  // worked out from it.
  Outcome o = decode(text, Slot{});
  return o.well_formed ? std::string("(accepted)") : o.syntax_error(text).text();
}

// A text decoded into one slot of type T: its value, or the failure text.
template <class T>
std::string into(std::string_view text, Shape shape, bool optional = false) {
  // conditional_t turns void into int so that out can be declared for every T; out is
  // value-initialised before the decode.
  std::conditional_t<std::is_same_v<T, void>, int, T> out{};
  Outcome o = decode(text, Slot{shape, optional, &out});
  // A syntax failure outranks a value failure: well_formed is tested before error, and a value is
  // printed only when both pass.
  if (!o.well_formed) return o.syntax_error(text).text();
  if (o.error) return *o.error;
  // Strings get an "ok " prefix so an accepted string cannot pass for a failure text. A PtyId is
  // reported by its byte count, the unit its length limit is measured in.
  if constexpr (std::is_same_v<T, std::string>)
    return "ok " + out;
  else if constexpr (std::is_same_v<T, quern_protocol::message::PtyId>)
    return "ok " + std::to_string(out.text.size());
  else
    return std::to_string(out);
}

struct SyntaxCase {
  std::string text;
  std::string expected;
};

TEST(JsonParse, SyntaxFailuresHaveFixedTextsAndPositions) {
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t ", "EOF while parsing a value at line 2 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"tru e", "expected ident at line 1 column 4"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // surrogate
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\n  \"a\":\n}", "expected value at line 3 column 1"},
  };
  // Each case is traced with its input text so that a failure shows which text produced it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure_of(c.text), c.expected);
  }
}

// Spaces, tabs, CR and LF may surround the single top-level value; only other bytes after it count
// as trailing characters.
TEST(JsonParse, WhitespaceAroundTheValueIsAllowed) {
  for (std::string_view text : {" {} ", "\t\r\n[1]\n", "null", " \"x\"\r\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failure_of(text), "(accepted)");
  }
}

// depth opening brackets followed by as many closing ones; depth 2 gives [[]].
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The 128th open container is refused at its own byte. Inside an object, the object is the first
// level, so 127 arrays reach level 128 at column 132: the 5 bytes of {"a": plus 127 brackets.
TEST(JsonParse, NestingStopsAtLevel128) {
  EXPECT_EQ(failure_of(nested_arrays(127)), "(accepted)");
  EXPECT_EQ(failure_of(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(failure_of("{\"a\":" + nested_arrays(127) + "}"), "recursion limit exceeded at line 1 column 132");
}

// Offsets are 0-based byte indexes, begin inclusive and end exclusive. a begins at its [ (11) and
// ends just past its ] (22), key_end 4 is just past the first key's closing quote, and the root
// ends at 32, before the trailing space. The repeated key "b" stays as a separate member, in text
// order.
TEST(TreeOracle, TreeKeepsMemberOrderDuplicatesAndOffsets) {
  //                      0123456789012345678901234567890123
  std::string_view text = R"({"b":1,"a":[true,null] ,"b":"x"} )";
  auto v = parse_value(text);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->kind, quern_tree::Kind::object);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->members[2].key, "b");
  EXPECT_EQ(v->members[0].key_end, 4u);
  EXPECT_EQ(v->members[0].value.end, 6u);
  const Value& a = v->members[1].value;
  EXPECT_EQ(a.begin, 11u);
  EXPECT_EQ(a.end, 22u);
  ASSERT_EQ(a.items.size(), 2u);
  EXPECT_EQ(a.items[0].kind, quern_tree::Kind::boolean);
  EXPECT_EQ(a.items[1].end, 21u);
  EXPECT_EQ(v->members[2].value.string, "x");
  EXPECT_EQ(v->members[2].value.end, 31u);
  EXPECT_EQ(v->end, 32u);
}

// A record of two strings, "type" and "x", decoded from an object.
constexpr Field PAIR_FIELDS[] = {{"type"}, {"x", false}};
struct Pair {
  std::string type, x;
};
// The decoder calls this with the record's address and a field index in PAIR_FIELDS order. Index 0
// maps to type and any other index to x, so r must point to a Pair.
Slot pair_field(void* r, std::size_t f) {
  auto& p = *static_cast<Pair*>(r);
  return Slot{Shape::string, false, f == 0 ? &p.type : &p.x};
}
// Bundles the field list, the two names used in failure texts (one for a value of the wrong kind,
// one for an array of the wrong length) and the slot accessor, all at compile time.
constexpr RecordType PAIR = record_type<Pair>(PAIR_FIELDS, "struct Pair", "struct Pair with 2 elements", pair_field);

TEST(JsonDecode, EscapesAreResolvedInKeysAndStrings) {
  Pair p;
  Outcome o = decode(R"({"t\u0079pe":"\u00e9\ud83d\ude00\n\/","x":"plain"})", Slot{Shape::record, false, &p, &PAIR});
  ASSERT_TRUE(o.well_formed);
  ASSERT_FALSE(o.error) << *o.error;
  EXPECT_EQ(p.type, "\xc3\xa9\xf0\x9f\x98\x80\n/");
  EXPECT_EQ(p.x, "plain");
}

// 5000 escapes of two UTF-8 bytes each must come out as one 10000-byte string, not cut at any
// buffer size.
TEST(JsonDecode, LongEscapedStringsAndKeysAreAssembledWhole) {
  std::string body;
  for (int k = 0; k < 5000; ++k) body += "\\u00e9";
  std::string out;
  Outcome o = decode("\"" + body + "\"", Slot{Shape::string, false, &out});
  ASSERT_TRUE(o.well_formed);
  EXPECT_EQ(out.size(), 10000u);
  // A long escaped key is no field's name, and a long one that ends like one is not either.
  Pair p;
  std::string long_key = "{\"" + body + "type\":\"a\",\"type\":\"b\"}";
  o = decode(long_key, Slot{Shape::record, false, &p, &PAIR});
  ASSERT_FALSE(o.error) << *o.error;
  // p.type can only be "b" with no duplicate-field failure if the long first key was skipped as an
  // unknown member.
  EXPECT_EQ(p.type, "b");
}

// Whole numbers in range fill either shape, and -0 reads as 0. A fraction or exponent makes a
// float even when its value is whole, named by its float text (8e1 as 80.0), and an exponent
// underflow reads as 0.0 instead of failing. An integer no double can hold, 1 followed by 400
// zeros, is a syntax failure at its last byte, column 401.
TEST(JsonDecode, NumberKinds) {
  struct Case {
    std::string text;
    std::string as_u64;
    std::string as_i64;
  };
  const std::vector<Case> cases = {
      {"0", "0", "0"},
      {"-0", "0", "0"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"18446744073709551615", "18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"},
      // Integers beyond 64 bits are integers out of range, shown as sent.
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64",
       "invalid value: integer `18446744073709551616`, expected i64"},
      {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected u64",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {"80.0", "invalid type: floating point `80.0`, expected u64",
       "invalid type: floating point `80.0`, expected i64"},
      {"8e1", "invalid type: floating point `80.0`, expected u64", "invalid type: floating point `80.0`, expected i64"},
      {"1e-400", "invalid type: floating point `0.0`, expected u64",
       "invalid type: floating point `0.0`, expected i64"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401",
       "number out of range at line 1 column 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text goes into both a u64 and an i64 slot; at the boundaries the two differ only in
    // which one refuses.
    EXPECT_EQ(into<std::uint64_t>(c.text, Shape::u64), c.as_u64);
    EXPECT_EQ(into<std::int64_t>(c.text, Shape::i64), c.as_i64);
  }
}

// The tree labels a negative integer int64, one above the int64 range uint64, one past 64 bits
// big_integer, and anything with an exponent float64.
TEST(TreeOracle, NumberKinds) {
  for (auto [text, kind] : std::vector<std::pair<std::string, quern_tree::Kind>>{
           {"-9223372036854775808", quern_tree::Kind::int64},
           {"18446744073709551615", quern_tree::Kind::uint64},
           {"18446744073709551616", quern_tree::Kind::big_integer},
           {"8e1", quern_tree::Kind::float64},
       }) {
    SCOPED_TRACE(text);
    auto v = parse_value(text);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->kind, kind);
  }
}

// parse, unlike parse_value, returns the tree built so far alongside the error. Containers cut
// short are marked incomplete while finished values stay complete, and a key whose value never
// started gets a member of kind missing.
TEST(TreeOracle, PartialTreeKeepsWhatWasReadBeforeTheError) {
  Parsed p = parse(R"({"type":"x","a":[1,{"k":)");
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->reason, "EOF while parsing a value");
  const Value& root = p.root;
  ASSERT_EQ(root.kind, quern_tree::Kind::object);
  EXPECT_FALSE(root.complete);
  ASSERT_EQ(root.members.size(), 2u);
  EXPECT_TRUE(root.members[0].value.complete);
  EXPECT_EQ(root.members[0].value.string, "x");
  const Value& a = root.members[1].value;
  EXPECT_FALSE(a.complete);
  ASSERT_EQ(a.items.size(), 2u);
  EXPECT_EQ(a.items[0].int64, 1);
  ASSERT_EQ(a.items[1].members.size(), 1u);
  EXPECT_EQ(a.items[1].members[0].value.kind, quern_tree::Kind::missing);
}

// A token refused after it began leaves no value behind. The member for type stays but is missing,
// and a refused scalar at the top leaves the root itself missing.
TEST(TreeOracle, PartialTreeDropsAValueRefusedAfterItsStart) {
  // Boost would end the number at the 0; the text refuses the whole token.
  Parsed p = parse(R"({"type":01})");
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->reason, "invalid number");
  ASSERT_EQ(p.root.members.size(), 1u);
  EXPECT_EQ(p.root.members[0].value.kind, quern_tree::Kind::missing);

  Parsed scalar = parse("01");
  EXPECT_EQ(scalar.root.kind, quern_tree::Kind::missing);
}

// The error comes after the finished value, at the { in column 9 (7 bytes of object, then a
// space), so the root keeps complete.
TEST(TreeOracle, TrailingCharactersLeaveTheValueComplete) {
  Parsed p = parse(R"({"a":1} {)");
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->text(), "trailing characters at line 1 column 9");
  EXPECT_TRUE(p.root.complete);
  EXPECT_EQ(p.root.members.size(), 1u);
}

// float_text writes each double in plain decimal, never with an exponent, adds .0 to whole values
// and keeps the sign of -0.0. Beyond the significant digits it pads with zeros, so 2^64 becomes
// 18446744073709552000.0.
TEST(JsonText, FloatTextIsShortestPlainDecimal) {
  struct Case {
    double d;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {80.0, "80.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {1e21, "1000000000000000000000.0"},
      {1.5e-7, "0.00000015"},
      {18446744073709551616.0, "18446744073709552000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.d), c.expected);
  // Type failures quote a float by the same text, so 8e1 appears as 80.0.
  EXPECT_EQ(into<std::uint16_t>("8e1", Shape::u16), "invalid type: floating point `80.0`, expected u16");
}

TEST(JsonText, QuotedEscapes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"it's", "\"it's\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},                       // é prints
      {"e\xcc\x81", R"("e\u{301}")"},                     // combining acute accent
      {"\xc2\xa0|\xe2\x80\x8b", R"("\u{a0}|\u{200b}")"},  // no-break space, zero-width space
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // emoji prints
      {"\xee\x80\x80", R"("\u{e000}")"},                  // private use
      {"\xff", R"("\xff")"},                              // not UTF-8 at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quern_protocol::json::quoted(c.text), c.expected);
  }
}

// Each text is sent to a slot of a shape it cannot fill, so the failure names its kind. Arrays go
// to a boolean slot, since a sequence slot would take them, and everything else goes to a u32
// sequence slot. Integers keep their text, and a float is written out in full without an exponent.
TEST(JsonText, UnexpectedDescribesEveryKind) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1e30", "floating point `1000000000000000000000000000000.0`"},
      {"1.5", "floating point `1.5`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::uint32_t> sequence;
    bool flag = false;
    const bool is_array = c.text[0] == '[';
    Outcome o = is_array ? decode(c.text, Slot{Shape::boolean, false, &flag})
                         : decode(c.text, Slot{Shape::u32_sequence, false, &sequence});
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, "invalid type: " + c.expected + (is_array ? ", expected a boolean" : ", expected a sequence"));
  }
  // A big-integer Scalar is built directly; unexpected shows its kept text in the same form as a
  // 64-bit integer.
  Scalar big;
  big.kind = Kind::big_integer;
  big.text = "18446744073709551616";
  EXPECT_EQ(unexpected(big), "integer `18446744073709551616`");
}

// Each shape holds exactly its integer range. A whole-valued float, a numeric string or a boolean
// is a type failure rather than a value failure, and every message names the shape.
TEST(JsonDecode, IntegersHoldTheirRange) {
  auto u16 = [](std::string_view t) { return into<std::uint16_t>(t, Shape::u16); };
  auto i32 = [](std::string_view t) { return into<std::int32_t>(t, Shape::i32); };
  auto u64 = [](std::string_view t) { return into<std::uint64_t>(t, Shape::u64); };
  EXPECT_EQ(u16("65535"), "65535");
  EXPECT_EQ(u16("65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(u16("-1"), "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(u16("80.0"), "invalid type: floating point `80.0`, expected u16");
  EXPECT_EQ(u16("\"80\""), "invalid type: string \"80\", expected u16");
  EXPECT_EQ(u16("true"), "invalid type: boolean `true`, expected u16");
  EXPECT_EQ(i32("-2147483648"), "-2147483648");
  EXPECT_EQ(i32("2147483648"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(i32("18446744073709551615"), "invalid value: integer `18446744073709551615`, expected i32");
  EXPECT_EQ(u64("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(u64("-1"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(into<std::int64_t>("9223372036854775808", Shape::i64),
            "invalid value: integer `9223372036854775808`, expected i64");
  // An optional integer takes null as none and anything else as the integer.
  std::optional<std::int32_t> code = 5;
  // code starts at 5, so this case shows that null resets it to none rather than leaving it alone.
  ASSERT_FALSE(decode("null", Slot{Shape::i32, true, &code}).error);
  EXPECT_FALSE(code);
  ASSERT_FALSE(decode("-7", Slot{Shape::i32, true, &code}).error);
  EXPECT_EQ(code, -7);
  // A non-integer fails naming i32 itself, not an optional i32.
  EXPECT_EQ(*decode("\"7\"", Slot{Shape::i32, true, &code}).error, "invalid type: string \"7\", expected i32");
}

// The 256-byte limit is measured after escapes are decoded: 128 escapes of two bytes are exactly
// 256, and one more makes 258. A null id is refused as not a string.
TEST(JsonDecode, PtyIdCountsDecodedBytes) {
  auto id = [](const std::string& text) { return into<quern_protocol::message::PtyId>(text, Shape::pty_id); };
  EXPECT_EQ(id("\"\""), "ok 0");
  EXPECT_EQ(id("\"" + std::string(256, 'x') + "\""), "ok 256");
  EXPECT_EQ(id("\"" + std::string(257, 'x') + "\""), "invalid length 257, expected a PTY id of at most 256 bytes");
  std::string escaped;  // 128 escapes of two UTF-8 bytes each
  for (int k = 0; k < 128; ++k) escaped += "\\u00e9";
  EXPECT_EQ(id("\"" + escaped + "\""), "ok 256");
  EXPECT_EQ(id("\"" + escaped + "\\u00e9\""), "invalid length 258, expected a PTY id of at most 256 bytes");
  EXPECT_EQ(id("null"), "invalid type: null, expected a string");
}

// A two-field record like a start time, with one optional third field.
struct Rec {
  // a and b are required; c is optional and may be null or absent.
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::optional<std::string> c;
};

constexpr Field REC_FIELDS[] = {{"a"}, {"b"}, {"c", false}};
// Index 2 is c, filled through a pointer to std::optional, so its slot is marked optional; 0 and 1
// are the required i64 fields a and b.
Slot rec_field(void* r, std::size_t f) {
  auto& rec = *static_cast<Rec*>(r);
  if (f == 2) return Slot{Shape::string, true, &rec.c};
  return Slot{Shape::i64, false, f == 0 ? &rec.a : &rec.b};
}
constexpr RecordType REC = record_type<Rec>(REC_FIELDS, "struct Rec", "struct Rec with 3 elements", rec_field);

// The record is copied out even when decoding fails, so a caller can inspect what was filled. A
// syntax failure is reported ahead of a value failure.
std::string decode_rec(std::string_view text, Rec* out = nullptr) {
  Rec r;
  Outcome o = decode(text, Slot{Shape::record, false, &r, &REC});
  if (out) *out = r;
  if (!o.well_formed) return o.syntax_error(text).text();
  return o.error ? *o.error : "ok";
}

// Object members may come in any order. Unknown keys are skipped even when repeated or nested, and
// keys match case-sensitively. A repeated known key fails even when its second value would not
// type-check, and with two fields missing the first declared is named. Arrays fill fields by
// position: two or three elements are accepted; a shorter array's message names the record, and a
// longer one's names 3 elements in sequence. A non-container names struct Rec.
TEST(JsonDecode, RecordsFromObjectsAndArrays) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"b":2,"a":1})", "ok"},
      {R"({"a":1,"x":[{}],"x":null,"b":2})", "ok"},
      {R"({"a":1,"b":2,"c":null})", "ok"},
      {R"({"a":1})", "missing field `b`"},
      {R"({"c":"x"})", "missing field `a`"},
      {R"({"a":1,"a":"not looked at","b":2})", "duplicate field `a`"},
      {R"({"a":"x","a":1})", "invalid type: string \"x\", expected i64"},
      {R"({"A":1,"b":2})", "missing field `a`"},
      {"[1,2]", "ok"},
      {R"([1,2,"c"])", "ok"},
      {"[1]", "invalid length 1, expected struct Rec with 3 elements"},
      {"[]", "invalid length 0, expected struct Rec with 3 elements"},
      {"[1,2,null,4]", "invalid length 4, expected 3 elements in sequence"},
      {"[\"x\"]", "invalid type: string \"x\", expected i64"},
      {"5", "invalid type: integer `5`, expected struct Rec"},
      {"null", "invalid type: null, expected struct Rec"},
      // The first failure in text order wins; a syntax error after it wins over it.
      {R"({"a":"x","b":"y"})", "invalid type: string \"x\", expected i64"},
      {R"({"a":"x","b":2} x)", "trailing characters at line 1 column 17"},
      {R"([1,"y",{"a":1}])", "invalid type: string \"y\", expected i64"},
      {R"({"a":1,"b":2,"c":[1,{"x":)", "EOF while parsing a value at line 1 column 25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_rec(c.text), c.expected);
  }
  // A full decode fills every field, with b negative and the optional c present.
  Rec r;
  ASSERT_EQ(decode_rec(R"({"b":-2,"a":1,"c":"z"})", &r), "ok");
  EXPECT_EQ(r.a, 1);
  EXPECT_EQ(r.b, -2);
  EXPECT_EQ(r.c, "z");
  // The count word is singular for 1.
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
}

}  // namespace

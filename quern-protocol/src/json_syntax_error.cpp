/*
 * Builds the error message and line/column for a text that the Boost parser refused. Checker walks
 * the text again with its own strict grammar and records the first failure as a reason and a byte
 * offset. If the checker accepts the text, reason_of maps Boost's error code instead, and the
 * parser's used count becomes the offset. syntax_error turns the offset into a consumed count that
 * includes the offending byte. position_of then counts lines and columns over those bytes.
 */
#include "quern_protocol/json_syntax_error.hpp"

#include <algorithm>
#include <optional>

#include <boost/json/error.hpp>

#include "json_chars.hpp"
#include "quern_protocol/json.hpp"
#include "quern_protocol/utf8.hpp"

namespace quern_protocol::json {

namespace {

using boost::json::error_code;

// Every reason a Failure can hold is one of these literals, so a string_view of them never
// dangles.
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";

struct Failure {
  std::string_view reason;
  std::size_t offset;  // index of the offending byte, or the text's size at its end
};

// A strict recursive-descent check of the text that finds the first failure
// and words it. It runs only once the Boost parser has refused the text.
class Checker {
 public:
  explicit Checker(std::string_view t) : t_(t) {}

  // An empty result means the whole text is valid JSON, with only whitespace after the value.
  // Otherwise, anything left is reported as trailing characters at its first byte.
  std::optional<Failure> run() {
    if (value()) {
      ws();
      if (i_ < t_.size()) fail(TRAILING_CHARACTERS, i_);
    }
    return failure_;
  }

 private:
  // Returns false so that callers can write return fail(...). Every caller then returns at once,
  // so the failure recorded is the first one met. The offset is clamped so that an end-of-text
  // failure sits at the size.
  bool fail(std::string_view reason, std::size_t at) {
    failure_ = Failure{reason, std::min(at, t_.size())};
    return false;
  }
  bool eof() const { return i_ >= t_.size(); }
  // Unchecked: each caller tests eof() first.
  char peek() const { return t_[i_]; }
  void ws() {
    while (!eof() && is_ws(peek())) ++i_;
  }

  bool value() {
    ws();
    if (eof()) return fail(EOF_VALUE, i_);
    switch (peek()) {
      case '"': return string();
      case '{': return object();
      case '[': return array();
      case 't': return ident("true");
      case 'f': return ident("false");
      case 'n': return ident("null");
      default:
        if (peek() == '-' || is_digit(peek())) return number();
        return fail(EXPECTED_VALUE, i_);
    }
  }

  // For "tru" at the end, the failure is EOF_VALUE at the size. For "trux", it is EXPECTED_IDENT
  // at the x.
  bool ident(std::string_view word) {
    for (char c : word) {
      if (eof()) return fail(EOF_VALUE, i_);
      if (peek() != c) return fail(EXPECTED_IDENT, i_);
      ++i_;
    }
    return true;
  }

  // Follows JSON's number grammar. "01" fails at the 1, "-" alone ends in EOF_VALUE, "-a" fails at
  // the a, and "1.x" fails at the x.
  bool number() {
    std::size_t start = i_;
    if (peek() == '-') ++i_;
    if (eof()) return fail(EOF_VALUE, i_);
    char c = t_[i_++];
    if (c == '0') {
      if (!eof() && is_digit(peek())) return fail(INVALID_NUMBER, i_);
    } else if (is_digit(c)) {
      while (!eof() && is_digit(peek())) ++i_;
    } else {
      return fail(INVALID_NUMBER, i_ - 1);
    }
    if (!eof() && peek() == '.') {
      ++i_;
      if (eof()) return fail(EOF_VALUE, i_);
      if (!is_digit(peek())) return fail(INVALID_NUMBER, i_);
      while (!eof() && is_digit(peek())) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) return fail(EOF_VALUE, i_);
      if (!is_digit(t_[i_++])) return fail(INVALID_NUMBER, i_ - 1);
      while (!eof() && is_digit(peek())) ++i_;
    }
    // A well-formed token that double_of rejects is reported on its last byte.
    if (!double_of(t_.substr(start, i_ - start))) return fail(NUMBER_OUT_OF_RANGE, i_ - 1);
    return true;
  }

  bool hex4(unsigned& out) {
    if (t_.size() - i_ < 4) return fail(EOF_STRING, t_.size());
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_];
      unsigned d;
      if (is_digit(c))
        d = unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = unsigned(c - 'A' + 10);
      else
        return fail(INVALID_ESCAPE, i_);
      // The digits are read most significant first: "00e9" gives 0xE9.
      out = out * 16 + d;
      ++i_;
    }
    return true;
  }

  bool escape() {
    // i_ is just past the backslash.
    if (eof()) return fail(EOF_STRING, i_);
    char c = t_[i_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': return true;
      case 'u': break;
      default: return fail(INVALID_ESCAPE, i_ - 1);
    }
    unsigned n1;
    if (!hex4(n1)) return false;
    // A trailing surrogate that comes first is refused at its last hex digit.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(LONE_SURROGATE, i_ - 1);
    if (n1 < 0xD800 || n1 > 0xDBFF) return true;
    if (eof()) return fail(EOF_STRING, i_);
    if (t_[i_++] != '\\') return fail(END_OF_HEX_ESCAPE, i_ - 1);
    if (eof()) return fail(EOF_STRING, i_);
    if (t_[i_++] != 'u') return fail(END_OF_HEX_ESCAPE, i_ - 1);
    unsigned n2;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(LONE_SURROGATE, i_ - 1);
    return true;
  }

  bool string() {
    ++i_;  // opening quote
    // Bad UTF-8 is only noted, so an unterminated string reports EOF_STRING before any code point
    // failure.
    bool bad_utf8 = false;
    for (;;) {
      if (eof()) return fail(EOF_STRING, i_);
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        // UTF-8 is judged once the string has ended.
        if (bad_utf8) return fail(INVALID_CODE_POINT, i_ - 1);
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return fail(CONTROL_CHARACTER, i_);
      if (c < 0x80) {
        ++i_;
        continue;
      }
      // An invalid sequence counts as one byte, so the scan resumes at the next byte.
      std::size_t n = utf8::sequence_at(t_, i_).length;
      if (n == 0) {
        bad_utf8 = true;
        n = 1;
      }
      i_ += n;
    }
  }

  bool enter() {
    // The depth is checked before the bracket is consumed, so a too-deep failure points at the
    // bracket itself.
    if (++depth_ > max_depth) return fail(RECURSION_LIMIT, i_);
    ++i_;  // the bracket
    return true;
  }

  bool object() {
    if (!enter()) return false;
    ws();
    if (eof()) return fail(EOF_OBJECT, i_);
    if (peek() == '}') return leave();
    if (peek() != '"') return fail(KEY_MUST_BE_STRING, i_);
    for (;;) {
      if (!string()) return false;
      ws();
      if (eof()) return fail(EOF_OBJECT, i_);
      if (peek() != ':') return fail(EXPECTED_COLON, i_);
      ++i_;
      if (!value()) return false;
      if (auto done = after_item('}', EOF_OBJECT, EXPECTED_OBJECT_COMMA_OR_END)) return *done;
      if (peek() != '"') return fail(KEY_MUST_BE_STRING, i_);
    }
  }

  bool array() {
    if (!enter()) return false;
    ws();
    if (eof()) return fail(EOF_LIST, i_);
    if (peek() == ']') return leave();
    for (;;) {
      if (!value()) return false;
      if (auto done = after_item(']', EOF_LIST, EXPECTED_LIST_COMMA_OR_END)) return *done;
    }
  }

  // After a member or an element: the closing bracket ends the container
  // (true), a failure ends the check (false); none when a comma leads on to
  // a next item, which is not the closing bracket.
  std::optional<bool> after_item(char close, std::string_view eof_reason, std::string_view comma_reason) {
    ws();
    // fail's false and leave's true both become engaged optionals, which the caller returns. Only
    // the comma path yields nullopt.
    if (eof()) return fail(eof_reason, i_);
    if (peek() == close) return leave();
    if (peek() != ',') return fail(comma_reason, i_);
    ++i_;
    ws();
    if (eof()) return fail(EOF_VALUE, i_);
    // "[1,]" or "{"a":1,}" fails here, at the closing bracket.
    if (peek() == close) return fail(TRAILING_COMMA, i_);
    return std::nullopt;
  }

  // Consumes the closing bracket and undoes the depth count that enter added.
  bool leave() {
    ++i_;
    --depth_;
    return true;
  }

  std::string_view t_;
  // The cursor: the index of the next unread byte.
  std::size_t i_ = 0;
  // The number of containers currently open, compared with max_depth by enter.
  std::size_t depth_ = 0;
  std::optional<Failure> failure_;
};

// Wording for a refusal of the Boost parser that the checker did not
// reproduce (they accept the same language, so this is a last resort).
std::string_view reason_of(const error_code& ec) {
  namespace bj = boost::json;
  if (ec == bj::error::incomplete) return EOF_VALUE;
  if (ec == bj::error::too_deep) return RECURSION_LIMIT;
  if (ec == bj::error::extra_data) return TRAILING_CHARACTERS;
  if (ec == bj::error::exponent_overflow) return NUMBER_OUT_OF_RANGE;
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) return LONE_SURROGATE;
  if (ec == bj::error::expected_hex_digit) return INVALID_ESCAPE;
  if (ec == bj::error::expected_utf16_escape) return END_OF_HEX_ESCAPE;
  // Every other code falls back to the generic wording.
  return EXPECTED_VALUE;
}

}  // namespace

// The line is 1 plus the newlines among the first consumed bytes. The column is the number of
// bytes after the last of those newlines, so it counts bytes, not characters. For "[1,\n x]" with
// 6 consumed, the line is 2 and the column is 2, which is the x.
Position position_of(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  std::string_view read = text.substr(0, consumed);
  std::size_t last_nl = read.rfind('\n');
  std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  Position p;
  p.line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  p.column = consumed - line_start;
  return p;
}

// Uses the same wording as SyntaxError::text, for callers that have only a reason and a count.
std::string with_position(std::string_view reason, std::string_view text, std::size_t consumed) {
  Position p = position_of(text, consumed);
  return std::string(reason) + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

std::string SyntaxError::text() const {
  return reason + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

SyntaxError syntax_error(std::string_view text, const error_code& ec, std::size_t used) {
  Failure failure{};
  if (auto found = Checker(text).run()) {
    failure = *found;
  } else {
    // A refusal with no error code leaves trailing data as the only cause, placed where the parser
    // stopped.
    failure = Failure{!ec ? TRAILING_CHARACTERS : reason_of(ec), std::min(used, text.size())};
  }
  SyntaxError err;
  err.reason = std::string(failure.reason);
  err.offset = failure.offset;
  // Including the offending byte makes the column 1-based for it. A failure at the end, such as
  // "[1" with offset 2, gives consumed 2 and column 2.
  err.consumed = std::min(failure.offset + 1, text.size());
  err.position = position_of(text, err.consumed);
  return err;
}

}  // namespace quern_protocol::json

/*
 * Turns JSON text into Value trees and trees back into text. One Parser walks a view with a single
 * cursor: value() picks a routine by the next byte, and object() and array() call value() again
 * for their contents. Reading stops after the first value. Writing recurses over the tree and
 * appends to one string, with keys and strings passing through json_escape_into. Malformed text
 * ends in an exception, while a lookup that finds nothing gives the shared kNull.
 */
#include "server/json/json.h"
#include "server/json/utf8.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace vnxp::json {

const char* kind_text(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

// Failed lookups return a reference to this one object, so chained lookups stay valid and a miss
// can be told by its address.
const Value kNull{};

// The kind is not consulted: a value without members simply finds nothing in its empty map.
const Value& Value::operator[](const std::string& key) const {
  auto it = object.find(key);
  return it == object.end() ? kNull : it->second;
}

const Value& Value::operator[](std::size_t index) const {
  return index < array.size() ? array[index] : kNull;
}

// Meant for a null or array value, since other kinds keep their kind. The returned reference dies
// when a later push makes the vector grow.
Value& Value::push(Value v) {
  if (kind == Kind::Null) kind = Kind::Array;
  array.push_back(std::move(v));
  return array.back();
}

// Replacing a member leaves its key at its first place in `order`. The returned reference survives
// later calls, because map nodes do not move.
Value& Value::set(const std::string& key, Value v) {
  if (kind == Kind::Null) kind = Kind::Object;
  auto [it, added] = object.insert_or_assign(key, std::move(v));
  if (added) order.push_back(key);
  return it->second;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The number at the start of `run`, as std::stod reads it, except that a
// value too small for a double is its nearest double (subnormal or zero):
// JSON allows "1e-320", and only a value too large to hold is refused.
double read_double(const std::string& run, std::size_t& used) {
  const char* begin = run.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would otherwise be
  // taken for this number's.
  errno = 0;
  const double d = std::strtod(begin, &end);
  if (end == begin) throw std::invalid_argument("stod");
  // ERANGE also reports underflow, hence the infinity test: "1e400" throws, "1e-400" yields 0.
  if (errno == ERANGE && std::isinf(d)) throw std::out_of_range("stod");
  used = static_cast<std::size_t>(end - begin);
  return d;
}

// Letters other than e and E are left out, so strtod gets no chance to read hexadecimal, "inf" or
// "nan".
bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Holds a view, not a copy, so the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // `depth` counts the enclosing containers. The end of the text and bytes that start no other
  // kind fall through to number(), whose conversion then throws std::invalid_argument.
  Value value(int depth = 0) {
    skip_ws();
    char c = pos_ < s_.size() ? s_[pos_] : '\0';
    if (c == '{' || c == '[') {
      // Bounded so that a hostile body cannot exhaust the stack.
      if (depth >= kMaxDepth) fail("nesting too deep");
      return c == '{' ? object(depth) : array(depth);
    }
    if (pos_ < s_.size() && c == '"') return Value(str());
    if (pos_ < s_.size() && (c == 't' || c == 'f' || c == 'n')) return literal(c);
    return number();
  }

 private:
  [[noreturn]] void fail(const char* msg) const {
    throw std::runtime_error(fmt::format("json: {} at offset {}", msg, pos_));
  }

  void skip_ws() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // Consumes one byte (the end of the text reads as a NUL byte).
  char take() {
    if (pos_ >= s_.size()) {
      // The cursor moves even past the end, so callers report through fail_past_end, which pulls
      // it back to the text's length.
      ++pos_;
      return '\0';
    }
    return s_[pos_++];
  }

  Value object(int depth) {
    ++pos_;
    Value v = Value::make_object();
    skip_ws();
    if (peek('}')) {
      ++pos_;
      return v;
    }
    for (;;) {
      skip_ws();
      if (!peek('"')) fail("expected key string");
      std::string key = str();
      skip_ws();
      if (take() != ':') fail_past_end("expected :");
      Value member = value(depth + 1);
      // The first of two equal keys wins, in `object` and `order` alike. The key is passed as a
      // copy here because the next line still moves it.
      auto [at, added] = v.object.try_emplace(key, std::move(member));
      if (added) v.order.push_back(std::move(key));
      skip_ws();
      char c = take();
      if (c == ',') continue;
      if (c == '}') return v;
      fail_past_end("expected , or }");
    }
  }

  Value array(int depth) {
    ++pos_;
    Value v = Value::make_array();
    skip_ws();
    if (peek(']')) {
      ++pos_;
      return v;
    }
    for (;;) {
      // A value must follow each comma: in "[1,]" the bracket reaches number(), which throws.
      v.array.push_back(value(depth + 1));
      skip_ws();
      char c = take();
      if (c == ',') continue;
      if (c == ']') return v;
      fail_past_end("expected , or ]");
    }
  }

  // After `take` ran past the end the offset reported is the text's length.
  [[noreturn]] void fail_past_end(const char* msg) {
    if (pos_ > s_.size()) pos_ = s_.size();
    fail(msg);
  }

  Value literal(char first) {
    const char* word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    // Stops at the first differing byte, so "fals e" reports offset 4. What follows the word is
    // not looked at.
    for (const char* p = word; *p; ++p) {
      if (pos_ >= s_.size() || s_[pos_] != *p) fail("bad literal");
      ++pos_;
    }
    if (first == 'n') return Value();
    return Value(first == 't');
  }

  Value number() {
    std::size_t start = pos_;
    if (peek('-')) ++pos_;
    while (pos_ < s_.size() && is_number_byte(s_[pos_])) ++pos_;
    // The cursor has passed the whole run, though the conversion may use just its start: "1-2"
    // reads as 1. strtod also needs the terminating NUL that this copy supplies.
    std::string run(s_.substr(start, pos_ - start));
    std::size_t used = 0;
    const double d = read_double(run, used);
    Value v(d);
    // A plain whole number keeps its exact digits when they fit 64 bits.
    std::string_view lead(run.data(), used);
    bool digits_only = !lead.empty();
    std::size_t first = (!lead.empty() && lead[0] == '-') ? 1 : 0;
    if (first == lead.size()) digits_only = false;
    for (std::size_t i = first; i < lead.size() && digits_only; ++i)
      if (lead[i] < '0' || lead[i] > '9') digits_only = false;
    // "-0" stays a double only, because an integer would lose its sign.
    if (digits_only && !(d == 0 && first == 1)) {
      std::int64_t n = 0;
      auto [ptr, ec] = std::from_chars(lead.data(), lead.data() + lead.size(), n);
      // A number beyond 64 bits, such as 9223372036854775808, fails here and keeps just its
      // double.
      if (ec == std::errc() && ptr == lead.data() + lead.size()) {
        v.integral = true;
        v.integer = n;
      }
    }
    return v;
  }

  std::uint32_t hex4() {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
      char c = take();
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail_past_end("bad \\u hex");
      }
      u = (u << 4) | d;
    }
    return u;
  }

  // Entered with the cursor on the opening quotation mark. Unescaped bytes, control characters
  // included, are copied unchanged.
  std::string str() {
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 2 <= s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            pos_ += 2;
            std::uint32_t low = hex4();
            // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8_append(out, cp);
          break;
        }
        default: fail("bad escape");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

void dump_number(std::string& out, const Value& v) {
  // The exact integer counts only while it still agrees with `number`, so a caller who changes
  // `number` alone gets the new value written.
  if (v.integral && static_cast<double>(v.integer) == v.number) {
    out += fmt::format("{}", v.integer);
    return;
  }
  if (!std::isfinite(v.number)) {
    // JSON has no spelling for these.
    out += "null";
    return;
  }
  char buf[64];
  // Picks the shorter of plain and exponent notation, so 1e20 becomes "1e+20". The shortest form
  // of a double takes at most 24 characters, well within the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, v.number);
  out.append(buf, r.ptr);
}

void dump(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case Kind::Number: dump_number(out, v); return;
    case Kind::String:
      out += '"';
      json_escape_into(out, v.string);
      out += '"';
      return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.array) {
        if (!first) out += ',';
        first = false;
        dump(out, e);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      // Walks the sorted map, not `order`, so equal objects give equal text whatever order their
      // keys came in.
      for (const auto& [k, m] : v.object) {
        if (!first) out += ',';
        first = false;
        out += '"';
        json_escape_into(out, k);
        out += "\":";
        dump(out, m);
      }
      out += '}';
      return;
    }
  }
  out += "null";
}

}  // namespace

Value parse(const std::string& text) {
  Parser p(text);
  return p.value();
}

// The result owns its strings, so it may outlive `text`.
Value parse_prefix(std::string_view text) {
  Parser p(text);
  return p.value();
}

Value parse_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("json: cannot open " + path);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse(text);
}

}  // namespace vnxp::json

namespace vnxp {

std::string json_dump(const json::Value& v) {
  std::string out;
  json::dump(out, v);
  return out;
}

namespace {

// Four digits is a minimum width, so callers split anything above 0xFFFF first.
void append_u_escape(std::string& out, std::uint32_t u) { out += fmt::format("\\u{:04x}", u); }

// Writes the character that starts at `i` (not ASCII, or DEL) as \u escapes:
// a surrogate pair beyond U+FFFF, \ufffd for a byte that starts no
// well-formed sequence. Returns the bytes it took.
std::size_t escape_beyond_ascii(std::string& out, std::string_view s, std::size_t i) {
  const std::size_t n = utf8_valid_length(s, i);
  if (n == 0) {
    append_u_escape(out, 0xFFFD);
    // Taking a single byte lets the scan resume at the next one, which may start a good character.
    return 1;
  }
  const auto lead = static_cast<unsigned char>(s[i]);
  // Keeps the payload bits of the first byte; the loop adds six from each later one. E2 82 AC
  // gives 2, then 0x82, then 0x20AC.
  std::uint32_t cp = n == 1 ? lead : n == 2 ? (lead & 0x1Fu) : n == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  if (cp >= 0x10000) {
    // The reverse of the reader's pairing: 0x1F600 leaves 0xF600, whose upper bits give D83D and
    // lower ten DE00.
    append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
    append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
  } else {
    append_u_escape(out, cp);
  }
  return n;
}

}  // namespace

void json_escape_into(std::string& out, std::string_view s, EscapeStyle style) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* short_form = nullptr;
    switch (c) {
      case '"': short_form = "\\\""; break;
      case '\\': short_form = "\\\\"; break;
      case '\n': short_form = "\\n"; break;
      case '\r': short_form = "\\r"; break;
      case '\t': short_form = "\\t"; break;
      case '\b': short_form = style.short_bf ? "\\b" : nullptr; break;
      case '\f': short_form = style.short_bf ? "\\f" : nullptr; break;
      default: break;
    }
    if (short_form) {
      out += short_form;
      ++i;
    } else if (c < 0x20) {
      append_u_escape(out, c);
      ++i;
    } else if (c < 0x7F || !style.ascii) {
      out += static_cast<char>(c);
      ++i;
    } else {
      i += escape_beyond_ascii(out, s, i);
    }
  }
}

std::string json_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  json_escape_into(out, s);
  return out;
}

}  // namespace vnxp

// The server's own JSON value, reader and compact writer.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vnxp::json {

enum class Kind : std::uint32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

// The kind as messages name it: "null", "a boolean", "a number", "a string",
// "an array" or "an object".
const char* kind_text(Kind k);

// One JSON value. All fields exist in every value; those that do not belong to
// its kind stay empty. Object members are kept in ascending key order.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> array;
  std::map<std::string, Value> object;
  // The object's keys in the order they were first read or set. Consumers
  // that must give members back in the writer's order (a chat template
  // writing a client's tool definition) walk this list; code that edits
  // `object` directly may leave keys out of it, so such consumers follow it
  // with the remaining keys in `object`'s order.
  std::vector<std::string> order;
  // A number read or built from a whole number that fits 64 bits keeps its
  // exact value here as well, so the writer can give back every digit
  // (a double holds only 15-17 of them). `number` is always set too.
  bool integral = false;
  std::int64_t integer = 0;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind(Kind::Bool), boolean(b) {}
  Value(double d) : kind(Kind::Number), number(d) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : kind(Kind::Number), number(static_cast<double>(i)) {
    if constexpr (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t)) {
      integral = true;
      integer = static_cast<std::int64_t>(i);
    } else if (i <= static_cast<I>(INT64_MAX)) {
      integral = true;
      integer = static_cast<std::int64_t>(i);
    }
  }
  Value(std::string s) : kind(Kind::String), string(std::move(s)) {}
  Value(const char* s) : kind(Kind::String), string(s) {}

  static Value make_array() {
    Value v;
    v.kind = Kind::Array;
    return v;
  }
  static Value make_object() {
    Value v;
    v.kind = Kind::Object;
    return v;
  }

  // Member `key` of an object, or the shared null value. Never inserts.
  const Value& operator[](const std::string& key) const;
  // Element `index` of an array, or the shared null value.
  const Value& operator[](std::size_t index) const;
  std::size_t size() const { return kind == Kind::Array ? array.size() : object.size(); }
  bool has(const std::string& key) const { return object.find(key) != object.end(); }

  // Builders: a null value becomes an array (object) on first use.
  Value& push(Value v);
  Value& set(const std::string& key, Value v);  // replaces an existing member
};

extern const Value kNull;

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kMaxDepth = 512;

// Reads one value from the start of `text`; what follows it is ignored.
// Throws std::runtime_error ("json: <message> at offset <n>") or the number
// conversion's std::invalid_argument / std::out_of_range.
Value parse(const std::string& text);
// The same for a view: reads one value from its start (for searching inside a
// larger text without copying it).
Value parse_prefix(std::string_view text);
Value parse_file(const std::string& path);

}  // namespace vnxp::json

namespace vnxp {

// Compact JSON text: no whitespace, members in key order, numbers in their
// shortest form that reads back to the same value.
std::string json_dump(const json::Value& v);
// How a string's body is escaped. Quotation mark, backslash, \n, \r and \t
// always take their short escapes and other control characters \u00XX.
struct EscapeStyle {
  // \b and \f as short escapes, as Python's json module writes them (else
  // \u0008 and \u000c).
  bool short_bf = false;
  // Only printable ASCII as is, every other character as \uXXXX (a surrogate
  // pair beyond U+FFFF), as Python's ensure_ascii; each byte that starts no
  // well-formed UTF-8 sequence becomes \ufffd. Off: bytes from 0x7F up are
  // copied as they are.
  bool ascii = false;
};
// Appends the body of a JSON string literal for `s`, without the quotation
// marks.
void json_escape_into(std::string& out, std::string_view s, EscapeStyle style = {});
// The body of a JSON string literal for `s` in the default style.
std::string json_escape(const std::string& s);

}  // namespace vnxp

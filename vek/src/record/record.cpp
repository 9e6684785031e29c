/*
 * Builds the nodes of the neutral tree, words the reading errors, and supplies the codecs for
 * single values. A codec's read function checks the node's kind, converts it into `out`, and on
 * failure returns an error made by Ctx, which adds the key path and the node's position. Ctx is
 * copied for each step down the tree, so the format and the text-hiding flag reach the nested
 * readers. Write functions return only a Value, so a value that cannot be written travels as an
 * Invalid node until an emitter meets it.
 */
#include "record/record.hpp"
#include "util/utf8.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace vek::record {

Value Value::of_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::of_int(std::int64_t i) {
  Value v;
  v.kind = Kind::Int;
  v.negative = i < 0;
  // Negating in unsigned arithmetic gives the lowest i64 its magnitude of 2^63, where negating the
  // signed value would overflow.
  v.magnitude = i < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(i)
                      : static_cast<std::uint64_t>(i);
  v.int_type = "i64";
  return v;
}

Value Value::of_uint(std::uint64_t u, std::string type_name) {
  Value v;
  v.kind = Kind::Int;
  v.magnitude = u;
  v.int_type = std::move(type_name);
  return v;
}

Value Value::of_double(double d) {
  Value v;
  v.kind = Kind::Float;
  v.number = d;
  return v;
}

Value Value::of_float(float f) {
  Value v;
  v.kind = Kind::Float;
  // Widening a float to double is exact, so float_text can narrow it again without loss.
  v.number = f;
  v.single = true;
  return v;
}

Value Value::of_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::seq(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Seq;
  v.items = std::move(items);
  return v;
}

Value Value::map() {
  Value v;
  v.kind = Kind::Map;
  return v;
}

Value Value::invalid(std::string why) {
  Value v;
  v.kind = Kind::Invalid;
  v.text = std::move(why);
  return v;
}

Value& Value::set(std::string key, Value v) {
  // Appends even if the key is already there. The returned reference lasts only until the next
  // entry is added, which may move the vector's storage.
  entries.emplace_back(of_string(std::move(key)), std::move(v));
  return entries.back().second;
}

// An unquoted YAML key matches by its written text whatever its kind, so find("8") meets the key
// 8. The pointer leads into `entries` and dies when they are reallocated.
const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k.kind == Kind::String && k.text == key) return &v;
    if (k.plain && k.text == key) return &v;
  }
  return nullptr;
}

std::string detail::int_text(const Value& v) {
  // A zero magnitude prints as "0" even when `negative` is set.
  return v.negative && v.magnitude ? fmt::format("-{}", v.magnitude)
                                   : fmt::format("{}", v.magnitude);
}

namespace {

using detail::int_text;

std::string float_text(const Value& v) {
  if (std::isnan(v.number)) return "NaN";
  if (std::isinf(v.number)) return v.number < 0 ? "-inf" : "inf";
  // Narrowing first keeps the digits short: 0.1f gives "0.1", while its widened double gives
  // "0.10000000149011612".
  return v.single ? shortest(static_cast<float>(v.number)) : shortest(v.number);
}

// Quotes a text the way the messages show found strings.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Makes a float text look like a float: "1" -> "1.0", "1e+20" -> "1.0e+20".
std::string with_point(std::string s) {
  if (s.find_first_of(".na") != std::string::npos) return s;  // has a point, or nan/inf
  auto e = s.find('e');
  if (e == std::string::npos) return s + ".0";
  return s.substr(0, e) + ".0" + s.substr(e);
}

}  // namespace

std::string shortest(double v) {
  // to_chars without a precision writes the shortest round-trip form, at most 24 characters for a
  // double, so the buffer cannot run out.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return with_point(std::string(buf, r.ptr));
}

std::string shortest(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return with_point(std::string(buf, r.ptr));
}

std::string describe(const Value& v, bool hide_text) {
  switch (v.kind) {
    case Value::Kind::Null: return "unit value";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Int: return fmt::format("integer `{}`", int_text(v));
    case Value::Kind::Float: return fmt::format("floating point `{}`", float_text(v));
    case Value::Kind::String: return hide_text ? "string" : "string " + quote_text(v.text);
    case Value::Kind::Seq: return "sequence";
    case Value::Kind::Map: return "map";
    case Value::Kind::Datetime: return fmt::format("datetime `{}`", v.text);
    case Value::Kind::Invalid: return "invalid value";
  }
  // Reached only if `kind` holds no listed enumerator; the switch has no default.
  return "value";
}

std::string shown_key(std::string_view key) {
  bool plain = !key.empty() && key.size() <= 64;
  // The bytes are taken as unsigned because isalnum is undefined for negative values. "mlx.port"
  // comes back unchanged; "a b" and an empty key become "<key>".
  for (unsigned char c : key) plain = plain && (std::isalnum(c) || c == '_' || c == '-' || c == '.');
  return plain ? std::string(key) : std::string("<key>");
}

std::string ReadError::text() const {
  std::string out = path.empty() ? message : path + ": " + message;
  if (mark.line > 0) out += fmt::format(" at line {} column {}", mark.line, mark.column);
  return out;
}

Ctx Ctx::child(std::string_view key) const {
  Ctx c = *this;
  // No dot is put before a key at the root: "" and "mlx" give "mlx", then "port" gives "mlx.port".
  c.path = path.empty() ? std::string(key) : path + "." + std::string(key);
  return c;
}

Ctx Ctx::index(size_t i) const {
  Ctx c = *this;
  c.path = fmt::format("{}[{}]", path, i);
  return c;
}

ReadError Ctx::error(std::string message, const Value& at) const {
  // The path comes from this context but the position from `at`, which may be a key rather than
  // its value.
  return ReadError{std::move(message), path, at.mark};
}

ReadError Ctx::invalid_type(const Value& found, std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", describe(found, hide_text), expected), found);
}

namespace detail {

bool is_record_empty(const Value& v, Source source) {
  // An explicit `~` has `empty` unset, so it fails this test and the record reader reports "unit
  // value".
  if (source == Source::Yaml && v.kind == Value::Kind::Null && v.empty) return true;
  // The record reader then treats the datetime as a mapping without entries: defaults apply, and a
  // required field is reported missing.
  if (source == Source::Toml && v.kind == Value::Kind::Datetime) return true;
  return false;
}

ReadError invalid_length(const Ctx& ctx, const Value& at, size_t given, const std::string& name,
                         size_t fields) {
  return ctx.error(fmt::format("invalid length {}, expected struct {} with {} element{}", given,
                               name, fields, fields == 1 ? "" : "s"),
                   at);
}

namespace {
std::string one_of(const std::vector<std::string>& names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}
}  // namespace

ReadError unknown_field(const Ctx& ctx, const Value& at, const std::string& key,
                        const std::vector<std::string>& expected) {
  // The found key comes from the document and is dropped; the expected names come from the
  // record's own description and may be shown.
  if (ctx.hide_text) return ctx.error(fmt::format("unknown field, {}", one_of(expected)), at);
  return ctx.error(fmt::format("unknown field `{}`, {}", key, one_of(expected)), at);
}

ReadError unknown_variant(const Ctx& ctx, const Value& at, const std::string& found,
                          const std::vector<std::string>& expected) {
  // one_of speaks of fields when its list is empty, so that case gets its own wording here.
  std::string tail = expected.empty() ? "there are no variants" : one_of(expected);
  if (ctx.hide_text) return ctx.error(fmt::format("unknown variant, {}", tail), at);
  return ctx.error(fmt::format("unknown variant `{}`, {}", found, tail), at);
}

std::optional<std::string> key_text(const Value& key) {
  // Tested before the kinds below, so an unquoted key such as 010 keeps its spelling instead of
  // being reprinted as a number.
  if (key.kind == Value::Kind::String || key.plain) return key.text;
  if (key.kind == Value::Kind::Bool || key.kind == Value::Kind::Int ||
      key.kind == Value::Kind::Float) {
    // Keys built in code, or JSON-ish keys that are not texts.
    return key.kind == Value::Kind::Bool ? std::string(key.boolean ? "true" : "false")
           : key.kind == Value::Kind::Int ? int_text(key)
                                          : float_text(key);
  }
  return std::nullopt;
}

// Stricter than key_text: a number or boolean counts as text only when it is an unquoted YAML
// scalar. In JSON, 8 yields nothing and the string codec reports an invalid type.
std::optional<std::string> text_of(const Value& v, Source source) {
  if (v.kind == Value::Kind::String) return v.text;
  // An unquoted YAML scalar of any kind is a text as written.
  if (source == Source::Yaml && v.plain && v.kind != Value::Kind::Seq &&
      v.kind != Value::Kind::Map)
    return v.text;
  return std::nullopt;
}

}  // namespace detail

// ---- Scalar codecs ----

Codec<bool> boolean() {
  Codec<bool> c;
  c.expecting = "a boolean";
  c.read = [](const Value& v, bool& out, const Ctx& ctx) -> Status {
    if (v.kind != Value::Kind::Bool) return std::unexpected(ctx.invalid_type(v, "a boolean"));
    out = v.boolean;
    return {};
  };
  c.write = [](const bool& b) { return Value::of_bool(b); };
  return c;
}

Codec<std::string> string_named(std::string expecting) {
  Codec<std::string> c;
  c.expecting = expecting;
  // `expecting` is captured by value because the returned codec outlives this call.
  c.read = [expecting](const Value& v, std::string& out, const Ctx& ctx) -> Status {
    auto text = detail::text_of(v, ctx.source);
    if (!text) return std::unexpected(ctx.invalid_type(v, expecting));
    out = std::move(*text);
    return {};
  };
  c.write = [](const std::string& s) { return Value::of_string(s); };
  return c;
}

Codec<std::string> string() { return string_named("a string"); }

namespace {
template <class U>
Codec<U> unsigned_codec(std::string name) {
  Codec<U> c;
  c.expecting = name;
  c.read = [name](const Value& v, U& out, const Ctx& ctx) -> Status {
    if (v.kind != Value::Kind::Int) return std::unexpected(ctx.invalid_type(v, name));
    // Compared at 64 bits before the cast, which would otherwise wrap: for u16, 65535 passes and
    // 65536 fails. Negative zero is accepted as 0.
    if ((v.negative && v.magnitude) || v.magnitude > std::numeric_limits<U>::max()) {
      return std::unexpected(
          ctx.error(fmt::format("invalid value: {}, expected {}", describe(v), name), v));
    }
    out = static_cast<U>(v.magnitude);
    return {};
  };
  // The type name travels with the value so that an emitter can name it when the format cannot
  // hold the number.
  c.write = [name](const U& u) { return Value::of_uint(u, name); };
  return c;
}
}  // namespace

Codec<std::string> path() {
  // Reading is the same as for other texts; only the expectation and the write function differ.
  Codec<std::string> c = string_named("path string");
  c.write = [](const std::string& s) {
    // The write function has no error result, so the reason is carried in the tree.
    if (!util::utf8::valid(s)) return Value::invalid("path contains invalid UTF-8 characters");
    return Value::of_string(s);
  };
  return c;
}

Codec<std::uint16_t> u16() { return unsigned_codec<std::uint16_t>("u16"); }
Codec<std::uint32_t> u32() { return unsigned_codec<std::uint32_t>("u32"); }
// `name` changes only the messages and the type name on written values; the range stays 64 bits.
Codec<std::uint64_t> u64(std::string name) { return unsigned_codec<std::uint64_t>(name); }

Codec<std::int64_t> i64() {
  Codec<std::int64_t> c;
  c.expecting = "i64";
  c.read = [](const Value& v, std::int64_t& out, const Ctx& ctx) -> Status {
    if (v.kind != Value::Kind::Int) return std::unexpected(ctx.invalid_type(v, "i64"));
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative side reaches one further: a magnitude of 2^63 is allowed with a minus sign and
    // refused without it.
    if (v.magnitude > kMax + (v.negative ? 1 : 0)) {
      return std::unexpected(
          ctx.error(fmt::format("invalid value: {}, expected i64", describe(v)), v));
    }
    // The subtraction wraps in unsigned arithmetic and the cast brings it back: 5 becomes 2^64 -
    // 5, then -5. This also works for the lowest i64.
    out = v.negative ? static_cast<std::int64_t>(std::uint64_t(0) - v.magnitude)
                     : static_cast<std::int64_t>(v.magnitude);
    return {};
  };
  c.write = [](const std::int64_t& i) { return Value::of_int(i); };
  return c;
}

namespace {
template <class F>
Status read_number(const Value& v, F& out, const Ctx& ctx, std::string_view name) {
  if (v.kind == Value::Kind::Float) {
    out = static_cast<F>(v.number);
    return {};
  }
  if (v.kind == Value::Kind::Int) {
    // Magnitudes above 2^53 may be rounded to the nearest double; this is not treated as an error.
    double d = static_cast<double>(v.magnitude);
    // The sign is applied after the conversion because `magnitude` is unsigned: -3 is held as 3
    // and becomes 3.0, then -3.0.
    out = static_cast<F>(v.negative ? -d : d);
    return {};
  }
  return std::unexpected(ctx.invalid_type(v, name));
}
}  // namespace

Codec<float> f32() {
  Codec<float> c;
  c.expecting = "f32";
  c.read = [](const Value& v, float& out, const Ctx& ctx) { return read_number(v, out, ctx, "f32"); };
  // of_float marks the value as 32-bit, which of_double would not.
  c.write = [](const float& f) { return Value::of_float(f); };
  return c;
}

Codec<double> f64() {
  Codec<double> c;
  c.expecting = "f64";
  c.read = [](const Value& v, double& out, const Ctx& ctx) { return read_number(v, out, ctx, "f64"); };
  c.write = [](const double& d) { return Value::of_double(d); };
  return c;
}

Codec<Value> any() {
  Codec<Value> c;
  c.expecting = "any value";
  c.read = [](const Value& v, Value& out, const Ctx&) -> Status {
    // Copies the whole subtree with its marks and flags. In a JSON tree only the root carries its
    // `source`, so decoding a kept subtree later needs the format passed to `read`.
    out = v;
    return {};
  };
  c.write = [](const Value& v) { return v; };
  return c;
}

}  // namespace vek::record

#pragma once

// Typed records: one description of a settings record, read from TOML, YAML
// or JSON and written back as TOML or YAML, with the same error texts in
// every format.
//
// Reading happens in two steps. A front end parses text into a neutral
// `Value` tree (`parse_toml`, `parse_yaml`, `parse_json`); a `Codec<T>` then
// turns the tree into a `T`, failing with the reader's texts:
//   "invalid type: {found}, expected {expected}"
//   "invalid value: {found}, expected {expected}"   (an integer out of range)
//   "missing field `{}`", "duplicate field `{}`", "unknown field `{}`, ..."
//   "invalid length {}, expected struct X with N elements"
//   "unknown variant `{}`, expected one of `a`, `b`"
// Writing goes the other way: `Codec<T>::write` builds a `Value` tree and
// `emit_toml` / `emit_yaml` print it, keeping the record's field order.
//
// Example:
//
//   struct Sampling { float temperature = 0.7f; std::optional<std::string> model; };
//
//   const record::Codec<Sampling>& sampling_codec() {
//     static const auto codec = record::Record<Sampling>("Sampling")
//         .field("temperature", &Sampling::temperature, record::f32(), 0.7f)  // default
//         .field("model", &Sampling::model, record::optional(record::string()))
//         .codec();
//     return codec;
//   }
//
//   auto tree = record::parse_toml(text);                 // or parse_yaml / parse_json
//   if (!tree) return fail(tree.error().text());
//   auto s = record::read(sampling_codec(), *tree);        // ReadResult<Sampling>
//   std::string out = *record::emit_toml(sampling_codec().write(*s));
//
// Field rules (the same for every format):
//   - keys match exactly; unknown keys are skipped with their whole value
//     (unless `deny_unknown_fields()`); a key given twice in one mapping
//     fails with "duplicate field `{}`";
//   - a field without a default is required ("missing field `{}`"; the first
//     missing one in declaration order is named), except `optional(...)`
//     fields, which are simply absent;
//   - YAML/JSON null (`~`, `null`, nothing after the colon) reads as absent
//     for `optional(...)`; for a record, a YAML empty value (`key:`) is an
//     empty mapping while an explicit `~` is "unit value";
//   - in YAML, where a text is expected any unquoted scalar gives its text
//     as written (`8`, `true`); a quoted scalar is only ever text;
//   - in TOML a record may also be an array of its values in field order;
//     too few fails with "invalid length {}, expected struct X with N
//     elements" (fields with a default may be left off the end).
//
// Everything here is independent of any parser library: toml++, libyaml
// and nlohmann live only in the front-end sources.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vek::record {

// A position in the source text, 1-based; 0 when unknown.
struct Mark {
  int line = 0;
  int column = 0;
};

// Which front end built a tree; some rules differ by format.
enum class Source { Built, Toml, Yaml, Json };

// A neutral document tree. Mappings keep their document order and may hold
// repeated keys (the record reader reports them).
struct Value {
  enum class Kind { Null, Bool, Int, Float, String, Seq, Map, Datetime, Invalid };

  Kind kind = Kind::Null;
  bool boolean = false;
  // Int: the value is -magnitude when `negative`, else magnitude.
  bool negative = false;
  std::uint64_t magnitude = 0;
  // Float; `single` marks a 32-bit float (written in its own shortest form).
  double number = 0;
  bool single = false;
  // String; YAML scalars of every kind keep their text as written here.
  // Datetime: the text as written. Invalid: why the value cannot be written.
  std::string text;
  // YAML: an unquoted scalar. `empty`: nothing after the colon.
  bool plain = false;
  bool empty = false;
  // Int, for writing: the integer type's name ("u64"), used when a format
  // cannot hold the value.
  std::string int_type;
  std::vector<Value> items;
  std::vector<std::pair<Value, Value>> entries;
  Mark mark;
  // Set on the root by the front end that parsed it; `read` follows it.
  Source source = Source::Built;

  static Value null() { return Value{}; }
  static Value of_bool(bool b);
  static Value of_int(std::int64_t v);
  static Value of_uint(std::uint64_t v, std::string type_name = "u64");
  static Value of_double(double v);
  static Value of_float(float v);
  static Value of_string(std::string s);
  static Value seq(std::vector<Value> items = {});
  static Value map();
  // A value that cannot be written; the emitters fail with `why`.
  static Value invalid(std::string why);

  bool is_null() const { return kind == Kind::Null; }
  bool is_map() const { return kind == Kind::Map; }
  bool is_seq() const { return kind == Kind::Seq; }
  bool is_string() const { return kind == Kind::String; }
  // Appends an entry with a text key (building maps for writing).
  Value& set(std::string key, Value v);
  // The first entry with this text key, or nullptr.
  const Value* find(std::string_view key) const;
};

// How the reader describes a found value: "integer `5`", "string \"x\"",
// "unit value", "sequence", "map", "boolean `true`", "floating point `1.5`".
// With `hide_text` a text is only named ("string"), never shown.
std::string describe(const Value& v, bool hide_text = false);

// A key from a document as it may appear in a message that must not show
// the document's texts: a plain word (letters, digits, "_", "-", ".", at most
// 64 bytes) as written, anything else as "<key>", so a file cannot write
// control sequences to a terminal through a message.
std::string shown_key(std::string_view key);

// A reading failure. `message` is the reader's text; `path` the dotted key
// path ("mlx.port", "identity.system_rules[1]"), empty at the root.
struct ReadError {
  std::string message;
  std::string path;
  Mark mark;
  // "path: message at line L column C", leaving out what is unknown.
  std::string text() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using Status = std::expected<void, ReadError>;

// The state a codec reads under: the format and where in the tree it is.
struct Ctx {
  Source source = Source::Built;
  std::string path;
  // Errors name what was found without showing texts from the document
  // (for files whose content must never be echoed, such as a configuration
  // file that may be a link to a file of secrets).
  bool hide_text = false;
  Ctx child(std::string_view key) const;
  Ctx index(size_t i) const;
  ReadError error(std::string message, const Value& at) const;
  ReadError invalid_type(const Value& found, std::string_view expected) const;
};

// How one type is read and written.
template <class T>
struct Codec {
  // The expectation text in "invalid type" messages: "a string", "u16",
  // "struct PartialMlxConfig".
  std::string expecting;
  std::function<Status(const Value&, T&, const Ctx&)> read;
  std::function<Value(const T&)> write;
  // Set by `optional`: a null reads as absent, a missing field is no error,
  // and an absent value is left out when written.
  bool nullable = false;
  std::function<bool(const T&)> absent;
};

// ---- Scalar codecs ----
Codec<bool> boolean();
Codec<std::string> string();
// Any text, but with its own expectation text (for example "path string").
Codec<std::string> string_named(std::string expecting);
// A path, read from a text; writing fails for a path that is not UTF-8.
Codec<std::string> path();
// Unsigned integers of `bits` width; `name` is the expectation ("u16", "usize").
Codec<std::uint16_t> u16();
Codec<std::uint32_t> u32();
Codec<std::uint64_t> u64(std::string name = "u64");
Codec<std::int64_t> i64();
// Floats take integers too.
Codec<float> f32();
Codec<double> f64();

// A text restricted to named variants: "unknown variant `x`, expected ...".
template <class E>
Codec<E> variants(std::vector<std::pair<std::string, E>> names);

// ---- Compound codecs ----
template <class T>
Codec<std::optional<T>> optional(Codec<T> inner);
template <class T>
Codec<std::vector<T>> list(Codec<T> inner);
// A map from text keys; a key repeated in one YAML/JSON mapping keeps the
// later value. Expectation "a map".
template <class T>
Codec<std::map<std::string, T>> map_of(Codec<T> inner);
// Any tree, unchanged (for free-form parts of a file).
Codec<Value> any();
// A type stored as another: `to` converts what was read, `from` what is
// written (for example a std::filesystem::path kept as a text).
template <class T, class U>
Codec<T> mapped(Codec<U> inner, std::function<T(U)> to, std::function<U(const T&)> from) {
  Codec<T> c;
  c.expecting = inner.expecting;
  auto in = std::make_shared<Codec<U>>(std::move(inner));
  c.read = [in, to](const Value& v, T& out, const Ctx& ctx) -> Status {
    U u{};
    if (auto st = in->read(v, u, ctx); !st) return st;
    out = to(std::move(u));
    return {};
  };
  c.write = [in, from](const T& t) { return in->write(from(t)); };
  return c;
}

// ---- Records ----
template <class T>
class Record {
 public:
  // `name` is the type name used in messages: "struct {name}".
  explicit Record(std::string name) : d_(std::make_shared<Data>()) { d_->name = std::move(name); }

  // A field read from `key` into `member`. Required unless the codec is
  // `optional(...)`.
  template <class M>
  Record& field(std::string key, M T::*member, Codec<M> codec) {
    add<M>(std::move(key), member, std::move(codec), std::nullopt);
    return *this;
  }
  // A field that takes `fallback` when its key is missing.
  template <class M>
  Record& field(std::string key, M T::*member, Codec<M> codec, M fallback) {
    add<M>(std::move(key), member, std::move(codec), std::optional<M>(std::move(fallback)));
    return *this;
  }
  // A field whose default is computed each time its key is missing (for
  // defaults that depend on the environment, such as the home folder).
  template <class M>
  Record& field_or(std::string key, M T::*member, Codec<M> codec, std::function<M()> make) {
    add<M>(std::move(key), member, std::move(codec), std::nullopt);
    auto& f = d_->fields.back();
    f.required = false;
    f.set_default = [member, make = std::move(make)](T& out) { out.*member = make(); };
    return *this;
  }
  // Unknown keys fail with "unknown field `{}`, expected one of ...".
  Record& deny_unknown_fields() {
    d_->deny_unknown = true;
    return *this;
  }
  Codec<T> codec() const;

 private:
  struct FieldDesc {
    std::string key;
    bool required = true;  // no default and not optional
    bool nullable = false;
    std::function<Status(const Value&, T&, const Ctx&)> read;
    std::function<void(T&)> set_default;  // empty: none
    std::function<Value(const T&)> write;
    std::function<bool(const T&)> absent;  // empty: never absent
  };
  struct Data {
    std::string name;
    bool deny_unknown = false;
    std::vector<FieldDesc> fields;
  };

  template <class M>
  void add(std::string key, M T::*member, Codec<M> codec, std::optional<M> fallback);

  std::shared_ptr<Data> d_;
};

// ---- Front ends ----

// How deep every front end lets a document nest ("recursion limit
// exceeded" beyond it), so that no tree is deeper than the code walking it
// can recurse.
inline constexpr int kMaxDepth = 128;

// One TOML document; errors carry the parser's text and position. Nesting
// (table headers, dotted keys, arrays, inline tables) deeper than kMaxDepth
// is refused before the text reaches the parser.
ReadResult<Value> parse_toml(std::string_view text);

struct YamlOptions {
  // An empty document (only blanks or comments) reads as an empty mapping
  // instead of failing with "EOF while parsing a value".
  bool empty_is_empty_map = false;
};
// The first and only YAML document (JSON is read as YAML too). A second
// document fails with "deserializing from YAML containing more than one
// document is not supported"; nesting deeper than 128 with "recursion limit
// exceeded". Anchors and aliases are followed.
ReadResult<Value> parse_yaml(std::string_view text, YamlOptions options = {});

// A strict JSON document; repeated keys are kept for the record reader.
ReadResult<Value> parse_json(std::string_view text);

// Reads a whole tree with a codec, by the rules of the format that parsed it
// (or of `source` when given).
template <class T>
ReadResult<T> read(const Codec<T>& codec, const Value& tree, std::optional<Source> source = std::nullopt,
                   bool hide_text = false) {
  Ctx ctx;
  ctx.source = source.value_or(tree.source);
  ctx.hide_text = hide_text;
  T out{};
  if (auto st = codec.read(tree, out, ctx); !st) return std::unexpected(st.error());
  return out;
}

// Parse and read in one step; the format is taken from `source`.
// `hide_text` as in Ctx.
template <class T>
ReadResult<T> read_text(const Codec<T>& codec, std::string_view text, Source source, bool hide_text = false) {
  ReadResult<Value> tree = source == Source::Toml   ? parse_toml(text)
                           : source == Source::Json ? parse_json(text)
                                                    : parse_yaml(text);
  if (!tree) return std::unexpected(tree.error());
  return read(codec, *tree, source, hide_text);
}

// ---- Writers ----

// TOML text of a mapping: plain values first, then tables and arrays of
// tables in order; arrays of two or more values one element a line (four
// blanks, trailing commas); floats shortest round trip (a 32-bit float is
// widened first, so 0.8f prints 0.800000011920929). Fails with "out-of-range
// value for {} type" for integers beyond the signed 64-bit range and with the
// text of an `invalid` value.
std::expected<std::string, std::string> emit_toml(const Value& root);

// Block-style YAML: nested mappings two blanks deeper, sequence items "- " at
// their key's indentation, "[]" and "{}" for empty ones, texts plain unless
// they would read back as something else. No document marker.
std::expected<std::string, std::string> emit_yaml(const Value& root);

// Shortest decimal text that reads back to the same double / float.
std::string shortest(double v);
std::string shortest(float v);

// ===================== implementation of the templates =====================

namespace detail {
// The record-level steps that do not depend on T.
bool is_record_empty(const Value& v, Source source);
ReadError invalid_length(const Ctx& ctx, const Value& at, size_t given, const std::string& name,
                         size_t fields);
ReadError unknown_field(const Ctx& ctx, const Value& at, const std::string& key,
                        const std::vector<std::string>& expected);
ReadError unknown_variant(const Ctx& ctx, const Value& at, const std::string& found,
                          const std::vector<std::string>& expected);
// The text of a key or a text value; nothing when the value is no text.
std::optional<std::string> key_text(const Value& key);
std::optional<std::string> text_of(const Value& v, Source source);
// An integer value's decimal text.
std::string int_text(const Value& v);
}  // namespace detail

template <class T>
template <class M>
void Record<T>::add(std::string key, M T::*member, Codec<M> codec, std::optional<M> fallback) {
  FieldDesc f;
  f.key = std::move(key);
  f.nullable = codec.nullable;
  f.required = !fallback && !codec.nullable;
  auto c = std::make_shared<Codec<M>>(std::move(codec));
  f.read = [c, member](const Value& v, T& out, const Ctx& ctx) {
    return c->read(v, out.*member, ctx);
  };
  if (fallback) {
    f.set_default = [member, d = std::move(*fallback)](T& out) { out.*member = d; };
  }
  f.write = [c, member](const T& in) { return c->write(in.*member); };
  if (c->absent) f.absent = [c, member](const T& in) { return c->absent(in.*member); };
  d_->fields.push_back(std::move(f));
}

template <class T>
Codec<T> Record<T>::codec() const {
  Codec<T> c;
  c.expecting = "struct " + d_->name;
  auto d = d_;
  c.read = [d, expecting = c.expecting](const Value& v, T& out, const Ctx& ctx) -> Status {
    const auto& fields = d->fields;
    if (v.kind == Value::Kind::Seq && ctx.source == Source::Toml) {
      // Positional form: element N for field N.
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i < v.items.size()) {
          if (auto st = fields[i].read(v.items[i], out, ctx.child(fields[i].key)); !st) return st;
        } else if (fields[i].set_default) {
          fields[i].set_default(out);
        } else {
          return std::unexpected(
              detail::invalid_length(ctx, v, v.items.size(), d->name, fields.size()));
        }
      }
      return {};
    }
    static const Value kEmpty = Value::map();
    const Value* m = &v;
    if (detail::is_record_empty(v, ctx.source)) {
      m = &kEmpty;
    } else if (v.kind != Value::Kind::Map) {
      return std::unexpected(ctx.invalid_type(v, expecting));
    }
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [k, val] : m->entries) {
      auto key = detail::key_text(k);
      if (!key) return std::unexpected(ctx.invalid_type(k, "field identifier"));
      size_t i = 0;
      while (i < fields.size() && fields[i].key != *key) ++i;
      if (i == fields.size()) {
        if (d->deny_unknown) {
          std::vector<std::string> names;
          for (const auto& f : fields) names.push_back(f.key);
          return std::unexpected(detail::unknown_field(ctx, k, *key, names));
        }
        continue;
      }
      if (seen[i]) return std::unexpected(ctx.error("duplicate field `" + *key + "`", k));
      seen[i] = true;
      if (auto st = fields[i].read(val, out, ctx.child(*key)); !st) return st;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      if (fields[i].set_default) {
        fields[i].set_default(out);
      } else if (fields[i].required) {
        return std::unexpected(ctx.error("missing field `" + fields[i].key + "`", v));
      }
    }
    return {};
  };
  c.write = [d](const T& in) {
    Value m = Value::map();
    for (const auto& f : d->fields) {
      if (f.absent && f.absent(in)) continue;
      m.set(f.key, f.write(in));
    }
    return m;
  };
  return c;
}

template <class T>
Codec<std::optional<T>> optional(Codec<T> inner) {
  Codec<std::optional<T>> c;
  c.expecting = inner.expecting;
  c.nullable = true;
  auto in = std::make_shared<Codec<T>>(std::move(inner));
  c.read = [in](const Value& v, std::optional<T>& out, const Ctx& ctx) -> Status {
    if (v.kind == Value::Kind::Null && ctx.source != Source::Toml) {
      out.reset();
      return {};
    }
    T inner_value{};
    if (auto st = in->read(v, inner_value, ctx); !st) return st;
    out = std::move(inner_value);
    return {};
  };
  c.write = [in](const std::optional<T>& v) { return v ? in->write(*v) : Value::null(); };
  c.absent = [](const std::optional<T>& v) { return !v.has_value(); };
  return c;
}

template <class T>
Codec<std::vector<T>> list(Codec<T> inner) {
  Codec<std::vector<T>> c;
  c.expecting = "a sequence";
  auto in = std::make_shared<Codec<T>>(std::move(inner));
  c.read = [in](const Value& v, std::vector<T>& out, const Ctx& ctx) -> Status {
    if (v.kind != Value::Kind::Seq) return std::unexpected(ctx.invalid_type(v, "a sequence"));
    std::vector<T> items;
    items.reserve(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      T item{};
      if (auto st = in->read(v.items[i], item, ctx.index(i)); !st) return st;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  };
  c.write = [in](const std::vector<T>& v) {
    Value s = Value::seq();
    for (const auto& item : v) s.items.push_back(in->write(item));
    return s;
  };
  return c;
}

template <class T>
Codec<std::map<std::string, T>> map_of(Codec<T> inner) {
  Codec<std::map<std::string, T>> c;
  c.expecting = "a map";
  auto in = std::make_shared<Codec<T>>(std::move(inner));
  c.read = [in](const Value& v, std::map<std::string, T>& out, const Ctx& ctx) -> Status {
    std::map<std::string, T> result;
    if (!(v.kind == Value::Kind::Null && v.empty && ctx.source == Source::Yaml)) {
      if (v.kind != Value::Kind::Map) return std::unexpected(ctx.invalid_type(v, "a map"));
      for (const auto& [k, val] : v.entries) {
        auto key = detail::text_of(k, ctx.source);
        if (!key) return std::unexpected(ctx.invalid_type(k, "a string"));
        T item{};
        if (auto st = in->read(val, item, ctx.child(ctx.hide_text ? shown_key(*key) : *key)); !st) return st;
        result[*key] = std::move(item);
      }
    }
    out = std::move(result);
    return {};
  };
  c.write = [in](const std::map<std::string, T>& v) {
    Value m = Value::map();
    for (const auto& [k, item] : v) m.set(k, in->write(item));
    return m;
  };
  return c;
}

template <class E>
Codec<E> variants(std::vector<std::pair<std::string, E>> names) {
  Codec<E> c;
  c.expecting = "a variant name";
  auto table = std::make_shared<std::vector<std::pair<std::string, E>>>(std::move(names));
  c.read = [table](const Value& v, E& out, const Ctx& ctx) -> Status {
    auto text = detail::text_of(v, ctx.source);
    if (!text) return std::unexpected(ctx.invalid_type(v, "a variant name"));
    for (const auto& [name, value] : *table) {
      if (name == *text) {
        out = value;
        return {};
      }
    }
    std::vector<std::string> all;
    for (const auto& entry : *table) all.push_back(entry.first);
    return std::unexpected(detail::unknown_variant(ctx, v, *text, all));
  };
  c.write = [table](const E& e) {
    for (const auto& [name, value] : *table) {
      if (value == e) return Value::of_string(name);
    }
    return Value::invalid("value has no variant name");
  };
  return c;
}

}  // namespace vek::record

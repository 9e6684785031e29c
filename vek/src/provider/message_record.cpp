/*
 * Defines how conversation records are read from and written to record trees, the form shared by
 * the JSON and TOML paths. The codecs for sources, blocks and messages each pair a reader with a
 * writer, and a message hands its content to a list of block codecs. Readers take a map or a
 * positional sequence, skip map keys they do not know, and stop at the first error. Tool inputs
 * pass through two converters between JSON and tree, and a check of what TOML can hold decides how
 * they are written.
 */
#include "provider/message_record.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_depth.hpp"

namespace vek::provider {
namespace {

using record::Ctx;
using record::Source;
using record::Status;
using record::Value;
using nlohmann::json;

record::ReadError missing(const Ctx& ctx, const Value& at, std::string_view field) {
  return ctx.error(fmt::format("missing field `{}`", field), at);
}
record::ReadError duplicate(const Ctx& ctx, const Value& at, std::string_view field) {
  return ctx.error(fmt::format("duplicate field `{}`", field), at);
}
// For a block, n counts the fields present without the tag: ["tool_use","id1"] reports length 1.
record::ReadError short_seq(const Ctx& ctx, const Value& at, size_t n, std::string_view expected) {
  return ctx.error(fmt::format("invalid length {}, expected {}", n, expected), at);
}

// Rebuilds a JSON value from a tree by recursion. The way back is not exact for every kind:
// datetimes become strings, and non-finite floats and invalid nodes become null.
json to_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.boolean;
    case Value::Kind::Int:
      // The tree keeps sign and magnitude apart. Subtracting in unsigned arithmetic also covers
      // the lowest value: a magnitude of 9223372036854775808 wraps to itself and casts to the
      // int64_t minimum, where negating a signed value would overflow.
      if (v.negative) return static_cast<int64_t>(0 - v.magnitude);
      if (v.magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return v.magnitude;
      return static_cast<int64_t>(v.magnitude);
    case Value::Kind::Float:
      if (!std::isfinite(v.number)) return nullptr;
      return v.number;
    case Value::Kind::String:
    case Value::Kind::Datetime: return v.text;
    case Value::Kind::Seq: {
      json a = json::array();
      for (const auto& i : v.items) a.push_back(to_json(i));
      return a;
    }
    case Value::Kind::Map: {
      json o = json::object();
      for (const auto& [k, val] : v.entries) {
        auto key = record::detail::key_text(k);
        // A key for which key_text gives nothing falls back to its text field. Assigning through
        // operator[] means the last of several equal keys wins.
        o[key.value_or(k.text)] = to_json(val);
      }
      return o;
    }
    case Value::Kind::Invalid: return nullptr;
  }
  return nullptr;
}

// Signed, unsigned and floating numbers go through separate constructors, so an integer above the
// int64_t range is not forced through a signed or floating type. Null, binary and discarded values
// end up as null.
Value to_tree(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean: return Value::of_bool(j.get<bool>());
    case json::value_t::number_integer: return Value::of_int(j.get<int64_t>());
    case json::value_t::number_unsigned: return Value::of_uint(j.get<uint64_t>());
    case json::value_t::number_float: return Value::of_double(j.get<double>());
    case json::value_t::string: return Value::of_string(j.get<std::string>());
    case json::value_t::array: {
      Value s = Value::seq();
      for (const auto& i : j) s.items.push_back(to_tree(i));
      return s;
    }
    case json::value_t::object: {
      Value m = Value::map();
      for (const auto& [k, val] : j.items()) m.set(k, to_tree(val));
      return m;
    }
    default: return Value::null();
  }
}

// One unsuitable value at any depth rules out the whole input, since the writer chooses one form
// for all of it. An empty array or object passes.
bool holdable(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary: return false;
    case json::value_t::number_unsigned:
      // 9223372036854775807 passes and 9223372036854775808 does not. Signed numbers need no check
      // because they already fit.
      return j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    case json::value_t::number_float: return std::isfinite(j.get<double>());
    case json::value_t::array:
      for (const auto& i : j)
        if (!holdable(i)) return false;
      return true;
    case json::value_t::object:
      for (const auto& [k, v] : j.items())
        if (!holdable(v)) return false;
      return true;
    default: return true;
  }
}

// ---- ImageSource ----

Status read_source(const Value& v, ImageSource& out, const Ctx& ctx) {
  const auto& str = record::string();
  // The two arrays run in parallel, and their order is also the order of the positional form, so a
  // change to one needs the same change to the other. Values are stored as they are read, so a
  // failure can leave out partly filled.
  std::string* fields[] = {&out.type, &out.media_type, &out.data};
  static constexpr std::string_view kNames[] = {"type", "media_type", "data"};
  if (v.kind == Value::Kind::Seq) {
    for (size_t i = 0; i < 3; ++i) {
      // Elements past the third are ignored; a sequence of two fails at i = 2 with length 2.
      if (i >= v.items.size()) return std::unexpected(short_seq(ctx, v, i, "struct ImageSource with 3 elements"));
      if (auto st = str.read(v.items[i], *fields[i], ctx.index(i)); !st) return st;
    }
    return {};
  }
  if (v.kind != Value::Kind::Map) return std::unexpected(ctx.invalid_type(v, "struct ImageSource"));
  bool seen[3] = {};
  for (const auto& [k, val] : v.entries) {
    auto key = record::detail::key_text(k);
    if (!key) continue;
    for (size_t i = 0; i < 3; ++i) {
      if (*key != kNames[i]) continue;
      if (seen[i]) return std::unexpected(duplicate(ctx, k, kNames[i]));
      seen[i] = true;
      if (auto st = str.read(val, *fields[i], ctx.child(kNames[i])); !st) return st;
    }
  }
  // Checked after the whole map, so keys may come in any order; the first absent name in table
  // order is reported.
  for (size_t i = 0; i < 3; ++i)
    if (!seen[i]) return std::unexpected(missing(ctx, v, kNames[i]));
  return {};
}

Value write_source(const ImageSource& s) {
  Value m = Value::map();
  m.set("type", Value::of_string(s.type));
  m.set("media_type", Value::of_string(s.media_type));
  m.set("data", Value::of_string(s.data));
  return m;
}

// ---- ContentBlock ----

constexpr std::string_view kTags[] = {"text", "tool_use", "tool_result", "image"};

// The index into kTags is the tag number used by fields_of, build and kExpect, and it matches the
// variant's own index. Matching is exact, so "Text" is refused.
Status read_tag(const Value& v, size_t& tag, const Ctx& ctx) {
  auto t = record::detail::text_of(v, ctx.source);
  if (!t) return std::unexpected(ctx.invalid_type(v, "variant identifier"));
  for (size_t i = 0; i < 4; ++i) {
    if (*t == kTags[i]) {
      tag = i;
      return {};
    }
  }
  return std::unexpected(ctx.error(
      fmt::format("unknown variant `{}`, expected one of `text`, `tool_use`, `tool_result`, `image`", *t), v));
}

// The fields of each variant, in declaration order.
struct FieldSpec {
  std::string_view name;
  // Any takes a value of every kind, null included, and OptBool is the one kind that may be absent
  // from a map.
  enum Kind { Text, OptBool, Any, Source } kind;
};
constexpr FieldSpec kText[] = {{"text", FieldSpec::Text}};
constexpr FieldSpec kToolUse[] = {{"id", FieldSpec::Text}, {"name", FieldSpec::Text}, {"input", FieldSpec::Any}};
constexpr FieldSpec kToolResult[] = {
    {"tool_use_id", FieldSpec::Text}, {"content", FieldSpec::Text}, {"is_error", FieldSpec::OptBool}};
constexpr FieldSpec kImage[] = {{"source", FieldSpec::Source}};

// Holding area for fields while a block is being read, so one loop can serve every variant. Text
// fields land at their index in the field table, which is why they must occupy the first two
// places there.
struct Slots {
  std::string text[2];
  json input;
  std::optional<bool> flag;
  ImageSource source;
};

Status read_field(const FieldSpec& f, size_t index, const Value& v, Slots& s, const Ctx& ctx) {
  switch (f.kind) {
    case FieldSpec::Text: return record::string().read(v, s.text[index], ctx);
    case FieldSpec::OptBool: {
      static const auto codec = record::optional(record::boolean());
      return codec.read(v, s.flag, ctx);
    }
    // Every tree converts to some JSON value, so no error is returned, and an explicit null counts
    // as a present input.
    case FieldSpec::Any: s.input = to_json(v); return {};
    case FieldSpec::Source: return read_source(v, s.source, ctx);
  }
  return {};
}

ContentBlock build(size_t tag, Slots&& s) {
  switch (tag) {
    case 0: return ContentBlock::text(std::move(s.text[0]));
    case 1: return ContentBlock::tool_use(std::move(s.text[0]), std::move(s.text[1]), JsonValue(std::move(s.input)));
    case 2: return ContentBlock::tool_result(std::move(s.text[0]), std::move(s.text[1]), s.flag);
    default: return ContentBlock::image(std::move(s.source));
  }
}

// The spans point at constexpr tables with static storage, so they stay valid after the return.
std::span<const FieldSpec> fields_of(size_t tag) {
  switch (tag) {
    case 0: return kText;
    case 1: return kToolUse;
    case 2: return kToolResult;
    default: return kImage;
  }
}

// Reads a block from either form, and writes out only once everything has been read, so a failed
// read leaves it as it was. The tag comes first in the sequence form and may stand anywhere in the
// map form.
Status read_block(const Value& v, ContentBlock& out, const Ctx& ctx) {
  Slots slots;
  size_t tag = 0;
  if (v.kind == Value::Kind::Seq) {
    static constexpr std::string_view kExpect[] = {
        "struct variant ContentBlock::Text with 1 element", "struct variant ContentBlock::ToolUse with 3 elements",
        "struct variant ContentBlock::ToolResult with 3 elements",
        "struct variant ContentBlock::Image with 1 element"};
    if (v.items.empty()) return std::unexpected(missing(ctx, v, "type"));
    if (auto st = read_tag(v.items[0], tag, ctx.index(0)); !st) return st;
    auto fields = fields_of(tag);
    size_t have = v.items.size() - 1;
    // All fields are needed here, even the flag: ["tool_result","t","c"] has only two after the
    // tag and fails with length 2. Further elements are ignored.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= have) return std::unexpected(short_seq(ctx, v, i, kExpect[tag]));
      if (auto st = read_field(fields[i], i, v.items[i + 1], slots, ctx.index(i + 1)); !st) return st;
    }
    out = build(tag, std::move(slots));
    return {};
  }
  if (v.kind != Value::Kind::Map) return std::unexpected(ctx.invalid_type(v, "internally tagged enum ContentBlock"));

  // A first pass only looks for the tag, because it decides which field table the second pass
  // uses.
  const Value* tag_value = nullptr;
  for (const auto& [k, val] : v.entries) {
    if (record::detail::key_text(k) != "type") continue;
    if (tag_value) return std::unexpected(duplicate(ctx, k, "type"));
    tag_value = &val;
  }
  if (!tag_value) return std::unexpected(missing(ctx, v, "type"));
  if (auto st = read_tag(*tag_value, tag, ctx.child("type")); !st) return st;

  auto fields = fields_of(tag);
  bool seen[3] = {};
  const Value* input_json = nullptr;
  for (const auto& [k, val] : v.entries) {
    auto key = record::detail::key_text(k);
    if (!key || *key == "type") continue;
    // Set aside instead of parsed at once, because input may still follow and takes precedence
    // when both are present. For the other variants this key is just unknown and skipped.
    if (tag == 1 && *key == "input_json") {
      if (input_json) return std::unexpected(duplicate(ctx, k, "input_json"));
      input_json = &val;
      continue;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (*key != fields[i].name) continue;
      if (seen[i]) return std::unexpected(duplicate(ctx, k, fields[i].name));
      seen[i] = true;
      if (auto st = read_field(fields[i], i, val, slots, ctx.child(*key)); !st) return st;
    }
  }
  // The stored JSON text of an input that TOML cannot hold as a table.
  if (tag == 1 && !seen[2] && input_json) {
    std::string textv;
    if (auto st = record::string().read(*input_json, textv, ctx.child("input_json")); !st) return st;
    // Text nested past the bound keeps its upper levels only: what lies
    // deeper is dropped while parsing (the parser itself does not recurse),
    // so the value never copies or prints past the bound, and the rest of
    // the conversation still loads.
    json parsed;
    if (util::json_nesting_fault(textv)) {
      const auto limit = static_cast<int>(util::kMaxPeerJsonDepth);
      parsed = json::parse(
          textv, [limit](int depth, json::parse_event_t, json&) { return depth <= limit; }, false);
    } else {
      // With exceptions off, malformed text comes back discarded and is reported below rather than
      // thrown.
      parsed = json::parse(textv, nullptr, false);
    }
    if (parsed.is_discarded())
      return std::unexpected(ctx.child("input_json").error("invalid value: string, expected JSON text", *input_json));
    slots.input = std::move(parsed);
    // Marks input as found, so the check for missing fields accepts it.
    seen[2] = true;
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].kind != FieldSpec::OptBool) return std::unexpected(missing(ctx, v, fields[i].name));
  out = build(tag, std::move(slots));
  return {};
}

Value write_block(const ContentBlock& block) {
  Value m = Value::map();
  m.set("type", Value::of_string(std::string(block.type())));
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, ContentBlock::Text>) {
          m.set("text", Value::of_string(b.text));
        } else if constexpr (std::is_same_v<T, ContentBlock::ToolUse>) {
          m.set("id", Value::of_string(b.id));
          m.set("name", Value::of_string(b.name));
          // The whole input goes one way or the other. {"limit":null} becomes the text
          // {"limit":null} under input_json, while an empty object is stored under input as a
          // table.
          if (toml_can_hold(b.input)) {
            m.set("input", json_to_tree(b.input));
          } else {
            m.set("input_json", Value::of_string(b.input.dump()));
          }
        } else if constexpr (std::is_same_v<T, ContentBlock::ToolResult>) {
          m.set("tool_use_id", Value::of_string(b.tool_use_id));
          m.set("content", Value::of_string(b.content));
          if (b.is_error) m.set("is_error", Value::of_bool(*b.is_error));
        } else {
          m.set("source", write_source(b.source));
        }
      },
      block.value);
  return m;
}

// ---- ApiMessage ----

Status read_message(const Value& v, ApiMessage& out, const Ctx& ctx) {
  // Made on the first call, not during static initialization, so the block codec it needs can be
  // built on demand.
  static const auto blocks = record::list(content_block_codec());
  if (v.kind == Value::Kind::Seq) {
    constexpr std::string_view kExpect = "struct ApiMessage with 2 elements";
    if (v.items.empty()) return std::unexpected(short_seq(ctx, v, 0, kExpect));
    if (auto st = record::string().read(v.items[0], out.role, ctx.index(0)); !st) return st;
    // Checked after the role is read, so ["user"] reports length 1, and a bad role is reported
    // ahead of the missing content.
    if (v.items.size() < 2) return std::unexpected(short_seq(ctx, v, 1, kExpect));
    return blocks.read(v.items[1], out.content, ctx.index(1));
  }
  if (v.kind != Value::Kind::Map) return std::unexpected(ctx.invalid_type(v, "struct ApiMessage"));
  bool seen_role = false, seen_content = false;
  for (const auto& [k, val] : v.entries) {
    auto key = record::detail::key_text(k);
    if (key == "role") {
      if (seen_role) return std::unexpected(duplicate(ctx, k, "role"));
      seen_role = true;
      if (auto st = record::string().read(val, out.role, ctx.child("role")); !st) return st;
    } else if (key == "content") {
      if (seen_content) return std::unexpected(duplicate(ctx, k, "content"));
      seen_content = true;
      if (auto st = blocks.read(val, out.content, ctx.child("content")); !st) return st;
    }
  }
  if (!seen_role) return std::unexpected(missing(ctx, v, "role"));
  if (!seen_content) return std::unexpected(missing(ctx, v, "content"));
  return {};
}

Value write_message(const ApiMessage& m) {
  Value out = Value::map();
  out.set("role", Value::of_string(m.role));
  Value content = Value::seq();
  for (const auto& b : m.content) content.items.push_back(write_block(b));
  out.set("content", std::move(content));
  return out;
}

}  // namespace

record::Value json_to_tree(const JsonValue& value) { return to_tree(value.get()); }
JsonValue tree_to_json(const record::Value& tree) { return JsonValue(to_json(tree)); }
bool toml_can_hold(const JsonValue& value) { return holdable(value.get()); }

// The codecs are function-local statics: each is built on first use, with initialization guarded
// against concurrent callers, and callers may keep the reference instead of copying the codec.
const record::Codec<ImageSource>& image_source_codec() {
  static const record::Codec<ImageSource> c{"struct ImageSource", read_source, write_source};
  return c;
}

const record::Codec<ContentBlock>& content_block_codec() {
  static const record::Codec<ContentBlock> c{"internally tagged enum ContentBlock", read_block, write_block};
  return c;
}

const record::Codec<ApiMessage>& message_codec() {
  static const record::Codec<ApiMessage> c{"struct ApiMessage", read_message, write_message};
  return c;
}

const record::Codec<std::vector<ApiMessage>>& messages_codec() {
  static const auto c = record::list(message_codec());
  return c;
}

}  // namespace vek::provider

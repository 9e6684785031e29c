#include "provider/message_json.hpp"

#include <fmt/format.h>

namespace vek::provider {
namespace {

using nlohmann::json;

Error invalid_type(const json& found, std::string_view expected) {
  return Error::json(fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected));
}
Error missing_field(std::string_view name) { return Error::json(fmt::format("missing field `{}`", name)); }
Error invalid_length(size_t n, std::string_view expected) {
  return Error::json(fmt::format("invalid length {}, expected {}", n, expected));
}

constexpr std::string_view kBlockTags[] = {"text", "tool_use", "tool_result", "image"};

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return Unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// `is_error`: null means absent (JSON readers only ever see null from JSON).
Result<std::optional<bool>> read_opt_bool(const json& v) {
  if (v.is_null()) return std::optional<bool>{};
  if (!v.is_boolean()) return Unexpected(invalid_type(v, "a boolean"));
  return std::optional<bool>(v.get<bool>());
}

// Reads the named fields of an object: each key is checked as it comes
// (wrong kinds fail at once), keys naming no field are skipped, and the
// missing-field check follows the declared order.
struct FieldReader {
  const json& obj;
  Result<const json*> required(std::string_view name) const {
    auto it = obj.find(name);
    if (it == obj.end()) return Unexpected(missing_field(name));
    return &*it;
  }
  const json* optional(std::string_view name) const {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
  }
};

Result<ImageSource> read_source_object(const json& v) {
  FieldReader r{v};
  // Kind checks go first in key order, then presence in field order.
  for (auto& [k, val] : v.items()) {
    if ((k == "type" || k == "media_type" || k == "data") && !val.is_string())
      return Unexpected(invalid_type(val, "a string"));
  }
  ImageSource s;
  for (auto [name, out] : {std::pair{"type", &s.type}, {"media_type", &s.media_type}, {"data", &s.data}}) {
    auto f = r.required(name);
    if (!f) return Unexpected(f.error());
    *out = (*f)->get<std::string>();
  }
  return s;
}

Result<ImageSource> read_source_array(const json& v) {
  ImageSource s;
  std::string* outs[] = {&s.type, &s.media_type, &s.data};
  for (size_t i = 0; i < 3; ++i) {
    if (i >= v.size()) return Unexpected(invalid_length(i, "struct ImageSource with 3 elements"));
    auto t = read_string(v[i]);
    if (!t) return Unexpected(t.error());
    *outs[i] = std::move(*t);
  }
  return s;
}

Result<ContentBlock> read_block_object(const json& v, size_t tag) {
  FieldReader r{v};
  // Kind checks of the known fields in key order (skipping unknown keys).
  for (auto& [k, val] : v.items()) {
    if (k == "type") continue;
    switch (tag) {
      case 0:
        if (k == "text" && !val.is_string()) return Unexpected(invalid_type(val, "a string"));
        break;
      case 1:
        if ((k == "id" || k == "name") && !val.is_string()) return Unexpected(invalid_type(val, "a string"));
        break;
      case 2:
        if ((k == "tool_use_id" || k == "content") && !val.is_string())
          return Unexpected(invalid_type(val, "a string"));
        if (k == "is_error" && !val.is_null() && !val.is_boolean())
          return Unexpected(invalid_type(val, "a boolean"));
        break;
      default:
        if (k == "source") {
          if (!val.is_object() && !val.is_array())
            return Unexpected(invalid_type(val, "struct ImageSource"));
          auto s = image_source_from_json(val);
          if (!s) return Unexpected(s.error());
        }
        break;
    }
  }
  switch (tag) {
    case 0: {
      auto t = r.required("text");
      if (!t) return Unexpected(t.error());
      return ContentBlock::text((*t)->get<std::string>());
    }
    case 1: {
      auto id = r.required("id");
      if (!id) return Unexpected(id.error());
      auto name = r.required("name");
      if (!name) return Unexpected(name.error());
      auto input = r.required("input");
      if (!input) return Unexpected(input.error());
      return ContentBlock::tool_use((*id)->get<std::string>(), (*name)->get<std::string>(), **input);
    }
    case 2: {
      auto id = r.required("tool_use_id");
      if (!id) return Unexpected(id.error());
      auto content = r.required("content");
      if (!content) return Unexpected(content.error());
      std::optional<bool> is_error;
      if (const json* e = r.optional("is_error"); e && e->is_boolean()) is_error = e->get<bool>();
      return ContentBlock::tool_result((*id)->get<std::string>(), (*content)->get<std::string>(), is_error);
    }
    default: {
      auto src = r.required("source");
      if (!src) return Unexpected(src.error());
      auto s = image_source_from_json(**src);
      if (!s) return Unexpected(s.error());
      return ContentBlock::image(std::move(*s));
    }
  }
}

Result<ContentBlock> read_block_array(const json& v, size_t tag) {
  static constexpr std::string_view kExpect[] = {
      "struct variant ContentBlock::Text with 1 element",
      "struct variant ContentBlock::ToolUse with 3 elements",
      "struct variant ContentBlock::ToolResult with 3 elements",
      "struct variant ContentBlock::Image with 1 element"};
  static constexpr size_t kCount[] = {1, 3, 3, 1};
  size_t have = v.size() - 1;  // the tag is element 0
  // Elements are read in order; a wrong kind fails where it stands, a short
  // array where it ends.
  auto elem = [&](size_t i) -> const json& { return v[i + 1]; };
  for (size_t i = 0; i < kCount[tag]; ++i) {
    if (i >= have) return Unexpected(invalid_length(i, kExpect[tag]));
    const json& e = elem(i);
    bool text_field = (tag == 0) || (tag == 1 && i < 2) || (tag == 2 && i < 2);
    if (text_field && !e.is_string()) return Unexpected(invalid_type(e, "a string"));
    if (tag == 2 && i == 2) {
      auto b = read_opt_bool(e);
      if (!b) return Unexpected(b.error());
    }
    if (tag == 3) {
      auto s = image_source_from_json(e);
      if (!s) return Unexpected(s.error());
    }
  }
  switch (tag) {
    case 0: return ContentBlock::text(elem(0).get<std::string>());
    case 1: return ContentBlock::tool_use(elem(0).get<std::string>(), elem(1).get<std::string>(), elem(2));
    case 2:
      return ContentBlock::tool_result(elem(0).get<std::string>(), elem(1).get<std::string>(),
                                       *read_opt_bool(elem(2)));
    default: return ContentBlock::image(*image_source_from_json(elem(0)));
  }
}

Result<size_t> read_tag(const json& t) {
  if (!t.is_string()) return Unexpected(invalid_type(t, "variant identifier"));
  const auto& s = t.get_ref<const std::string&>();
  for (size_t i = 0; i < 4; ++i)
    if (s == kBlockTags[i]) return i;
  return Unexpected(Error::json(fmt::format(
      "unknown variant `{}`, expected one of `text`, `tool_use`, `tool_result`, `image`", s)));
}

}  // namespace

std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return fmt::format("string {:?}", v.get<std::string>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "bytes";
  }
}

json to_json_value(const ImageSource& s) {
  return json{{"data", s.data}, {"media_type", s.media_type}, {"type", s.type}};
}

json to_json_value(const ContentBlock& block) {
  json j = json::object();
  j["type"] = std::string(block.type());
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, ContentBlock::Text>) {
          j["text"] = b.text;
        } else if constexpr (std::is_same_v<T, ContentBlock::ToolUse>) {
          j["id"] = b.id;
          j["name"] = b.name;
          j["input"] = b.input.get();
        } else if constexpr (std::is_same_v<T, ContentBlock::ToolResult>) {
          j["tool_use_id"] = b.tool_use_id;
          j["content"] = b.content;
          if (b.is_error) j["is_error"] = *b.is_error;
        } else {
          j["source"] = to_json_value(b.source);
        }
      },
      block.value);
  return j;
}

json to_json_value(const ApiMessage& m) {
  json content = json::array();
  for (const auto& b : m.content) content.push_back(to_json_value(b));
  return json{{"content", std::move(content)}, {"role", m.role}};
}

json to_json_value(const std::vector<ApiMessage>& messages) {
  json out = json::array();
  for (const auto& m : messages) out.push_back(to_json_value(m));
  return out;
}

void to_json(json& j, const ImageSource& s) { j = to_json_value(s); }
void to_json(json& j, const ContentBlock& b) { j = to_json_value(b); }
void to_json(json& j, const ApiMessage& m) { j = to_json_value(m); }

Result<ImageSource> image_source_from_json(const json& v) {
  if (v.is_object()) return read_source_object(v);
  if (v.is_array()) return read_source_array(v);
  return Unexpected(invalid_type(v, "struct ImageSource"));
}

Result<ContentBlock> content_block_from_json(const json& v) {
  if (v.is_object()) {
    auto t = v.find("type");
    if (t == v.end()) return Unexpected(missing_field("type"));
    auto tag = read_tag(*t);
    if (!tag) return Unexpected(tag.error());
    return read_block_object(v, *tag);
  }
  if (v.is_array()) {
    if (v.empty()) return Unexpected(missing_field("type"));
    auto tag = read_tag(v[0]);
    if (!tag) return Unexpected(tag.error());
    return read_block_array(v, *tag);
  }
  return Unexpected(invalid_type(v, "internally tagged enum ContentBlock"));
}

namespace {
Result<std::vector<ContentBlock>> read_blocks(const json& v) {
  if (!v.is_array()) return Unexpected(invalid_type(v, "a sequence"));
  std::vector<ContentBlock> out;
  out.reserve(v.size());
  for (const auto& b : v) {
    auto block = content_block_from_json(b);
    if (!block) return Unexpected(block.error());
    out.push_back(std::move(*block));
  }
  return out;
}
}  // namespace

Result<ApiMessage> message_from_json(const json& v) {
  if (v.is_object()) {
    // Kind checks in key order, presence in field order.
    for (auto& [k, val] : v.items()) {
      if (k == "role" && !val.is_string()) return Unexpected(invalid_type(val, "a string"));
      if (k == "content" && !val.is_array()) return Unexpected(invalid_type(val, "a sequence"));
    }
    auto role = v.find("role");
    if (role == v.end()) return Unexpected(missing_field("role"));
    auto content = v.find("content");
    if (content == v.end()) return Unexpected(missing_field("content"));
    auto blocks = read_blocks(*content);
    if (!blocks) return Unexpected(blocks.error());
    return ApiMessage{role->get<std::string>(), std::move(*blocks)};
  }
  if (v.is_array()) {
    constexpr std::string_view kExpect = "struct ApiMessage with 2 elements";
    if (v.empty()) return Unexpected(invalid_length(0, kExpect));
    auto role = read_string(v[0]);
    if (!role) return Unexpected(role.error());
    if (v.size() < 2) return Unexpected(invalid_length(1, kExpect));
    auto blocks = read_blocks(v[1]);
    if (!blocks) return Unexpected(blocks.error());
    return ApiMessage{std::move(*role), std::move(*blocks)};
  }
  return Unexpected(invalid_type(v, "struct ApiMessage"));
}

Result<std::vector<ApiMessage>> messages_from_json(const json& v) {
  if (!v.is_array()) return Unexpected(invalid_type(v, "a sequence"));
  std::vector<ApiMessage> out;
  out.reserve(v.size());
  for (const auto& m : v) {
    auto msg = message_from_json(m);
    if (!msg) return Unexpected(msg.error());
    out.push_back(std::move(*msg));
  }
  return out;
}

json tool_functions(const std::vector<ToolDef>& tools) {
  json out = json::array();
  for (const auto& t : tools) {
    out.push_back(json{{"type", "function"},
                       {"function", json{{"name", t.name},
                                         {"description", t.description},
                                         {"parameters", t.input_schema.get()}}}});
  }
  return out;
}

}  // namespace vek::provider

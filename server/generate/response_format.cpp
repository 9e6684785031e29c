/*
 * Turns a request's response_format into a kind plus optional schema, and later judges generated
 * text against it. Judging runs in stages: parse the text, require one object with nothing but
 * whitespace after it, then, for json_schema only, compare its members with the schema. That
 * comparison covers top-level required names and property types; nested schemas are not descended
 * into.
 */
#include "server/generate/response_format.h"

#include <cmath>
#include <exception>

namespace vnxp {

ResponseFormat parse_response_format(const json::Value& body) {
  ResponseFormat out;
  if (body.kind != json::Kind::Object || !body.has("response_format")) return out;
  const json::Value& rf = body["response_format"];
  const json::Value& type = rf["type"];
  // An absent or non-string type leaves the default format instead of raising an error, as does an
  // unrecognised name below.
  if (type.kind != json::Kind::String) return out;
  if (type.string == "json_object") {
    out.kind = ResponseFormat::json_object;
  } else if (type.string == "json_schema") {
    out.kind = ResponseFormat::json_schema;
    out.schema = rf["json_schema"]["schema"];
  }
  return out;
}

namespace {

bool type_matches(const std::string& type, const json::Value& v) {
  if (type == "string") return v.kind == json::Kind::String;
  if (type == "number") return v.kind == json::Kind::Number;
  // Numbers compare by value, so 3.0 passes as an integer and 3.5 does not.
  if (type == "integer") return v.kind == json::Kind::Number && v.number == std::floor(v.number);
  if (type == "boolean") return v.kind == json::Kind::Bool;
  if (type == "object") return v.kind == json::Kind::Object;
  if (type == "array") return v.kind == json::Kind::Array;
  if (type == "null") return v.kind == json::Kind::Null;
  // Unknown type names constrain nothing.
  return true;
}

// Whether only whitespace follows the object that starts the text. The
// reader stops after one value, so text trailing it must be refused here.
bool object_fills_text(const std::string& text) {
  // Relies on the caller having parsed the text as an object already, so bracket kinds need no
  // matching here.
  size_t i = text.find('{');
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      // For {"a":[1]} x the depth goes 1, 2, 1, 0 and stops at index 8; the x at index 10 then
      // refuses the text.
      break;
    }
  }
  for (++i; i < text.size(); ++i)
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') return false;
  return true;
}

}  // namespace

bool schema_ok(const json::Value& value, const json::Value& schema) {
  const json::Value& required = schema["required"];
  if (required.kind == json::Kind::Array) {
    for (const json::Value& name : required.array)
      if (name.kind != json::Kind::String || value.kind != json::Kind::Object || !value.has(name.string)) return false;
  }
  const json::Value& props = schema["properties"];
  if (props.kind != json::Kind::Object || props.object.empty() || value.kind != json::Kind::Object ||
      value.object.empty())
    return true;
  // Members of the JSON value type are kept in ascending byte order.
  for (const auto& [name, prop] : props.object) {
    // A missing property passes here; only the required list demands presence.
    if (!value.has(name) || !prop.has("type")) continue;
    const json::Value& type = prop["type"];
    if (type.kind != json::Kind::String) continue;
    if (!type_matches(type.string, value[name])) return false;
  }
  return true;
}

bool validate_output(const std::string& text, const ResponseFormat& format) {
  if (format.kind == ResponseFormat::none) return true;
  json::Value v;
  try {
    v = json::parse(text);
  } catch (const std::exception&) {
    return false;
  }
  if (v.kind != json::Kind::Object || !object_fills_text(text)) return false;
  if (format.kind == ResponseFormat::json_object) return true;
  return schema_ok(v, format.schema);
}

}  // namespace vnxp

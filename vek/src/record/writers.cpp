// The TOML and YAML emitters. Both keep the tree's entry order, which is the
// records' field order, so written files read in a fixed, documented order.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "record/record.hpp"
#include "record/toml_text.hpp"

namespace vek::record {
namespace {

using Out = std::expected<std::string, std::string>;

using detail::int_text;

// A key that key_text gives no text for becomes the empty string, which toml_key and yaml_text
// both write as a pair of quotes.
std::string key_of(const Value& k) {
  auto t = detail::key_text(k);
  return t ? *t : std::string();
}

// ---------------------------------------------------------------- TOML


std::string toml_key(std::string_view k) {
  // Letters, digits, '_' and '-' may stand unquoted. A dot forces quotes, since a bare a.b would
  // read back as key b inside table a. The cast matters because isalnum is undefined for negative
  // char values, which UTF-8 bytes can be.
  bool bare = !k.empty();
  for (char c : k) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) bare = false;
  }
  return bare ? std::string(k) : toml_string(k);
}

// Chooses between [[name]] sections and an inline array. One element that is not a map is enough
// for the inline form, so [{a = 1}, 2] stays a single value. An empty sequence is written as [],
// because without elements no section header would show the key.
bool is_table_array(const Value& v) {
  if (v.kind != Value::Kind::Seq || v.items.empty()) return false;
  for (const auto& item : v.items) {
    if (item.kind != Value::Kind::Map) return false;
  }
  return true;
}

bool is_table_like(const Value& v) { return v.kind == Value::Kind::Map || is_table_array(v); }

std::string toml_float(const Value& v) {
  if (std::isnan(v.number)) return "nan";
  if (std::isinf(v.number)) return v.number < 0 ? "-inf" : "inf";
  // A 32-bit float is widened and printed in the shortest form of the
  // 64-bit value, so 0.8f becomes 0.800000011920929.
  return shortest(v.number);
}

// Renders the right-hand side of a key. toml_table has already taken out maps and arrays of maps,
// so the Map case is reached through recursion alone, for maps inside mixed or nested arrays.
// Nested calls pass false, so just the outermost array is spread over several lines.
Out toml_inline(const Value& v, bool multiline_arrays) {
  switch (v.kind) {
    // TOML has no null. As an array element it is an error, while the Map case below and
    // toml_table leave a null entry out.
    case Value::Kind::Null: return std::unexpected(std::string("unsupported unit value"));
    case Value::Kind::Bool: return std::string(v.boolean ? "true" : "false");
    case Value::Kind::Int:
      // Sign and magnitude are kept apart, and TOML integers are signed 64-bit. A positive
      // magnitude may reach 9223372036854775807; a negative one may be one larger, which is the
      // minimum of the type.
      if (!v.negative && v.magnitude > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::unexpected(
            fmt::format("out-of-range value for {} type", v.int_type.empty() ? "u64" : v.int_type));
      }
      if (v.negative && v.magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) {
        return std::unexpected(std::string("out-of-range value for i64 type"));
      }
      return int_text(v);
    case Value::Kind::Float: return toml_float(v);
    case Value::Kind::String: return toml_string(v.text);
    case Value::Kind::Datetime: return v.text;
    case Value::Kind::Invalid: return std::unexpected(v.text);
    case Value::Kind::Seq: {
      std::vector<std::string> parts;
      for (const auto& item : v.items) {
        auto s = toml_inline(item, false);
        if (!s) return s;
        parts.push_back(*s);
      }
      // Two or more elements get a line each with a trailing comma, which TOML allows in arrays.
      // Shorter arrays stay on one line: [1] or [].
      if (parts.size() < 2 || !multiline_arrays) {
        std::string out = "[";
        for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
        return out + "]";
      }
      std::string out = "[\n";
      for (const auto& p : parts) out += "    " + p + ",\n";
      return out + "]";
    }
    case Value::Kind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : v.entries) {
        if (item.kind == Value::Kind::Null) continue;
        auto s = toml_inline(item, false);
        if (!s) return s;
        out += (first ? " " : ", ") + toml_key(key_of(k)) + " = " + *s;
        first = false;
      }
      return out + (first ? "}" : " }");
    }
  }
  return std::unexpected(std::string("unsupported value"));
}

// Quotes part by part, so the path {a, b.c} gives a."b.c" and the dot in the second name opens no
// further level.
std::string header_path(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) out += (i ? "." : "") + toml_key(path[i]);
  return out;
}

// Writes the plain values of a table, then its tables and arrays of tables.
std::expected<void, std::string> toml_table(const Value& t, std::vector<std::string>& path,
                                            std::string& out) {
  // Plain values have to come before the subtables: key lines after a [header] belong to that
  // header's table, so a value written late would land in the wrong one.
  for (const auto& [k, v] : t.entries) {
    if (v.kind == Value::Kind::Null || is_table_like(v)) continue;
    auto s = toml_inline(v, true);
    if (!s) return std::unexpected(s.error());
    out += toml_key(key_of(k)) + " = " + *s + "\n";
  }
  for (const auto& [k, v] : t.entries) {
    if (!is_table_like(v)) continue;
    // The whole recursion shares one path, so this push must be matched by the pop below. An error
    // returns without popping, which is harmless because emit_toml then drops the path and the
    // text.
    path.push_back(key_of(k));
    if (v.kind == Value::Kind::Map) {
      if (!out.empty()) out += "\n";
      out += "[" + header_path(path) + "]\n";
      if (auto r = toml_table(v, path, out); !r) return r;
    } else {
      for (const auto& item : v.items) {
        if (!out.empty()) out += "\n";
        out += "[[" + header_path(path) + "]]\n";
        if (auto r = toml_table(item, path, out); !r) return r;
      }
    }
    path.pop_back();
  }
  return {};
}

// ---------------------------------------------------------------- YAML

bool looks_numeric(std::string_view s) {
  // Looks at the start alone and so catches more than numbers: -5, .5, 0x1F, 1.2.3 and 2024-01-01
  // all count. Needless quotes leave the text unchanged, while a missed number would read back as
  // another type.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i < s.size() && s[i] == '.') ++i;
  return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
}

// True when a text can be written unquoted and still reads back as the same
// text, by YAML 1.2 readers and by YAML 1.1 readers alike.
bool plain_safe(std::string_view s) {
  if (s.empty()) return false;
  static const char* const kReserved[] = {
      "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "yes", "Yes", "YES", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF",
      "y", "Y", "n", "N", ".inf", ".Inf", ".INF", "-.inf", "+.inf", ".nan", ".NaN", ".NAN", "<<", "="};
  for (const char* r : kReserved) {
    if (s == r) return false;
  }
  if (looks_numeric(s)) return false;
  // In first place these characters can begin a YAML construct such as a list item, an alias or
  // quoted text. Further in, ": " would end a key and " #" would open a comment. Reading s[0]
  // relies on the empty check above.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` ").find(s[0]) != std::string_view::npos) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string yaml_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string yaml_text(std::string_view s) { return plain_safe(s) ? std::string(s) : yaml_quoted(s); }

Out yaml_scalar(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return std::string("null");
    case Value::Kind::Bool: return std::string(v.boolean ? "true" : "false");
    case Value::Kind::Int: return int_text(v);
    case Value::Kind::Float:
      if (std::isnan(v.number)) return std::string(".nan");
      if (std::isinf(v.number)) return std::string(v.number < 0 ? "-.inf" : ".inf");
      // A value marked single is narrowed before printing, so 0.8f comes out as 0.8 here, unlike
      // in the TOML writer.
      return v.single ? shortest(static_cast<float>(v.number)) : shortest(v.number);
    case Value::Kind::String: return yaml_text(v.text);
    // A date starts with a digit, so plain_safe turns it down and it is written in quotes; readers
    // with a timestamp type then leave it as text.
    case Value::Kind::Datetime: return yaml_text(v.text);
    case Value::Kind::Invalid: return std::unexpected(v.text);
    default: return std::unexpected(std::string("not a scalar"));
  }
}

std::expected<void, std::string> yaml_node(const Value& v, size_t indent, std::string& out);

// Writes a block item: the node after "- " or after "key:".
std::expected<void, std::string> yaml_map_body(const Value& m, size_t indent, std::string& out) {
  std::string pad(indent, ' ');
  for (const auto& [k, v] : m.entries) {
    out += pad + yaml_text(key_of(k)) + ":";
    if (v.kind == Value::Kind::Map && !v.entries.empty()) {
      out += "\n";
      if (auto r = yaml_map_body(v, indent + 2, out); !r) return r;
    } else if (v.kind == Value::Kind::Seq && !v.items.empty()) {
      // A list keeps the indent of its key, which YAML accepts because the dashes mark the items.
      // A nested map needs the two extra spaces.
      out += "\n";
      if (auto r = yaml_node(v, indent, out); !r) return r;
    } else {
      out += " ";
      if (auto r = yaml_node(v, indent, out); !r) return r;
    }
  }
  return {};
}

// On success the output ends with a newline, so callers add none. Block maps and lists write their
// own padding; scalars, {} and [] continue the line the caller began, and indent has no effect on
// them.
std::expected<void, std::string> yaml_node(const Value& v, size_t indent, std::string& out) {
  if (v.kind == Value::Kind::Map) {
    if (v.entries.empty()) {
      out += "{}\n";
      return {};
    }
    return yaml_map_body(v, indent, out);
  }
  if (v.kind == Value::Kind::Seq) {
    if (v.items.empty()) {
      out += "[]\n";
      return {};
    }
    std::string pad(indent, ' ');
    for (const auto& item : v.items) {
      if ((item.kind == Value::Kind::Map && !item.entries.empty()) ||
          (item.kind == Value::Kind::Seq && !item.items.empty())) {
        // Render one level deeper, then put the dash in place of the first
        // line's indentation: "- key: v\n  key2: v".
        std::string inner;
        if (auto r = yaml_node(item, indent + 2, inner); !r) return r;
        // At indent 0 the inner text starts with two spaces; cutting indent + 2 = 2 characters
        // puts the first key right after the dash, while later lines keep their padding and line
        // up beneath it.
        out += pad + "- " + inner.substr(indent + 2);
      } else {
        out += pad + "- ";
        if (auto r = yaml_node(item, indent + 2, out); !r) return r;
      }
    }
    return {};
  }
  auto s = yaml_scalar(v);
  if (!s) return std::unexpected(s.error());
  out += *s + "\n";
  return {};
}

}  // namespace

std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::expected<std::string, std::string> emit_toml(const Value& root) {
  if (root.kind != Value::Kind::Map) return std::unexpected(std::string("a TOML document must be a table"));
  std::string out;
  std::vector<std::string> path;
  if (auto r = toml_table(root, path, out); !r) return std::unexpected(r.error());
  return out;
}

// Takes a root of any kind, since a YAML document may be a lone scalar or a list.
std::expected<std::string, std::string> emit_yaml(const Value& root) {
  std::string out;
  if (auto r = yaml_node(root, 0, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace vek::record

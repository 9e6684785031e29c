// The TOML front end: toml++ parses, this file turns its tables into the
// neutral tree, in document order.
#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "record/record.hpp"

namespace vek::record {
namespace {

// toml++ builds dotted keys and table headers of any depth, and its tree
// recurses once per level when it is torn down, so a small file of
// "a.a.a..." ends the process. This scan measures the nesting of the text
// before toml++ sees it: the parts of the current table header, the dotted
// parts of each key and the open arrays and inline tables. It may count more
// than the document holds, never less. Returns the line of the first place
// deeper than the limit, or 0.
int too_deep_line(std::string_view text) {
  struct Open {
    char kind;  // '[' array, '{' inline table
    int inner;  // an array: the depth of its elements; a table: of its keys' base
  };
  std::vector<Open> open;
  int header = 0;     // the keys' base under the current table header
  int key_parts = 0;  // dots in the key being read
  int cur = 0;        // depth of the value being read
  bool in_key = true;
  bool line_start = true;
  int line = 1;
  const size_t n = text.size();
  size_t i = 0;
  auto skip_string = [&](char q) {
    if (i + 2 < n && text[i + 1] == q && text[i + 2] == q) {
      i += 3;
      while (i < n) {
        if (q == '"' && text[i] == '\\') {
          i += 2;
          continue;
        }
        if (text[i] == '\n') ++line;
        if (i + 2 < n && text[i] == q && text[i + 1] == q && text[i + 2] == q) {
          i += 3;
          while (i < n && text[i] == q) ++i;
          return;
        }
        ++i;
      }
      return;
    }
    ++i;
    while (i < n && text[i] != '\n') {
      if (q == '"' && text[i] == '\\') {
        i += 2;
        continue;
      }
      if (text[i++] == q) return;
    }
  };
  auto key_base = [&] { return open.empty() ? header : open.back().inner; };
  while (i < n) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
      if (open.empty()) {
        line_start = true;
        in_key = true;
        key_parts = 0;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (line_start && open.empty() && c == '[') {
      // A table header, [a.b] or [[a.b]] (an array of tables adds a level).
      int parts = 1;
      ++i;
      if (i < n && text[i] == '[') {
        ++parts;
        ++i;
      }
      while (i < n && text[i] != ']' && text[i] != '\n') {
        if (text[i] == '"' || text[i] == '\'') {
          skip_string(text[i]);
          continue;
        }
        if (text[i] == '.') ++parts;
        ++i;
      }
      header = parts;
      if (header > kMaxDepth) return line;
      line_start = false;
      in_key = false;
      continue;
    }
    line_start = false;
    if (c == '"' || c == '\'') {
      skip_string(c);
      continue;
    }
    ++i;
    if (in_key) {
      if (c == '.') {
        ++key_parts;
      } else if (c == '=') {
        in_key = false;
        cur = key_base() + key_parts + 1;
        if (cur > kMaxDepth) return line;
      } else if (c == '}' && !open.empty() && open.back().kind == '{') {
        open.pop_back();  // an empty inline table
        in_key = false;
      }
      continue;
    }
    switch (c) {
      case '[':
        open.push_back(Open{'[', cur + 1});
        cur = cur + 1;
        if (cur > kMaxDepth) return line;
        break;
      case '{':
        open.push_back(Open{'{', cur});
        in_key = true;
        key_parts = 0;
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        break;
      case ',':
        if (open.empty()) break;
        if (open.back().kind == '{') {
          in_key = true;
          key_parts = 0;
        } else {
          cur = open.back().inner;
        }
        break;
      default: break;
    }
  }
  return 0;
}

Mark mark_of(const toml::source_region& r) {
  return Mark{static_cast<int>(r.begin.line), static_cast<int>(r.begin.column)};
}

Value convert(const toml::node& node, int depth);

Value convert_table(const toml::table& t, int depth) {
  Value m = Value::map();
  m.mark = mark_of(t.source());
  struct Entry {
    toml::source_position pos;
    const toml::key* key;
    const toml::node* node;
  };
  std::vector<Entry> order;
  for (auto&& [k, n] : t) order.push_back(Entry{k.source().begin, &k, &n});
  // toml++ keeps keys sorted; the reader wants them as written.
  std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    if (a.pos.line != b.pos.line) return a.pos.line < b.pos.line;
    return a.pos.column < b.pos.column;
  });
  for (const auto& e : order) {
    Value key = Value::of_string(std::string(e.key->str()));
    key.mark = mark_of(e.key->source());
    m.entries.emplace_back(std::move(key), convert(*e.node, depth + 1));
  }
  return m;
}

// Past the limit (which the scan should have caught) a value is left
// invalid, and parse_toml refuses the tree.
Value convert(const toml::node& node, int depth) {
  Value v;
  if (depth > kMaxDepth) return Value::invalid("recursion limit exceeded");
  switch (node.type()) {
    case toml::node_type::table: return convert_table(*node.as_table(), depth);
    case toml::node_type::array: {
      v = Value::seq();
      for (const auto& item : *node.as_array()) v.items.push_back(convert(item, depth + 1));
      break;
    }
    case toml::node_type::string: v = Value::of_string(std::string(*node.value<std::string_view>())); break;
    case toml::node_type::integer: v = Value::of_int(*node.value<std::int64_t>()); break;
    case toml::node_type::floating_point: v = Value::of_double(*node.value<double>()); break;
    case toml::node_type::boolean: v = Value::of_bool(*node.value<bool>()); break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      std::ostringstream out;
      node.visit([&](auto&& n) {
        if constexpr (toml::is_date<decltype(n)> || toml::is_time<decltype(n)> ||
                      toml::is_date_time<decltype(n)>)
          out << *n;  // the date or time itself, as TOML writes it
      });
      v.kind = Value::Kind::Datetime;
      v.text = out.str();
      break;
    }
    default: break;
  }
  v.mark = mark_of(node.source());
  return v;
}

bool has_invalid(const Value& v) {
  if (v.kind == Value::Kind::Invalid) return true;
  for (const auto& item : v.items)
    if (has_invalid(item)) return true;
  for (const auto& [k, val] : v.entries)
    if (has_invalid(val)) return true;
  return false;
}

}  // namespace

ReadResult<Value> parse_toml(std::string_view text) {
  if (int line = too_deep_line(text)) {
    return std::unexpected(ReadError{"recursion limit exceeded", "", Mark{line, 1}});
  }
  try {
    toml::table t = toml::parse(text);
    Value root = convert_table(t, 0);
    if (has_invalid(root)) return std::unexpected(ReadError{"recursion limit exceeded", "", Mark{}});
    root.source = Source::Toml;
    return root;
  } catch (const toml::parse_error& e) {
    ReadError err;
    err.message = std::string(e.description());
    err.mark = mark_of(e.source());
    return std::unexpected(err);
  }
}

}  // namespace vek::record

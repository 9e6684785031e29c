// The TOML front end: toml++ parses, this file turns its tables into the
// neutral tree, in document order.
#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "record/record.hpp"

namespace vek::record {
namespace {

Mark mark_of(const toml::source_region& r) {
  return Mark{static_cast<int>(r.begin.line), static_cast<int>(r.begin.column)};
}

Value convert(const toml::node& node);

Value convert_table(const toml::table& t) {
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
    m.entries.emplace_back(std::move(key), convert(*e.node));
  }
  return m;
}

Value convert(const toml::node& node) {
  Value v;
  switch (node.type()) {
    case toml::node_type::table: return convert_table(*node.as_table());
    case toml::node_type::array: {
      v = Value::seq();
      for (const auto& item : *node.as_array()) v.items.push_back(convert(item));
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
          out << n;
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

}  // namespace

ReadResult<Value> parse_toml(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    Value root = convert_table(t);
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

#include "clients/json_read.hpp"

#include <set>
#include <vector>

namespace vek::clients::json_read {

std::optional<json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  json out = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (out.is_discarded() || duplicate) return std::nullopt;
  return out;
}

std::string parse_error_text(std::string_view text) {
  try {
    json parsed = json::parse(text.begin(), text.end());
    (void)parsed;
    return {};
  } catch (const json::parse_error& e) {
    // The library's text carries an "[json.exception...] " tag first.
    std::string what = e.what();
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos) {
      what.erase(0, p + 2);
    }
    return what;
  }
}

const json* field(const json& record, std::string_view name, size_t position) {
  const json* v = nullptr;
  if (record.is_object()) {
    auto it = record.find(name);
    if (it != record.end()) v = &*it;
  } else if (record.is_array() && position < record.size()) {
    v = &record[position];
  }
  if (v && v->is_null()) return nullptr;
  return v;
}

bool is_record(const json& value, size_t fields) {
  return value.is_object() || (value.is_array() && value.size() <= fields);
}

bool opt_string(const json* v, std::optional<std::string>& out) {
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool opt_u64(const json* v, std::optional<uint64_t>& out) {
  if (!v) return true;
  if (!v->is_number_unsigned()) return false;
  out = v->get<uint64_t>();
  return true;
}

bool opt_bool(const json* v, std::optional<bool>& out) {
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

std::string quoted(std::string_view text) { return dump(json(std::string(text))); }

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace vek::clients::json_read

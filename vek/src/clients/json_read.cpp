#include "clients/json_read.hpp"

#include "http/client.hpp"
#include "util/utf8.hpp"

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

std::optional<std::string> host_message_of(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto text_at = [](const json& obj, const char* name) -> std::optional<std::string> {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto e = value.find("error"); e != value.end() && e->is_object()) {
    if (auto m = text_at(*e, "message")) return m;
  }
  if (auto m = text_at(value, "error")) return m;
  return text_at(value, "message");
}

std::string bounded_text(std::string_view raw, size_t limit) {
  std::string text = util::utf8::lossy(raw);
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  text.resize(util::utf8::boundary_before(text, limit));
  return text;
}

std::string host_message(std::string_view body, size_t limit) {
  json v = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (auto m = v.is_discarded() ? std::nullopt : host_message_of(v)) return bounded_text(*m, limit);
  return bounded_text(body, limit);
}

}  // namespace vek::clients::json_read

namespace vek::clients::json_read {

std::string host_message_of(http::Response& answer) {
  constexpr size_t kMaxErrorBody = 64 << 10;
  std::string body;
  for (;;) {
    auto chunk = answer.read_chunk();
    if (!chunk || !*chunk) break;
    body += **chunk;
    if (body.size() >= kMaxErrorBody) {
      body.resize(kMaxErrorBody);
      break;
    }
  }
  return host_message(body);
}

}  // namespace vek::clients::json_read

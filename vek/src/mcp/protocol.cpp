/*
 * Builds and reads the JSON-RPC messages exchanged with a server, and applies the rules that
 * surround a tool call. The functions keep no state between calls; the one cursor, for a growing
 * event stream, belongs to the caller of take_events. Incoming text is cut into events by the sse
 * functions, matched to its request by id, and turned by reply_result into a result or an error
 * text. The scope, validate and timeout functions work from the server's configuration or a tool's
 * schema. Failures travel as the error side of std::expected, as text.
 */
#include "mcp/protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/json_depth.hpp"

namespace vek::mcp {

namespace protocol {

// A reply without a version counts as agreement to the requested one. Any entry of
// kSupportedVersions is accepted, even an older one: asked for "2025-06-18", an offer of
// "2024-11-05" returns "2024-11-05", and the caller must go on with the returned value.
std::expected<std::string, std::string> negotiate(std::string_view requested,
                                                  const std::optional<std::string>& offered) {
  if (!offered) return std::string(requested);
  for (auto v : kSupportedVersions)
    if (*offered == v) return *offered;
  std::string list;
  for (auto v : kSupportedVersions) list += (list.empty() ? "" : ", ") + std::string(v);
  return std::unexpected(
      fmt::format("MCP: server requires protocol {}, which vek does not implement (supported: {})", *offered, list));
}

Json request(int32_t id, std::string_view method, const Json& params) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
}

Json notification(std::string_view method, const Json& params) {
  return Json{{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
}

Json initialize_params() {
  return Json{{"capabilities", Json::object()},
              {"clientInfo", Json{{"name", "vek"}, {"version", "0.1.0"}}},
              {"protocolVersion", std::string(kRequestedVersion)}};
}

// By default nlohmann's dump throws on invalid UTF-8. With replace, a stray byte becomes U+FFFD
// and the message still goes out.
std::string dump(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A reply that is no object, or has neither error nor result, gives a null result and not a
// failure. The error member is looked at first, so it wins when both are present.
std::expected<Json, std::string> reply_result(const Json& reply) {
  if (!reply.is_object()) return Json(nullptr);
  auto err = reply.find("error");
  if (err != reply.end()) {
    int64_t code = -1;
    std::string message = "unknown MCP error";
    if (err->is_object()) {
      auto c = err->find("code");
      if (c != err->end() && c->is_number_integer()) {
        // nlohmann parses non-negative integers as unsigned, so 5 takes this branch and -32601 the
        // other. The bound keeps a huge value from turning negative in the cast; such a code stays
        // -1.
        if (c->is_number_unsigned()) {
          auto u = c->get<uint64_t>();
          if (u <= static_cast<uint64_t>(INT64_MAX)) code = static_cast<int64_t>(u);
        } else {
          code = c->get<int64_t>();
        }
      }
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) message = m->get<std::string>();
    }
    return std::unexpected(fmt::format("MCP error {}: {}", code, message));
  }
  auto result = reply.find("result");
  if (result == reply.end()) return Json(nullptr);
  return *result;
}

}  // namespace protocol

namespace sse {

namespace {

// Gathers the data lines of the current event in `data` and moves them to `events` at each blank
// line. Lines of other fields, such as event: or id:, are dropped by line().
struct EventSplitter {
  std::vector<std::string> events;
  std::vector<std::string> data;
  void line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) {
      flush();
    } else if (l.starts_with("data:")) {
      l.remove_prefix(5);
      // One space belongs to the field syntax; further ones are data, so "data:  x" yields " x".
      if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
      data.emplace_back(l);
    }
  }
  void flush() {
    if (data.empty()) return;
    // One separator fewer than there are lines: "ab" and "cd" need 1 + 4 = 5 bytes for "ab\ncd".
    // The empty check above keeps the subtraction from wrapping.
    size_t size = data.size() - 1;
    for (const auto& d : data) size += d.size();
    std::string joined;
    joined.reserve(size);
    for (size_t i = 0; i < data.size(); ++i) {
      if (i) joined += '\n';
      joined += data[i];
    }
    events.push_back(std::move(joined));
    data.clear();
  }
};

}  // namespace

std::vector<std::string> data_events(std::string_view body) {
  EventSplitter s;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) {
      s.line(body.substr(start));
      break;
    }
    s.line(body.substr(start, nl - start));
    start = nl + 1;
  }
  // Keeps a last event that the body ends without a blank line.
  s.flush();
  return std::move(s.events);
}

std::vector<std::string> take_events(std::string& buffer, size_t* scanned) {
  // An event ends at an empty line; only text up to the last one is taken.
  // A blank line ("\n\r\n" at most) may straddle the previous end, so the
  // scan starts a few bytes before it.
  size_t from = scanned && *scanned > 2 ? std::min(*scanned - 2, buffer.size()) : 0;
  // Stored before the search, so an incomplete event is not searched again from its start. After
  // "data: a\n\r" the value is 9 and the next search begins at 7, the line break whose blank line
  // the next byte may complete.
  if (scanned) *scanned = buffer.size();
  size_t end = std::string::npos;
  for (size_t i = buffer.find('\n', from); i != std::string::npos && i + 1 < buffer.size();
       i = buffer.find('\n', i + 1)) {
    // A second line break right after the one at i, with or without a carriage return between
    // them, is a blank line. In "data: a\n\ndata: b" the breaks are at 7 and 8, so end becomes 9
    // and "data: b" stays in the buffer.
    size_t j = i + 1;
    if (j < buffer.size() && buffer[j] == '\r') ++j;
    if (j < buffer.size() && buffer[j] == '\n') end = j + 1;
  }
  if (end == std::string::npos) return {};
  auto events = data_events(std::string_view(buffer).substr(0, end));
  buffer.erase(0, end);
  if (scanned) *scanned = buffer.size();
  return events;
}

// Data that does not parse, is no object or carries another id is skipped. `found` tells a reply
// that is itself an error, which ends the wait, from no reply yet, where the caller may read on.
std::expected<Json, std::string> response(const std::vector<std::string>& events, int32_t id, bool* found) {
  for (const auto& data : events) {
    // A message too deep to read safely ends the wait: it may be the reply.
    if (auto deep = util::json_shape_fault(data)) {
      if (found) *found = true;
      return std::unexpected("HTTP MCP sse: message refused: " + *deep);
    }
    Json message = Json::parse(data, nullptr, false);
    if (message.is_discarded() || !message.is_object()) continue;
    auto mid = message.find("id");
    if (mid == message.end() || !mid->is_number_integer() || mid->get<int64_t>() != id) continue;
    if (found) *found = true;
    return protocol::reply_result(message);
  }
  if (found) *found = false;
  return std::unexpected(fmt::format("HTTP MCP sse: no JSON-RPC response with id {} in stream", id));
}

}  // namespace sse

namespace auth {

std::map<std::string, std::string> auth_headers(const McpServerConfig& config) {
  auto out = config.headers;
  if (config.auth_token && !out.contains("Authorization"))
    out.emplace("Authorization", fmt::format("Bearer {}", *config.auth_token));
  return out;
}

// A header equal to the token's own bearer text is no conflict, so the same credential may be
// given both ways.
std::expected<void, std::string> auth_conflicts(const McpServerConfig& config) {
  if (!config.auth_token) return {};
  auto it = config.headers.find("Authorization");
  if (it == config.headers.end() || it->second == fmt::format("Bearer {}", *config.auth_token)) return {};
  // The configured value is a secret too: it is never shown.
  return std::unexpected("Authorization header (set in headers) conflicts with auth_token bearer");
}

std::vector<std::string> auth_diagnostics(const McpServerConfig& config) {
  if (!config.url) return {"transport: stdio (no HTTP auth headers sent)"};
  std::vector<std::string> lines{fmt::format("transport: HTTP ({})", *config.url)};
  if (auto c = auth_conflicts(config); !c) lines.push_back(fmt::format("conflict: {}", c.error()));
  if (config.auth_token || !config.headers.empty()) {
    std::string names;
    for (const auto& [name, value] : auth_headers(config)) names += (names.empty() ? "" : ", ") + name;
    lines.push_back(fmt::format("auth headers: {}", names));
  } else {
    lines.emplace_back("auth: not configured (HTTP may fail on protected endpoints)");
  }
  return lines;
}

}  // namespace auth

namespace scope {

// A star has a meaning only at the end: "read_*" matches "read_file", and "*" alone leaves an
// empty prefix that matches every tool.
bool pattern_matches(std::string_view pattern, std::string_view tool) {
  if (!pattern.empty() && pattern.back() == '*') return tool.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == tool;
}

// Deny rules win over the allow list. A non-empty allow list then decides alone, so default_scope
// matters just for a server without one. With deny "rm*" and allow "*", "rm_all" is refused and
// "ls" passes.
std::expected<void, std::string> decide(const McpServerConfig& config, std::string_view tool) {
  for (const auto& p : config.deny)
    if (pattern_matches(p, tool)) return std::unexpected(fmt::format("denied by rule '{}'", p));
  if (!config.allow.empty()) {
    for (const auto& p : config.allow)
      if (pattern_matches(p, tool)) return {};
    return std::unexpected("not in this server's allow list");
  }
  if (config.default_scope == ScopeDefault::Deny)
    return std::unexpected("this server is default-deny and grants no scope for it");
  return {};
}

}  // namespace scope

namespace validate {

namespace {

std::string_view kind(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Nesting of the debug text is bounded; deeper parts are elided.
std::string debug_at(const Json& v, int depth) {
  // The outermost value has depth 0, so seventeen levels are written before the dots. This bounds
  // the recursion as well.
  if (depth > 16) return "...";
  if (v.is_null()) return "Null";
  if (v.is_boolean()) return fmt::format("Bool({})", v.get<bool>());
  if (v.is_number()) return fmt::format("Number({})", protocol::dump(v));
  if (v.is_string()) return fmt::format("String({})", protocol::dump(v));
  std::string out = v.is_array() ? "Array [" : "Object {";
  bool first = true;
  if (v.is_array()) {
    for (const auto& e : v) out += (first ? "" : ", ") + debug_at(e, depth + 1), first = false;
    return out + "]";
  }
  for (const auto& [k, e] : v.items()) out += (first ? "" : ", ") + protocol::dump(Json(k)) + ": " + debug_at(e, depth + 1), first = false;
  return out + "}";
}

}  // namespace

std::string debug_text(const Json& value) { return debug_at(value, 0); }

// An unknown type name passes, so it does not block a call. "integer" goes by how the number was
// parsed: 3 matches and 3.0 does not, while both match "number".
bool type_matches(std::string_view type, const Json& value) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  if (type == "number") return value.is_number();
  if (type == "integer") return value.is_number_integer();
  if (type == "string") return value.is_string();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  return true;
}

// Looks at the top level only: required names first, then type and enum of the arguments listed in
// `properties`. A schema whose type is not "object" passes everything, parts in an unexpected form
// are passed over, and the first mismatch is returned.
std::expected<void, std::string> check(const Json& schema, const Json& arguments) {
  if (!schema.is_object()) return {};
  auto type = schema.find("type");
  if (type == schema.end() || !type->is_string() || type->get<std::string>() != "object") return {};
  if (!arguments.is_object())
    return std::unexpected(fmt::format("expects an object of arguments, got {}", kind(arguments)));
  auto required = schema.find("required");
  if (required != schema.end() && required->is_array()) {
    for (const auto& r : *required)
      if (r.is_string() && !arguments.contains(r.get<std::string>()))
        return std::unexpected(fmt::format("missing required argument '{}'", r.get<std::string>()));
  }
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return {};
  for (const auto& [name, value] : arguments.items()) {
    auto entry = props->find(name);
    if (entry == props->end() || !entry->is_object()) continue;
    auto t = entry->find("type");
    if (t != entry->end() && t->is_string() && !type_matches(t->get<std::string>(), value))
      return std::unexpected(
          fmt::format("argument '{}' must be {}, got {}", name, t->get<std::string>(), kind(value)));
    auto en = entry->find("enum");
    if (en != entry->end() && en->is_array()) {
      bool any = false;
      for (const auto& e : *en) {
        // 1 and 1.0 differ: an integer never equals a floating-point number.
        if (e.is_number_float() != value.is_number_float() && e.is_number() && value.is_number()) continue;
        if (e == value) any = true;
      }
      if (!any) {
        std::string list = "[";
        for (size_t i = 0; i < en->size(); ++i) list += (i ? ", " : "") + debug_text((*en)[i]);
        list += "]";
        return std::unexpected(
            fmt::format("argument '{}' must be one of {}, got {}", name, list, protocol::dump(value)));
      }
    }
  }
  return {};
}

}  // namespace validate

namespace timeout {

// The tool's own entry wins over timeout_secs, even when it is 0: with timeout_secs 30 and an
// entry of 0, that tool gets 0.
uint64_t resolve(const McpServerConfig& config, std::string_view tool) {
  auto it = config.tool_timeouts.find(std::string(tool));
  if (it != config.tool_timeouts.end()) return it->second;
  return config.timeout_secs.value_or(kDefaultSecs);
}

}  // namespace timeout

// Joins the text items of `content` with line breaks and skips other kinds. A success without text
// falls back to the whole result as indented JSON, so the caller still sees what came back.
std::expected<std::string, std::string> format_tool_result(const Json& result) {
  bool is_error = false;
  std::string text;
  if (result.is_object()) {
    auto e = result.find("isError");
    is_error = e != result.end() && e->is_boolean() && e->get<bool>();
    auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      bool first = true;
      for (const auto& item : *content) {
        if (!item.is_object()) continue;
        auto type = item.find("type");
        auto t = item.find("text");
        if (type == item.end() || *type != "text" || t == item.end() || !t->is_string()) continue;
        text += (first ? "" : "\n") + t->get<std::string>();
        first = false;
      }
    }
  }
  if (is_error) return std::unexpected(text.empty() ? std::string("MCP tool returned an error") : text);
  if (!text.empty()) return text;
  return result.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Compares names in both directions, so the order of the lists does not matter and a renamed tool
// shows up as one removed and one added. Before {a, b} and after {b, c} give added {c}, removed
// {a}, total 2.
RefreshReport RefreshReport::diff(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  RefreshReport r;
  for (const auto& a : after)
    if (std::find(before.begin(), before.end(), a) == before.end()) r.added.push_back(a);
  for (const auto& b : before)
    if (std::find(after.begin(), after.end(), b) == after.end()) r.removed.push_back(b);
  std::stable_sort(r.added.begin(), r.added.end());
  std::stable_sort(r.removed.begin(), r.removed.end());
  r.total = after.size();
  return r;
}

// A side without changes is left out: total 5 with only x added reads "5 tool(s) · +1 (x)".
std::string RefreshReport::display() const {
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
  };
  std::string out = fmt::format("{} tool(s)", total);
  if (!added.empty()) out += fmt::format(" \u00b7 +{} ({})", added.size(), join(added));
  if (!removed.empty()) out += fmt::format(" \u00b7 -{} ({})", removed.size(), join(removed));
  if (added.empty() && removed.empty()) out += " \u00b7 unchanged";
  return out;
}

}  // namespace vek::mcp

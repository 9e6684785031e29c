/*
 * Turns text written by a model into JSON values and tool calls, trying strict readings before
 * lenient ones. The lenient path runs through parse_embedded_json_value, which takes each
 * candidate from the closing repair, escapes raw line breaks in it and hands it to the brace walk.
 * The parse_text_tool functions add the search for tags and the check that a value names a tool. A
 * nesting check precedes each JSON parse and parsing throws no exceptions, so unreadable text
 * shows as an empty optional or, in parse_tool_arguments, as a plain string.
 */
#include "clients/tool_parse.hpp"

#include <atomic>
#include <random>

#include <fmt/format.h>

#include "http/framing.hpp"
#include "util/json_depth.hpp"

namespace vek::clients::parse {

json parse_tool_arguments(std::string_view text) {
  // Arguments nested too deep to handle safely stay text.
  if (util::json_nesting_fault(text)) return json(std::string(text));
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) {
    if (value.is_string()) {
      // A string that itself holds JSON was encoded twice.
      const auto& inner = value.get_ref<const std::string&>();
      // The string "{\"a\":1}" becomes the object {"a":1}, while "hello" holds no object and is
      // returned as the string it was.
      if (auto embedded = parse_embedded_json_value(inner)) return *embedded;
    }
    return value;
  }
  if (auto embedded = parse_embedded_json_value(text)) return *embedded;
  return json(std::string(text));
}

std::optional<json> parse_embedded_json_value(std::string_view text) {
  // The untouched text is the first candidate, so a repair counts only when the text itself yields
  // no object. Escaping runs after the repair because an inserted quote changes where a string
  // ends.
  for (const auto& candidate : repair_xml_json_closings(text)) {
    if (auto v = brace_walk_parse(escape_raw_newlines_in_json_strings(candidate))) return v;
  }
  return std::nullopt;
}

std::vector<std::string> repair_xml_json_closings(std::string_view text) {
  std::vector<std::string> out{std::string(text)};
  if (text.find("</arguments>") == std::string_view::npos && text.find("</parameters>") == std::string_view::npos) {
    return out;
  }
  // The variants differ in what the tag swallowed. {"a":"x</arguments> needs the quote: the first
  // variant gives {"a":"x"}}, and the brace walk then drops the surplus brace.
  // {"name":"t","arguments":{"n":1</arguments> fails with the quote and parses with the second
  // variant.
  for (std::string_view with : {"\"}}", "}}", "}"}) {
    std::string s(text);
    for (std::string_view tag : {"</arguments>", "</parameters>"}) {
      for (size_t p = s.find(tag); p != std::string::npos; p = s.find(tag, p + with.size())) {
        s.replace(p, tag.size(), with);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string escape_raw_newlines_in_json_strings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is copied unseen, so \" does not end the string.
      if (escaped) {
        escaped = false;
        out.push_back(c);
        continue;
      }
      switch (c) {
        case '\\': escaped = true; out.push_back(c); break;
        case '"': in_string = false; out.push_back(c); break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out.push_back(c);
      }
    } else {
      // Line breaks outside strings are legal JSON white space and pass through unchanged.
      if (c == '"') in_string = true;
      out.push_back(c);
    }
  }
  return out;
}

std::optional<json> brace_walk_parse(std::string_view text) {
  size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  // The end moves left one closing brace at a time, so the longest piece that parses wins: in
  // {"a":1} or } the whole text fails and {"a":1} is returned. The start stays at the first
  // opening brace; parse_one is what retries from later ones. The test for end == 0 keeps end - 1
  // from wrapping around.
  for (size_t end = text.rfind('}'); end != std::string_view::npos && end >= start;
       end = end == 0 ? std::string_view::npos : text.rfind('}', end - 1)) {
    auto piece = text.substr(start, end - start + 1);
    if (util::json_nesting_fault(piece)) continue;
    json v = json::parse(piece.begin(), piece.end(), nullptr, /*allow_exceptions=*/false);
    if (!v.is_discarded()) return v;
  }
  return std::nullopt;
}

}  // namespace vek::clients::parse

namespace vek::clients::parse_text_tool {
namespace {

constexpr std::string_view kOpen = "<tool_call>";
constexpr std::string_view kClose = "</tool_call>";

// "arguments" wins when both keys are present, and a call with neither gets an empty object, so
// {"name":"ls"} gives ls with {}. The argument value may be of any JSON type.
std::optional<ToolCall> call_from_value(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto name = v.find("name");
  if (name == v.end() || !name->is_string()) return std::nullopt;
  nlohmann::json args = nlohmann::json::object();
  if (auto a = v.find("arguments"); a != v.end()) {
    args = *a;
  } else if (auto p = v.find("parameters"); p != v.end()) {
    args = *p;
  }
  return ToolCall{name->get<std::string>(), std::move(args)};
}

}  // namespace

std::optional<ToolCall> parse_object(std::string_view text) {
  auto v = parse::parse_embedded_json_value(text);
  if (!v) return std::nullopt;
  return call_from_value(*v);
}

std::optional<ToolCall> parse_one(std::string_view text) {
  auto trimmed = http::trim_unicode(text);
  if (auto c = parse_object(trimmed)) return c;
  // Prose can hold braces of its own: in use {x} {"name":"t"} the first start yields nothing and
  // the second finds the call. An object without a name is passed over the same way, so an object
  // nested in it can be taken.
  for (size_t p = trimmed.find('{'); p != std::string_view::npos; p = trimmed.find('{', p + 1)) {
    if (auto c = parse_object(trimmed.substr(p))) return c;
  }
  return std::nullopt;
}

std::vector<ToolCall> parse_all(std::string_view text) {
  if (auto last = text.rfind(kOpen); last != std::string_view::npos) {
    if (auto c = parse_one(text.substr(last + kOpen.size()))) return {std::move(*c)};
  }
  std::vector<ToolCall> out;
  size_t pos = 0;
  for (;;) {
    size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    if (auto c = parse_one(text.substr(open + kOpen.size(), close - open - kOpen.size()))) out.push_back(std::move(*c));
    pos = close + kClose.size();
  }
  // Without a call from a tagged block the whole text is searched, so bare JSON is accepted too.
  if (out.empty()) {
    if (auto c = parse_one(text)) out.push_back(std::move(*c));
  }
  return out;
}

std::optional<ToolCall> parse_complete(std::string_view text) {
  auto trimmed = http::trim_unicode(text);
  // The end characters are only a quick filter: {"a":{} passes it although the outer object is
  // still open, and the parse below rejects it.
  if (!trimmed.starts_with('{') || !trimmed.ends_with('}')) return std::nullopt;
  std::string escaped = parse::escape_raw_newlines_in_json_strings(trimmed);
  if (util::json_nesting_fault(escaped)) return std::nullopt;
  auto v = nlohmann::json::parse(escaped, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return call_from_value(v);
}

std::string next_call_id() {
  // A function-local static is initialized once even when threads race, and fetch_add gives each
  // caller its own number, starting at 0.
  static const std::uint32_t tag = [] {
    std::random_device rd;
    return static_cast<std::uint32_t>(rd());
  }();
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("text_call_{:08x}_{}", tag, counter.fetch_add(1));
}

}  // namespace vek::clients::parse_text_tool

#include "clients/json_read.hpp"

#include "http/client.hpp"
#include "util/utf8.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <set>
#include <vector>

namespace vek::clients::json_read {

namespace {

// The member names of one object being read. A stream chunk's objects hold
// a handful of names, compared in place without a node per name; an object
// with many names moves them to a tree, so a hostile document with a huge
// object costs n log n, not n squared.
class MemberNames {
 public:
  // False when the object already has the name.
  bool insert(std::string name) {
    if (many_.empty()) {
      if (std::find(few_.begin(), few_.end(), name) != few_.end()) return false;
      if (few_.size() < kFew) {
        few_.push_back(std::move(name));
        return true;
      }
      many_.insert(std::make_move_iterator(few_.begin()), std::make_move_iterator(few_.end()));
      few_.clear();
    }
    return many_.insert(std::move(name)).second;
  }

 private:
  static constexpr size_t kFew = 16;
  std::vector<std::string> few_;
  std::set<std::string> many_;
};

// Builds the document as the parser reads it, refusing an object that
// repeats a member name. The library's own filtering parser would do the
// same with a callback per token, several times the cost, and every chunk
// of a streamed answer is read here.
class StrictBuilder {
 public:
  explicit StrictBuilder(json& root) : root_(root) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    json* made = place(json::object());
    open_.push_back({made, {}});
    return true;
  }
  bool key(json::string_t& name) {
    Open& top = open_.back();
    if (!top.names.insert(name)) return false;  // a repeated member: the parse stops
    top.member = &(*top.value)[std::move(name)];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* made = place(json::array());
    open_.push_back({made, {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Open {
    json* value;
    MemberNames names;
    json* member = nullptr;  // an object's slot for the value after its key
  };

  // Stores a value where the document stands: the root, an array's next
  // item or the member just named.
  json* place(json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    *top.member = std::move(v);
    return top.member;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }

  json& root_;
  std::vector<Open> open_;
};

}  // namespace

std::optional<json> parse_strict(std::string_view text) {
  if (util::json_nesting_fault(text)) return std::nullopt;
  json out;
  StrictBuilder builder(out);
  // strict: nothing may follow the document.
  if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true)) return std::nullopt;
  return out;
}

std::string parse_error_text(std::string_view text) {
  if (auto deep = util::json_nesting_fault(text)) return *deep;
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

namespace {

// The library's own text for one value (numbers, and strings that are not
// valid UTF-8, whose bytes it replaces).
void append_as_library(std::string& out, const json& value) {
  out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Offset of the first byte from `from` on that a JSON string literal
// escapes (a quote, a backslash or a control character); text.size() when
// there is none. Sixteen bytes are judged at once.
size_t next_escape(std::string_view text, size_t from) {
  size_t i = from;
  const char* p = text.data();
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  for (; i + 16 <= text.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v));
    if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return i;
}

// A string literal the way the library writes one: valid UTF-8 goes out as
// it is, with quotes, backslashes and control characters escaped. Runs of
// plain bytes are copied whole instead of one character at a time.
void append_string(std::string& out, std::string_view text) {
  if (!util::utf8::valid(text)) {
    append_as_library(out, json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, i + 1)) {
    auto c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_value(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += value.get_ref<const json::boolean_t&>() ? "true" : "false"; break;
    case json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_value(out, it.value());
      }
      out += '}';
      break;
    }
    default: append_as_library(out, value);
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string(out, text);
  return out;
}

std::string dump(const json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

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
  if (util::json_nesting_fault(body)) return bounded_text(body, limit);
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

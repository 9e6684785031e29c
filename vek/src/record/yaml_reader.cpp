// The YAML front end over libyaml's event parser. It keeps what a typed
// reader needs and a generic YAML loader throws away: whether a scalar was
// quoted, whether a value was left empty (`key:`) or written as null
// (`key: ~`), repeated keys, and whether a second document follows.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <yaml.h>

#include "record/record.hpp"

namespace vek::record {
namespace {

// Aliases copy their anchor's tree; a few nested aliases would otherwise
// grow a small file into gigabytes ("billion laughs").
constexpr size_t kMaxNodes = 100000;

// For base 8 the upper bound is '8', for base 10 it is ':', the character after '9'. Empty text is
// no number, so a lone '-' stays a string.
bool is_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// The YAML 1.2 core schema for an unquoted scalar.
void resolve_plain(Value& v) {
  // The caller has set kind to String, so a return below that sets no kind means the text stays a
  // string. The views taken from v.text remain valid because the text itself is left unchanged.
  const std::string& s = v.text;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    v.kind = Value::Kind::Null;
    v.empty = s.empty();
    return;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = Value::Kind::Bool;
    v.boolean = s[0] == 't' || s[0] == 'T';
    return;
  }
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '-' || body[0] == '+') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    base = body[1] == 'x' ? 16 : 8;
    body.remove_prefix(2);
  }
  if (is_digits(body, base)) {
    std::uint64_t mag = 0;
    bool overflow = false;
    for (char c : body) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                          : std::tolower(c) - 'a' + 10;
      // Tests before multiplying, as the product would wrap. For 18446744073709551616 the last
      // step has mag 1844674407370955161 and d 6; the limit (UINT64_MAX - 6) / 10 is
      // 1844674407370955160, so it overflows. With a last digit of 5 the limit is one higher and
      // the number, UINT64_MAX itself, fits.
      if (mag > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
        overflow = true;
        break;
      }
      mag = mag * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    if (!overflow) {
      v.kind = Value::Kind::Int;
      v.negative = neg;
      v.magnitude = mag;
      return;
    }
    // A decimal number too large for 64 bits becomes a double; a hex or octal one stays a string.
    if (base == 10) {
      v.kind = Value::Kind::Float;
      v.number = std::strtod(s.c_str(), nullptr);
    }
    return;
  }
  // Floats: [-+]?(.digits|digits(.digits?)?)([eE][-+]?digits)?, .inf, .nan
  std::string_view f = s;
  // Compared with the sign still in place, so -.nan stays a string, whereas infinity below is
  // compared without its sign.
  if (f == ".nan" || f == ".NaN" || f == ".NAN") {
    v.kind = Value::Kind::Float;
    v.number = std::nan("");
    return;
  }
  std::string_view inf = body;
  if (inf == ".inf" || inf == ".Inf" || inf == ".INF") {
    v.kind = Value::Kind::Float;
    v.number = neg ? -HUGE_VAL : HUGE_VAL;
    return;
  }
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
    return i - start;
  };
  size_t int_digits = digits();
  size_t frac_digits = 0;
  bool point = false;
  if (i < body.size() && body[i] == '.') {
    point = true;
    ++i;
    frac_digits = digits();
  }
  if (int_digits == 0 && frac_digits == 0) return;
  bool exp = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (digits() == 0) return;
    exp = true;
  }
  // Leftover characters mean a string: 1.2.3 stops at the second dot and 1e5x at the x. The forms
  // 1., .5 and 1e5 pass as floats.
  if (i != body.size() || (!point && !exp)) return;
  v.kind = Value::Kind::Float;
  v.number = std::strtod(s.c_str(), nullptr);
}

// Builds the tree of one document by recursive descent over libyaml's events. ev_ holds a single
// current event; next() frees it and fetches another, so whatever is needed from an event must be
// copied out before the following call.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&p_);
    // libyaml keeps a pointer to the text rather than a copy, so the text must outlive the parser.
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() {
    if (has_event_) yaml_event_delete(&ev_);
    yaml_parser_delete(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  ReadResult<Value> document(const YamlOptions& options) {
    if (!next()) return fail();
    if (ev_.type != YAML_STREAM_START_EVENT) return fail_text("expected stream start");
    if (!next()) return fail();
    // The stream held no document, as with an empty file or one made of comments alone. The
    // options decide whether that is an empty map or an error.
    if (ev_.type == YAML_STREAM_END_EVENT) {
      if (options.empty_is_empty_map) return Value::map();
      return fail_text("EOF while parsing a value");
    }
    if (ev_.type != YAML_DOCUMENT_START_EVENT) return fail_text("expected document start");
    if (!next()) return fail();
    Value root;
    if (auto st = node(root, 0); !st) return std::unexpected(st.error());
    if (!next()) return fail();  // document end
    // Anything after the first document, even text that does not parse,
    // refuses the file.
    if (!next() || ev_.type != YAML_STREAM_END_EVENT) {
      return fail_text("deserializing from YAML containing more than one document is not supported");
    }
    return root;
  }

 private:
  bool next() {
    if (has_event_) {
      yaml_event_delete(&ev_);
      // Cleared before parsing, so that after a failed parse the destructor does not free the old
      // event a second time.
      has_event_ = false;
    }
    if (!yaml_parser_parse(&p_, &ev_)) return false;
    has_event_ = true;
    return true;
  }

  std::unexpected<ReadError> fail() {
    std::string msg = p_.problem ? p_.problem : "unknown YAML error";
    // libyaml counts lines and columns from 0, the message from 1. The position goes into the text
    // here, and the Mark stays at its default.
    msg += fmt::format(" at line {} column {}", p_.problem_mark.line + 1,
                       p_.problem_mark.column + 1);
    if (p_.context) {
      msg += fmt::format(", {} at line {} column {}", p_.context, p_.context_mark.line + 1,
                         p_.context_mark.column + 1);
    }
    return std::unexpected(ReadError{msg, "", Mark{}});
  }

  std::unexpected<ReadError> fail_text(std::string text) {
    return std::unexpected(ReadError{std::move(text), "", Mark{}});
  }

  Mark here() const {
    return Mark{static_cast<int>(ev_.start_mark.line) + 1,
                static_cast<int>(ev_.start_mark.column) + 1};
  }

  void remember(const std::string& anchor, const Value& v, size_t nodes) {
    if (!anchor.empty()) anchors_[anchor] = Anchored{v, nodes};
  }

  Status count(size_t n) {
    nodes_ += n;
    if (nodes_ > kMaxNodes) return std::unexpected(ReadError{"repetition limit exceeded", "", here()});
    return {};
  }

  static std::string anchor_of(const yaml_char_t* a) {
    return a ? std::string(reinterpret_cast<const char*>(a)) : std::string();
  }

  // Reads the node that starts with the current event; leaves the current
  // event at the node's last event.
  Status node(Value& out, int depth) {
    if (depth > kMaxDepth) return std::unexpected(ReadError{"recursion limit exceeded", "", here()});
    switch (ev_.type) {
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(anchor_of(ev_.data.alias.anchor));
        if (it == anchors_.end()) {
          return std::unexpected(ReadError{"unknown anchor", "", here()});
        }
        // An alias is charged the full size of the anchored tree, before the copy is made. Take a
        // list of 10 scalars (11 nodes) and further lists that alias the one before ten times: the
        // sizes go 11, 111, 1111, 11111, and the fifth would be 111111, past kMaxNodes.
        if (auto st = count(it->second.nodes); !st) return st;
        out = it->second.value;
        // The top of the copy is marked where the alias stands; marks deeper inside still point
        // into the anchored text.
        out.mark = here();
        return {};
      }
      case YAML_SCALAR_EVENT: {
        out = Value{};
        out.mark = here();
        out.text.assign(reinterpret_cast<const char*>(ev_.data.scalar.value),
                        ev_.data.scalar.length);
        const char* tag = reinterpret_cast<const char*>(ev_.data.scalar.tag);
        // A plain scalar tagged !!str skips resolve_plain, so !!str 5 is the string 5 and not a
        // number.
        bool str_tag = tag && std::strcmp(tag, "tag:yaml.org,2002:str") == 0;
        if (ev_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && !str_tag) {
          out.plain = true;
          out.kind = Value::Kind::String;
          resolve_plain(out);
        } else {
          out.kind = Value::Kind::String;
        }
        remember(anchor_of(ev_.data.scalar.anchor), out, 1);
        return count(1);
      }
      case YAML_SEQUENCE_START_EVENT: {
        // Copied now, because next() frees the event that holds it. The node is remembered after
        // its end event, so an alias inside it cannot refer to the node itself.
        std::string anchor = anchor_of(ev_.data.sequence_start.anchor);
        // Taken before this node is counted, so nodes_ - before covers the node and its whole
        // content, with aliases at full size.
        size_t before = nodes_;
        if (auto st = count(1); !st) return st;
        out = Value::seq();
        out.mark = here();
        for (;;) {
          if (!next()) return fail();
          if (ev_.type == YAML_SEQUENCE_END_EVENT) break;
          Value item;
          if (auto st = node(item, depth + 1); !st) return st;
          out.items.push_back(std::move(item));
        }
        remember(anchor, out, nodes_ - before);
        return {};
      }
      case YAML_MAPPING_START_EVENT: {
        std::string anchor = anchor_of(ev_.data.mapping_start.anchor);
        size_t before = nodes_;
        if (auto st = count(1); !st) return st;
        out = Value::map();
        out.mark = here();
        for (;;) {
          if (!next()) return fail();
          if (ev_.type == YAML_MAPPING_END_EVENT) break;
          Value key;
          if (auto st = node(key, depth + 1); !st) return st;
          if (!next()) return fail();
          Value value;
          if (auto st = node(value, depth + 1); !st) return st;
          // Pairs are appended without looking for an equal key, so repeated keys survive in
          // written order. A key is read by node() as well and may be of any kind.
          out.entries.emplace_back(std::move(key), std::move(value));
        }
        remember(anchor, out, nodes_ - before);
        return {};
      }
      default:
        return std::unexpected(ReadError{"unexpected YAML event", "", here()});
    }
  }

  yaml_parser_t p_;
  yaml_event_t ev_{};
  bool has_event_ = false;
  struct Anchored {
    Value value;
    size_t nodes = 0;
  };
  std::map<std::string, Anchored> anchors_;
  size_t nodes_ = 0;
};

}  // namespace

ReadResult<Value> parse_yaml(std::string_view text, YamlOptions options) {
  Parser parser(text);
  auto root = parser.document(options);
  // Set on the root alone, and just when parsing succeeded.
  if (root) root->source = Source::Yaml;
  return root;
}

}  // namespace vek::record

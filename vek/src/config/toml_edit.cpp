#include "config/toml_edit.hpp"

#include <vector>

namespace vek::config {
namespace {

using Path = std::vector<std::string>;

// Where a `key = value` line lies: the value's bytes and the end of its line.
struct KeyLine {
  Path path;            // table path plus the dotted key
  size_t section = 0;   // index into Layout::sections
  size_t value_begin = 0;
  size_t value_end = 0;
  size_t line_end = 0;  // after the newline
};

// A table section: the root (index 0) or one opened by a header line.
struct Section {
  Path path;
  bool array = false;     // [[...]]: its keys are never edited
  size_t line_begin = 0;  // the header line's first byte
  size_t body = 0;        // after the header line
};

struct Layout {
  std::vector<Section> sections;
  std::vector<KeyLine> keys;
};

// A line-oriented reader of just enough TOML to find where each key and value
// is written. The text was parsed by the real parser before, so this reader
// only has to be right on valid documents; anything it does not follow makes
// it give up.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::optional<Layout> scan() {
    Layout out;
    out.sections.push_back(Section{});
    while (i_ < s_.size()) {
      size_t line_begin = i_;
      skip_blanks();
      if (i_ >= s_.size()) break;
      if (!at_line_end() && peek() != '#') {
        if (peek() == '[') {
          Section sec;
          sec.line_begin = line_begin;
          ++i_;
          if (peek() == '[') {
            sec.array = true;
            ++i_;
          }
          skip_blanks();
          if (!key(sec.path)) return std::nullopt;
          skip_blanks();
          if (!take(']') || (sec.array && !take(']'))) return std::nullopt;
          if (!finish_line()) return std::nullopt;
          sec.body = i_;
          out.sections.push_back(std::move(sec));
          continue;
        }
        KeyLine k;
        k.section = out.sections.size() - 1;
        k.path = out.sections.back().path;
        if (!key(k.path)) return std::nullopt;
        skip_blanks();
        if (!take('=')) return std::nullopt;
        skip_blanks();
        k.value_begin = i_;
        if (!value(0)) return std::nullopt;
        k.value_end = i_;
        if (!finish_line()) return std::nullopt;
        k.line_end = i_;
        out.keys.push_back(std::move(k));
        continue;
      }
      if (!finish_line()) return std::nullopt;
    }
    return out;
  }

 private:
  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++i_;
  }
  bool at_line_end() const { return i_ >= s_.size() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  // Blanks, a comment, then the newline (or the end of the text).
  bool finish_line() {
    skip_blanks();
    if (peek() == '#') {
      while (i_ < s_.size() && peek() != '\n') ++i_;
    }
    if (i_ >= s_.size()) return true;
    if (peek() == '\r') ++i_;
    return take('\n');
  }
  // Blanks, comments and newlines inside an array.
  void skip_space_and_comments() {
    for (;;) {
      skip_blanks();
      if (peek() == '#') {
        while (i_ < s_.size() && peek() != '\n') ++i_;
      }
      if (peek() == '\r' && peek(1) == '\n') {
        i_ += 2;
      } else if (peek() == '\n') {
        ++i_;
      } else {
        return;
      }
    }
  }

  static bool bare_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  // A dotted key, each part appended to `out`.
  bool key(Path& out) {
    for (;;) {
      std::string part;
      if (peek() == '"') {
        if (!basic_string(&part)) return false;
      } else if (peek() == '\'') {
        ++i_;
        while (i_ < s_.size() && peek() != '\'' && peek() != '\n') part += s_[i_++];
        if (!take('\'')) return false;
      } else {
        while (bare_char(peek())) part += s_[i_++];
        if (part.empty()) return false;
      }
      out.push_back(std::move(part));
      skip_blanks();
      if (!take('.')) return true;
      skip_blanks();
    }
  }

  // A one-line "..." string; its text decoded into `out` when given. Escapes
  // beyond the simple ones are only accepted where the text is not needed.
  bool basic_string(std::string* out) {
    ++i_;
    while (i_ < s_.size() && peek() != '"' && peek() != '\n') {
      char c = s_[i_++];
      if (c != '\\') {
        if (out) *out += c;
        continue;
      }
      char e = peek();
      ++i_;
      if (!out) continue;
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        default: return false;
      }
    }
    return take('"');
  }

  // A multi-line string opened by three `q`; up to two more `q` may close it.
  bool multiline_string(char q) {
    i_ += 3;
    for (;;) {
      if (i_ >= s_.size()) return false;
      if (q == '"' && peek() == '\\') {
        i_ += 2;
        continue;
      }
      if (peek() == q && peek(1) == q && peek(2) == q) {
        i_ += 3;
        for (int extra = 0; extra < 2 && peek() == q; ++extra) ++i_;
        return true;
      }
      ++i_;
    }
  }

  bool value(int depth) {
    if (depth > record::kMaxDepth) return false;
    char c = peek();
    if (c == '"' || c == '\'') {
      if (peek(1) == c && peek(2) == c) return multiline_string(c);
      if (c == '"') return basic_string(nullptr);
      ++i_;
      while (i_ < s_.size() && peek() != '\'' && peek() != '\n') ++i_;
      return take('\'');
    }
    if (c == '[') {
      ++i_;
      for (;;) {
        skip_space_and_comments();
        if (take(']')) return true;
        if (!value(depth + 1)) return false;
        skip_space_and_comments();
        if (take(']')) return true;
        if (!take(',')) return false;
      }
    }
    if (c == '{') {
      ++i_;
      skip_blanks();
      if (take('}')) return true;
      for (;;) {
        skip_blanks();
        Path ignored;
        if (!key(ignored)) return false;
        skip_blanks();
        if (!take('=')) return false;
        skip_blanks();
        if (!value(depth + 1)) return false;
        skip_blanks();
        if (take('}')) return true;
        if (!take(',')) return false;
      }
    }
    // A number, boolean or date-time: up to a separator. A date and a time
    // may be separated by one blank ("1979-05-27 07:32:00").
    size_t begin = i_;
    auto separator = [&](char ch) {
      return ch == '\0' || ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '#' || ch == ',' ||
             ch == ']' || ch == '}';
    };
    while (!separator(peek())) ++i_;
    if (i_ - begin == 10 && s_[begin + 4] == '-' && peek() == ' ' && peek(1) >= '0' && peek(1) <= '9') {
      ++i_;
      while (!separator(peek())) ++i_;
    }
    return i_ > begin;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The value as it is written after "key = ", through the emitter, so a value
// reads the same as in a file written whole.
std::optional<std::string> inline_text(const record::Value& v) {
  record::Value m = record::Value::map();
  m.set("x", v);
  auto text = record::emit_toml(m);
  if (!text || !text->starts_with("x = ") || !text->ends_with("\n")) return std::nullopt;
  return text->substr(4, text->size() - 5);
}

std::string key_text(const record::Value& k) { return record::detail::key_text(k).value_or(std::string()); }

// A key written bare when it can be, else quoted as the emitter does.
std::string toml_key(const std::string& k) {
  record::Value m = record::Value::map();
  m.set(k, record::Value::of_bool(true));
  auto text = record::emit_toml(m);
  return text ? text->substr(0, text->size() - std::string_view(" = true\n").size()) : k;
}

std::string header_text(const Path& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) out += (i ? "." : "") + toml_key(path[i]);
  return out;
}

struct Change {
  Path path;
  std::string text;  // the value as written
};

bool is_table(const record::Value& v) { return v.kind == record::Value::Kind::Map; }
bool is_table_array(const record::Value& v) {
  if (v.kind != record::Value::Kind::Seq || v.items.empty()) return false;
  for (const auto& item : v.items) {
    if (!is_table(item)) return false;
  }
  return true;
}

// The values of `after` that `before` lacks or holds otherwise; false when
// `before` holds a value `after` has not, or a change is not a plain value.
bool collect(const record::Value* before, const record::Value& after, Path& path, std::vector<Change>& out) {
  if (before && before->kind != record::Value::Kind::Null && !is_table(*before)) return false;
  if (before) {
    for (const auto& [k, v] : before->entries) {
      if (v.kind == record::Value::Kind::Null) continue;
      const record::Value* now = after.find(key_text(k));
      if (!now || now->kind == record::Value::Kind::Null) return false;
    }
  }
  for (const auto& [k, v] : after.entries) {
    if (v.kind == record::Value::Kind::Null) continue;
    std::string name = key_text(k);
    const record::Value* was = before ? before->find(name) : nullptr;
    if (was && was->kind == record::Value::Kind::Null) was = nullptr;
    path.push_back(name);
    if (is_table(v)) {
      if (!collect(was, v, path, out)) return false;
    } else {
      if (was && is_table(*was)) return false;
      auto now = inline_text(v);
      std::optional<std::string> then = was ? inline_text(*was) : std::nullopt;
      if (!now) return false;
      if (!then || *then != *now) {
        if (is_table_array(v)) return false;
        out.push_back(Change{path, *now});
      }
    }
    path.pop_back();
  }
  return true;
}

bool starts_with(const Path& path, const Path& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Applies one change to `text`; false when it cannot be done in place.
bool apply(std::string& text, const Change& change, std::string_view newline) {
  auto layout = Scanner(text).scan();
  if (!layout) return false;
  for (const auto& k : layout->keys) {
    if (k.path == change.path) {
      if (layout->sections[k.section].array) return false;
      text.replace(k.value_begin, k.value_end - k.value_begin, change.text);
      return true;
    }
    // The value sits inside an inline table (or the key names a value that
    // is not a table): not edited here.
    if (starts_with(change.path, k.path)) return false;
  }
  for (const auto& sec : layout->sections) {
    if (sec.array && starts_with(change.path, sec.path)) return false;
  }

  Path table(change.path.begin(), change.path.end() - 1);
  std::string line = toml_key(change.path.back()) + " = " + change.text + std::string(newline);
  auto ensure_final_newline = [&] {
    if (!text.empty() && text.back() != '\n') text += newline;
  };
  for (size_t s = 0; s < layout->sections.size(); ++s) {
    const Section& sec = layout->sections[s];
    if (sec.array || sec.path != table) continue;
    size_t at = sec.body;
    for (const auto& k : layout->keys) {
      if (k.section == s) at = k.line_end;
    }
    if (s == 0 && at == 0) {
      // No value before the first table: the new line goes just above the
      // first header and the comment lines that belong to it.
      if (layout->sections.size() < 2) {
        ensure_final_newline();
        text += line;
        return true;
      }
      at = layout->sections[1].line_begin;
      while (at > 0) {
        size_t end = at - 1;  // the newline ending the line above
        size_t nl = end > 0 ? text.rfind('\n', end - 1) : std::string::npos;
        size_t begin = nl == std::string::npos ? 0 : nl + 1;
        std::string_view above(text.data() + begin, end - begin);
        size_t first = above.find_first_not_of(" \t");
        if (first == std::string_view::npos || above[first] != '#') break;
        at = begin;
      }
      text.insert(at, line);
      return true;
    }
    if (at > 0 && text[at - 1] != '\n') {
      // The last value ends the file without a newline.
      text.insert(at, newline);
      at += newline.size();
    }
    text.insert(at, line);
    return true;
  }
  ensure_final_newline();
  if (!text.empty()) text += newline;
  text += "[" + header_text(table) + "]" + std::string(newline) + line;
  return true;
}

}  // namespace

std::optional<std::string> edit_toml(std::string_view text, const record::Value& before,
                                     const record::Value& after) {
  if (!is_table(after)) return std::nullopt;
  std::vector<Change> changes;
  Path path;
  if (!collect(&before, after, path, changes)) return std::nullopt;
  std::string_view newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out(text);
  for (const auto& c : changes) {
    if (!apply(out, c, newline)) return std::nullopt;
  }
  return out;
}

}  // namespace vek::config

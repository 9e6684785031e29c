/*
 * Reduces HTML to plain text in one pass over the markup, followed by entity decoding and
 * whitespace folding. `html_to_text` copies what lies outside tags, drops script and style
 * elements whole through `skip_raw_element`, and passes the result to `decode_entities` and then
 * `collapse_ws`.
 */
#include "tool/html_reduce.hpp"

#include "util/utf8.hpp"

namespace vek::tool::html_reduce {

namespace {

bool starts_with_nocase(std::string_view s, size_t at, std::string_view prefix) {
  // `at` must not exceed `s.size()`, or the unsigned subtraction wraps. Only ASCII letters are
  // folded.
  if (s.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[at + i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

size_t find_nocase(std::string_view s, size_t from, std::string_view needle) {
  for (size_t i = from; i + needle.size() <= s.size(); ++i)
    if (starts_with_nocase(s, i, needle)) return i;
  return std::string_view::npos;
}

// Text put in is not scanned again within the same call. `from` must not be empty, since `pos`
// would then stop advancing.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace

// Returns the offset just past the element, or nothing when another tag starts here.
std::optional<size_t> skip_raw_element(std::string_view html, size_t position, std::string_view name) {
  const std::string open = "<" + std::string(name);
  if (!starts_with_nocase(html, position, open)) return std::nullopt;
  const size_t after = position + open.size();
  if (after < html.size()) {
    const char c = html[after];
    // The name must end here, so "<scripting>" is not taken for "<script>".
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != '/' && c != '>') return std::nullopt;
  }
  const size_t close = find_nocase(html, position, "</" + std::string(name));
  // An element that is never closed swallows the rest of the input.
  if (close == std::string_view::npos) return html.size();
  const size_t gt = html.find('>', close);
  return gt == std::string_view::npos ? html.size() : gt + 1;
}

std::string decode_entities(std::string text) {
  replace_all(text, "&amp;", "&");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&#39;", "'");
  // Becomes an ordinary space, which `collapse_ws` can then fold with its neighbours.
  replace_all(text, "&nbsp;", " ");
  return text;
}

std::string collapse_ws(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  int line_feeds = 0;
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = util::utf8::space_at(text, i)) {
      if (text[i] == '\n') ++line_feeds;
      in_run = true;
      i += n;
      continue;
    }
    // The separator is written only once more text follows, which trims both ends. A run with two
    // or more line feeds becomes one line feed: "  a \n\n b c " gives "a\nb c".
    if (in_run && !out.empty()) out += line_feeds >= 2 ? '\n' : ' ';
    in_run = false;
    line_feeds = 0;
    out += text[i++];
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      out += html[i++];
      continue;
    }
    // Has to come before the general tag case, which would drop only the tags and copy the
    // script's code as text.
    if (auto end = skip_raw_element(html, i, "script")) {
      i = *end;
      continue;
    }
    if (auto end = skip_raw_element(html, i, "style")) {
      i = *end;
      continue;
    }
    const size_t gt = html.find('>', i);
    // A '<' with no '>' after it ends the conversion, and the remainder is dropped.
    if (gt == std::string_view::npos) break;
    // Keeps words on either side of a tag apart: "a</p><p>b" gives "a b".
    if (!out.empty() && out.back() != ' ') out += ' ';
    i = gt + 1;
  }
  // Decoding waits until the tags are gone, so "&lt;b&gt;" stays in the text as "<b>" instead of
  // being removed as a tag.
  return collapse_ws(decode_entities(std::move(out)));
}

}  // namespace vek::tool::html_reduce

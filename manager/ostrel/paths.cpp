/*
 * Resolves and compares paths, reads small files whole, and makes untrusted text fit to show. The
 * path helpers build on one another: relative_path compares two canonical_path results, which
 * resolve the parent folder through resolved_path and keep the last component as written. The text
 * helpers share one UTF-8 checker, and both escaping functions repair their input first because
 * their decoder relies on valid sequences. Failures come back as an empty optional, false or a
 * fallback path.
 */
#include "ostrel/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/identity.hpp"

namespace ostrel {

const fs::path& home_folder() {
  // Computed on the first call and kept for the life of the process, so the returned reference
  // stays valid but later changes to HOME are not seen.
  static const fs::path home = [] {
    // An empty HOME counts as unset; otherwise paths joined to it would become relative.
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
  }();
  return home;
}

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return expand_tilde(v);
}

fs::path xdg_dir(const char* variable, const char* fallback_under_home) {
  // The test on the first character also turns away an empty value, whose first character is the
  // terminator.
  if (const char* v = std::getenv(variable); v && v[0] == '/') return fs::path(v);
  return home_folder() / fallback_under_home;
}

bool path_exists(const fs::path& p) {
  // False also covers a path that cannot be examined, for example below a folder without search
  // permission.
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> read_link(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  // readlink cuts long text without an error, so a completely filled buffer may be incomplete and
  // is refused; 4095 bytes is the longest text accepted.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

fs::path link_destination(const fs::path& link, const std::string& text) {
  if (!text.empty() && text[0] == '/') return fs::path(text);
  // Trailing slashes go first, because parent_path of "/x/l/" is "/x/l" and not "/x". With text
  // "t" the result is then "/x/t".
  fs::path base = fs::path(path_text(link)).parent_path();
  return base / text;
}

fs::path follow_link_once(const fs::path& p) {
  if (auto t = read_link(p)) return link_destination(p, *t);
  return p;
}

// At least one character is kept, so "/a//" becomes "/a" and "//" becomes "/".
std::string path_text(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string resolved_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::current_path(ec) / p;
  fs::path r = fs::weakly_canonical(abs, ec);
  // When resolving fails, as with links that form a loop, the path is only tidied as text, so
  // callers still get an absolute-looking answer without link resolution.
  if (ec) r = abs.lexically_normal();
  return path_text(r);
}

// Leaving the last component unresolved lets a link be named itself. If /d/l links to /srv, "/d/l"
// stays "/d/l" while "/d/l/f" becomes "/srv/f".
std::string canonical_path(const fs::path& p) {
  const std::string text = path_text(p);
  if (text == "/") return "/";
  fs::path q(text);
  const std::string last = q.filename().string();
  fs::path parent = q.parent_path();
  // A bare name has no parent part; "." places it in the current folder.
  if (parent.empty()) parent = ".";
  std::string base = resolved_path(parent);
  if (last.empty() || last == "/") return base;
  // Keeps an item directly below the root from getting a double slash: "/etc", not "//etc".
  if (!base.empty() && base.back() == '/') return base + last;
  return base + "/" + last;
}

std::optional<std::string> relative_path(const fs::path& of, const fs::path& under) {
  const std::string a = canonical_path(of);
  std::string b = canonical_path(under);
  // The closing slash makes the prefix end at a component, so "/a/bc" is not taken to lie inside
  // "/a/b". Equal paths give none, as "/a/b" is shorter than "/a/b/".
  if (b.empty() || b.back() != '/') b += '/';
  if (a.size() > b.size() && a.compare(0, b.size(), b) == 0) return a.substr(b.size());
  return std::nullopt;
}

std::optional<std::string> read_text_file(const fs::path& p, size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a named pipe without a writer; the type check below
  // then rejects it. That check uses the descriptor, so it concerns the very file that is read.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // Checked again while reading, since a file can grow after fstat or report a size smaller than
    // its content.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_seq(std::string_view s, size_t i) {
  // The lead byte gives the length, the smallest code point that length may carry, and the first
  // bits. C3 A9 starts with 3, then (3 << 6) | 0x29 gives U+00E9.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  unsigned min;
  unsigned cp;
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, below 0x80, and would otherwise
  // pass as a disguised slash.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_seq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_seq(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so decoding resumes at the next one; a cut-off E2 82 at the end
      // yields two replacement characters.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Unsigned matters: where char is signed, bytes from 0x80 up would be negative and refused as
  // control characters.
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  return true;
}

namespace {

// Invisible format characters that make text read other than it is:
// bidirectional overrides, embeddings, isolates and marks, zero-width
// spaces, the byte order mark, interlinear annotation marks and tags.
bool hidden_format(char32_t cp) {
  // U+200C and U+200D, the zero-width joiners, are left out and pass unchanged, so joined emoji
  // stay whole.
  return cp == 0x061C || cp == 0x180E || cp == 0x200B || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F);
}

// The code point of the (valid) UTF-8 sequence at `i`, and its length.
char32_t decode(std::string_view t, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(t[i]);
  // The lead byte alone is enough here because callers pass repaired text and step by whole
  // sequences, so `i` does not land on a continuation byte.
  len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > t.size()) {
    len = 1;
    return c;
  }
  char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
  return cp;
}

}  // namespace

std::string coded_text(std::string_view s) {
  const std::string text = repair_utf8(s);
  std::string out;
  bool in_flag = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t cp = decode(text, i, len);
    const bool flag_tag = cp >= 0xE0020 && cp <= 0xE007F && in_flag;
    // U+1F3F4 opens a flag, each tag keeps it open, and U+E007F or any other character closes it.
    // A tag after that is shown by its code.
    in_flag = cp == 0x1F3F4 || (flag_tag && cp != 0xE007F);
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (hidden_format(cp) && !flag_tag))
      out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(cp));
    else out.append(text, i, len);
    i += len;
  }
  return out;
}

std::string visible_text(std::string_view s) {
  const std::string text = repair_utf8(s);
  std::string out;
  out.reserve(text.size());
  // Tag characters pass only inside a flag's tag sequence (U+1F3F4, tags,
  // U+E007F), as the agent's own texts treat them.
  bool in_flag = false;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    const char32_t cp = decode(text, i, len);
    const bool tag = cp >= 0xE0020 && cp <= 0xE007F;
    const bool flag_tag = tag && in_flag;
    in_flag = cp == 0x1F3F4 || (flag_tag && cp != 0xE007F);
    // Doubling keeps the output unambiguous: a backslash followed by "n" in the input prints as
    // "\\n", a real line feed as "\n".
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    // U+0080..U+009F: the C1 controls (CSI among them).
    else if (cp >= 0x80 && cp <= 0x9F) out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    else if (hidden_format(cp) && !flag_tag) out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(cp));
    else out.append(text, i, len);
    i += len;
  }
  return out;
}

}  // namespace ostrel

/*
 * Trims text, checks UTF-8 and reads text files and environment variables. The trimming functions
 * return views into the caller's characters, which must outlive the result. Both file readers
 * share one path; the optional form merely drops the reason for a failure.
 */
#include "provider/text_util.hpp"


#include "util/env.hpp"
#include "util/text_file.hpp"

namespace vek::provider::text {

namespace {
// A fixed ASCII list does not depend on the locale and takes negative `char` values, for which
// `std::isspace` is undefined.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_matches(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return trim_end_matches(s, c);
}

std::string_view trim_end_matches(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The lead byte gives `n`, the number of continuation bytes, and the top bits of `cp`; each
// continuation adds six bits. C3 A9 gives 3, then 0xE9, and passes; C0 80 gives 0 and is refused
// as overlong. Empty text passes.
bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // `i + n` is the index of the sequence's last byte, so a sequence cut off by the end is
    // refused before any read past it.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond the Unicode range.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_utf8_file_or_why(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<std::string> read_utf8_file_or_why(const std::filesystem::path& path) {
  // A project may put a FIFO or a device where a settings file is looked
  // for: only a regular file of a settings file's size is read.
  return util::read_text_file(path, util::kMaxSettingsFileBytes);
}

std::optional<std::string> env_nonempty(const std::string& name) {
  auto v = util::env::get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace vek::provider::text

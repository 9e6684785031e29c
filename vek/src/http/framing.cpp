/*
 * Cuts buffered bytes into lines or event blocks and trims white space from UTF-8 text without
 * decoding it. Both splitters move a read position forward instead of erasing after each cut; a
 * caller pushes a piece, then asks for lines or blocks until nothing comes back. The trimming
 * functions return views into the caller's text, which has to outlive them.
 */
#include "http/framing.hpp"

#include <array>

namespace vek::http {
namespace {

// Drops consumed bytes once they make up most of the buffer, so repeated
// cuts stay linear.
void compact(std::string& buf, size_t& pos) {
  // With pos at 5000, a buffer of 9000 bytes shrinks to its 4000 unread ones, while one of 20000
  // is left alone until more is consumed.
  if (pos > 4096 && pos * 2 > buf.size()) {
    buf.erase(0, pos);
    pos = 0;
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The multi-byte white-space characters (Unicode White_Space) in UTF-8.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F"};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.front())) return 1;
  for (auto w : kWideSpaces) if (s.starts_with(w)) return w.size();
  if (s.starts_with(kIdeographicSpace)) return kIdeographicSpace.size();
  return 0;
}

size_t space_at_end(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (auto w : kWideSpaces) if (s.ends_with(w)) return w.size();
  if (s.ends_with(kIdeographicSpace)) return kIdeographicSpace.size();
  return 0;
}

}  // namespace

std::optional<std::string> LineSplitter::next_line() {
  size_t nl = buf_.find('\n', pos_);
  if (nl == std::string::npos) {
    compact(buf_, pos_);
    return std::nullopt;
  }
  std::string line = buf_.substr(pos_, nl - pos_);
  pos_ = nl + 1;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return line;
}

std::string LineSplitter::take_rest() {
  std::string rest = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return rest;
}

std::optional<std::string> EventBlockSplitter::next_block() {
  // A blank line: a line feed followed by an optional carriage return and
  // another line feed.
  for (size_t i = buf_.find('\n', pos_); i != std::string::npos; i = buf_.find('\n', i + 1)) {
    size_t j = i + 1;
    if (j < buf_.size() && buf_[j] == '\r') ++j;
    if (j < buf_.size() && buf_[j] == '\n') {
      // For "a\r\n\r\n" i is 2 and j is 4; the carriage return before i is dropped too, so the
      // block is "a" and pos_ becomes 5.
      size_t end = i;
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      std::string block = buf_.substr(pos_, end - pos_);
      pos_ = j + 1;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return block;
    }
  }
  // An unfinished block stays buffered and is searched again from pos_, so a blank line split
  // between pieces is still found.
  compact(buf_, pos_);
  return std::nullopt;
}

std::string_view trim_unicode(std::string_view text) {
  while (size_t k = space_at_start(text)) text.remove_prefix(k);
  while (size_t k = space_at_end(text)) text.remove_suffix(k);
  return text;
}

std::string_view trim_start_unicode(std::string_view text) {
  while (size_t k = space_at_start(text)) text.remove_prefix(k);
  return text;
}

}  // namespace vek::http

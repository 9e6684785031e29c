#include "tui/visible_stream.hpp"

#include <array>

#include "tui/text.hpp"

namespace vek::tui {

namespace {

// A control sequence longer than this is nobody's colour: it is shown.
constexpr size_t kMaxColourSequence = 64;

bool is_colour(std::string_view seq) {
  // ESC [ params m, the parameters digits and separators only.
  if (seq.size() < 3 || seq.back() != 'm') return false;
  for (char c : seq.substr(2, seq.size() - 3))
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return false;
  return true;
}

bool is_frame_control(std::string_view seq) {
  static constexpr std::array<std::string_view, 7> kFrame = {"\x1b[H",  "\x1b[2J", "\x1b[J",   "\x1b[K",
                                                              "\x1b[2K", "\x1b[?25l", "\x1b[?25h"};
  for (auto f : kFrame)
    if (seq == f) return true;
  return false;
}

// The bytes a UTF-8 sequence starting with `lead` takes (1 for anything
// that cannot start one).
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Where a flag (U+1F3F4) followed only by tag characters, its cancel tag
// not yet seen, begins at the end of `s`; npos when `s` does not end so.
size_t open_flag_sequence(std::string_view s) {
  constexpr size_t kMaxTags = 32;
  size_t end = s.size();
  for (size_t n = 0; n <= kMaxTags && end >= 4; ++n) {
    const size_t start = end - 4;  // the flag and the tags take four bytes each
    size_t i = start;
    const char32_t cp = next_char(s, i);
    if (i != end) return std::string_view::npos;
    if (cp == 0x1F3F4) return start;
    if (cp < 0xE0020 || cp > 0xE007E) return std::string_view::npos;
    end = start;
  }
  return std::string_view::npos;
}

}  // namespace

std::string ControlFilter::feed(std::string_view bytes) {
  held_.append(bytes);
  const std::string_view s = held_;
  const bool screen = allow_ == Allow::Screen;
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the printable run not yet written
  auto flush_run = [&](size_t end) {
    if (end > run) out += visible(s.substr(run, end - run), false, 4);
  };
  size_t i = 0;
  bool hold = false;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      flush_run(i);
      if (i + 1 >= s.size()) {
        hold = true;
        break;
      }
      if (s[i + 1] != '[') {
        out += visible(s.substr(i, 1));  // the ESC as a picture; what follows is text
        run = ++i;
        continue;
      }
      size_t j = i + 2;
      while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3f) ++j;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
      if (j >= s.size() && j - i < kMaxColourSequence) {
        hold = true;
        break;
      }
      const bool has_final = j < s.size() && s[j] >= 0x40 && s[j] <= 0x7e;
      const size_t end = has_final ? j + 1 : j;
      const std::string_view seq = s.substr(i, end - i);
      const bool allowed =
          has_final && seq.size() <= kMaxColourSequence && (is_colour(seq) || (screen && is_frame_control(seq)));
      out += allowed ? std::string(seq) : visible(seq);
      run = i = end;
      continue;
    }
    if (c == '\n' || c == '\t') {
      flush_run(i);
      out.push_back(static_cast<char>(c));
      run = ++i;
      continue;
    }
    if (c == '\r') {
      flush_run(i);
      if (i + 1 >= s.size()) {
        hold = true;
        break;
      }
      if (s[i + 1] == '\n') {
        out += "\r\n";
        i += 2;
      } else {
        out += screen ? std::string("\r") : visible("\r");
        ++i;
      }
      run = i;
      continue;
    }
    if (c == '\b' && screen) {
      flush_run(i);
      out.push_back('\b');
      run = ++i;
      continue;
    }
    const size_t need = utf8_length(c);
    if (need > 1 && i + need > s.size()) {
      // A character cut at the piece's end waits for the rest of it.
      bool continuing = true;
      for (size_t k = i + 1; k < s.size(); ++k) continuing = continuing && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
      if (continuing) {
        if (const size_t open = open_flag_sequence(s.substr(run, i - run)); open != std::string_view::npos)
          i = run + open;
        flush_run(i);
        hold = true;
        break;
      }
    }
    ++i;
  }
  if (!hold) {
    // A flag's tag sequence still open at the piece's end waits for its end,
    // so `visible` sees the flag and its tags together.
    const size_t open = open_flag_sequence(s.substr(run));
    if (open == std::string_view::npos) {
      flush_run(s.size());
      held_.clear();
    } else {
      flush_run(run + open);
      held_.erase(0, run + open);
    }
  } else {
    held_.erase(0, i);
  }
  return out;
}

std::string ControlFilter::finish() {
  std::string out = visible(held_, false, 4);
  held_.clear();
  return out;
}

VisibleStreamBuf::~VisibleStreamBuf() {
  put(filter_.finish());
  target_->pubsync();
}

bool VisibleStreamBuf::put(const std::string& text) {
  if (text.empty()) return true;
  return target_->sputn(text.data(), static_cast<std::streamsize>(text.size())) ==
         static_cast<std::streamsize>(text.size());
}

VisibleStreamBuf::int_type VisibleStreamBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  char c = traits_type::to_char_type(ch);
  return put(filter_.feed(std::string_view(&c, 1))) ? ch : traits_type::eof();
}

std::streamsize VisibleStreamBuf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  return put(filter_.feed(std::string_view(s, static_cast<size_t>(n)))) ? n : 0;
}

int VisibleStreamBuf::sync() { return target_->pubsync(); }

}  // namespace vek::tui

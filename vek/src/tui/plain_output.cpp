#include "tui/plain_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "util/env.hpp"

namespace vek::tui {

namespace {

// A sequence running longer than this without its end is not one: its ESC
// is dropped and the rest passes as text.
constexpr size_t kMaxSequence = 256;

enum class Seq { Incomplete, Csi, Osc, Other, Broken };

// The escape sequence at the start of `s` (s[0] is ESC) and its length.
Seq sequence_at(std::string_view s, size_t& len) {
  if (s.size() < 2) return Seq::Incomplete;
  if (s[1] == '[') {
    size_t j = 2;
    while (j < s.size() && j < kMaxSequence && static_cast<unsigned char>(s[j]) >= 0x20 &&
           static_cast<unsigned char>(s[j]) <= 0x3f)
      ++j;
    if (j >= kMaxSequence) return Seq::Broken;
    if (j >= s.size()) return Seq::Incomplete;
    const auto fin = static_cast<unsigned char>(s[j]);
    if (fin < 0x40 || fin > 0x7e) return Seq::Broken;
    len = j + 1;
    return Seq::Csi;
  }
  if (s[1] == ']') {
    for (size_t j = 2; j < s.size() && j < kMaxSequence; ++j) {
      if (s[j] == '\a') {
        len = j + 1;
        return Seq::Osc;
      }
      if (s[j] == '\x1b') {
        if (j + 1 >= s.size()) return Seq::Incomplete;
        if (s[j + 1] != '\\') return Seq::Broken;
        len = j + 2;
        return Seq::Osc;
      }
    }
    return s.size() >= kMaxSequence ? Seq::Broken : Seq::Incomplete;
  }
  len = 2;
  return Seq::Other;
}

}  // namespace

OutputMode output_mode(bool is_terminal, std::string_view no_color, std::string_view term) {
  // A dumb terminal moves no cursor and shows no colour: what it gets is
  // what a file gets.
  if (!is_terminal || term == "dumb") return OutputMode::Plain;
  if (!no_color.empty()) return OutputMode::NoColour;
  return OutputMode::Pass;
}

std::string OutputCleaner::feed(std::string_view bytes) {
  if (mode_ == OutputMode::Pass) return std::string(bytes);
  held_.append(bytes);
  const std::string_view s = held_;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto text = [&](char c) {
    out.push_back(c);
    line_start_ = c == '\n';
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\x1b') {
      size_t len = 0;
      const Seq kind = sequence_at(s.substr(i), len);
      if (kind == Seq::Incomplete) break;
      if (kind == Seq::Broken) {
        if (mode_ != OutputMode::Plain) out.push_back(c);
        ++i;
        continue;
      }
      const std::string_view seq = s.substr(i, len);
      const bool drop = mode_ == OutputMode::Plain || (kind == Seq::Csi && seq.back() == 'm');
      if (!drop) out.append(seq);
      i += len;
      continue;
    }
    if (c == '\r' && mode_ == OutputMode::Plain) {
      if (i + 1 >= s.size()) break;
      // A CR LF pair is one line end; a lone CR that would overwrite the
      // line ends it instead (nothing is lost, nothing is drawn over).
      if (s[i + 1] != '\n' && !line_start_) text('\n');
      ++i;
      continue;
    }
    text(c);
    ++i;
  }
  held_.erase(0, i);
  return out;
}

std::string OutputCleaner::finish() {
  std::string out;
  if (mode_ == OutputMode::Plain && held_ == "\r" && !line_start_) {
    out.push_back('\n');
    line_start_ = true;
  }
  held_.clear();
  return out;
}

namespace {

// False once the descriptor takes no more (a reader gone, a full disk).
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The cleaner of one descriptor; writers of it from any thread take turns.
struct Sink {
  int fd;
  std::mutex m;
  OutputCleaner cleaner;
  Sink(int d, OutputMode mode) : fd(d), cleaner(mode) {}
  bool write(std::string_view text) {
    std::lock_guard l(m);
    return write_all(fd, cleaner.feed(text));
  }
};

// Set once at start-up and never freed: stdio flushes its streams after
// static objects are gone.
Sink* g_sinks[3] = {nullptr, nullptr, nullptr};

// A failed write is the stream's error, so fflush and ferror tell the
// writer that the reader went away (one-shot runs end the turn on it).
ssize_t cookie_write(void* cookie, const char* buf, size_t size) {
  if (!static_cast<Sink*>(cookie)->write(std::string_view(buf, size))) return -1;
  return static_cast<ssize_t>(size);
}

std::FILE* cleaned_stream(Sink* sink, int buffering) {
  cookie_io_functions_t io{nullptr, &cookie_write, nullptr, nullptr};
  std::FILE* f = ::fopencookie(sink, "w", io);
  if (f) std::setvbuf(f, nullptr, buffering, buffering == _IONBF ? 0 : BUFSIZ);
  return f;
}

}  // namespace

void install_output_cleaners() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string no_color = util::env::get("NO_COLOR").value_or("");
    const std::string term = util::env::get("TERM").value_or("");
    for (int fd : {1, 2}) {
      const bool tty = ::isatty(fd) == 1;
      const OutputMode mode = output_mode(tty, no_color, term);
      if (mode == OutputMode::Pass) continue;
      auto* sink = new Sink(fd, mode);
      const int buffering = fd == 2 ? _IONBF : tty ? _IOLBF : _IOFBF;
      std::FILE* f = cleaned_stream(sink, buffering);
      if (!f) {
        delete sink;
        continue;
      }
      g_sinks[fd] = sink;
      if (fd == 1) {
        std::fflush(stdout);
        stdout = f;
      } else {
        std::fflush(stderr);
        stderr = f;
      }
    }
  });
}

void write_fd(int fd, std::string_view text) {
  if (fd >= 1 && fd <= 2 && g_sinks[fd]) {
    (void)g_sinks[fd]->write(text);
    return;
  }
  (void)write_all(fd, text);
}

}  // namespace vek::tui

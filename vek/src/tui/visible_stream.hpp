#pragma once

#include <streambuf>
#include <string>
#include <string_view>

// The visible-controls filter for streams of printed text that mix our own
// colours with texts from anywhere (configuration, files, servers, models):
// command output in both loops, questions, reports. Text reaches the
// terminal only as printable characters; of the escape sequences only what
// the filter allows passes, everything else is shown as control pictures
// (`visible`), so no text can retitle the terminal, write its clipboard,
// move the cursor or clear the screen.
namespace vek::tui {

class ControlFilter {
 public:
  enum class Allow {
    // Colours and attributes (SGR: ESC [ digits and separators m), line
    // feeds, CR LF pairs and tabs.
    Colours,
    // Also what a full-screen picker draws its frames with: cursor home,
    // clearing the screen or a line, hiding and showing the cursor, a lone
    // carriage return and backspace.
    Screen,
  };

  explicit ControlFilter(Allow allow = Allow::Colours) : allow_(allow) {}

  // Filters the next piece of a stream. A sequence or character cut between
  // two pieces is held until the piece that completes it.
  std::string feed(std::string_view bytes);
  // Whatever is still held, made visible (the stream's end).
  std::string finish();

 private:
  Allow allow_;
  std::string held_;
};

// A stream buffer that passes what is written through a ControlFilter to
// `target`, writing through at once (no buffering of its own), so output
// interleaves with other writers of the same target as written.
class VisibleStreamBuf : public std::streambuf {
 public:
  VisibleStreamBuf(std::streambuf* target, ControlFilter::Allow allow) : target_(target), filter_(allow) {}
  ~VisibleStreamBuf() override;
  VisibleStreamBuf(const VisibleStreamBuf&) = delete;
  VisibleStreamBuf& operator=(const VisibleStreamBuf&) = delete;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool put(const std::string& text);
  std::streambuf* target_;
  ControlFilter filter_;
};

}  // namespace vek::tui

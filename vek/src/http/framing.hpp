#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Cutting a streamed body into lines or event blocks. Bytes are held until
// their line (or block) is complete, so a line or a multi-byte character
// split across network pieces is only decoded once it is whole.
namespace vek::http {

// Splits at line feeds (0x0A). A carriage return stays part of its line.
class LineSplitter {
 public:
  void push(std::string_view bytes) { buf_.append(bytes); }
  // The bytes before the next line feed (without it), or nothing while no
  // whole line is buffered.
  std::optional<std::string> next_line();
  // Takes whatever is left (an unterminated last line).
  std::string take_rest();
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

// Splits a server-sent event stream into blocks at blank lines: "\n\n",
// "\r\n\r\n" and the mixed "\n\r\n" all end a block.
class EventBlockSplitter {
 public:
  EventBlockSplitter() { buf_.reserve(4096); }
  void push(std::string_view bytes) { buf_.append(bytes); }
  // The next block without its closing blank line, or nothing while no
  // whole block is buffered.
  std::optional<std::string> next_block();
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
};


// Removes Unicode white space from both ends.
std::string_view trim_unicode(std::string_view text);
// Removes Unicode white space from the start only.
std::string_view trim_start_unicode(std::string_view text);

}  // namespace vek::http

#pragma once

#include <cstdio>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string_view>

// The program reads and writes its standard streams through the C streams
// `stdin`, `stdout` and `stderr` only (tui::install_output_cleaners may put
// a cleaner under the last two) and never sets up std::cin, std::cout or
// std::cerr: that set-up (the standard stream objects and the C++ locale)
// would cost every start of the program, `vek --version` included. Code that
// prints through a std::ostream& (or reads through a std::istream&) gets one
// of the streams below, made over the C stream when it is needed.
namespace vek::util {

// A stream buffer over a C stream that keeps no buffer of its own: a write
// is an fwrite, a read a getc, a flush the C stream's fflush. The C and C++
// users of the stream share its buffer, so their output keeps its order.
class StdioBuf : public std::streambuf {
 public:
  explicit StdioBuf(std::FILE* file) : file_(file) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type underflow() override;
  int_type uflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::FILE* file_;
};

// A stream (std::ostream or std::istream) over a C stream.
template <class Stream>
class OverStdio : public Stream {
 public:
  explicit OverStdio(std::FILE* file) : Stream(nullptr), buf_(file) { this->rdbuf(&buf_); }
  OverStdio(const OverStdio&) = delete;
  OverStdio& operator=(const OverStdio&) = delete;

 private:
  StdioBuf buf_;
};
using StdioStream = OverStdio<std::ostream>;
using StdioInStream = OverStdio<std::istream>;

// Standard output and error as streams that behave as std::cout and
// std::cerr do: a write to `err` first flushes `out` (what was printed
// before comes first where both reach one place, a log or a pipe), and
// `err` passes each write on at once.
struct StdStreams {
  StdioStream out{stdout};
  StdioStream err{stderr};
  StdStreams() {
    err.tie(&out);
    err.setf(std::ios_base::unitbuf);
  }
  StdStreams(const StdStreams&) = delete;
  StdStreams& operator=(const StdStreams&) = delete;
};

// Writes `text` to standard output and flushes it.
void print_out(std::string_view text);
// Writes `text` to standard error the way StdStreams::err does: standard
// output is flushed first.
void print_err(std::string_view text);

}  // namespace vek::util

/*
 * Sets no get or put area, so single characters go through overflow, underflow and uflow, and
 * blocks through xsputn and xsgetn, straight to the C stream.
 */
#include "util/stdio_stream.hpp"

namespace vek::util {

StdioBuf::int_type StdioBuf::overflow(int_type ch) {
  // An eof argument only asks for a flush; not_eof keeps success from looking like failure.
  if (traits_type::eq_int_type(ch, traits_type::eof()))
    return std::fflush(file_) == 0 ? traits_type::not_eof(ch) : traits_type::eof();
  return std::fputc(traits_type::to_char_type(ch), file_) == EOF ? traits_type::eof() : ch;
}

std::streamsize StdioBuf::xsputn(const char* s, std::streamsize n) {
  return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), file_));
}

StdioBuf::int_type StdioBuf::underflow() {
  const int c = std::getc(file_);
  if (c == EOF) return traits_type::eof();
  // Going through char turns byte 0xFF into 255, which differs from eof.
  return std::ungetc(c, file_) == EOF ? traits_type::eof() : traits_type::to_int_type(static_cast<char>(c));
}

StdioBuf::int_type StdioBuf::uflow() {
  // The inherited uflow would advance a get pointer that does not exist here.
  const int c = std::getc(file_);
  return c == EOF ? traits_type::eof() : traits_type::to_int_type(static_cast<char>(c));
}

std::streamsize StdioBuf::xsgetn(char* s, std::streamsize n) {
  return static_cast<std::streamsize>(std::fread(s, 1, static_cast<size_t>(n), file_));
}

int StdioBuf::sync() { return std::fflush(file_) == 0 ? 0 : -1; }

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_err(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vek::util

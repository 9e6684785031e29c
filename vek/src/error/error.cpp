/*
 * Builds the I/O errors and words every Error for display. Both errno factories go through io(),
 * which alone sets the code here.
 */
#include "error/error.hpp"

#include <cstring>

namespace vek {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

Error Error::io(std::error_code code, std::string text) {
  Error e(Kind::Io, std::move(text));
  e.code_ = code;
  return e;
}

Error Error::io_errno(int err) {
  return io(std::error_code(err, std::generic_category()), os_error_text(err));
}

Error Error::io_text(std::string text, int err) {
  // With the default err of 0 the code tests as "no error", so callers must go by kind() and the
  // text.
  return io(std::error_code(err, std::generic_category()), std::move(text));
}

std::string Error::display() const {
  // Without a default label, compilers can warn about a Kind that has no text yet.
  switch (kind_) {
    case Kind::Cli:
    case Kind::Config:
      return message_;
    case Kind::Provider:
      return "provider error: " + message_;
    case Kind::Tool:
      return fmt::format("tool error [{}]: {}", name_, message_);
    case Kind::PermissionDenied:
      return "permission denied: " + message_;
    case Kind::Io:
      return "io: " + message_;
    case Kind::JsonIn:
      return fmt::format("failed to parse JSON in {}: {}", name_, message_);
    case Kind::Json:
      return "json: " + message_;
    case Kind::Http:
      return "http: " + message_;
  }
  return message_;
}

}  // namespace vek

#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace vek {

// The one error type of the agent. Each kind has a fixed display text so a
// user can tell at once which layer failed.
class Error {
 public:
  enum class Kind { Cli, Config, Provider, Tool, PermissionDenied, Io, JsonIn, Json, Http };

  static Error cli(std::string text) { return Error(Kind::Cli, std::move(text)); }
  static Error config(std::string text) { return Error(Kind::Config, std::move(text)); }
  static Error provider(std::string text) { return Error(Kind::Provider, std::move(text)); }
  static Error tool(std::string name, std::string message) {
    Error e(Kind::Tool, std::move(message));
    e.name_ = std::move(name);
    return e;
  }
  static Error permission_denied(std::string text) {
    return Error(Kind::PermissionDenied, std::move(text));
  }
  // An operating-system I/O failure; `text` is the failure's own text.
  static Error io(std::error_code code, std::string text);
  // An I/O failure from errno, worded as "<strerror> (os error N)".
  static Error io_errno(int err);
  // An I/O failure with a text of its own (for example with a path).
  static Error io_text(std::string text, int err = 0);
  static Error json_in(std::string path, std::string json_error) {
    Error e(Kind::JsonIn, std::move(json_error));
    e.name_ = std::move(path);
    return e;
  }
  static Error json(std::string text) { return Error(Kind::Json, std::move(text)); }
  static Error http(std::string text) { return Error(Kind::Http, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload text (for Tool the message, for JsonIn the JSON error text).
  const std::string& message() const { return message_; }
  // The tool name (Tool) or the file path (JsonIn); empty otherwise.
  const std::string& name() const { return name_; }
  const std::string& path() const { return name_; }
  std::error_code code() const { return code_; }
  // The HTTP status of the answer that refused the request, when the error
  // reports one (retry decisions read it rather than the text).
  std::optional<int> http_status() const { return http_status_; }
  Error with_http_status(int status) && {
    http_status_ = status;
    return std::move(*this);
  }

  // The display text, e.g. "provider error: timeout".
  std::string display() const;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::string name_;
  std::error_code code_;
  std::optional<int> http_status_;
};

template <class T>
using Result = std::expected<T, Error>;

using Unexpected = std::unexpected<Error>;

// The text an operating-system error shows: "<strerror> (os error N)".
std::string os_error_text(int err);

}  // namespace vek

template <>
struct fmt::formatter<vek::Error> : fmt::formatter<std::string_view> {
  auto format(const vek::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

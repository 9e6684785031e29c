#include "engine/retry.hpp"

#include <charconv>

#include <fmt/format.h>

namespace vek::engine::retry {

std::optional<int> http_status(const Error& error) {
  if (error.kind() != Error::Kind::Http) return std::nullopt;
  const std::string& m = error.message();
  if (!m.starts_with("HTTP status ")) return std::nullopt;
  size_t open = m.find('(');
  if (open == std::string::npos || open + 4 > m.size()) return std::nullopt;
  int code = 0;
  auto [end, ec] = std::from_chars(m.data() + open + 1, m.data() + open + 4, code);
  if (ec != std::errc() || end != m.data() + open + 4 || code < 100 || code > 999) return std::nullopt;
  return code;
}

bool is_transient(const Error& error) {
  switch (error.kind()) {
    case Error::Kind::Provider:
      return error.message().find("503") != std::string::npos ||
             error.message().find("overloaded") != std::string::npos;
    case Error::Kind::Http: {
      auto status = http_status(error);
      return !status || (*status >= 502 && *status <= 504);
    }
    default:
      return false;
  }
}

std::chrono::milliseconds delay_for(int attempt) { return std::chrono::milliseconds(500LL << attempt); }

std::string compact_delay(std::chrono::milliseconds delay) {
  auto ms = delay.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

std::string retry_message(int attempt) {
  return fmt::format("retrying in {} ({}/{})...", compact_delay(delay_for(attempt)), attempt + 1,
                     kMaxAttempts - 1);
}

}  // namespace vek::engine::retry

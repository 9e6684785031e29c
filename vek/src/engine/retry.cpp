#include "engine/retry.hpp"

#include <fmt/format.h>

namespace vek::engine::retry {

bool is_transient_status(int status) { return status == 502 || status == 503 || status == 504 || status == 529; }

bool is_transient(const Error& error) {
  // A refusal that reports its status is judged by the status alone.
  if (auto status = error.http_status()) return is_transient_status(*status);
  switch (error.kind()) {
    case Error::Kind::Provider:
      // Clients that do not report the status say so in their text.
      return error.message().find("503") != std::string::npos ||
             error.message().find("overloaded") != std::string::npos;
    case Error::Kind::Http:
      // A transport failure before any answer (refused, reset, timed out).
      return true;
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

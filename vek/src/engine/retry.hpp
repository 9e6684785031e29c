#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "error/error.hpp"

namespace vek::engine::retry {

// Attempts per request: the first and at most three retries.
inline constexpr int kMaxAttempts = 4;

// The status code of an HTTP client error that reports a status ("HTTP
// status client error (401 Unauthorized) for url (...)"); nothing for
// transport failures (refused connection, reset, time-out) and other kinds.
std::optional<int> http_status(const Error& error);

// Whether starting the request again may succeed: provider errors that
// mention "503" or "overloaded", and HTTP client errors except those with a
// status outside 502..504.
bool is_transient(const Error& error);

// 500 ms, 1 s, 2 s for attempts 0, 1, 2.
std::chrono::milliseconds delay_for(int attempt);
// "500ms", "1s", "2s".
std::string compact_delay(std::chrono::milliseconds delay);
// "retrying in 1s (2/3)..."
std::string retry_message(int attempt);

}  // namespace vek::engine::retry

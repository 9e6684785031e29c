#pragma once

#include <chrono>
#include <string>

#include "error/error.hpp"

namespace vek::engine::retry {

// Attempts per request: the first and at most three retries.
inline constexpr int kMaxAttempts = 4;

// Statuses worth another attempt: bad gateway, unavailable, gateway
// time-out, and 529, the hosted APIs' "overloaded".
bool is_transient_status(int status);

// Whether starting the request again may succeed: an error that carries an
// HTTP status when the status is transient; otherwise transport failures,
// and provider errors whose text says "503" or "overloaded" (from clients
// that do not report the status).
bool is_transient(const Error& error);

// 500 ms, 1 s, 2 s for attempts 0, 1, 2.
std::chrono::milliseconds delay_for(int attempt);
// "500ms", "1s", "2s".
std::string compact_delay(std::chrono::milliseconds delay);
// "retrying in 1s (2/3)..."
std::string retry_message(int attempt);

}  // namespace vek::engine::retry

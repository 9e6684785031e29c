#pragma once

// Small helpers shared by the computer-use settings, session, snapshots and
// back ends.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vek::computer::util {

// Zero-keyed SipHash-1-3 of the text's bytes followed by one 0xFF byte,
// written as 16 lower-case hexadecimal digits. Stable across runs and
// machines, so snapshot ids and screenshot fingerprints can be compared.
std::string stable_hash(std::string_view text);

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_ms();

// A file-name-safe copy: ASCII letters and digits kept, every other
// character (each non-ASCII one counted once) becomes "-".
std::string sanitize(std::string_view text);

// The string stored under `key`, else "missing {key}".
std::expected<std::string, std::string> str_field(const nlohmann::json& value, std::string_view key);

// The text in double quotes with JSON escapes, as messages show names.
std::string quoted(std::string_view text);

}  // namespace vek::computer::util

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "record/record.hpp"

// The user's sampling parameters: stored in ~/.vek/sampling.toml and
// mirrored in one process-wide value that every request builder reads.
namespace vek::sampling {

struct SamplingConfig {
  float temperature = 0.7f;
  std::optional<float> top_p;
  std::optional<uint32_t> top_k;
  std::optional<float> presence_penalty;

  static SamplingConfig defaults() { return {}; }
  friend bool operator==(const SamplingConfig&, const SamplingConfig&) = default;
};

// The `[sampling]` table's record.
const record::Codec<SamplingConfig>& codec();

namespace store {
// ~/.vek/sampling.toml, or "home directory not found".
std::expected<std::filesystem::path, std::string> config_path();
// The file's record; defaults for a missing, unreadable or malformed file.
SamplingConfig load_config();
// Like load_config, but a file that exists and cannot be read as sampling
// settings is an error naming the file (nothing for a missing file).
std::expected<std::optional<SamplingConfig>, std::string> load_checked();
// Replaces the file atomically with the record; an error text on failure.
std::expected<void, std::string> save_config(const SamplingConfig& config);
}  // namespace store

namespace keys {
// A 32-bit float from `value`, within [min, max]; the messages name `key`.
std::expected<float, std::string> parse_ranged(std::string_view value, std::string_view key, float min, float max);
// Validates and stores one key ("temperature", "top_p", "top_k",
// "presence_penalty"); "default", "unset" or "off" clears it. A refusal
// changes nothing. A file that exists but cannot be read as sampling
// settings is never replaced: the change fails with a message naming it.
std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value);
}  // namespace keys

namespace flags {
void set(SamplingConfig config);
SamplingConfig snapshot();
}  // namespace flags

// The shortest decimal text of a 32-bit float ("0", "1.5", "-2", "inf",
// "NaN"), as the settings messages print numbers.
std::string float_text(float v);

}  // namespace vek::sampling

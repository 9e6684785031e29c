// Weight-streaming knobs: the process-wide settings read once from the
// VNXM_WEIGHT_STREAM* variables, the per-request "weight_stream" override,
// how the two merge field by field, and the stream-or-not policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/json/json.h"
#include "server/wstream/qz.h"

namespace vnxp {

enum class WeightStreamMode : uint32_t { Off = 0, Auto = 1, On = 2 };
// Ssd reads every layer group from the split folder each time; Ram keeps
// the groups loaded during a request in a cache sized for the whole model.
enum class StreamTier : uint32_t { Ram = 0, Ssd = 1 };

struct WeightStreamSettings {
  WeightStreamMode mode = WeightStreamMode::Off;
  StreamTier tier = StreamTier::Ssd;
  bool prefetch = false;
  uint64_t budget_bytes = 0;  // threshold of Auto
  bool resident_embeddings = true;
  CompressFormat compress = CompressFormat::None;
};

// Each field absent leaves the settings' value.
struct StreamOverride {
  std::optional<WeightStreamMode> mode;
  std::optional<StreamTier> tier;
  std::optional<bool> prefetch;
  std::optional<uint64_t> budget_bytes;
  std::optional<bool> resident_embeddings;
  std::optional<CompressFormat> compress;
};

// What the streamed forward is handed.
struct StreamConfig {
  uint64_t budget_bytes = 0;
  StreamTier tier = StreamTier::Ssd;
  bool prefetch = false;
  bool resident_embeddings = true;
};

struct StreamPolicy {
  bool stream = false;
  bool forced = false;  // mode On
};

// Built from the environment on first call (thread-safe), read-only after.
const WeightStreamSettings& weight_stream_settings();

// The settings a given environment lookup yields; `problems` receives one
// line per value that was not understood (e.g. a budget "8 parsecs").
// weight_stream_settings() is this over the process environment.
using EnvLookup = const char* (*)(const char* name);
WeightStreamSettings settings_from_env(EnvLookup lookup, std::string* problems = nullptr);

// Prints the settings (and any value not understood) to standard error
// when streaming is not off; the server calls it once at start.
void report_weight_stream_settings();

// Environment form: ASCII case-insensitive "on" / "auto", anything else Off.
WeightStreamMode parse_stream_mode(std::string_view text);
// A byte count: digits with an optional unit (K, KB, KiB, M, MB, MiB, G,
// GB, GiB, T, TB, TiB; K/M/G/T and the "iB" forms are powers of 1024, the
// "B" forms powers of 1000), case-insensitive. Nothing when the text is
// anything else or the count does not fit in 64 bits.
std::optional<uint64_t> parse_byte_count(std::string_view text);

// Request form: the listed words, ASCII case-insensitive, exact length.
std::optional<WeightStreamMode> parse_mode_opt(std::string_view text);   // off auto on
std::optional<StreamTier> parse_tier_opt(std::string_view text);         // ram ssd
std::optional<CompressFormat> parse_compress_opt(std::string_view text);  // none int8 nf4

// The request's "weight_stream" value: members of the wrong kind, unknown
// words and negative budgets are left absent; a non-object gives an empty
// override.
StreamOverride parse_stream_override(const json::Value& value);

// The settings with each present field of a, then b, then c laid over them.
WeightStreamSettings resolve_stream_precedence(const WeightStreamSettings& s, const StreamOverride& a,
                                               const StreamOverride& b, const StreamOverride& c);

// On: stream, forced. Auto: stream when model_bytes > budget. Off: no.
StreamPolicy resolve_stream_policy(WeightStreamMode mode, uint64_t model_bytes, uint64_t budget_bytes);
bool should_stream(uint64_t bytes, const StreamConfig& config);

const char* mode_name(WeightStreamMode m);
const char* tier_name(StreamTier t);

}  // namespace vnxp

/*
 * Turns weight-streaming options written as text or JSON into typed settings and decides whether a
 * model is streamed. settings_from_env reads the process-wide values through a lookup function,
 * and weight_stream_settings keeps its first result for the life of the process.
 * parse_stream_override reads a request's JSON into optional fields, which
 * resolve_stream_precedence lays over a copy of the settings. The resulting mode and budget are
 * the inputs resolve_stream_policy takes. Environment text that is not understood falls back to a
 * default, while an unknown word in a request leaves its field absent.
 */
#include "server/wstream/settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vnxp {

namespace {

// Folds only A to Z, so the result does not depend on the process locale. Lengths must match, so
// "on " with a trailing space is not "on".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// Gives getenv the plain function pointer type that settings_from_env takes, so another lookup can
// stand in for the process environment.
const char* env_lookup(const char* name) { return std::getenv(name); }

// Filled while weight_stream_settings builds its static value, so a reader must call that function
// first, as report_weight_stream_settings does.
std::string& settings_problems() {
  static std::string problems;
  return problems;
}

}  // namespace

WeightStreamMode parse_stream_mode(std::string_view text) {
  if (iequals(text, "on")) return WeightStreamMode::On;
  if (iequals(text, "auto")) return WeightStreamMode::Auto;
  return WeightStreamMode::Off;
}

// Reads the leading digits, then requires the whole rest to be a known unit. "8G" gives 8589934592
// and "8GB" gives 8000000000. "1.5g" and "8 GB" give nothing, because ".5g" and " GB" are not in
// the table.
std::optional<uint64_t> parse_byte_count(std::string_view text) {
  size_t i = 0;
  uint64_t n = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a further digit 5 still fits and gives the 64-bit maximum; a 6 is
    // refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
    ++i;
  }
  if (i == 0) return std::nullopt;
  const std::string_view unit = text.substr(i);
  struct Unit {
    const char* name;
    uint64_t factor;
  };
  static constexpr Unit kUnits[] = {
      {"", 1ull},
      {"b", 1ull},
      {"k", 1ull << 10}, {"kib", 1ull << 10}, {"kb", 1000ull},
      {"m", 1ull << 20}, {"mib", 1ull << 20}, {"mb", 1000ull * 1000},
      {"g", 1ull << 30}, {"gib", 1ull << 30}, {"gb", 1000ull * 1000 * 1000},
      {"t", 1ull << 40}, {"tib", 1ull << 40}, {"tb", 1000ull * 1000 * 1000 * 1000},
  };
  for (const Unit& u : kUnits) {
    if (!iequals(unit, u.name)) continue;
    // The n != 0 test guards the division. "16777215t" fits, while "16777216t" would be exactly
    // 2^64 and is refused.
    if (n != 0 && u.factor > std::numeric_limits<uint64_t>::max() / n) return std::nullopt;
    return n * u.factor;
  }
  return std::nullopt;
}

// Unlike parse_stream_mode, an unknown word gives nothing instead of Off, so a misspelt request
// keeps the mode set below it.
std::optional<WeightStreamMode> parse_mode_opt(std::string_view text) {
  if (iequals(text, "off")) return WeightStreamMode::Off;
  if (iequals(text, "auto")) return WeightStreamMode::Auto;
  if (iequals(text, "on")) return WeightStreamMode::On;
  return std::nullopt;
}

std::optional<StreamTier> parse_tier_opt(std::string_view text) {
  if (iequals(text, "ram")) return StreamTier::Ram;
  if (iequals(text, "ssd")) return StreamTier::Ssd;
  return std::nullopt;
}

std::optional<CompressFormat> parse_compress_opt(std::string_view text) {
  if (iequals(text, "none")) return CompressFormat::None;
  if (iequals(text, "int8")) return CompressFormat::Int8;
  if (iequals(text, "nf4")) return CompressFormat::NF4;
  return std::nullopt;
}

// Starts from the struct's defaults and changes a field only when its variable is set, so an empty
// environment yields the defaults. Only the mode and the budget add a line to `problems`.
WeightStreamSettings settings_from_env(EnvLookup lookup, std::string* problems) {
  WeightStreamSettings s;
  auto note = [&](const std::string& line) {
    if (problems != nullptr) *problems += line + "\n";
  };
  if (const char* v = lookup("VNXM_WEIGHT_STREAM")) {
    s.mode = parse_stream_mode(v);
    // parse_stream_mode returns Off both for "off" and for unknown text, so the text is compared
    // again to tell the two apart.
    if (s.mode == WeightStreamMode::Off && !iequals(v, "off"))
      note("VNXM_WEIGHT_STREAM: not \"on\", \"auto\" or \"off\"; streaming stays off");
  }
  if (const char* v = lookup("VNXM_WEIGHT_STREAM_TIER")) {
    const std::string_view t(v);
    // Only these two spellings choose Ram; any other text, "Ram" included, chooses Ssd.
    s.tier = (t == "ram" || t == "RAM") ? StreamTier::Ram : StreamTier::Ssd;
  }
  // Presence alone turns prefetch on; the value is not looked at, so "0" turns it on too.
  if (lookup("VNXM_WEIGHT_STREAM_PREFETCH") != nullptr) s.prefetch = true;
  if (const char* v = lookup("VNXM_WEIGHT_STREAM_BUDGET")) {
    // A budget with a unit is read with that unit: "8GB" is never 8 bytes.
    if (const auto n = parse_byte_count(v)) {
      s.budget_bytes = *n;
    } else {
      note("VNXM_WEIGHT_STREAM_BUDGET: not a byte count (digits with an optional K/M/G/T unit); budget stays 0");
    }
  }
  if (const char* v = lookup("VNXM_WEIGHT_STREAM_RESIDENT_EMBED")) {
    const std::string_view t(v);
    // The default is true and only these spellings clear it; other text leaves the embeddings
    // resident.
    if (t == "0" || t == "off" || t == "OFF" || t == "false" || t == "FALSE") s.resident_embeddings = false;
  }
  if (const char* v = lookup("VNXM_WEIGHT_STREAM_COMPRESS")) {
    const std::string_view t(v);
    // Other spellings leave the format at None and add no problem line.
    if (t == "int8" || t == "Int8" || t == "INT8") s.compress = CompressFormat::Int8;
    if (t == "nf4" || t == "NF4") s.compress = CompressFormat::NF4;
  }
  return s;
}

const WeightStreamSettings& weight_stream_settings() {
  // The language runs this initializer once, even when several threads arrive together. Later
  // changes to the environment have no effect.
  static const WeightStreamSettings settings = settings_from_env(env_lookup, &settings_problems());
  return settings;
}

void report_weight_stream_settings() {
  const WeightStreamSettings& s = weight_stream_settings();
  const std::string& problems = settings_problems();
  // Problems are printed before the mode is checked, so a misspelt mode that left streaming off is
  // still reported. Each line already ends in a newline.
  if (!problems.empty()) std::fprintf(stderr, "[weight-stream] %s", problems.c_str());
  if (s.mode == WeightStreamMode::Off) return;
  std::fprintf(stderr,
               "[weight-stream] settings: mode=%s tier=%s prefetch=%d budget=%llu bytes resident_embed=%d "
               "compress=%s\n",
               mode_name(s.mode), tier_name(s.tier), s.prefetch ? 1 : 0,
               static_cast<unsigned long long>(s.budget_bytes), s.resident_embeddings ? 1 : 0,
               compress_name(s.compress));
}

// Each member is taken only when its JSON kind matches; otherwise its field stays absent and the
// other members are still read.
StreamOverride parse_stream_override(const json::Value& value) {
  StreamOverride o;
  if (value.kind != json::Kind::Object) return o;
  const json::Value& mode = value["mode"];
  if (mode.kind == json::Kind::String) o.mode = parse_mode_opt(mode.string);
  const json::Value& prefetch = value["prefetch"];
  if (prefetch.kind == json::Kind::Bool) o.prefetch = prefetch.boolean;
  const json::Value& budget = value["budget_bytes"];
  if (budget.kind == json::Kind::Number) {
    if (budget.integral && budget.integer >= 0) {
      o.budget_bytes = static_cast<uint64_t>(budget.integer);
    } else if (!std::isnan(budget.number) && budget.number >= 0) {
      // Truncated toward zero; beyond 64 bits it saturates.
      o.budget_bytes = budget.number >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                                 : static_cast<uint64_t>(budget.number);
    }
  }
  const json::Value& tier = value["tier"];
  if (tier.kind == json::Kind::String) o.tier = parse_tier_opt(tier.string);
  const json::Value& resident = value["resident_embeddings"];
  if (resident.kind == json::Kind::Bool) o.resident_embeddings = resident.boolean;
  const json::Value& compress = value["compress"];
  if (compress.kind == json::Kind::String) o.compress = parse_compress_opt(compress.string);
  return o;
}

WeightStreamSettings resolve_stream_precedence(const WeightStreamSettings& s, const StreamOverride& a,
                                               const StreamOverride& b, const StreamOverride& c) {
  WeightStreamSettings out = s;
  // Later overrides win field by field: with budgets 5 in a, none in b and 9 in c, the result is
  // 9; without c it would be 5.
  for (const StreamOverride* o : {&a, &b, &c}) {
    if (o->mode) out.mode = *o->mode;
    if (o->tier) out.tier = *o->tier;
    if (o->prefetch) out.prefetch = *o->prefetch;
    if (o->budget_bytes) out.budget_bytes = *o->budget_bytes;
    if (o->resident_embeddings) out.resident_embeddings = *o->resident_embeddings;
    if (o->compress) out.compress = *o->compress;
  }
  return out;
}

// The comparison is strict: a model exactly as large as the budget is not streamed, and a budget
// of 0 streams any model with at least one byte.
bool should_stream(uint64_t bytes, const StreamConfig& config) { return bytes > config.budget_bytes; }

StreamPolicy resolve_stream_policy(WeightStreamMode mode, uint64_t model_bytes, uint64_t budget_bytes) {
  switch (mode) {
    // On ignores both sizes; only this case sets `forced`.
    case WeightStreamMode::On: return {true, true};
    case WeightStreamMode::Auto: {
      StreamConfig c;
      c.budget_bytes = budget_bytes;
      return {should_stream(model_bytes, c), false};
    }
    default: return {false, false};
  }
}

const char* mode_name(WeightStreamMode m) {
  switch (m) {
    case WeightStreamMode::On: return "on";
    case WeightStreamMode::Auto: return "auto";
    default: return "off";
  }
}

const char* tier_name(StreamTier t) { return t == StreamTier::Ram ? "ram" : "ssd"; }

}  // namespace vnxp

/*
 * Loads, checks and saves the sampling settings and holds a process-wide copy of them behind a
 * reader-writer lock. Setting one key runs through all of it: the stored record is loaded
 * strictly, the text value is parsed and range-checked, the whole record is written back, and then
 * the shared copy is replaced. Loading alone leaves the shared copy as it was.
 */
#include "provider/sampling.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "provider/settings_file.hpp"

namespace vek::sampling {
namespace {

struct SamplingFile {
  SamplingConfig sampling;
};

const record::Codec<SamplingFile>& file_codec() {
  static const auto c = record::Record<SamplingFile>("SamplingFile")
                            .field("sampling", &SamplingFile::sampling, codec(), SamplingConfig{})
                            .codec();
  return c;
}

// `g_m` guards `g_sampling`: exclusive in `flags::set`, shared in `flags::snapshot`. Before the
// first set the value is a default-built config.
std::shared_mutex g_m;
SamplingConfig g_sampling;

}  // namespace

const record::Codec<SamplingConfig>& codec() {
  // The 0.7 also stands in the struct's initializer and in the clearing branch of
  // `set_config_key`; the three have to change together.
  static const auto c = record::Record<SamplingConfig>("SamplingConfig")
                            .field("temperature", &SamplingConfig::temperature, record::f32(), 0.7f)
                            .field("top_p", &SamplingConfig::top_p, record::optional(record::f32()))
                            .field("top_k", &SamplingConfig::top_k, record::optional(record::u32()))
                            .field("presence_penalty", &SamplingConfig::presence_penalty,
                                   record::optional(record::f32()))
                            .codec();
  return c;
}

// Fixed notation keeps exponents out of the text. The largest float takes 39 digits and the
// smallest fewer than 50 characters, so 64 bytes suffice and the error code needs no check.
std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace store {

std::expected<std::filesystem::path, std::string> config_path() {
  return provider::settings_file::path_of("sampling.toml");
}

std::expected<std::optional<SamplingConfig>, std::string> load_checked() {
  auto path = config_path();
  // Without a home directory this counts as no file, so `set_config_key` gets past loading and
  // reports the problem when `save_config` asks for the path again.
  if (!path) return std::optional<SamplingConfig>{};
  auto file = provider::settings_file::read(*path, &file_codec);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::optional<SamplingConfig>{};
  return std::optional<SamplingConfig>((*file)->sampling);
}

SamplingConfig load_config() {
  auto c = load_checked();
  return c && *c ? **c : SamplingConfig{};
}

std::expected<void, std::string> save_config(const SamplingConfig& config) {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  return provider::settings_file::write(*path, "sampling.toml", file_codec().write(SamplingFile{config}));
}

}  // namespace store

namespace keys {

std::expected<float, std::string> parse_ranged(std::string_view value, std::string_view key, float min, float max) {
  auto not_number = [&] { return std::unexpected(fmt::format("{} must be a number, got {}", key, value)); };
  std::string_view s = value;
  bool negate = false;
  // `from_chars` takes no leading plus, so the sign is removed here and applied at the end. A
  // second sign is then refused, since `from_chars` would accept the minus left over from "+-1".
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negate = s[0] == '-';
    s.remove_prefix(1);
  }
  // Decimal notation and the words for infinity and not-a-number only.
  if (s.empty() || s[0] == '+' || s[0] == '-' || s.find('(') != std::string_view::npos) return not_number();
  float number = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), number, std::chars_format::general);
  // Trailing text such as "1.5x" stops the parse early and is refused here. An out-of-range number
  // is still consumed in full, so it passes on to the next step.
  if (r.ptr != s.data() + s.size()) return not_number();
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond a float's range: too large reads as infinity, too small as 0.
    double wide = 0;
    auto rd = std::from_chars(s.data(), s.data() + s.size(), wide, std::chars_format::general);
    if (rd.ec == std::errc{}) {
      number = static_cast<float>(wide);
    } else {
      // Even a double cannot hold the number, and `from_chars` then leaves the variable unchanged,
      // so the exponent's sign decides: 1e-400 becomes 0 and 1e400 infinity.
      size_t e = s.find_first_of("eE");
      number = (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-') ? 0.0f : INFINITY;
    }
  } else if (r.ec != std::errc{}) {
    return not_number();
  }
  if (negate) number = -number;
  // NaN fails both comparisons, so this form refuses it, where `number < min || number > max`
  // would let it through.
  if (!(number >= min && number <= max))
    return std::unexpected(fmt::format("{} must be in {}..={}, got {}", key, float_text(min), float_text(max),
                                       float_text(number)));
  return number;
}

namespace {

std::expected<uint32_t, std::string> parse_top_k(std::string_view value) {
  auto fail = [&] { return std::unexpected(fmt::format("top_k must be an integer >= 1, got {}", value)); };
  std::string_view s = value;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return fail();
  // With only digits left, the conversion below can fail only by overflow: 4294967295 is accepted,
  // 4294967296 refused.
  for (char c : s)
    if (c < '0' || c > '9') return fail();
  uint32_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return fail();
  if (n == 0) return std::unexpected(std::string("top_k must be >= 1"));
  return n;
}

}  // namespace

std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value) {
  // A file that exists but does not read as sampling settings is the
  // user's to fix; writing defaults over it would lose their values.
  auto current = store::load_checked();
  if (!current)
    return std::unexpected(fmt::format("{} (fix or remove the file; it was left unchanged)", current.error()));
  SamplingConfig config = current->value_or(SamplingConfig{});
  // These words match exactly; "Off" goes on to the parser and is refused as a value.
  bool clear = value == "default" || value == "unset" || value == "off";
  if (key == "temperature") {
    if (clear) {
      config.temperature = 0.7f;
    } else {
      auto v = parse_ranged(value, key, 0, 2);
      if (!v) return std::unexpected(v.error());
      config.temperature = *v;
    }
  } else if (key == "top_p" || key == "presence_penalty") {
    auto& slot = key == "top_p" ? config.top_p : config.presence_penalty;
    if (clear) {
      slot.reset();
    } else {
      auto v = key == "top_p" ? parse_ranged(value, key, 0, 1) : parse_ranged(value, key, -2, 2);
      if (!v) return std::unexpected(v.error());
      slot = *v;
    }
  } else if (key == "top_k") {
    if (clear) {
      config.top_k.reset();
    } else {
      auto v = parse_top_k(value);
      if (!v) return std::unexpected(v.error());
      config.top_k = *v;
    }
  } else {
    return std::unexpected(fmt::format("sampling key must be temperature|top_p|top_k|presence_penalty, got {}", key));
  }
  // Saving comes first, so a failed write leaves the shared copy at its earlier value.
  if (auto saved = store::save_config(config); !saved) return saved;
  flags::set(config);
  return {};
}

}  // namespace keys

namespace flags {

void set(SamplingConfig config) {
  std::unique_lock l(g_m);
  g_sampling = config;
}

SamplingConfig snapshot() {
  std::shared_lock l(g_m);
  return g_sampling;
}

}  // namespace flags
}  // namespace vek::sampling

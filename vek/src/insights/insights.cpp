/*
 * Loads, saves and applies the diagnostic switches. One table drives the file codec, the rendered
 * text and the key lookup, so names and order agree in all three. A change loads the file, sets
 * one member, rewrites the file and only then updates the live flags. Loading turns failures into
 * defaults, while saving reports them.
 */
#include "insights/insights.hpp"

#include <fmt/format.h>

#include "log/trace.hpp"
#include "record/record.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "util/ascii.hpp"

namespace vek::insights {

using config::InsightsConfig;

namespace {

// The member pointer lets one loop read or set whichever switch a row names.
struct Field {
  std::string_view name;
  bool InsightsConfig::*member;
  bool fallback;
};

// Row order is the line order in the saved file. Each fallback must equal the member's initialiser
// in InsightsConfig: a missing key takes the fallback, but a missing file takes the initialisers.
constexpr Field kFields[] = {
    {"debug", &InsightsConfig::debug, false},
    {"trace_provider", &InsightsConfig::trace_provider, false},
    {"trace_tools", &InsightsConfig::trace_tools, false},
    {"trace_backend", &InsightsConfig::trace_backend, false},
    {"logging", &InsightsConfig::logging, true},
    {"console", &InsightsConfig::console, false},
    {"console_autoexport", &InsightsConfig::console_autoexport, false},
    {"track_tokens", &InsightsConfig::track_tokens, false},
    {"track_context", &InsightsConfig::track_context, false},
    {"track_duration", &InsightsConfig::track_duration, false},
};

struct File {
  InsightsConfig insights;
};

// Built on first use and shared afterwards; initialising a local static is thread-safe. A file
// without the "insights" table gets a default InsightsConfig.
const record::Codec<File>& file_codec() {
  static const auto codec = [] {
    auto rec = record::Record<InsightsConfig>("InsightsConfig");
    for (const auto& f : kFields) rec.field(std::string(f.name), f.member, record::boolean(), f.fallback);
    return record::Record<File>("File").field("insights", &File::insights, rec.codec(), InsightsConfig{}).codec();
  }();
  return codec;
}

}  // namespace

std::expected<std::filesystem::path, std::string> settings_file::path(std::string_view name) {
  auto path = util::home_path(".vek/" + std::string(name));
  if (!path) return std::unexpected(std::string("home directory not found"));
  return std::move(*path);
}

std::optional<std::string> settings_file::read(std::string_view name) {
  auto file = path(name);
  if (!file) return std::nullopt;
  auto text = util::read_text_file(*file, util::kMaxSettingsFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<void, std::string> settings_file::write(std::string_view name, std::string_view text) {
  auto file = path(name);
  if (!file) return std::unexpected(file.error());
  std::filesystem::path dir = file->parent_path();
  std::error_code ec;
  // A folder that already exists is no error here, but a plain file in its place is.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
  if (auto w = util::atomic::atomic_write(*file, text); !w)
    return std::unexpected(fmt::format("write {}: {}", file->string(), w.error().display()));
  return {};
}

std::expected<std::filesystem::path, std::string> store::config_path() { return settings_file::path("insights.toml"); }

// One value of the wrong type discards the whole file: with debug = "yes" and console = true,
// console comes back off too.
InsightsConfig store::load_config() {
  auto text = settings_file::read("insights.toml");
  if (!text) return {};
  auto file = record::read_text(file_codec(), *text, record::Source::Toml, true);
  if (!file) return {};
  return file->insights;
}

std::string store::render(const InsightsConfig& config) {
  std::string out = "[insights]\n";
  // fmt writes a bool as true or false, which is also TOML's spelling.
  for (const auto& f : kFields) out += fmt::format("{} = {}\n", f.name, config.*(f.member));
  return out;
}

std::expected<void, std::string> store::save_config(const InsightsConfig& config) {
  return settings_file::write("insights.toml", render(config));
}

// The value is judged before the key, so a call with both wrong reports the value, in lower case.
// Saving starts from what load_config returns, so after an unreadable file the other switches are
// written as defaults.
std::expected<void, std::string> keys::set_config_key(std::string_view key, std::string_view value) {
  InsightsConfig config = store::load_config();
  std::string word = util::ascii_lower(value);
  bool on;
  if (word == "1" || word == "true" || word == "yes" || word == "on") {
    on = true;
  } else if (word == "0" || word == "false" || word == "no" || word == "off") {
    on = false;
  } else {
    return std::unexpected(fmt::format("expected true/false, got {}", word));
  }
  const Field* field = nullptr;
  for (const auto& f : kFields)
    if (key.starts_with("insights.") && key.substr(9) == f.name) field = &f;
  if (!field) return std::unexpected(fmt::format("unknown insights setting: {}", key));
  config.*(field->member) = on;
  // Returning here keeps the live flags as they were when the save fails.
  if (auto r = store::save_config(config); !r) return r;
  apply_flags(config);
  return {};
}

// The stores are relaxed and separate, so another thread may briefly see some switches changed and
// others not.
void apply_flags(const InsightsConfig& config) {
  log::debug_flag::DEBUG.store(config.debug, std::memory_order_relaxed);
  log::debug_flag::PROVIDER.store(config.trace_provider, std::memory_order_relaxed);
  log::debug_flag::TOOLS.store(config.trace_tools, std::memory_order_relaxed);
  log::debug_flag::BACKEND.store(config.trace_backend, std::memory_order_relaxed);
  log::console::CONSOLE.store(config.console, std::memory_order_relaxed);
}

}  // namespace vek::insights

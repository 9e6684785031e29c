/*
 * Keeps the teacher settings on disk, mirrors them into two process-wide flags and picks the
 * sentence that explains an event. The store functions touch only teacher.toml and flags::apply
 * touches only the atomics, so a loaded config has no effect until it is applied.
 * keys::set_config_key joins the two: load, change one value, save, apply. narrate uses neither;
 * its caller passes terse in.
 */
#include "teacher/teacher.hpp"

#include <fmt/format.h>

#include "insights/insights.hpp"
#include "record/record.hpp"
#include "record/toml_text.hpp"
#include "util/utf8.hpp"

namespace vek::teacher {

using config::TeacherConfig;

namespace {

struct File {
  TeacherConfig teacher;
};

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The defaults given here repeat the member initialisers of TeacherConfig; change both
// together.
const record::Codec<File>& file_codec() {
  static const auto codec = [] {
    auto rec = record::Record<TeacherConfig>("TeacherConfig")
                   .field("enabled", &TeacherConfig::enabled, record::boolean(), false)
                   .field("verbosity", &TeacherConfig::verbosity, record::string(), config::d_normal())
                   .codec();
    return record::Record<File>("File").field("teacher", &File::teacher, rec, TeacherConfig{}).codec();
  }();
  return codec;
}

// Folds only A to Z, so the result does not depend on the locale. Nothing is trimmed: "TERSE"
// equals "terse", but "terse " fails on its length of 6 against 5.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void flags::apply(const TeacherConfig& config) {
  // Relaxed order makes each store atomic but does not tie the two together: a reader may briefly
  // see the new ENABLED with the old TERSE.
  ENABLED.store(config.enabled, std::memory_order_relaxed);
  TERSE.store(ascii_iequals(config.verbosity, "terse"), std::memory_order_relaxed);
}

std::expected<std::filesystem::path, std::string> store::config_path() {
  return insights::settings_file::path("teacher.toml");
}

TeacherConfig store::load_config() {
  auto text = insights::settings_file::read("teacher.toml");
  if (!text) return {};
  auto file = record::read_text(file_codec(), *text, record::Source::Toml, true);
  if (!file) return {};
  return file->teacher;
}

std::string store::render(const TeacherConfig& config) {
  // fmt prints a bool as true or false, which is also the TOML spelling. toml_string supplies the
  // quotes around verbosity, so the format string has none.
  return fmt::format("[teacher]\nenabled = {}\nverbosity = {}\n", config.enabled, record::toml_string(util::utf8::lossy(config.verbosity)));
}

std::expected<void, std::string> store::save_config(const TeacherConfig& config) {
  return insights::settings_file::write("teacher.toml", render(config));
}

std::expected<void, std::string> keys::set_config_key(std::string_view key, std::string_view value) {
  // Starting from the stored settings lets a change to one key carry the other along into the
  // rewritten file.
  TeacherConfig config = store::load_config();
  if (key == "teacher.verbosity") {
    if (value != "normal" && value != "terse")
      return std::unexpected(fmt::format("teacher.verbosity must be normal|terse, got {}", value));
    config.verbosity = std::string(value);
  } else if (key == "teacher.enabled") {
    if (value == "1" || value == "true" || value == "on") {
      config.enabled = true;
    } else if (value == "0" || value == "false" || value == "off") {
      config.enabled = false;
    } else {
      return std::unexpected(fmt::format("expected bool, got {}", value));
    }
  } else {
    return std::unexpected(fmt::format("unknown teacher setting: {}", key));
  }
  // Saving comes first so that a failed write returns with the flags still as they were.
  if (auto r = store::save_config(config); !r) return r;
  flags::apply(config);
  return {};
}

std::optional<std::string> narrate::narrate(const engine::EmbedEvent& event, bool terse) {
  if (const auto* call = event.as<engine::EmbedEvent::ToolCall>()) {
    if (terse) return std::nullopt;
    // Lower case serves only the prefix match, so "Write" counts as write; the fallback sentence
    // prints the name as it came.
    std::string name = util::utf8::lower(call->name);
    auto starts = [&](std::initializer_list<std::string_view> prefixes) {
      for (auto p : prefixes)
        if (name.starts_with(p)) return true;
      return false;
    };
    if (starts({"grep", "rg", "glob"})) return "Searching before editing \u2014 read the code before changing it.";
    if (starts({"read", "cat"}))
      return "Reading the file first so the edit is grounded in what's actually there.";
    if (starts({"edit", "write"})) return "Making the change now that the surrounding code is understood.";
    if (starts({"bash", "shell"})) return "Running a command to observe real state, not assume it.";
    return fmt::format("Calling `{}` \u2014 using a tool instead of guessing.", call->name);
  }
  if (const auto* err = event.as<engine::EmbedEvent::Error>()) {
    std::string_view first = err->message;
    // Only the first line is quoted. A carriage return is dropped only when a newline followed it:
    // "boom\r\nmore" gives "boom", while "whole\r" stays whole.
    if (size_t nl = first.find('\n'); nl != std::string_view::npos) {
      first = first.substr(0, nl);
      if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    }
    return fmt::format("That step failed \u2014 reading the error before retrying: {}", first);
  }
  if (event.as<engine::EmbedEvent::Done>())
    return "Task loop finished \u2014 stopping because the goal is met, not out of effort.";
  return std::nullopt;
}

}  // namespace vek::teacher

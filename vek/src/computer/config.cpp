/*
 * Turns the `[computer]` table into a ComputerConfig and back. Loading runs from config_path
 * through read_file and its codec, and gives the defaults when a step yields nothing. Changing a
 * setting is stricter: key and value are judged first, then the directory is made, the lock taken,
 * the file read, one field replaced and the whole text rendered for the write. Settings are not
 * kept in memory between calls; only the codec is.
 */
#include "computer/config.hpp"

#include <fmt/format.h>

#include "computer/files.hpp"
#include "record/record.hpp"
#include "record/toml_text.hpp"
#include "util/ascii.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"

namespace vek::computer::config {

namespace {

// The document as a whole: its one member stands for the `[computer]` table, so the settings
// decode as a record nested under that name.
struct File {
  ComputerConfig computer;
};

// The fallbacks come from a default-built ComputerConfig, so the struct stays the one home of the
// defaults. A new setting needs a line here and one in render, or a rewrite by set_config_key
// would lose it.
const record::Codec<File>& file_codec() {
  static const auto codec = [] {
    const ComputerConfig d;
    auto rec = record::Record<ComputerConfig>("ComputerConfig")
                   .field("enabled", &ComputerConfig::enabled, record::boolean(), d.enabled)
                   .field("dry_run", &ComputerConfig::dry_run, record::boolean(), d.dry_run)
                   .field("backend", &ComputerConfig::backend, record::string(), d.backend)
                   .field("capture_mode", &ComputerConfig::capture_mode, record::string(), d.capture_mode)
                   .field("approval", &ComputerConfig::approval, record::string(), d.approval)
                   .field("verify", &ComputerConfig::verify, record::boolean(), d.verify)
                   .field("allowed_bundle_ids", &ComputerConfig::allowed_bundle_ids,
                          record::list(record::string()), d.allowed_bundle_ids)
                   .field("denied_bundle_ids", &ComputerConfig::denied_bundle_ids, record::list(record::string()),
                          d.denied_bundle_ids)
                   .field("cua_command", &ComputerConfig::cua_command, record::string(), d.cua_command)
                   .field("cua_telemetry", &ComputerConfig::cua_telemetry, record::boolean(), d.cua_telemetry)
                   .codec();
    return record::Record<File>("File").field("computer", &File::computer, rec, ComputerConfig{}).codec();
  }();
  return codec;
}

// The file's record, nothing when it is absent, or why it cannot be used.
// Errors never show the file's content.
std::expected<std::optional<ComputerConfig>, std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow the link, so a link whose target is missing counts as present
  // and goes on to the read instead of passing for an absent file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  auto text = vek::util::read_text_file(path, vek::util::kMaxSettingsFileBytes);
  if (!text) return std::unexpected(text.error().display());
  auto file = record::read_text(file_codec(), *text, record::Source::Toml, true);
  if (!file) return std::unexpected(file.error().text());
  return std::optional<ComputerConfig>(file->computer);
}

// Two or more items go on a line each with a trailing comma, which TOML allows in arrays: a and b
// give `[`, `    "a",`, `    "b",`, `]`.
std::string list_text(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  if (items.size() == 1) return "[" + record::toml_string(items[0]) + "]";
  std::string out = "[\n";
  for (const auto& i : items) out += "    " + record::toml_string(i) + ",\n";
  return out + "]";
}

const char* b(bool v) { return v ? "true" : "false"; }

}  // namespace

// These four feed the member initialisers of ComputerConfig, and through them the codec. The first
// three must stay among the words set_config_key accepts for the same setting.
std::string d_backend() { return "osascript"; }
std::string d_mode() { return "som"; }
std::string d_approval() { return "session"; }
std::string d_cua_cmd() { return "cua-driver"; }

std::expected<std::filesystem::path, std::string> config_path() {
  auto path = vek::util::home_path(".vek/computer.toml");
  if (!path) return std::unexpected(std::string("home directory not found"));
  return std::move(*path);
}

// Drops the reason for a failure, so a broken file that set_config_key refuses to touch reads here
// as the defaults.
ComputerConfig load_config() {
  auto path = config_path();
  if (!path) return {};
  auto file = read_file(*path);
  // The first test catches a file that cannot be used, the second one that is absent.
  if (!file || !*file) return {};
  return **file;
}

// The output holds the record and nothing else, so comments a user wrote in the file do not
// survive a rewrite. Strings go through toml_string for their quoting.
std::string render(const ComputerConfig& c) {
  std::string out = "[computer]\n";
  out += fmt::format("enabled = {}\n", b(c.enabled));
  out += fmt::format("dry_run = {}\n", b(c.dry_run));
  out += fmt::format("backend = {}\n", record::toml_string(c.backend));
  out += fmt::format("capture_mode = {}\n", record::toml_string(c.capture_mode));
  out += fmt::format("approval = {}\n", record::toml_string(c.approval));
  out += fmt::format("verify = {}\n", b(c.verify));
  out += fmt::format("allowed_bundle_ids = {}\n", list_text(c.allowed_bundle_ids));
  out += fmt::format("denied_bundle_ids = {}\n", list_text(c.denied_bundle_ids));
  out += fmt::format("cua_command = {}\n", record::toml_string(c.cua_command));
  out += fmt::format("cua_telemetry = {}\n", b(c.cua_telemetry));
  return out;
}

std::expected<bool, std::string> parse_bool(std::string_view value) {
  std::string w = vek::util::ascii_lower(value);
  if (w == "1" || w == "on" || w == "yes" || w == "true") return true;
  if (w == "0" || w == "no" || w == "off" || w == "false") return false;
  return std::unexpected(fmt::format("expected true/false, got {}", w));
}

std::expected<std::string, std::string> one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  std::string w = vek::util::ascii_lower(value);
  // Only the input was lower-cased, so the allowed words must be given in lower case to match:
  // "SOM" becomes "som" and is found.
  for (auto a : allowed)
    if (a == w) return w;
  std::string shown = "[";
  bool first = true;
  for (auto a : allowed) {
    if (!first) shown += ", ";
    first = false;
    shown += fmt::format("\"{}\"", a);
  }
  shown += "]";
  return std::unexpected(fmt::format("expected one of {}, got {}", shown, value));
}

// The two bundle id lists cannot be set here: their keys end in the unknown-setting error, and
// their contents are carried over from the file as read.
std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value) {
  // The key and the value are judged before anything is read or written.
  enum class F { Enabled, DryRun, Verify, Telemetry, Backend, Mode, Approval, Command };
  // Needs no initial value, since each branch below either assigns it or returns.
  F field;
  if (key == "computer.enabled") field = F::Enabled;
  else if (key == "computer.dry_run") field = F::DryRun;
  else if (key == "computer.verify") field = F::Verify;
  else if (key == "computer.cua_telemetry") field = F::Telemetry;
  else if (key == "computer.backend") field = F::Backend;
  else if (key == "computer.capture_mode") field = F::Mode;
  else if (key == "computer.approval") field = F::Approval;
  else if (key == "computer.cua_command") field = F::Command;
  else return std::unexpected(fmt::format("unknown computer setting: {}", key));
  // One of these is filled, depending on the field. The second switch dereferences flag for just
  // the four fields that set it here.
  std::optional<bool> flag;
  std::string text;
  switch (field) {
    case F::Enabled: case F::DryRun: case F::Verify: case F::Telemetry: {
      auto v = parse_bool(value);
      if (!v) return std::unexpected(v.error());
      flag = *v;
      break;
    }
    case F::Backend: case F::Mode: case F::Approval: {
      auto v = field == F::Backend ? one_of(value, {"osascript", "cua-driver"})
               : field == F::Mode  ? one_of(value, {"som", "vision", "ax"})
                                   : one_of(value, {"ask", "session", "always"});
      if (!v) return std::unexpected(v.error());
      text = *v;
      break;
    }
    case F::Command:
      // Taken as passed, with no trimming, lower-casing or check for an empty value.
      text = std::string(value);
      break;
  }
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  if (auto made = files::make_dirs(path->parent_path()); !made) return made;
  // Held until the function returns, past the write. Reading before locking would let two setters
  // start from the same text and one undo the other's change.
  files::FileLock lock(*path);
  // read_file is used rather than load_config because the error matters here: defaults in its
  // place would be written over the user's file.
  auto current = read_file(*path);
  if (!current)
    return std::unexpected(fmt::format("{} cannot be read ({}); fix or remove it before changing settings",
                                       path->string(), current.error()));
  // With no file yet the change is made to the defaults, so the first set writes out all the
  // settings.
  ComputerConfig c = current->value_or(ComputerConfig{});
  switch (field) {
    case F::Enabled: c.enabled = *flag; break;
    case F::DryRun: c.dry_run = *flag; break;
    case F::Verify: c.verify = *flag; break;
    case F::Telemetry: c.cua_telemetry = *flag; break;
    case F::Backend: c.backend = text; break;
    case F::Mode: c.capture_mode = text; break;
    case F::Approval: c.approval = text; break;
    case F::Command: c.cua_command = text; break;
  }
  return files::write_private(*path, render(c));
}

}  // namespace vek::computer::config

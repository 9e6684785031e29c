// /settings: catalogue, saving, delegates, static list, files view, tips view,
// raw edit and the option picker.

#include "commands/settings.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <variant>

#include "commands/builtin.hpp"
#include "commands/switch_env.hpp"
#include "config/env_bridge.hpp"
#include "config/loaded_config.hpp"
#include "config/merge.hpp"
#include "config/writers.hpp"
#include "insights/insights.hpp"
#include "permissions/mode.hpp"
#include "provider/registry.hpp"
#include "record/record.hpp"
#include "settings_registry/registry.hpp"
#include "teacher/teacher.hpp"
#include "tips/tips.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/process.hpp"
#include "util/text_file.hpp"
#include "util/utf8.hpp"
#include "util/ascii.hpp"

namespace vek::commands::settings {

namespace {

using config::AppConfig;
using config::PartialAppConfig;

std::string bool_text(bool b) { return b ? "true" : "false"; }

// Encodes one code point by the size class it falls in. U+2192 takes the three-byte branch and
// gives E2 86 92. A value of 0x110000 or more is outside Unicode and gives an empty string.
std::string encode_utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Counts the bytes that do not have the form 10xxxxxx, which are the first bytes of characters. An
// accented letter stored in two bytes counts once, so a hidden entry gets one star for it.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A checked value: text, switch or number.
using Parsed = std::variant<std::string, bool, std::uint64_t>;

// Selects the branch in check_value and with it the type held in Parsed: a string for Text and
// Choice, a bool for Bool, a 64-bit number for Number.
enum class Kind { Text, Bool, Number, Choice };

// One editable key of config.toml. Rows with a label are also rows of the
// catalogue, in table order.
struct KeyDef {
  std::string_view key;
  // Must agree with put, which takes its type out of the variant with std::get and would throw on
  // another one.
  Kind kind;
  // The largest value accepted. It has to fit the field's type, because put narrows the number
  // with a plain cast.
  std::uint64_t max = 0;                  // Number
  std::vector<std::string_view> choices;  // Choice: accepted spellings, compared in ASCII lower case
  // Empty for a key that has no variable there; mirror_text then gives nothing.
  std::string_view env;                   // mirrored into ~/.vek/vek.env
  // An empty label keeps a key out of the catalogue, but it can still be set by name, as with
  // mlx.auto_stop_server.
  std::string_view group, label, hint;
  // Writes a checked value into a partial configuration, which may be a fresh one holding a single
  // change or the content of a file.
  std::function<void(PartialAppConfig&, const Parsed&)> put;
  // Reads the current value as text from the full configuration, for the catalogue.
  std::function<std::string(const AppConfig&)> get;
};

// Creates a section on first use and otherwise hands back the one that is there, so setting one
// key keeps the others of its section.
template <class S>
S& section(std::optional<S>& s) {
  if (!s) s.emplace();
  return *s;
}

// Each of these macros expands to two lambdas with a comma between them, which fill put and get at
// the end of a table row. They are undefined again after the table.
#define VEK_TEXT(sec, field)                                                                            \
  [](PartialAppConfig& p, const Parsed& v) { section(p.sec).field = std::get<std::string>(v); },       \
      [](const AppConfig& c) { return std::string(c.sec.field); }
#define VEK_BOOL(sec, field)                                                                            \
  [](PartialAppConfig& p, const Parsed& v) { section(p.sec).field = std::get<bool>(v); },              \
      [](const AppConfig& c) { return bool_text(c.sec.field); }
// The cast cannot cut the number short as long as the row's max fits T: with kU16, 70000 is
// refused before it gets here.
#define VEK_NUM(sec, field, T)                                                                          \
  [](PartialAppConfig& p, const Parsed& v) { section(p.sec).field = static_cast<T>(std::get<std::uint64_t>(v)); }, \
      [](const AppConfig& c) { return fmt::format("{}", c.sec.field); }

// Upper limits for the number rows, one for each width of field they are written to.
constexpr std::uint64_t kU16 = 0xffff, kU32 = 0xffffffffull, kU64 = ~0ull, kUSize = SIZE_MAX;

// Built on the first call and not changed afterwards, so pointers and views into it hold for the
// life of the process. The order of the rows is the order of the menu, and rows of one group must
// stay together or its heading would be printed twice.
const std::vector<KeyDef>& key_table() {
  static const std::vector<KeyDef> table = [] {
    std::vector<KeyDef> t = {
        {"provider.default", Kind::Text, 0, {}, {}, "Provider", "Default provider",
         "mlx, anthropic, ollama, auto-route", VEK_TEXT(provider, default_)},
        {"provider.model", Kind::Text, 0, {}, {}, "Provider", "Default model",
         "model id used by the selected provider", VEK_TEXT(provider, model)},
        // The spellings the local engine and the settings toggles recognise.
        {"mlx.backend", Kind::Choice, 0,
         {"var_nix", "varnix", "vrnx", "auto", "mlx_lm", "mlx-lm", "mlxlm", "lmstudio", "lm_studio", "lms",
          "openai_compat", "openai-compat"},
         "VEK_MLX_BACKEND", "MLX", "Backend", "var_nix, mlx_lm, lmstudio", VEK_TEXT(mlx, backend)},
        {"mlx.host", Kind::Text, 0, {}, "VEK_MLX_HOST", "MLX", "Host", "usually 127.0.0.1", VEK_TEXT(mlx, host)},
        {"mlx.port", Kind::Number, kU16, {}, "VEK_MLX_PORT", "MLX", "Port", "8765 for varnix",
         VEK_NUM(mlx, port, std::uint16_t)},
        {"mlx.model", Kind::Text, 0, {}, "VEK_MLX_MODEL", "MLX", "Model", "served model id", VEK_TEXT(mlx, model)},
        {"mlx.autostart", Kind::Bool, 0, {}, "VEK_MLX_AUTOSTART", "MLX", "Autostart", "true or false",
         VEK_BOOL(mlx, autostart)},
        {"mlx.auto_unload", Kind::Bool, 0, {}, "VEK_MLX_AUTO_UNLOAD", "MLX", "Auto unload", "true or false",
         VEK_BOOL(mlx, auto_unload)},
        {"mlx.auto_stop_server", Kind::Bool, 0, {}, "VEK_MLX_AUTO_STOP", {}, {}, {}, VEK_BOOL(mlx, auto_stop_server)},
        {"security.permission_mode", Kind::Choice, 0, {"ask", "accept-edits", "auto", "bypass"}, {}, "Security",
         "Permission mode", "ask, accept-edits, auto, bypass", VEK_TEXT(security, permission_mode)},
        {"checkpoint.max_file_mb", Kind::Number, kU64, {}, {}, "Checkpoints", "Largest file snapshotted (MB)",
         "number; larger files are left out of snapshots", VEK_NUM(checkpoint, max_file_mb, std::uint64_t)},
        {"performance.startup_budget_ms", Kind::Number, kU64, {}, {}, "Performance", "Startup budget ms", "number",
         VEK_NUM(performance, startup_budget_ms, std::uint64_t)},
        {"performance.max_parallel_tools", Kind::Number, kUSize, {}, {}, "Performance", "Max parallel tools",
         "number", VEK_NUM(performance, max_parallel_tools, std::size_t)},
        {"performance.stream_buffer_bytes", Kind::Number, kUSize, {}, {}, {}, {}, {},
         VEK_NUM(performance, stream_buffer_bytes, std::size_t)},
        {"identity.name", Kind::Text, 0, {}, {}, "Identity", "Name", "display name", VEK_TEXT(identity, name)},
        {"identity.tagline", Kind::Text, 0, {}, {}, "Identity", "Tagline", "short description",
         VEK_TEXT(identity, tagline)},
        {"identity.identity_response", Kind::Text, 0, {}, {}, {}, {}, {}, VEK_TEXT(identity, identity_response)},
        {"identity.hide_provider", Kind::Bool, 0, {}, {}, "Identity", "Hide provider", "true or false",
         VEK_BOOL(identity, hide_provider)},
        // The search engines this build has ("ripgrep" is rg's long name).
        {"search.backend", Kind::Choice, 0, {"auto", "rg", "ripgrep", "grep", "inproc"}, "VEK_SEARCH_BACKEND",
         "Search", "Backend", "auto, rg, grep, inproc", VEK_TEXT(search, backend)},
        {"tips.enabled", Kind::Bool, 0, {}, {}, "Tips", "Enabled", "true or false", VEK_BOOL(tips, enabled)},
        {"tips.mode", Kind::Choice, 0, {"shuffle", "sequential"}, {}, "Tips", "Mode", "shuffle or sequential",
         VEK_TEXT(tips, mode)},
        {"tips.on_start", Kind::Bool, 0, {}, {}, "Tips", "On start", "show a tip when REPL opens",
         VEK_BOOL(tips, on_start)},
        {"tips.during_chat", Kind::Bool, 0, {}, {}, "Tips", "During chat", "show tips between turns",
         VEK_BOOL(tips, during_chat)},
        {"tips.turn_cooldown", Kind::Number, kU32, {}, {}, "Tips", "Turn cooldown", "turns between in-chat tips",
         VEK_NUM(tips, turn_cooldown, std::uint32_t)},
        {"training.self_update_mode", Kind::Choice, 0, {"manual", "auto"}, {}, "Training", "Self update",
         "manual (Train Now only) or auto (background tune, applied on next chat)",
         VEK_TEXT(training, self_update_mode)},
        {"training.auto_consume_data", Kind::Bool, 0, {}, {}, "Training", "Train on saved data",
         "on or off \u2014 independent of the Self update mode above", VEK_BOOL(training, auto_consume_data)},
    };
    return t;
  }();
  return table;
}

#undef VEK_TEXT
#undef VEK_BOOL
#undef VEK_NUM

// Exact match on the full dotted name, null when there is none. The pointer leads into the static
// table and is not to be freed.
const KeyDef* find_key(std::string_view key) {
  for (const auto& d : key_table())
    if (d.key == key) return &d;
  return nullptr;
}

std::string join(const std::vector<std::string_view>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The stored form of a typed value, or the refusal.
std::expected<Parsed, std::string> check_value(const KeyDef& def, std::string_view value) {
  switch (def.kind) {
    case Kind::Text:
      // A name no provider definition answers to would only be reported
      // unavailable at every later start.
      if (def.key == "provider.default" && value != "auto" && !provider::factory::find_definition(value)) {
        // "auto" is no provider definition, so it is added by hand and kept in front: the sort
        // below starts at the second name.
        std::vector<std::string_view> names = {"auto"};
        for (const auto* p : provider::factory::definitions()) names.push_back(p->name);
        std::sort(names.begin() + 1, names.end());
        return std::unexpected(fmt::format("{} expects {}, got: {}", def.key, join(names, "/"), value));
      }
      return Parsed{std::string(value)};
    case Kind::Bool: {
      // The key is passed along because it opens the refusal text.
      auto b = parse_bool(value, def.key);
      if (!b) return std::unexpected(b.error());
      return Parsed{*b};
    }
    case Kind::Number: {
      // The row's limit is applied inside parse_number, so a number too large for the field is
      // refused there.
      auto n = parse_number(value, def.key, def.max);
      if (!n) return std::unexpected(n.error());
      return Parsed{*n};
    }
    case Kind::Choice: {
      // The spelling is stored in lower case, so "AUTO" is saved as "auto".
      std::string lower = util::ascii_lower(value);
      for (auto c : def.choices)
        if (c == lower) return Parsed{lower};
      // The permission mode's other spellings are stored in their usual form.
      if (def.key == "security.permission_mode")
        if (auto m = permissions::permission_mode_from_str(value)) return Parsed{std::string(to_string(*m))};
      // The refusal names the main spellings for the two keys that also accept aliases. "lms" is
      // accepted for mlx.backend, for example, but not offered in the message.
      std::vector<std::string_view> shown = def.choices;
      if (def.key == "mlx.backend") shown = {"var_nix", "mlx_lm", "lmstudio", "openai_compat"};
      if (def.key == "search.backend") shown = {"auto", "rg", "grep", "inproc"};
      return std::unexpected(fmt::format("{} expects {}, got: {}", def.key, join(shown, "/"), value));
    }
  }
  // Each kind returns inside the switch; this line just gives the function a value on the
  // remaining path.
  return std::unexpected(std::string("unreachable"));
}

// Guards computer_slot, which is read and replaced through the functions that take this lock.
std::mutex g_computer_mutex;
// Hands out a reference to the shared object, so the caller must hold g_computer_mutex for as long
// as it uses it.
ComputerSettings& computer_slot() {
  static ComputerSettings s;
  return s;
}
// Returns a copy, so the callbacks in it are called after the lock is released and may take their
// time.
ComputerSettings computer_settings() {
  std::lock_guard lock(g_computer_mutex);
  return computer_slot();
}

// The Computer rows: key, label and hint, in catalogue order.
struct ComputerRow {
  std::string_view key, label, hint;
};
constexpr ComputerRow kComputerRows[] = {
    {"computer.enabled", "Enabled", "master switch for computer use tools"},
    {"computer.backend", "Backend", "osascript (zero-install) or cua-driver (element indices, cross-platform)"},
    {"computer.capture_mode", "Capture mode", "som (image+elements), vision (image only), ax (tree only)"},
    {"computer.approval", "Approval", "ask (pre-approve kinds), session (record first use), always"},
    {"computer.verify", "Verify actions", "post-action pixel diff \u2014 AX alone is not proof"},
    {"computer.dry_run", "Dry run", "plan actions without executing them"},
    {"computer.cua_command", "cua command", "cua-driver binary name or full path"},
    {"computer.cua_telemetry", "cua telemetry", "driver telemetry \u2014 off by default"},
};

// Keys owned by modules this build does not have.
bool owned_elsewhere(std::string_view key) {
  // The module counts as present once it has registered a set callback through
  // set_computer_settings. Without one, the whole computer prefix is answered as unavailable.
  return key.starts_with("computer.") && !computer_settings().set;
}

// Used for values and keys that are turned down. The caller then returns false, while failures of
// the files themselves travel as errors.
void print_refusal(std::ostream& out, std::string_view message) {
  line(out, fmt::format("{} {}", red("error:"), message));
  line(out, "");
}

// What the loader would drop from a project file for this change, as a
// refusal: the configuration of the user's own layers is the baseline.
std::optional<std::string> project_refusal(const PartialAppConfig& change, const config::OverlayFile& file) {
  // Tries the change on a copy against the user's own configuration: the defaults, or the built-in
  // values if those do not load, with the global file merged on top. An empty result means the
  // loader would keep the change.
  AppConfig base = config::load_file_defaults().value_or(AppConfig::builtin());
  if (auto global = config::existing_global_config_path()) (void)config::merge_from_file(base, *global);
  PartialAppConfig probe = change;
  auto notes = config::restrict_project_overlay(probe, base, file.target);
  if (notes.empty()) return std::nullopt;
  // "ignoring {key} from project config '{path}': {why}"
  std::string_view note = notes.front();
  // Keeps the reason alone. From "ignoring a.b from project config '/p/x': not allowed" it returns
  // "not allowed", the marker being three characters long. A note without the marker is passed on
  // whole.
  size_t why = note.rfind("': ");
  return std::string(why == std::string_view::npos ? note : note.substr(why + 3));
}

// The variable's text when the change is in force (the bridge's spelling).
std::optional<std::string> mirror_text(const KeyDef& def, const config::LoadedConfig& loaded,
                                       const PartialAppConfig& change) {
  // Works out the text for the environment file by applying the change to a copy of the loaded
  // configuration and asking the bridge for its entries. That keeps the spelling the same as the
  // bridge's own. The running configuration is not touched.
  if (def.env.empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> entries;
  AppConfig changed = loaded.config;
  config::apply_partial(changed, change);
  // A change holds one key and so one section, which means that at most one of these two lines
  // fills the entries.
  if (change.mlx) entries = config::mlx_env_entries(changed.mlx);
  if (change.search) entries = config::search_env_entries(changed.search);
  for (auto& [name, text] : entries)
    if (name == def.env) return text;
  return std::nullopt;
}

// Compares the paths as text, without touching the disk. With the home /home/u,
// /home/u/.vek/config.toml becomes ~/.vek/config.toml. A path outside the home would begin with
// ".." and is shown in full.
std::string home_short(const std::filesystem::path& p) {
  auto home = util::home_dir();
  if (home) {
    auto rel = p.lexically_relative(*home);
    if (!rel.empty() && !rel.string().starts_with("..")) return "~/" + rel.string();
  }
  return p.string();
}

// Settings whose value is a key or token are never shown.
bool is_secret_key(std::string_view key) {
  // Looks at the part after the last dot, or at the whole key when it has none, so a section name
  // alone does not hide its values. The words match anywhere in that part: "api_key" and "tokens"
  // both count.
  std::string lower = util::ascii_lower(key.substr(key.rfind('.') == std::string_view::npos ? 0 : key.rfind('.') + 1));
  for (std::string_view w : {"key", "token", "secret", "password"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

std::string shown_value(std::string_view key, std::string_view value) {
  // Eight stars whatever the length, so the length is not given away. An empty value stays empty,
  // which shows that nothing is set.
  return is_secret_key(key) && !value.empty() ? std::string("********") : std::string(value);
}

}  // namespace

// Accepts decimal digits with one optional plus sign in front: "+8765" gives 8765, while "-1",
// "1e3", " 5" and "++5" are refused.
std::expected<std::uint64_t, std::string> parse_number(std::string_view value, std::string_view key,
                                                        std::uint64_t max) {
  auto refuse = [&] { return std::unexpected(fmt::format("{} expects a number, got: {}", key, value)); };
  std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
  if (digits.empty()) return refuse();
  for (char c : digits)
    if (c < '0' || c > '9') return refuse();
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number that overflows 64 bits and one above the limit get the same refusal as text that is
  // no number.
  if (ec != std::errc{} || end != digits.data() + digits.size() || n > max) return refuse();
  return n;
}

// Takes four spellings for each state in any letter case, so "ON" is true. Anything else, the
// empty text included, is refused with the key's name.
std::expected<bool, std::string> parse_bool(std::string_view value, std::string_view key) {
  std::string lower = util::ascii_lower(value);
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
  return std::unexpected(fmt::format("{} expects true/false, got: {}", key, value));
}

// Builds the catalogue in three runs: the labelled rows of the key table, the toggles, then the
// Computer rows. The position in this list is the number shown in the menu.
std::vector<SettingOption> setting_options(const AppConfig& config) {
  std::vector<SettingOption> out;
  for (const auto& d : key_table())
    if (!d.label.empty()) out.push_back({d.get(config), d.group, d.label, d.key, d.hint});
  // Toggle keys live as long as the process, like the other keys' texts.
  static std::mutex m;
  // The options refer to the texts stored here. A map keeps its entries in place when others are
  // added, so those references hold, which a growing vector would not promise.
  static std::map<std::string, std::string, std::less<>> toggle_keys;
  std::lock_guard lock(m);
  for (const auto* t : settings_registry::all()) {
    // A toggle that names a condition is listed only if it holds for the configured backend, so
    // the catalogue can change its length with mlx.backend.
    if (t->applies_to && !t->applies_to(config.mlx.backend)) continue;
    auto it = toggle_keys.find(t->key);
    if (it == toggle_keys.end()) it = toggle_keys.emplace(std::string(t->key), fmt::format("toggles.{}", t->key)).first;
    out.push_back({settings_registry::resolve_state(config, *t), t->group, t->label, it->second, t->description});
  }
  // Without a values callback the group is left out altogether.
  if (auto computer = computer_settings(); computer.values) {
    const auto values = computer.values();
    for (const auto& row : kComputerRows) {
      std::string value;
      // The values are matched by key and may come in any order; a row the module does not mention
      // is shown with an empty value.
      for (const auto& [k, v] : values)
        if (k == row.key) value = v;
      out.push_back({std::move(value), "Computer", row.label, row.key, row.hint});
    }
  }
  return out;
}

// Replaces the whole set of callbacks, and does so under the lock, as another thread may be
// copying it.
void set_computer_settings(ComputerSettings settings) {
  std::lock_guard lock(g_computer_mutex);
  computer_slot() = std::move(settings);
}

// Saves one key. The value is checked before a file is opened, then the overlay file is written,
// then the environment file. True means saved, false that a refusal was printed, and an error that
// reading or writing failed.
Result<bool> save_setting(std::ostream& out, const config::LoadedConfig& loaded, std::string_view key,
                          std::string_view value, Scope scope) {
  // Tested before the key table, which has no rows for these two prefixes and would call them
  // unknown.
  if (key.starts_with("insights.") || key.starts_with("teacher.")) {
    // These files belong to their own modules, whatever the scope.
    bool insights = key.starts_with("insights.");
    auto r = insights ? insights::keys::set_config_key(key, value) : teacher::keys::set_config_key(key, value);
    if (!r) {
      print_refusal(out, r.error());
      return false;
    }
    line(out, fmt::format("{} {} = {}", green("Saved:"), key, value));
    line(out, insights ? "  ~/.vek/insights.toml (applies live \u2014 no restart)"
                       : "  ~/.vek/teacher.toml (applies live \u2014 no restart)");
    line(out, "");
    return true;
  }
  if (key.starts_with("computer.") && !owned_elsewhere(key)) {
    // ~/.vek/computer.toml belongs to the computer-use module, whatever the scope.
    auto r = computer_settings().set(key, value);
    if (!r) {
      print_refusal(out, r.error());
      return false;
    }
    line(out, fmt::format("{} {} = {}", green("Saved:"), key, value));
    line(out, "  ~/.vek/computer.toml (applies live \u2014 no restart)");
    line(out, "");
    return true;
  }
  // Reached with a computer key when no module has registered; the message uses the part before
  // the first dot.
  if (owned_elsewhere(key)) {
    print_refusal(out, fmt::format("{} settings are not available in this build",
                                   key.substr(0, key.find('.'))));
    return false;
  }
  // Holds this one setting, so that the project check and the mirror see the change alone and not
  // the rest of the file.
  PartialAppConfig change;
  const KeyDef* def = nullptr;
  if (key.starts_with("toggles.")) {
    // Eight is the length of "toggles.", and the rest is looked up in the registry.
    const auto* toggle = settings_registry::find(key.substr(8));
    if (!toggle) {
      print_refusal(out, fmt::format("unknown toggle: {}", key));
      return false;
    }
    // The registry decides which states a toggle has and how they are spelled; its spelling is
    // what gets stored.
    auto state = settings_registry::canonical_state(*toggle, value);
    if (!state) {
      print_refusal(out, state.error());
      return false;
    }
    change.toggles.emplace();
    (*change.toggles)[std::string(toggle->key)] = *state;
  } else {
    def = find_key(key);
    if (!def) {
      print_refusal(out, fmt::format("unknown editable setting: {}", key));
      return false;
    }
    auto parsed = check_value(*def, value);
    if (!parsed) {
      print_refusal(out, parsed.error());
      return false;
    }
    def->put(change, *parsed);
  }

  auto file = config::overlay_file(loaded, scope == Scope::Local);
  if (!file) return Unexpected(file.error());
  // A project file may not carry every setting. Saving one that the loader would ignore would look
  // like a success with no effect, so it is refused here and --global is suggested.
  if (file->local) {
    if (auto why = project_refusal(change, *file)) {
      print_refusal(out, fmt::format("{} cannot be saved in the project's file: {} (use --global)", key, *why));
      return false;
    }
  }
  // Reads the chosen file alone, not the merged configuration, so values from other layers are not
  // copied into it.
  auto stored = config::read_overlay(*file);
  if (!stored) return Unexpected(stored.error());
  if (change.toggles) {
    // Toggles are added one by one to those already stored, so the other toggles in the file stay.
    if (!stored->toggles) stored->toggles.emplace();
    for (auto& [k, v] : *change.toggles) (*stored->toggles)[k] = v;
  } else {
    // The value passed the same check above, so the result can be used without testing it again.
    def->put(*stored, *check_value(*def, value));
  }

  // The file as it was, to put back should the mirror fail.
  std::optional<std::string> before;
  std::error_code ec;
  if (std::filesystem::exists(file->target, ec)) {
    // A file that is bound to a folder is read through the variant that takes that folder; both
    // variants have the same size limit.
    auto text = file->within ? util::read_text_file_within(file->target, *file->within, util::kMaxSettingsFileBytes)
                             : util::read_text_file(file->target, util::kMaxSettingsFileBytes);
    // Stops before anything is written, because without the old text there would be nothing to put
    // back.
    if (!text) return Unexpected(text.error());
    before = std::move(*text);
  }
  if (auto w = config::write_overlay(*file, *stored); !w) return Unexpected(w.error());

  // Toggles have no table row and so no variable to mirror.
  std::optional<std::string> mirrored = def ? mirror_text(*def, loaded, change) : std::nullopt;
  if (mirrored) {
    if (auto e = switch_env::set_env_entry(def->env, *mirrored); !e) {
      // The configuration and the environment file change together or not at all.
      if (before) {
        (void)util::atomic::atomic_write(file->target, *before);
      } else {
        // The file did not exist before this call, so undoing the write means removing it.
        std::filesystem::remove(file->target, ec);
      }
      return Unexpected(Error::config(e.error()));
    }
  }
  // The value goes through shown_value, so a key or token is not repeated on the screen.
  line(out, fmt::format("{} {} = {}", green("Saved:"), key, shown_value(key, value)));
  line(out, fmt::format("  {}", file->target.string()));
  if (mirrored) line(out, "  ~/.vek/vek.env");
  line(out, "  Restart vek or open a new session for all startup-time settings to reload.");
  line(out, "");
  return true;
}

// Splits the text after "set" into a key and a value. The scope flags may stand anywhere and are
// taken out: "identity.name My   Name --global" saves "My Name" in the global file. With both
// flags the last one counts.
Result<bool> set_value(std::ostream& out, std::string_view text, const config::LoadedConfig& loaded) {
  std::optional<Scope> scope;
  std::vector<std::string_view> words;
  for (size_t i = 0; i < text.size();) {
    // The number of bytes of the white space at this place, or zero. It can be more than one,
    // since spaces outside ASCII are recognised too.
    size_t n = util::utf8::space_at(text, i);
    if (n) {
      i += n;
      continue;
    }
    size_t j = i;
    while (j < text.size() && util::utf8::space_at(text, j) == 0) ++j;
    std::string_view w = text.substr(i, j - i);
    if (w == "--local") {
      scope = Scope::Local;
    } else if (w == "--global") {
      scope = Scope::Global;
    } else {
      words.push_back(w);
    }
    i = j;
  }
  if (words.size() < 2) {
    print_refusal(out, "/settings set requires <key> <value>");
    return false;
  }
  // The remaining words are joined with single spaces, so runs of spaces inside a value are not
  // kept.
  std::string value(words[1]);
  for (size_t i = 2; i < words.size(); ++i) value += fmt::format(" {}", words[i]);
  // Without a flag the project's file is used if the project has one, else the user's. This
  // differs from "edit", which goes to the global file unless told otherwise.
  if (!scope) scope = config::has_project_config(loaded) ? Scope::Local : Scope::Global;
  return save_setting(out, loaded, words[0], value, *scope);
}

// --- delegates

namespace {

std::vector<std::filesystem::path> yaml_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // A folder that is missing or cannot be read sets ec, and the loop then does not start: the
  // result is an empty list, not an error.
  std::filesystem::directory_iterator it(dir, ec), end;
  // Bounded: a delegate folder is a handful of files.
  for (size_t n = 0; !ec && it != end && n < 4096; it.increment(ec), ++n)
    if (it->path().extension() == ".yaml") out.push_back(it->path());
  // By name, so the model files' choices come in the same order everywhere.
  std::sort(out.begin(), out.end());
  return out;
}

// The key becomes the name of a folder, so a key that is not a plain name gets no folder at all.
// The model list is the exception and lives in ~/.vek/models.
std::optional<std::filesystem::path> delegate_dir(std::string_view key) {
  auto home = util::home_dir();
  if (!home || !util::is_plain_name(key)) return std::nullopt;
  if (key == "mlx.model") return *home / ".vek" / "models";
  return *home / ".vek" / "delegates" / std::string(key);
}

// An empty string stands for a missing name, a value that is not a string and a node that is not a
// map, so the callers need just one test.
std::string member_text(const record::Value& map, std::string_view name) {
  const record::Value* v = map.is_map() ? map.find(name) : nullptr;
  return v && v->is_string() ? v->text : std::string();
}

// One mebibyte, the limit for reading a single file.
constexpr std::size_t kMaxDelegateFileBytes = 1 << 20;

}  // namespace

// Collects the choices for one setting. A file that cannot be read or parsed, or that lacks its
// value, is skipped, so one bad file does not hide the others. An empty result makes the picker
// ask for typed text instead.
std::vector<DelegateEntry> load_delegates(std::string_view key) {
  std::vector<DelegateEntry> out;
  auto dir = delegate_dir(key);
  if (!dir) return out;
  for (const auto& path : yaml_files(*dir)) {
    auto text = util::read_text_file(path, kMaxDelegateFileBytes);
    if (!text) continue;
    auto tree = record::parse_yaml(*text);
    if (!tree) continue;
    if (key == "mlx.model") {
      // A model file holds a list with several entries, unlike the other delegate files, which
      // give one choice each.
      const record::Value* models = tree->is_map() ? tree->find("models") : nullptr;
      if (!models || !models->is_seq()) continue;
      for (const auto& m : models->items) {
        std::string id = member_text(m, "model_id");
        if (id.empty()) continue;
        std::string name = member_text(m, "display_name");
        // The id doubles as the label when an entry has no display name.
        out.push_back({name.empty() ? id : name, id, ""});
      }
    } else {
      std::string value = member_text(*tree, "value");
      if (value.empty()) continue;
      out.push_back({member_text(*tree, "label"), value, member_text(*tree, "description")});
    }
  }
  // Choices with the same label keep the order of their file names. Models are not sorted, so they
  // stay in the order their files list them.
  if (key != "mlx.model")
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  return out;
}

// Counts the files without opening them, which is enough for the hint in a menu row and cheaper
// than loading them for each row.
std::size_t delegate_count(std::string_view key) {
  auto dir = delegate_dir(key);
  return dir ? yaml_files(*dir).size() : 0;
}

// --- display

namespace {

// The index starts at zero and is shown from one. The number is padded to two places and the label
// to 24, so the values line up in a column.
std::string row_line(const SettingOption& o, size_t index) {
  size_t count = delegate_count(o.key);
  std::string choices = count ? fmt::format("  {}", dim(fmt::format("[{} options]", count))) : std::string();
  // Labels are ASCII, so the byte width is the column width.
  return fmt::format("  {:>2}. {:<24} {}{}", index + 1, o.label, shown_value(o.key, o.value), choices);
}

// Fills three lines: the heading, the folder and an empty one. The scrolled view counts on that
// number. The line ending comes from the caller, as the picker needs a carriage return as well.
void title(std::ostream& out, const config::LoadedConfig& loaded, std::string_view eol) {
  out << bold("Vek Code Settings") << eol;
  out << fmt::format("Workdir: {}", loaded.workdir.string()) << eol << eol;
}

}  // namespace

void print_settings_menu(std::ostream& out, const config::LoadedConfig& loaded,
                         const std::vector<SettingOption>& options) {
  title(out, loaded, "\n");
  std::string_view group;
  for (size_t i = 0; i < options.size(); ++i) {
    // A heading is printed when the group differs from the row before, which relies on the rows of
    // a group being neighbours.
    if (i == 0 || options[i].group != group) line(out, yellow(options[i].group));
    group = options[i].group;
    line(out, row_line(options[i], i));
  }
  line(out, "");
  line(out, yellow("Actions"));
  line(out, "  /settings                  open this option list");
  line(out, "  /settings set <key> <val>  direct edit");
  line(out, "  /settings files            show config files");
  line(out, "  /settings tips             view all tip strings");
  line(out, "  /settings edit             edit config.toml in $EDITOR");
  line(out, "  /config                    print merged TOML");
  line(out, "");
}

// Draws one frame of the picker. Headings and options are first laid out in one list, then the
// part that contains the selected row is printed, and the footer closes the frame.
void print_settings_scrolled(std::ostream& out, const config::LoadedConfig& loaded,
                             const std::vector<SettingOption>& options, size_t selected, uint16_t rows,
                             std::string_view footer) {
  constexpr std::string_view eol = "\r\n";
  struct Entry {
    std::optional<size_t> row;  // nothing: a group heading
    std::string_view group;
  };
  std::vector<Entry> list;
  size_t pos = 0;
  for (size_t i = 0; i < options.size(); ++i) {
    if (i == 0 || options[i].group != options[i - 1].group) list.push_back({std::nullopt, options[i].group});
    // The place of the selected option in the list with headings, which is further down than its
    // option number. The window is computed from this one.
    if (i == selected) pos = list.size();
    list.push_back({i, options[i].group});
  }
  // Three lines of title and one of footer are taken off; a terminal with fewer than four rows
  // shows no options.
  size_t visible = rows < 4 ? 0 : rows - 4;
  // Scrolls just far enough to make the selected row the last one. With 24 rows, 20 are visible,
  // and a position of 25 gives a window from 6 to 25.
  size_t first = pos < visible ? 0 : pos - visible + 1;
  size_t last = std::min(list.size(), first + visible);
  title(out, loaded, eol);
  size_t printed = 0;
  for (size_t k = first; k < last; ++k, ++printed) {
    if (!list[k].row) {
      out << yellow(list[k].group) << eol;
    } else {
      std::string text = row_line(options[*list[k].row], *list[k].row);
      out << (*list[k].row == selected ? paint("\x1b[1;32m", text) : text) << eol;
    }
  }
  // Empty lines fill a short list, so the footer stays on the bottom row.
  for (; printed < visible; ++printed) out << eol;
  // No line ending follows, because on the last row it would scroll the frame up.
  out << "  " << dim(footer);
}

// Draws the choices of one setting with the same scrolling as the option list. The label, the
// current value and the empty line take three rows and the footer the fourth.
void render_delegates(std::ostream& out, const SettingOption& option, const std::vector<DelegateEntry>& entries,
                      size_t cursor, uint16_t rows) {
  constexpr std::string_view eol = "\r\n";
  // Moves the cursor to the top left and clears the screen, so nothing of the frame before shows
  // through.
  out << "\x1b[H\x1b[2J";
  out << bold(option.label) << fmt::format(" ({})", option.key) << eol;
  out << "Current: " << yellow(shown_value(option.key, option.value)) << eol << eol;
  size_t visible = rows < 4 ? 0 : rows - 4;
  size_t first = cursor < visible ? 0 : cursor - visible + 1;
  size_t last = std::min(entries.size(), first + visible);
  size_t printed = 0;
  for (size_t i = first; i < last; ++i, ++printed) {
    const auto& e = entries[i];
    if (i == cursor) {
      if (e.description.empty()) {
        out << "  " << paint("\x1b[1;32m", fmt::format("\u25b6 {}", e.label));
      } else {
        // Written as one sequence: the description turns faint while the green stays on, and the
        // single reset at the end closes both.
        out << fmt::format("  \x1b[1;32m\u25b6 {}  \x1b[2m\u2014 {}\x1b[0m", e.label, e.description);
      }
    } else if (e.description.empty()) {
      out << fmt::format("    {}", e.label);
    } else {
      out << fmt::format("    {}  ", e.label) << dim(fmt::format("\u2014 {}", e.description));
    }
    out << eol;
  }
  for (; printed < visible; ++printed) out << eol;
  out << "  " << dim("\u2191\u2193 navigate  Enter select  Esc cancel");
  // The footer has no line ending, so the frame is pushed out by hand before the wait for a key.
  out.flush();
}

}  // namespace vek::commands::settings

// --- the command

namespace vek::commands {

namespace {

using settings::Scope;
using settings::SettingOption;

void print_files(CommandContext& ctx) {
  auto& out = ctx.out;
  line(out, yellow("Settings files:"));
  line(out, "  Base defaults:  ~/.vek/defaults.yaml");
  line(out, fmt::format("  User context:   ~/.vek/{}.yaml", config::per_user_name()));
  line(out, "  Env override:   ~/.vek/vek.env");
  // The files a save writes are TOML; an older YAML or JSON file is named
  // as it is while it is the one in use.
  auto global = config::existing_global_config_path();
  line(out, fmt::format("  Global overlay: {}", global ? settings::home_short(*global) : "~/.vek/config.toml"));
  auto local = config::overlay_file(ctx.config, true);
  // Names the file in use if there is one, else the file a save would create. If no overlay file
  // can be worked out, the usual place under the working folder is shown.
  std::string local_text = local ? (local->existing ? local->existing->string() : local->target.string())
                                 : fmt::format("{}/.vek/config.toml", ctx.config.workdir.string());
  line(out, fmt::format("  Local overlay:  {}", local_text));
  // The files that were loaded for this run, which may be fewer than the places named above.
  if (ctx.config.files.empty()) {
    line(out, "  Active overlays: none");
  } else {
    line(out, "  Active overlays:");
    for (const auto& f : ctx.config.files) line(out, fmt::format("    {}", f.string()));
  }
  line(out, "");
}

// Shows the tip settings from the configuration in force, then the catalogue of tips.
void print_tips_view(CommandContext& ctx) {
  const auto& t = ctx.config.config.tips;
  line(ctx.out, bold("Tips"));
  line(ctx.out, fmt::format("  enabled={}  mode={}  on_start={}  during_chat={}  turn_cooldown={}",
                            settings::bool_text(t.enabled), t.mode, settings::bool_text(t.on_start),
                            settings::bool_text(t.during_chat), t.turn_cooldown));
  line(ctx.out, "  user:    ~/.vek/tips/*.toml (one tip per file)");
  line(ctx.out, "");
  tips::print_catalog(ctx.out);
  line(ctx.out, dim("/settings set tips.mode shuffle|sequential"));
}

// The editor command: VISUAL, else EDITOR (when not blank), else nano.
std::string editor_command() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    auto v = util::env::get(name);
    // A blank VISUAL is passed over just like a blank EDITOR. The text is returned as it is;
    // edit_settings splits it into words.
    if (v && v->find_first_not_of(" \t\r\n\f\v") != std::string::npos) return *v;
  }
  return "nano";
}

// Opens the overlay file of one scope in the user's editor, waits for it and checks the result. A
// missing file is created first. Problems found after the editor has started are printed and give
// false, like a good edit.
Result<bool> edit_settings(CommandContext& ctx, Scope scope) {
  auto file = config::overlay_file(ctx.config, scope == Scope::Local);
  if (!file) return Unexpected(file.error());
  std::error_code ec;
  if (!std::filesystem::exists(file->target, ec)) {
    // A new file holds what the scope's own file held (an older YAML one),
    // never the merged configuration of every layer.
    auto stored = config::read_overlay(*file);
    if (!stored) return Unexpected(stored.error());
    if (auto w = config::write_overlay(*file, *stored); !w) return Unexpected(w.error());
  }
  std::string editor = editor_command();
  line(ctx.out, fmt::format("{} {}", yellow("Editing settings:"), file->target.string()));
  line(ctx.out, fmt::format("  editor: {}", editor));
  // The editor takes over the same terminal, so these lines have to be out before it starts.
  ctx.out.flush();
  util::ProcessSpec spec;
  // Splits the command at white space without a shell: "code --wait" becomes two arguments. Quotes
  // have no meaning here and stay part of their word.
  for (size_t i = 0; i < editor.size();) {
    size_t b = editor.find_first_not_of(" \t\r\n\f\v", i);
    if (b == std::string::npos) break;
    size_t e = editor.find_first_of(" \t\r\n\f\v", b);
    spec.argv.push_back(editor.substr(b, e == std::string::npos ? std::string::npos : e - b));
    i = e == std::string::npos ? editor.size() : e;
  }
  // Added as one argument, so a path with spaces in it needs no quoting.
  spec.argv.push_back(file->target.string());
  spec.stdio = util::ProcessSpec::Stdio::Terminal;
  auto run = util::run_process(spec);
  if (!run) {
    return Unexpected(Error::config(fmt::format("failed to launch editor '{}': {}", editor, run.error().display())));
  }
  // An editor that ends with a failure skips the check below; what it may have written stays in
  // the file.
  if (!run->success()) {
    line(ctx.out, fmt::format("{} {}", red("editor exited with status:"), run->status_text()));
    line(ctx.out, "");
    return false;
  }
  // The edited file is read back, so a mistake is seen now rather than at
  // the next start (which would refuse to load it).
  if (auto check = config::read_overlay_file(file->target, file->within); !check) {
    line(ctx.out, fmt::format("{} {}", red("error:"), check.error().display()));
    line(ctx.out, "");
    return false;
  }
  line(ctx.out, fmt::format("{} {}", green("Saved settings file:"), file->target.string()));
  line(ctx.out, "Restart vek or open a new session for startup-time settings to reload.");
  line(ctx.out, "");
  return false;
}

void print_usage(std::ostream& out) {
  line(out, "Usage: /settings | /settings edit [--global|--local] | /settings files | /settings set <key> <value> "
            "[--global|--local]");
  line(out, "");
}

// Asked again for each frame, so a resized window is followed at the next key. When the output is
// no terminal or reports no rows, 24 is assumed.
uint16_t terminal_rows() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 24;
}

// Lets presses and repeats through and drops releases, which would otherwise move the cursor twice
// for one key. The pointer is set on true alone and leads into the event, so it must not outlive
// it.
bool is_press(const tui::Event& ev, const tui::KeyEvent** key) {
  const auto* k = std::get_if<tui::KeyEvent>(&ev);
  if (!k || k->kind == tui::KeyKind::Release) return false;
  *key = k;
  return true;
}

bool is_ctrl_c(const tui::KeyEvent& k) {
  // Either letter case counts, and other modifiers held with Control do not matter.
  return k.code == tui::KeyCode::Char && (k.ch == U'c' || k.ch == U'C') && (k.mods & tui::kControl);
}

// Where the picker draws: the terminal the loop hands over, else the
// command's output.
std::ostream& screen_of(CommandContext& ctx) { return ctx.screen ? *ctx.screen : ctx.out; }

// The picker's choice list; the value chosen, or nothing on Esc.
Result<std::optional<std::string>> pick_choice(CommandContext& ctx, const SettingOption& option,
                                               const std::vector<settings::DelegateEntry>& choices) {
  // Starts on the choice equal to the current value, or on the first when none matches. The list
  // must not be empty, since Enter reads the entry under the cursor; run_picker sees to that.
  size_t cursor = 0;
  for (size_t i = 0; i < choices.size(); ++i)
    if (choices[i].value == option.value) {
      cursor = i;
      break;
    }
  for (;;) {
    settings::render_delegates(screen_of(ctx), option, choices, cursor, terminal_rows());
    auto ev = ctx.keys->next();
    if (!ev) return Unexpected(ev.error());
    const tui::KeyEvent* k = nullptr;
    if (!is_press(*ev, &k)) continue;
    if (k->code == tui::KeyCode::Up && cursor > 0) --cursor;
    if (k->code == tui::KeyCode::Down && cursor + 1 < choices.size()) ++cursor;
    if (k->code == tui::KeyCode::Enter) return std::optional<std::string>(choices[cursor].value);
    if (k->code == tui::KeyCode::Esc) return std::optional<std::string>();
  }
}

// The picker's text entry; the typed value, or nothing on cancel.
Result<std::optional<std::string>> type_value(CommandContext& ctx, const SettingOption& option) {
  // Reads one line key by key and echoes it by hand, with stars in place of a secret.
  auto& out = screen_of(ctx);
  out << "\x1b[H\x1b[2J" << bold(option.label) << fmt::format(" ({})", option.key) << "\r\n";
  out << "Current: " << yellow(settings::shown_value(option.key, option.value)) << "\r\n";
  if (!option.hint.empty()) out << fmt::format("Hint: {}", option.hint) << "\r\n";
  // Turns the cursor on for typing. The ways out of this function go through finish, which turns
  // it off again.
  out << "\r\nNew value: \x1b[?25h";
  out.flush();
  std::string buffer;
  bool secret = settings::is_secret_key(option.key);
  auto finish = [&](bool keep) -> std::optional<std::string> {
    out << "\x1b[?25l";
    out.flush();
    // Enter on an empty line is treated as a cancel, so a value cannot be emptied from here.
    if (!keep || buffer.empty()) return std::nullopt;
    return buffer;
  };
  for (;;) {
    auto ev = ctx.keys->next();
    if (!ev) {
      finish(false);
      return Unexpected(ev.error());
    }
    if (const auto* paste = std::get_if<tui::PasteEvent>(&*ev)) {
      // Line breaks are taken out of pasted text, because the value is a single line and a break
      // would also upset the screen.
      std::string text;
      for (char c : paste->text)
        if (c != '\n' && c != '\r') text += c;
      buffer += text;
      // One star for each character rather than each byte, to match the single star erased by
      // Backspace.
      out << (secret ? std::string(settings::code_points(text), '*') : text);
      out.flush();
      continue;
    }
    const tui::KeyEvent* k = nullptr;
    if (!is_press(*ev, &k)) continue;
    if (is_ctrl_c(*k) || k->code == tui::KeyCode::Esc) return finish(false);
    if (k->code == tui::KeyCode::Enter) return finish(true);
    if (k->code == tui::KeyCode::Backspace && !buffer.empty()) {
      // Removes the whole last character. For a letter of two bytes the search starts on the
      // second byte and goes back to the first, so no broken sequence is left behind.
      buffer.erase(util::utf8::boundary_before(buffer, buffer.size() - 1));
      // Steps back, writes a space over the character and steps back again.
      out << "\b \b";
      out.flush();
    } else if (k->code == tui::KeyCode::Char && k->ch >= 0x20) {
      // The key arrives as a code point, while the buffer and the terminal take UTF-8.
      std::string utf8 = settings::encode_utf8(k->ch);
      buffer += utf8;
      out << (secret ? std::string("*") : utf8);
      out.flush();
    }
  }
}

// The interactive list: draws a frame, waits for a key, and on Enter asks for a value and saves it
// before going round again. It ends on Esc, Ctrl-C or an error.
Result<bool> run_picker(CommandContext& ctx, std::vector<SettingOption> options) {
  // The code below indexes the list and needs at least one option.
  if (options.empty()) return false;
  size_t selected = 0;
  std::string footer = "\u2191\u2193 navigate  Enter edit  Esc cancel";
  std::string saved_lines;  // what the saves printed; a frame replaces them
  auto end = [&] {
    screen_of(ctx) << "\x1b[?25l";
    screen_of(ctx).flush();
  };
  for (;;) {
    screen_of(ctx) << "\x1b[H\x1b[2J";
    settings::print_settings_scrolled(screen_of(ctx), ctx.config, options, selected, terminal_rows(), footer);
    screen_of(ctx).flush();
    auto ev = ctx.keys->next();
    if (!ev) {
      end();
      return Unexpected(ev.error());
    }
    const tui::KeyEvent* k = nullptr;
    if (!is_press(*ev, &k)) continue;
    if (k->code == tui::KeyCode::Up && selected > 0) --selected;
    if (k->code == tui::KeyCode::Down && selected + 1 < options.size()) ++selected;
    if (k->code == tui::KeyCode::Esc || is_ctrl_c(*k)) {
      end();
      return false;
    }
    if (k->code != tui::KeyCode::Enter) continue;
    SettingOption& option = options[selected];
    // Choices found on disk open the choice list; without them the value is typed.
    auto choices = settings::load_delegates(option.key);
    auto chosen = choices.empty() ? type_value(ctx, option) : pick_choice(ctx, option, choices);
    if (!chosen) {
      end();
      return Unexpected(chosen.error());
    }
    // A cancelled entry returns to the list with nothing saved.
    if (!*chosen) continue;
    // The save prints to a buffer, because its lines would break up the frame. The picker saves to
    // the user's global file, whatever project is open.
    std::ostringstream save_out;
    auto saved = settings::save_setting(save_out, ctx.config, option.key, **chosen, Scope::Global);
    if (!saved) {
      end();
      return Unexpected(saved.error());
    }
    option.value = **chosen;
    footer = *saved ? "Saved. \u2191\u2193 continue  Enter edit  Esc return to chat"
                    : "Not saved. \u2191\u2193 continue  Enter edit  Esc return to chat";
    if (!*saved) {
      // The reason stays readable on the footer line.
      std::string why = plain_text(save_out.str());
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      // Keeps the last line of what was printed, as the footer has room for one.
      if (auto nl = why.rfind('\n'); nl != std::string::npos) why = why.substr(nl + 1);
      footer = fmt::format("{}  ({})", footer, why);
    }
  }
}

}  // namespace

// Without arguments it opens the picker when key input is available and prints the plain menu when
// it is not. Other forms are matched as exact text, apart from "set", which takes the rest of the
// line.
Result<bool> cmd_settings(CommandContext& ctx) {
  if (!ctx.args) {
    auto options = settings::setting_options(ctx.config.config);
    if (!ctx.keys) {
      settings::print_settings_menu(ctx.out, ctx.config, options);
      return false;
    }
    return run_picker(ctx, std::move(options));
  }
  std::string_view a = *ctx.args;
  if (a == "show" || a == "list") {
    settings::print_settings_menu(ctx.out, ctx.config, settings::setting_options(ctx.config.config));
  } else if (a == "tips") {
    print_tips_view(ctx);
  } else if (a == "files") {
    print_files(ctx);
  } else if (a == "edit" || a == "edit --global") {
    return edit_settings(ctx, Scope::Global);
  } else if (a == "edit --local") {
    return edit_settings(ctx, Scope::Local);
  } else if (a.starts_with("set ")) {
    // Four is the length of "set " with its space, so "set" on its own is reported as unknown.
    // Saved and refused both end in false here, as the text already tells them apart; errors are
    // passed on.
    auto r = settings::set_value(ctx.out, a.substr(4), ctx.config);
    if (!r) return Unexpected(r.error());
  } else {
    line(ctx.out, fmt::format("{} unknown /settings command: {}", red("error:"), a));
    print_usage(ctx.out);
  }
  return false;
}

}  // namespace vek::commands

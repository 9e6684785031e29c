/*
 * Forwards the REPL's preference calls to the render preferences module and keeps no state of its
 * own. Both setters discard the result of the write, so a caller cannot learn that a value was not
 * saved; string values are copied before they are handed on.
 */
#include "repl/prefs.hpp"

#include "render/prefs.hpp"

namespace vek::repl::prefs {

std::optional<bool> get_bool(std::string_view key) { return render::prefs::get_bool(key); }
std::optional<std::string> get_str(std::string_view key) { return render::prefs::get_str(key); }
std::optional<int64_t> get_int(std::string_view key) { return render::prefs::get_int(key); }
void set_key(std::string_view key, std::string_view value) {
  (void)render::prefs::set_key(key, render::prefs::PrefValue(std::string(value)));
}
void set_key(std::string_view key, int64_t value) { (void)render::prefs::set_key(key, render::prefs::PrefValue(value)); }
std::string load_keybinding(std::string_view name, std::string_view fallback) {
  return render::prefs::load_keybinding(name, fallback);
}
std::vector<std::pair<std::string, std::string>> load_dock_keys() { return render::prefs::load_dock_keys(); }
uint32_t tick_ms() { return render::prefs::ui_tick_ms(); }

}  // namespace vek::repl::prefs

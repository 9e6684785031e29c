#include "repl/prefs.hpp"

#include <algorithm>
#include <mutex>

namespace vek::repl::prefs {
namespace {

std::mutex g_mutex;
Source g_source;

Source current() {
  std::lock_guard l(g_mutex);
  return g_source;
}

}  // namespace

void set_source(Source source) {
  std::lock_guard l(g_mutex);
  g_source = source;
}

std::optional<bool> get_bool(std::string_view key) {
  auto s = current();
  return s.get_bool ? s.get_bool(key) : std::nullopt;
}
std::optional<std::string> get_str(std::string_view key) {
  auto s = current();
  return s.get_str ? s.get_str(key) : std::nullopt;
}
std::optional<int64_t> get_int(std::string_view key) {
  auto s = current();
  return s.get_int ? s.get_int(key) : std::nullopt;
}
void set_key(std::string_view key, std::string_view toml_value) {
  auto s = current();
  if (s.set_key) s.set_key(key, toml_value);
}
std::string load_keybinding(std::string_view name, std::string_view fallback) {
  auto s = current();
  return s.load_keybinding ? s.load_keybinding(name, fallback) : std::string(fallback);
}
std::vector<std::pair<std::string, std::string>> load_dock_keys() {
  auto s = current();
  if (s.load_dock_keys) return s.load_dock_keys();
  return {{"todo", "alt+1"}, {"question", "alt+2"}, {"permission", "alt+3"}, {"revert", "alt+4"}};
}

uint32_t tick_ms() {
  auto v = get_int("status_refresh_ms");
  if (!v || *v <= 0) return 16;
  return static_cast<uint32_t>(std::clamp<int64_t>(*v, 8, 60'000));
}

}  // namespace vek::repl::prefs

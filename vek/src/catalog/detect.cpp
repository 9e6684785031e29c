/*
 * Checks which catalog models answer and remembers each result by model id, in memory and in a
 * YAML file. A full run lists the entries worth testing, shares them among a few worker threads,
 * then merges the results into the stored map in one go. Each test either asks whether a local
 * model is served or settles a base URL and key for the provider and sends a chat request. A
 * single background holder owns the thread for such runs, and the map cache has its own lock.
 */
#include "catalog/detect.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>


#include "catalog/catalog.hpp"
#include "catalog/provider_env.hpp"
#include "clients/chat_probe.hpp"
#include "record/record.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "util/utf8.hpp"

namespace vek::catalog::detect {
namespace {

constexpr auto kTestLimit = std::chrono::seconds(8);
// Hosted tests run side by side, a few at a time.
constexpr size_t kParallelTests = 8;

// Dots vanish, spaces become underscores and ASCII letters end up upper case, so "Ab.c De" gives
// "ABC_DE_BASE_URL".
std::string base_url_variable(std::string_view provider) {
  std::string name;
  for (char c : util::utf8::lower(provider)) {
    if (c == '.') continue;
    name += c == ' ' ? '_' : c;
  }
  for (auto& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name + "_BASE_URL";
}

std::optional<std::string> nonempty_env(const std::string& name) {
  auto v = util::env::get(name);
  if (v && !v->empty() && util::utf8::valid(*v)) return v;
  return std::nullopt;
}

}  // namespace

bool detectable(const ModelEntry& e) {
  return e.provider != "Ollama" && e.provider != kAutoRouteLabel && e.model_id != kDetectId;
}

std::optional<std::string> base_url(std::string_view provider, const std::map<std::string, std::string>& own_file,
                                    std::string_view running) {
  if (auto it = own_file.find("BASE_URL"); it != own_file.end() && !it->second.empty()) return it->second;
  if (auto own = nonempty_env(base_url_variable(provider))) return own;
  // An empty `running` never matches, so detect_all, which passes none, leaves the environment's
  // generic BASE_URL unused.
  if (!running.empty() && util::utf8::lower(provider) == util::utf8::lower(running)) return nonempty_env("BASE_URL");
  return std::nullopt;
}

std::pair<std::string, bool> test_model(const ModelEntry& entry, std::string_view running) {
  ensure_loaded();
  auto vars = key_vars(entry.provider);
  // A provider without key variables is judged by the local server alone, with no chat request.
  if (!vars) return {entry.model_id, is_served(entry.model_id)};
  auto own = provider_env::load_provider_env(entry.provider);
  if (!own) return {entry.model_id, false};
  auto base = base_url(entry.provider, *own, running);
  if (!base) return {entry.model_id, false};
  // The key comes from the values this test read itself: the provider's
  // own file, else the user's environment. A value another provider's file
  // loaded into the shared environment (two providers may share a key
  // variable) is never sent to this provider's host.
  // The first variable set decides, even when it is empty.
  std::optional<std::string> key;
  for (const auto& v : *vars) {
    // For each variable a non-empty file value wins over the environment. A value that is not
    // valid UTF-8 is dropped and the next variable is tried.
    if (auto it = own->find(v); it != own->end() && !it->second.empty()) key = it->second;
    else key = provider_env::value_not_from_files(v);
    if (key && util::utf8::valid(*key)) break;
    key.reset();
  }
  if (!key || key->empty()) return {entry.model_id, false};
  return {entry.model_id, clients::chat_completion_answers(*base, *key, entry.model_id, kTestLimit)};
}

void detect_all(std::stop_token stop) {
  ensure_loaded();
  auto map = cache::get_or_load();
  std::vector<const ModelEntry*> todo;
  for (const auto& e : catalog())
    if (detectable(e)) todo.push_back(&e);
  // Workers write neighbouring elements at the same time, which is sound for char but would be a
  // data race with the packed bits of vector<bool>.
  std::vector<char> passed(todo.size(), 0);
  std::atomic<size_t> next{0};
  {
    // The jthreads join when this block ends, so `passed` is complete before it is read below.
    std::vector<std::jthread> workers;
    for (size_t w = 0; w < std::min(kParallelTests, todo.size()); ++w)
      workers.emplace_back([&] {
        for (size_t i; !stop.stop_requested() && (i = next.fetch_add(1)) < todo.size();)
          passed[i] = test_model(*todo[i]).second;
      });
  }
  // Untested entries still hold 0 here, so saving after a stop would record them as failed.
  if (stop.stop_requested()) return;
  for (size_t i = 0; i < todo.size(); ++i) map[todo[i]->model_id] = passed[i] != 0;
  cache::save_map(map);
}

namespace {

struct Background {
  std::mutex m;
  std::jthread thread;
  std::atomic<bool> running{false};
  // Joins before the members go, since the thread still writes `running` at its end.
  ~Background() { stop(); }
  void stop() {
    // Holding the lock while joining cannot deadlock, because the thread itself never takes `m`.
    std::lock_guard lock(m);
    thread = std::jthread();  // requests stop and joins
  }
};

Background& background() {
  static Background b;
  return b;
}

}  // namespace

void start_detect_all() {
  // The catalog, the result cache and the record of loaded provider files
  // are made first, so they outlive the holder made next (function statics
  // are destroyed in the reverse order of their making).
  ensure_loaded();
  (void)catalog();
  (void)cache::get_or_load();
  (void)provider_env::value_not_from_files("HOME");
  auto& b = background();
  std::lock_guard lock(b.m);
  if (b.running.load()) return;
  // Set before the thread exists; set afterwards, it could overwrite the clearing by a quick run
  // and block later starts.
  b.running = true;
  b.thread = std::jthread([&b](std::stop_token stop) {
    detect_all(stop);
    b.running = false;
  });
}

void stop_detect_all() { background().stop(); }

namespace cache {
namespace {

constexpr std::size_t kMaxDetectFileBytes = util::kMaxSettingsFileBytes;

struct Cache {
  std::shared_mutex m;
  // Nothing means not loaded yet, while an empty map means loaded without results.
  std::optional<std::map<std::string, bool>> map;
};
Cache& the_cache() {
  static Cache c;
  return c;
}

const record::Codec<std::map<std::string, bool>>& map_codec() {
  static const auto codec = record::map_of(record::boolean());
  return codec;
}

void store(const std::map<std::string, bool>& map) {
  std::unique_lock lock(the_cache().m);
  the_cache().map = map;
}

}  // namespace

std::filesystem::path detect_file() {
  auto home = util::home_dir();
  return (home ? *home : std::filesystem::path(".")) / ".vek" / "detected.yaml";
}

std::map<std::string, bool> get_or_load() {
  {
    // This lock must be released before store() takes the same mutex exclusively.
    std::shared_lock lock(the_cache().m);
    if (the_cache().map) return *the_cache().map;
  }
  std::map<std::string, bool> map;
  if (auto text = util::read_text_file(detect_file(), kMaxDetectFileBytes)) {
    if (auto read = record::read_text(map_codec(), *text, record::Source::Yaml, true)) map = std::move(*read);
  }
  // A missing or unreadable file is cached as an empty map, so it isn't read again until reset().
  store(map);
  return map;
}

std::optional<bool> is_detected(std::string_view model_id) {
  auto map = get_or_load();
  if (auto it = map.find(std::string(model_id)); it != map.end()) return it->second;
  return std::nullopt;
}

void set_detected(std::string_view model_id, bool passed) {
  auto map = get_or_load();
  map[std::string(model_id)] = passed;
  save_detected(map);
  store(map);
}

void save_detected(const std::map<std::string, bool>& map) {
  auto path = detect_file();
  std::error_code ec;
  // The folder is never created here: without ~/.vek nothing is stored.
  if (!std::filesystem::is_directory(path.parent_path(), ec)) return;
  auto text = record::emit_yaml(map_codec().write(map));
  if (!text) return;
  (void)util::atomic::atomic_write(path, *text);
}

// The cache is updated even when nothing could be written to disk.
void save_map(const std::map<std::string, bool>& map) {
  save_detected(map);
  store(map);
}

void reset() {
  std::unique_lock lock(the_cache().m);
  the_cache().map.reset();
}

}  // namespace cache

}  // namespace vek::catalog::detect

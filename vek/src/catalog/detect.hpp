#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/entry.hpp"

// Which catalog models work now: a local model when a live local server
// serves it, a hosted one when its provider answers a one-token request.
// Results are kept per model id in ~/.vek/detected.yaml.
namespace vek::catalog::detect {

// Not "Ollama" or "Auto-Route", and not the detection entry itself.
bool detectable(const ModelEntry& entry);

// The base URL a hosted provider is tested at: a generic BASE_URL that the
// provider's own env file set, else its own NAME_BASE_URL, else a generic
// BASE_URL from the environment only when the provider is `running` (the
// one the program runs, for which it was set). No key is ever sent to a URL
// set for another provider.
std::optional<std::string> base_url(std::string_view provider, const std::map<std::string, std::string>& own_file,
                                    std::string_view running = {});

// Tests one entry; (model id, passed). Never fails. `running`: the provider
// the program runs, if any.
std::pair<std::string, bool> test_model(const ModelEntry& entry, std::string_view running = {});
// Tests every detectable entry of the catalog and records all results at
// once; once `stop` is requested no further test starts and nothing is
// recorded.
void detect_all(std::stop_token stop = {});
// Runs detect_all on a thread of this module, unless a run is still going.
void start_detect_all();
// Asks that thread to stop and joins it (a test under way finishes within
// its time limit). The program calls it before it ends, so no detection
// reads the catalog while it is destroyed; the thread's holder does the
// same when destroyed, as a last resort.
void stop_detect_all();

namespace cache {
std::filesystem::path detect_file();
std::map<std::string, bool> get_or_load();
// Passed (true), failed (false) or never tested (nothing).
std::optional<bool> is_detected(std::string_view model_id);
void set_detected(std::string_view model_id, bool passed);
void save_detected(const std::map<std::string, bool>& map);
void save_map(const std::map<std::string, bool>& map);
// Forgets the cached map (tests).
void reset();
}  // namespace cache

}  // namespace vek::catalog::detect

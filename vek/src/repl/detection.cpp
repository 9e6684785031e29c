/*
 * Collects the models to test, then tries them one after another on a detached thread that reports
 * through the event sender. The thread uses the installed tester if there is one, and otherwise a
 * chat request built from the endpoint and key in the environment. Both callbacks sit behind a
 * mutex and are copied out before use, so the lock is not held during a slow probe.
 */
#include "repl/detection.hpp"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "clients/chat_probe.hpp"
#include "repl/catalog.hpp"
#include "util/env.hpp"
#include "util/ascii.hpp"

namespace vek::repl::detection {
namespace {

std::mutex g_mutex;
KeyVars g_key_vars;
Tester g_tester;

Tester tester() {
  std::lock_guard l(g_mutex);
  return g_tester;
}

std::optional<std::vector<std::string>> key_vars(std::string_view provider) {
  KeyVars f;
  {
    std::lock_guard l(g_mutex);
    f = g_key_vars;
  }
  return f ? f(provider) : std::nullopt;
}

}  // namespace

void set_tester(Tester t) {
  std::lock_guard l(g_mutex);
  g_tester = std::move(t);
}

void set_key_vars(KeyVars lookup) {
  std::lock_guard l(g_mutex);
  g_key_vars = std::move(lookup);
}

std::string base_url_variable(std::string_view provider) {
  std::string name;
  for (char c : util::ascii_lower(provider)) {
    // Dots vanish while blanks become underscores: "A.b C" turns into "ab_c" here and into
    // "AB_C_BASE_URL" at the end.
    if (c == '.') continue;
    name += c == ' ' ? '_' : c;
  }
  for (auto& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name + "_BASE_URL";
}

std::optional<std::string> base_url_for(std::string_view provider, std::string_view running_provider) {
  auto own = util::env::get(base_url_variable(provider));
  if (own && !own->empty()) return own;
  if (util::ascii_lower(provider) == util::ascii_lower(running_provider)) {
    auto generic = util::env::get("BASE_URL");
    if (generic && !generic->empty()) return generic;
  }
  return std::nullopt;
}

// The candidates are copied on the calling thread; the detached thread owns all it captures, since
// nothing joins it.
void start(engine::EventSender sender, std::string running_provider) {
  std::vector<catalog::ModelEntry> candidates;
  for (auto& e : catalog::entries()) {
    if (e.provider == "Ollama" || e.provider == "Auto-Route" || e.model_id == catalog::kDetectId) continue;
    candidates.push_back(e);
  }
  std::thread([sender = std::move(sender), candidates = std::move(candidates),
               running = std::move(running_provider)]() mutable {
    uint64_t total = candidates.size(), working = 0, index = 0;
    for (auto& c : candidates) {
      ++index;
      bool ok = false;
      auto vars = key_vars(c.provider);
      // Fetched anew for each candidate, so a tester installed midway takes over from the next
      // one.
      if (auto test = tester()) {
        ok = test(c, running);
      } else if (vars) {
        auto base = base_url_for(c.provider, running);
        std::optional<std::string> key;
        // The first variable with a non-empty value wins; one set to an empty string is passed
        // over.
        for (auto& v : *vars)
          if (auto val = util::env::get(v); val && !val->empty()) {
            key = val;
            break;
          }
        // Without both an endpoint and a key no request goes out, and the candidate counts as not
        // working.
        if (base && key) ok = clients::chat_completion_answers(*base, *key, c.model_id, std::chrono::seconds(8));
      }
      if (ok) ++working;
      engine::send_event(sender, engine::EngineEvent{engine::EngineEvent::DetectionProgress{
                                     index, total, fmt::format("{} / {}", c.provider, c.display_name), ok}});
    }
    engine::send_event(sender, engine::EngineEvent{engine::EngineEvent::DetectionSummary{total, working}});
  }).detach();
}

}  // namespace vek::repl::detection

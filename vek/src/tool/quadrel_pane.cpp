/*
 * Turns a request for a pane into one line of text for the clients of the orchestrator server. The
 * tool's call reads two string fields, takes the installed sink and hands both names to
 * dispatch_pane_start, which checks them, draws a fresh id and broadcasts the command. The sink
 * sits in a process-wide slot guarded by a mutex, so set_pane_sink has to run before a call can
 * succeed.
 */
#include "tool/quadrel_pane.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tool/helpers.hpp"
#include "tool/registry.hpp"

namespace vek::tool::quadrel {

namespace {

// Both lists serve the schema's enums and the checks at dispatch. The tool's description repeats
// the names by hand, so a change here needs one there too.
constexpr std::array<std::string_view, 4> kTargets = {"top_left", "top_right", "bottom_left", "bottom_right"};
constexpr std::array<std::string_view, 7> kProviders = {"shell", "zsh", "claude", "codex", "openai", "vek", "kilo"};

struct SinkSlot {
  std::mutex m;
  std::shared_ptr<PaneSink> sink;
};

// A function-local static is built on first use, so the slot is ready even for a caller that runs
// during static initialization.
SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

// Returns a copy of the pointer, so the sink outlives a concurrent set_pane_sink and the lock is
// not held during the broadcast.
std::shared_ptr<PaneSink> current_sink() {
  std::lock_guard l(slot().m);
  return slot().sink;
}

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

}  // namespace

// A null pointer uninstalls the sink; later calls then answer that the orchestrator is not active.
void set_pane_sink(std::shared_ptr<PaneSink> sink) {
  std::lock_guard l(slot().m);
  slot().sink = std::move(sink);
}

std::string next_command_id() {
  static std::atomic<uint64_t> last{0};
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would become a huge unsigned number; it
  // counts as 0 instead.
  uint64_t now = ns > 0 ? static_cast<uint64_t>(ns) : 0;
  uint64_t prev = last.load();
  uint64_t id;
  do {
    // With last at 500, a clock reading of 400 gives 501 and one of 900 gives 900. If another
    // thread got in first, the failed exchange reloads prev and the id is worked out again.
    id = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, id));
  return fmt::format("orch-{}", id);
}

ToolOutput dispatch_pane_start(PaneSink& sink, std::string_view target, std::string_view provider) {
  // Repeats the tool's own check, because the server can stop in between and this function can
  // also be called directly.
  if (!sink.running()) return ToolOutput::error("Orchestrator inactive. Run /orch first.");
  if (!one_of(kTargets, target)) return ToolOutput::error(fmt::format("Invalid pane target: {}", target));
  if (!one_of(kProviders, provider)) return ToolOutput::error(fmt::format("Invalid provider: {}", provider));
  std::string id = next_command_id();
  // Doubled braces print as single ones. The names go in unquoted, which works because both have
  // already matched a fixed list.
  std::string line = fmt::format("quadrel: {{version: 1, command_id: {}, action: pane.start, target: {}, provider: {}}}",
                                 id, target, provider);
  // Saying "queued" with nobody listening would have the model wait for a
  // pane that never starts.
  if (sink.broadcast(line) == 0)
    return ToolOutput::error(
        "No Quadrel workspace is connected to the orchestrator, so the pane was not started. Open the "
        "Quadrel app (it connects to the orchestrator socket) and try again.");
  return ToolOutput::ok(fmt::format("Quadrel command queued: {} {} -> {}", id, target, provider));
}

namespace {

class QuadrelPaneTool : public Tool {
 public:
  std::string name() const override { return "quadrel_pane"; }
  std::string description() const override {
    return "Start a provider in a Quadrel workspace pane. Requires orchestrator mode (vek --orchestrator or "
           "/orchestrator). Targets: top_left, top_right, bottom_left, bottom_right. Providers: shell, zsh, "
           "claude, codex, openai, vek, kilo.";
  }
  nlohmann::json input_schema() const override {
    nlohmann::json targets = nlohmann::json::array();
    for (auto t : kTargets) targets.push_back(t);
    nlohmann::json providers = nlohmann::json::array();
    for (auto p : kProviders) providers.push_back(p);
    return {{"type", "object"},
            {"properties",
             {{"target", {{"type", "string"}, {"enum", targets}, {"description", "Which pane to start"}}},
              {"provider",
               {{"type", "string"}, {"enum", providers}, {"description", "Provider to launch in the pane"}}}}},
            {"required", {"target", "provider"}}};
  }
  ToolOutput call(nlohmann::json input, const std::filesystem::path&) const override {
    auto target = helpers::get_str(input, "target");
    if (!target) return ToolOutput::error(target.error().display());
    auto provider = helpers::get_str(input, "provider");
    if (!provider) return ToolOutput::error(provider.error().display());
    auto sink = current_sink();
    if (!sink || !sink->running())
      return ToolOutput::error("Orchestrator not active. Run /orchestrator first, or start vek with --orchestrator.");
    return dispatch_pane_start(*sink, *target, *provider);
  }
};

// Runs at load time and registers a real tool, since the placeholder flag defaults to false.
ToolRegistrar quadrel_pane_registrar([]() -> ToolPtr { return std::make_unique<QuadrelPaneTool>(); });

}  // namespace

}  // namespace vek::tool::quadrel

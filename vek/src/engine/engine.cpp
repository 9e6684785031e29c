/*
 * Sets up an engine and holds the parts of it that can be swapped: the provider, the agent mode,
 * the tool list and the attached channels. The mode is kept in both agent_mode_ and rules_.mode,
 * and set_agent_mode moves them together with the mode's prompt inside identity_.system_rules. The
 * tool list is the custom set when one was given, else the registry's. wire_names_ and
 * tool_definitions_ derive from that list, so both are cleared whenever the list in force changes.
 * Events go through tap_log, which records and narrates them, before emit_embed hands them to the
 * parent.
 */
#include "engine/engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "provider/registry.hpp"
#include "tool/registry.hpp"
#include "util/home.hpp"

namespace vek::engine {

using permissions::AgentMode;
using permissions::PermissionMode;

AgentMode agent_mode_for(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Ask: return AgentMode::Ask;
    case PermissionMode::AcceptEdits: return AgentMode::Build;
    case PermissionMode::Auto: return AgentMode::FastLocal;
    case PermissionMode::Bypass: return AgentMode::Yolo;
  }
  // A value without a case gets Ask, so an unexpected mode never ends up in Yolo.
  return AgentMode::Ask;
}

// Not a full inverse of agent_mode_for: Bypass gives Yolo and comes back as Bypass, but Plan gives
// Ask, which maps back to AgentMode::Ask. The agent mode therefore can't be recovered from the
// permission mode and is stored separately.
PermissionMode permission_mode_for(AgentMode mode) {
  switch (mode) {
    case AgentMode::Build: return PermissionMode::AcceptEdits;
    case AgentMode::FastLocal: return PermissionMode::Auto;
    case AgentMode::Yolo: return PermissionMode::Bypass;
    case AgentMode::Ask:
    case AgentMode::Plan:
    case AgentMode::Debug:
    case AgentMode::Review: return PermissionMode::Ask;
  }
  return PermissionMode::Ask;
}

std::string_view prompt_file_name(AgentMode mode) {
  switch (mode) {
    case AgentMode::Ask: return "ask";
    case AgentMode::Build: return "build";
    case AgentMode::Plan: return "plan-readonly";
    case AgentMode::Debug: return "debug";
    case AgentMode::Review: return "review";
    case AgentMode::FastLocal: return "fast-local";
    case AgentMode::Yolo: return "yolo";
  }
  return "ask";
}

// Members initialize in declaration order, and rules_ is declared before agent_mode_. The mode is
// read from rules_ because the parameter `rules` has already been moved from by then.
Engine::Engine(provider::ProviderPtr provider, permissions::PermissionRules rules, std::filesystem::path workdir,
               config::IdentityConfig identity)
    : rules_(std::move(rules)),
      workdir_(std::move(workdir)),
      identity_(std::move(identity)),
      provider_(std::move(provider)),
      registry_(std::make_unique<tool::Registry>()),
      steer_(std::make_shared<SteerQueue>()),
      stdin_is_terminal_([] { return ::isatty(STDIN_FILENO) == 1; }),
      console_(Console::standard()),
      agent_mode_(agent_mode_for(rules_.mode)) {
  // The lambda reads console_ when it is called, so a console installed later by set_console also
  // receives the notices. Capturing `this` relies on the engine never being copied or moved.
  route_log_ = [this](std::string_view text) { console_.write_err(fmt::format("{}\n", text)); };
}

// Defined here because the header only forward-declares tool::Registry, and deleting it through
// the unique_ptr needs the complete type.
Engine::~Engine() = default;

std::string Engine::provider_name() const { return std::string(provider_->name()); }
std::string Engine::provider_model() const { return provider_->model(); }
bool Engine::supports_images() const { return provider_->supports_images(); }

void Engine::warn_cache_switch() {
  // Switching matters only once the provider has reported cache hits. With an interface attached
  // nothing is written to the console.
  if (usage_.had_cache_hits() && !ui_attached_)
    console_.write_out("\x1b[33m! Model switch may invalidate prompt cache\x1b[0m\n");
}

Result<void> Engine::switch_provider(std::string_view name, std::string_view model) {
  warn_cache_switch();
  auto unavailable = [&] {
    return Unexpected(Error::config(fmt::format("Provider '{}' is unavailable. Check API keys.", name)));
  };
  // "auto" names no provider that can be built here; such a provider is installed through
  // set_provider.
  if (name.empty() || name == "auto") return unavailable();
  const auto* def = provider::factory::find_definition(name);
  if (!def || !def->build) return unavailable();
  auto built = def->build(model);
  // A build can end in two ways without a provider: an error, which is passed on as it is, or a
  // null pointer, which is reported as unavailable. provider_ is assigned only after both checks,
  // so the old provider stays usable.
  if (!built) return Unexpected(built.error());
  if (!*built) return unavailable();
  provider_ = std::move(*built);
  return {};
}

void Engine::set_provider(provider::ProviderPtr provider) {
  if (provider) provider_ = std::move(provider);
}

void Engine::set_model(std::string model) {
  warn_cache_switch();
  provider_->set_model(std::move(model));
}

void Engine::set_agent_mode(AgentMode mode) {
  agent_mode_ = mode;
  rules_.mode = permission_mode_for(mode);
  // The previous mode's prompt goes before the new file is looked for. If there is no home
  // directory, no file or only blank text, the engine runs without a mode prompt rather than with
  // the old one. The new modes stay in force either way.
  if (agent_prompt_) {
    auto& rules = identity_.system_rules;
    rules.erase(std::remove(rules.begin(), rules.end(), *agent_prompt_), rules.end());
    agent_prompt_.reset();
  }
  auto home = util::home_dir();
  if (!home) return;
  std::ifstream in(*home / ".vek" / "prompts" / fmt::format("{}.md", prompt_file_name(mode)), std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(text.begin(), text.end(), is_space);
  // The reverse search gives the end of the last non-space character: for " a \n" b is at 1 and e
  // at 2, leaving "a". For blank text b is the end and e the beginning, which the next check
  // catches.
  auto e = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
  if (b >= e) return;
  std::string trimmed(b, e);
  identity_.system_rules.push_back(trimmed);
  // The same trimmed text is remembered so that the next mode change can find it in system_rules
  // by value.
  agent_prompt_ = std::move(trimmed);
}

void Engine::set_ui_sender(EventSender sender) {
  ui_tx_ = std::move(sender);
  ui_attached_ = true;
}
void Engine::set_embed_sender(EmbedSender sender) { embed_tx_ = std::move(sender); }
void Engine::set_parent_permission(ParentPermission ask) { parent_permission_ = std::move(ask); }
void Engine::set_tap(std::shared_ptr<TapSeam> tap) { tap_ = std::move(tap); }
void Engine::set_memory(std::shared_ptr<MemorySeam> memory) { memory_ = std::move(memory); }
void Engine::set_hooks(std::shared_ptr<HookSeam> hooks) { hooks_ = std::move(hooks); }
void Engine::set_checkpoint(std::shared_ptr<CheckpointSeam> checkpoint) { checkpoint_ = std::move(checkpoint); }
void Engine::set_image_model_lookup(ImageModelSeam lookup) { image_model_ = std::move(lookup); }
void Engine::set_image_runner(image::ChildRunner runner) { image_runner_ = std::move(runner); }
void Engine::set_narrator(NarratorSeam narrator) { narrator_ = std::move(narrator); }
void Engine::set_context_window_lookup(ContextWindowSeam lookup) { context_window_ = std::move(lookup); }
void Engine::set_broadcast(std::function<void(std::string_view)> broadcast) { broadcast_ = std::move(broadcast); }
void Engine::set_route_log(std::function<void(std::string_view)> log) { route_log_ = std::move(log); }
void Engine::set_env_facts(std::vector<std::string> facts) { env_facts_ = std::move(facts); }
void Engine::set_console(Console console) { console_ = std::move(console); }
void Engine::set_stdin_is_terminal(std::function<bool()> test) { stdin_is_terminal_ = std::move(test); }
void Engine::set_tools(std::vector<tool::ToolPtr> tools) {
  custom_tools_ = std::move(tools);
  // wire_names_ was built from the old list, and tool_definitions_ is indexed by position in it,
  // so an old entry could describe a different tool.
  wire_names_.reset();
  std::lock_guard l(tool_definitions_mutex_);
  tool_definitions_.clear();
}

void Engine::reload_tools() {
  registry_ = std::make_unique<tool::Registry>();
  // With a custom set in force the registry is still rebuilt, but tools() doesn't return it, so
  // the derived caches remain valid.
  if (!custom_tools_) {
    wire_names_.reset();
    std::lock_guard l(tool_definitions_mutex_);
    tool_definitions_.clear();
  }
}

const wire_names::NameMap& Engine::wire_names() {
  // Built on first use and kept until the tool list changes. The returned reference ends with the
  // reset in set_tools or reload_tools.
  if (!wire_names_) wire_names_.emplace(wire_names::NameMap::of_tools(tools()));
  return *wire_names_;
}

const std::vector<tool::ToolPtr>& Engine::tools() const {
  return custom_tools_ ? *custom_tools_ : registry_->tools();
}

// Names are searched through the whole list before aliases, so a real name wins over an alias that
// comes earlier. If the first tool has alias "x" and the second is named "x", the second is
// returned. The pointer is borrowed from the list.
const tool::Tool* Engine::find_tool(std::string_view name) const {
  for (const auto& t : tools())
    if (t->name() == name) return t.get();
  for (const auto& t : tools())
    for (const auto& alias : t->aliases())
      if (alias == name) return t.get();
  return nullptr;
}

void Engine::tap_log(const EmbedEvent& event) {
  if (tap_) tap_->append(event);
  // Recording needs no narrator. When it does give a line, the line follows its event in the tap
  // and is shown as Teaching if an interface is attached.
  if (!narrator_) return;
  auto line = narrator_(event);
  if (!line) return;
  if (tap_) tap_->append_narration(*line);
  if (ui_tx_) send_event(*ui_tx_, EngineEvent{EngineEvent::Teaching{*line}});
}

void Engine::emit_embed(EmbedEvent event) {
  // Logging comes first because the event is moved into the channel afterwards.
  tap_log(event);
  if (embed_tx_) embed_tx_->try_send(std::move(event));
}

void Engine::emit_committed_text(std::string_view text, bool json, StreamingState& line) {
  emit_text(text, json, line);
  if (ui_tx_) send_event(*ui_tx_, EngineEvent{EngineEvent::TurnComplete{}});
}

}  // namespace vek::engine

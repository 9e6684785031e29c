#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/app_config.hpp"
#include "engine/console.hpp"
#include "engine/embed.hpp"
#include "engine/events.hpp"
#include "engine/image_subagent.hpp"
#include "engine/offer.hpp"
#include "engine/records.hpp"
#include "engine/result_cache.hpp"
#include "engine/seams.hpp"
#include "engine/stream.hpp"
#include "engine/streaming_ui.hpp"
#include "engine/usage_snapshot.hpp"
#include "engine/wire_names.hpp"
#include "error/error.hpp"
#include "permissions/answers.hpp"
#include "permissions/mode.hpp"
#include "permissions/rules.hpp"
#include "provider/provider.hpp"
#include "provider/request_controls.hpp"
#include "tool/file_state.hpp"
#include "tool/tool.hpp"

namespace vek::session {
class Session;
}

namespace vek::tool {
class Registry;
}

namespace vek::engine {

namespace settings_guard {
struct Watch;
}

// Lines the user typed while a turn runs; the turn adds them as user
// messages at the start of its next round. Shared with the front end.
struct SteerQueue {
  std::mutex m;
  std::vector<std::string> lines;

  void push(std::string line) {
    std::lock_guard l(m);
    lines.push_back(std::move(line));
  }
};

// The answer to a permission question. `refusal` is set when nobody could
// be asked; it is then the text of the call's error result.
struct PermissionAnswer {
  permissions::PromptChoice choice = permissions::PromptChoice::No;
  std::string refusal;
};

// How an engine running inside a parent puts its questions to the parent's
// decision.
using ParentPermission = std::function<PermissionAnswer(std::string_view tool_name, const nlohmann::json& input)>;

// The agent: one model provider, the tools, the permission rules and the
// identity texts, plus the channels a running turn reports through. One
// thread drives it at a time; a turn holds it for its whole run.
class Engine {
 public:
  Engine(provider::ProviderPtr provider, permissions::PermissionRules rules, std::filesystem::path workdir,
         config::IdentityConfig identity);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- provider and settings
  std::string provider_name() const;
  std::string provider_model() const;
  bool supports_images() const;
  provider::Provider& provider() { return *provider_; }
  // Replaces the provider by one built from the provider registry; keeps the
  // old one on failure ("Provider '<name>' is unavailable. Check API keys.").
  Result<void> switch_provider(std::string_view name, std::string_view model);
  // Installs a provider built elsewhere (the auto-route provider); a null
  // pointer changes nothing.
  void set_provider(provider::ProviderPtr provider);
  void set_model(std::string model);
  // Sets the agent mode, the permission mode that goes with it, and loads
  // the mode's prompt from ~/.vek/prompts/<file>.md into the system rules.
  void set_agent_mode(permissions::AgentMode mode);
  permissions::AgentMode agent_mode() const { return agent_mode_; }

  // --- attachments
  void set_ui_sender(EventSender sender);
  void set_embed_sender(EmbedSender sender);
  void set_parent_permission(ParentPermission ask);
  void set_tap(std::shared_ptr<TapSeam> tap);
  void set_memory(std::shared_ptr<MemorySeam> memory);
  // The memory in use; empty while memory is off.
  std::shared_ptr<MemorySeam> memory() const { return memory_; }
  void set_hooks(std::shared_ptr<HookSeam> hooks);
  void set_checkpoint(std::shared_ptr<CheckpointSeam> checkpoint);
  // The session's checkpoints; empty when they are off.
  std::shared_ptr<CheckpointSeam> checkpoint() const { return checkpoint_; }
  // Where the image subagent's model comes from, and how its child runs.
  void set_image_model_lookup(ImageModelSeam lookup);
  void set_image_runner(image::ChildRunner runner);
  void set_narrator(NarratorSeam narrator);
  void set_context_window_lookup(ContextWindowSeam lookup);
  // Receives each non-empty answer text (the orchestrator broadcast).
  void set_broadcast(std::function<void(std::string_view)> broadcast);
  // Where retry notices go; standard error by default.
  void set_route_log(std::function<void(std::string_view)> log);
  void set_env_facts(std::vector<std::string> facts);
  void set_console(Console console);
  // The terminal test for permission questions (standard input by default).
  void set_stdin_is_terminal(std::function<bool()> test);
  // How the turn waits between request retries; false when stopped early.
  // Tests record the delays instead of sleeping.
  void set_retry_sleep(std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep);
  // Replaces the registry's tools (embedders that offer a narrower set).
  void set_tools(std::vector<tool::ToolPtr> tools);
  // Builds the tool registry again (the MCP servers' tools changed); a set
  // given by set_tools stays in force.
  void reload_tools();

  // --- state
  // Built from the tool registry at construction (built-ins in listing
  // order, then contributed tools), unless replaced.
  const std::vector<tool::ToolPtr>& tools() const;
  // The first tool whose name, else whose alias, equals `name` exactly.
  const tool::Tool* find_tool(std::string_view name) const;
  permissions::PermissionRules& rules() { return rules_; }
  const std::filesystem::path& workdir() const { return workdir_; }
  config::IdentityConfig& identity() { return identity_; }
  std::shared_ptr<SteerQueue> steer_queue() const { return steer_; }
  UsageSnapshot& usage() { return usage_; }
  uint64_t turn_count() const { return turn_count_; }
  bool interrupted() const { return interrupted_.load(); }
  // The last turn was ended by the repeated-tool-failure guard: it stopped
  // without doing what was asked.
  bool gave_up() const { return gave_up_; }
  bool ui_attached() const { return ui_attached_; }
  std::optional<TurnDisplay>& last_turn() { return last_turn_; }
  const Console& console() const { return console_; }

  // --- reporting
  // Records an event in the tap log and asks the narrator for a line.
  void tap_log(const EmbedEvent& event);
  // tap_log, then sends to the parent when embedded.
  void emit_embed(EmbedEvent event);
  // Shows a text that was not streamed, then tells the interface the answer
  // is complete.
  void emit_committed_text(std::string_view text, bool json, StreamingState& line);
  // Shows the tool calls a reply held while it could widen the offer.
  void show_held_calls(StreamAccumulator& acc, bool json, StreamingState& line);

  // --- turns
  // Runs one turn on the session's latest message. A stop request on `stop`
  // ends the turn like an interrupt.
  Result<void> run_turn(session::Session& session, std::stop_token stop = {});
  Result<void> run_turn_capped(std::optional<uint32_t> max_tokens, session::Session& session,
                               std::stop_token stop = {});
  // The one-shot JSON-lines form.
  Result<void> run_turn_json(session::Session& session, std::stop_token stop = {});

  // --- tools
  // Runs each call through the permission gate, the lookup and the tool;
  // one result per call in call order. Never fails as a whole.
  ToolExecution execute_tools(const std::vector<ToolCallRecord>& calls);
  // Puts a permission question to whoever can answer it.
  // The question put to the user for a call, with the tool's own reason.
  std::string question(std::string_view tool_name, const nlohmann::json& input, std::string_view reason) const;
  // `reason`, when given, is the tool's own account of why it asks.
  // `always_rule` is the rule an "always" answer saves, named in the
  // question; without one "always" is not offered, and an "always" typed
  // anyway counts as a yes for this call only.
  PermissionAnswer ask_permission(std::string_view tool_name, const nlohmann::json& input,
                                  std::string_view reason = {},
                                  const std::optional<std::string>& always_rule = std::nullopt);

  // --- offer and prompt
  AdvertisedTools advertised_tools(bool tools_enabled, bool vision, const std::set<std::string>& used,
                                   std::string_view user_text, const std::set<std::string>& widened);
  // The offered definitions, their names and the system prompt of a turn.
  struct Assembled {
    std::vector<provider::ToolDef> tools;
    std::vector<std::string> names;
    std::string system_prompt;
  };
  Assembled assemble_turn(const session::Session& session, bool tools_enabled, bool vision,
                          const std::set<std::string>& used, std::string_view user_text,
                          const std::set<std::string>& widened);
  TurnProjection open_turn_projection(const session::Session& session);
  // The first request's forced tool choice for local providers (nothing:
  // leave the process-wide choice in force).
  std::optional<provider::ToolChoice> round0_tool_choice(const session::Session& session,
                                                         const TurnProjection& projection);
  // The offered list again with depth detail for tools used since; nothing
  // when the offered names would change.
  std::optional<std::vector<provider::ToolDef>> refresh_depth_schemas(const session::Session& session,
                                                                      const TurnProjection& projection);
  // Widens the family the reply asks for; true when the round must run
  // again with the widened offer (the reply is then discarded).
  bool try_widen_reroll(const session::Session& session, TurnProjection& projection, std::string_view reply,
                        const std::vector<ToolCallRecord>& calls);

 private:
  struct TurnState;

  Result<void> run_turn_internal(session::Session& session, std::optional<uint32_t> max_tokens, bool json,
                                 std::stop_token stop);
  // Sends the round's request and streams its answer. A failure to start
  // (the stream call failing, or an error before the answer's first event)
  // is retried when transient; `stopped` is set when a stop request ended a
  // wait between attempts.
  Result<StreamAccumulator> request_round(const session::Session& session, const TurnProjection& projection,
                                          std::optional<uint32_t> max_tokens, bool json, StreamingState& line,
                                          bool hold, std::stop_token stop, bool& stopped);
  // `answered` is set once the first event of the answer arrived.
  Result<StreamAccumulator> handle_stream(provider::EventReceiver& rx, bool json, StreamingState& line, bool hold,
                                          std::stop_token stop, bool& answered);
  // The end of a turn interrupted outside the stream: the notice, the flag
  // and, for an attached interface, the turn's completion.
  void end_interrupted(bool json, StreamingState& line);
  bool consume_interrupt(bool json, StreamingState& line, StreamAccumulator& acc, std::stop_token stop);
  void route_event(const provider::Event& event, bool json, StreamingState& line, StreamAccumulator& acc,
                   bool hold, bool& stop_seen);
  void emit_text(std::string_view text, bool json, StreamingState& line);
  void flush_steer_inject(session::Session& session);
  // Runs the round's calls, reports their results and stores them; true when
  // every result was an error.
  bool execute_tool_round(session::Session& session, const std::vector<ToolCallRecord>& calls, bool json,
                          StreamingState& line);
  bool stop_on_repeated_tool_failure(session::Session& session, uint64_t consecutive_failures, bool json,
                                     StreamingState& line, TurnDisplay& display);
  Error handle_max_rounds(bool json, StreamingState& line);
  void capture_turn_memory(const session::Session& session, std::string_view assistant_text);
  void finish_turn(bool json, StreamingState& line, TurnDisplay& display);
  void store_unrun_results(session::Session& session, const std::vector<ToolCallRecord>& calls,
                           std::string_view why);
  void warn_cache_switch();

  // The tool pipeline's steps (tool_exec.cpp).
  struct PreparedCall;
  // The permission gate under `name`, on the call's input or on `rewritten`
  // (what a PreToolUse hook returned); the refusal, or nothing when approved.
  std::optional<ToolResultRecord> gate_call(const ToolCallRecord& call, std::string_view name, ToolExecution& exec,
                                            const nlohmann::json* rewritten = nullptr);
  // Validation, the tool's own decision and the PreToolUse hooks (input a
  // hook rewrote passes the gate again): the refusal, or the input to run with.
  std::variant<ToolResultRecord, provider::JsonValue> prepare_call(const ToolCallRecord& call,
                                                                   const tool::Tool& tool, ToolExecution& exec);
  ToolResultRecord invoke(const ToolCallRecord& call, const tool::Tool& tool, const provider::JsonValue& input);
  void post_hooks(const ToolCallRecord& call, const tool::Tool& tool, const provider::JsonValue& input,
                  const ToolResultRecord& result);
  // Runs the concurrency-safe run starting at `start`; gives the index after it.
  size_t execute_batch(const std::vector<ToolCallRecord>& calls, size_t start, ToolExecution& exec);
  ToolResultRecord image_detour(const ToolCallRecord& call, std::string_view name);
  bool is_checkpointed(std::string_view name) const;
  // The stand-ins of the engine's tool names, built once per turn (the tool
  // list does not change during one).
  const wire_names::NameMap& wire_names();
  void snap(std::string_view label);
  // The settings guard between runs: compares the files with what the last
  // guarded run of the turn left and puts back what changed since (a
  // writer that run left behind); the note, or empty. `rearm` takes what is
  // there now as the files' state (after a change the user approved).
  std::string settle_armed_settings();
  void rearm_settings();
  // Called as a turn ends, on every path out of it.
  void settle_settings_at_turn_end();

  permissions::PermissionRules rules_;
  std::filesystem::path workdir_;
  config::IdentityConfig identity_;
  std::vector<std::string> env_facts_;
  std::optional<TurnDisplay> last_turn_;
  std::shared_ptr<MemorySeam> memory_;
  std::optional<std::string> agent_prompt_;
  provider::ProviderPtr provider_;
  std::unique_ptr<tool::Registry> registry_;
  std::optional<std::vector<tool::ToolPtr>> custom_tools_;
  std::shared_ptr<SteerQueue> steer_;
  std::optional<EventSender> ui_tx_;
  std::optional<EmbedSender> embed_tx_;
  ParentPermission parent_permission_;
  std::shared_ptr<TapSeam> tap_;
  std::shared_ptr<HookSeam> hooks_;
  std::shared_ptr<CheckpointSeam> checkpoint_;
  ImageModelSeam image_model_;
  image::ChildRunner image_runner_;
  ResultCache result_cache_;
  std::optional<wire_names::NameMap> wire_names_;
  // Each tool's own definition (name, description, schema), read once: tools
  // do not change, and building every schema again for each request of a
  // turn cost more than the rest of a short tool round. Cleared whenever the
  // tool list is replaced; indexed like tools().
  provider::ToolDef tool_definition(size_t index);
  struct ToolDefinition {
    std::string name;
    std::string description;
    provider::JsonValue schema;  // a shared or text value: every request's copy shares it
  };
  std::vector<std::optional<ToolDefinition>> tool_definitions_;
  std::mutex tool_definitions_mutex_;
  // The file this engine's tools touched last; a subagent's engine has its own.
  tool::ActiveFile active_file_;
  NarratorSeam narrator_;
  ContextWindowSeam context_window_;
  std::function<void(std::string_view)> broadcast_;
  std::function<void(std::string_view)> route_log_;
  std::function<bool()> stdin_is_terminal_;
  std::function<bool(std::chrono::milliseconds, std::stop_token)> retry_sleep_;
  std::stop_token turn_stop_;
  // What the last guarded run of this turn left the agent's own settings
  // holding; none before the turn's first guarded run.
  std::shared_ptr<settings_guard::Watch> armed_settings_;
  Console console_;
  uint64_t turn_count_ = 0;
  UsageSnapshot usage_;
  bool ui_attached_ = false;
  permissions::AgentMode agent_mode_;
  std::atomic<bool> interrupted_{false};
  bool gave_up_ = false;
  // This round's reply may widen the tool offer: its text is held while it
  // may be a family request (StreamAccumulator::held_for_family).
  bool hold_family_ = false;
  // The text a reply dropped to widen the offer showed, for the next
  // attempt of the round (StreamAccumulator::shown_before).
  std::string shown_by_dropped_;
  // The running JSON turn has written its "error" line.
  bool json_error_written_ = false;
};

// The engine whose tool call runs on this thread, null outside tool calls.
// Tools that start subagents take their parent from it.
Engine* calling_engine();

// The agent mode that goes with a permission mode at construction.
permissions::AgentMode agent_mode_for(permissions::PermissionMode mode);
// The permission mode an agent mode sets.
permissions::PermissionMode permission_mode_for(permissions::AgentMode mode);
// The file name (without ".md") of the agent mode's prompt.
std::string_view prompt_file_name(permissions::AgentMode mode);

}  // namespace vek::engine

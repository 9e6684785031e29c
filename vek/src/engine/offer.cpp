/*
 * Decides which tools a request offers the model and keeps that decision for a turn in a
 * TurnProjection. advertised_tools filters the engine's tools with offered_defs, then lets
 * tool_projection::apply shape the list from the user's text, the tools already used and the
 * widened families. open_turn_projection fills the projection; the later steps take it as input,
 * and of these only try_widen_reroll changes it. Tool definitions are cached in the engine under a
 * mutex, while the two probes behind OfferState are process-wide under another.
 */
#include "engine/offer.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/tool_budget.hpp"
#include "engine/tool_projection.hpp"
#include "engine/truth_guard.hpp"
#include "provider/request_controls.hpp"
#include "session/session.hpp"
#include "tool/tool.hpp"
#include "util/env.hpp"

namespace vek::engine {

namespace filter {

namespace {

struct Probes {
  std::mutex m;
  std::function<bool()> orchestrator;
  std::function<bool()> computer_use;
};

// A function-local static is built on first use, so a probe can be installed even during static
// initialisation.
Probes& probes() {
  static Probes p;
  return p;
}

}  // namespace

bool offered_defs(const tool::Tool& tool, bool vision, const OfferState& state) {
  std::string name = tool.name();
  if (name == "quadrel_pane" && !state.orchestrator_active) return false;
  // The dot is part of the prefix: "computer.click" depends on the state, a tool named just
  // "computer" does not.
  if (name.starts_with("computer.") && !state.computer_use_enabled) return false;
  if (vision && tool.redundant_with_native_vision()) return false;
  return true;
}

void set_orchestrator_probe(std::function<bool()> probe) {
  std::lock_guard l(probes().m);
  probes().orchestrator = std::move(probe);
}

void set_computer_use_probe(std::function<bool()> probe) {
  std::lock_guard l(probes().m);
  probes().computer_use = std::move(probe);
}

// Copies the probes under the lock and runs them after releasing it. A probe that is slow, or that
// installs another probe, would otherwise hold up or deadlock on the mutex. A probe that was not
// installed counts as false.
OfferState current_state() {
  std::function<bool()> orchestrator, computer_use;
  {
    std::lock_guard l(probes().m);
    orchestrator = probes().orchestrator;
    computer_use = probes().computer_use;
  }
  return OfferState{orchestrator && orchestrator(), computer_use && computer_use()};
}

}  // namespace filter

std::set<std::string> used_tool_names(const std::vector<provider::ApiMessage>& messages) {
  std::set<std::string> used;
  for (const auto& m : messages)
    for (const auto& b : m.content)
      if (auto* u = b.as<provider::ContentBlock::ToolUse>()) used.insert(u->name);
  return used;
}

AdvertisedTools Engine::advertised_tools(bool tools_enabled, bool vision, const std::set<std::string>& used,
                                         std::string_view user_text, const std::set<std::string>& widened) {
  AdvertisedTools out;
  // With tools off, the definitions, the names and the family line all stay empty.
  if (!tools_enabled) return out;
  const filter::OfferState state = filter::current_state();
  std::vector<provider::ToolDef> defs;
  const auto& list = tools();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!filter::offered_defs(*list[i], vision, state)) continue;
    // `i` is the position in the unfiltered list, because the definition cache is indexed by it.
    defs.push_back(tool_definition(i));
  }
  auto shaped =
      tool_projection::apply(provider_->effective_provider_id(), std::move(defs), user_text, used, widened);
  out.defs = std::move(shaped.tools);
  // The names are taken after shaping and in its order; refresh_depth_schemas compares them as a
  // sequence.
  for (const auto& d : out.defs) out.names.push_back(d.name);
  out.family_line = std::move(shaped.family_line);
  return out;
}

// Builds a tool's definition on first request and answers from the cache afterwards. The lock is
// held while building, so two threads cannot fill the same slot. The result is a new ToolDef,
// which leaves callers with no reference into the cache.
provider::ToolDef Engine::tool_definition(size_t index) {
  const auto& list = tools();
  std::lock_guard l(tool_definitions_mutex_);
  // Slots match positions in tools(), so a change in the list's length drops every cached
  // definition.
  if (tool_definitions_.size() != list.size()) tool_definitions_.assign(list.size(), std::nullopt);
  auto& slot = tool_definitions_[index];
  if (!slot) {
    const tool::Tool& t = *list[index];
    // A fixed schema is kept as its text, read only by code that looks
    // inside; a request carries the text as it is.
    std::string_view text = t.schema_text();
    slot = ToolDefinition{t.name(), t.description(),
                          text.empty() ? provider::JsonValue::shared(std::make_shared<const nlohmann::json>(
                                             t.input_schema()))
                                       : provider::JsonValue::from_text(text)};
  }
  return provider::ToolDef{slot->name, slot->description, slot->schema};
}

TurnProjection Engine::open_turn_projection(const session::Session& session) {
  TurnProjection p;
  auto disable = util::env::get("VEK_DISABLE_TOOLS");
  // Only the exact value "1" turns tools off; "true" or an empty value does not. The provider must
  // support tools as well.
  p.tools_enabled = !(disable && *disable == "1") && provider_->supports_tools();
  bool image_in_prompt = false;
  // Only the newest user message is searched: the break stops there whether or not it has an
  // image, so a picture from an earlier prompt does not switch vision on.
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (it->role != "user") continue;
    for (const auto& b : it->content)
      if (b.as<provider::ContentBlock::Image>()) image_in_prompt = true;
    break;
  }
  auto used = used_tool_names(session.messages);
  p.user_text = session.last_user_text();
  p.projection = p.tools_enabled && tool_projection::mode::read() != tool_projection::ProjectionMode::Off;
  // The provider's image support is asked last: it may ask the model
  // catalog, which may ask the live local servers.
  p.vision = p.tools_enabled && image_in_prompt && provider_->supports_images();
  auto assembled = assemble_turn(session, p.tools_enabled, p.vision, used, p.user_text, p.widened);
  p.tools = std::move(assembled.tools);
  p.tool_names = std::move(assembled.names);
  p.system_prompt = std::move(assembled.system_prompt);
  return p;
}

std::optional<provider::ToolChoice> Engine::round0_tool_choice(const session::Session& session,
                                                                const TurnProjection& projection) {
  bool local = tool_budget::is_local(tool_budget::store::load_config(), provider_->effective_provider_id());
  if (!projection.tools_enabled || projection.tools.empty()) return std::nullopt;
  // A tool choice other than Auto that is already set is left alone.
  if (provider::tool_choice::get().kind != provider::ToolChoice::Kind::Auto) return std::nullopt;
  if (!local) return std::nullopt;
  bool needs_tool = truth_guard::requires_tool(session);
  if (projection.projection) {
    auto choice = tool_projection::choice::compute(needs_tool, projection.tool_names);
    // Auto is returned as no choice, so callers have one form to test for.
    if (choice.kind == provider::ToolChoice::Kind::Auto) return std::nullopt;
    return choice;
  }
  // With projection off there is no narrowed list to pick from, so the model is only required to
  // call some tool.
  if (needs_tool) return provider::ToolChoice::required();
  return std::nullopt;
}

std::optional<std::vector<provider::ToolDef>> Engine::refresh_depth_schemas(const session::Session& session,
                                                                             const TurnProjection& projection) {
  // The used names are collected afresh, since the session may have gained calls after the turn
  // opened; the other inputs are those stored in the projection.
  auto used = used_tool_names(session.messages);
  auto advertised =
      advertised_tools(projection.tools_enabled, projection.vision, used, projection.user_text, projection.widened);
  // New schemas are handed out only if the same names come back in the same order. Any difference
  // gives none, so the tool set the turn opened with is not swapped here.
  if (advertised.names != projection.tool_names) return std::nullopt;
  return std::move(advertised.defs);
}

bool Engine::try_widen_reroll(const session::Session& session, TurnProjection& projection, std::string_view reply,
                              const std::vector<ToolCallRecord>& calls) {
  // Each true result adds one family to `widened`, so this limit also bounds how often a turn can
  // be rerolled for widening.
  if (!projection.projection || projection.widened.size() >= kMaxWidened) return false;
  std::vector<std::string> call_names;
  call_names.reserve(calls.size());
  for (const auto& c : calls) call_names.push_back(c.name);
  // Most replies ask for nothing; those are told apart without loading
  // the family table.
  if (!tool_projection::widen::may_ask(reply, call_names, projection.tool_names)) return false;
  auto family = tool_projection::widen::detect(reply, call_names, projection.tool_names);
  if (!family) return false;
  // A family that was widened before gives false, which keeps a reply from causing the same reroll
  // twice.
  if (!projection.widened.insert(*family).second) return false;
  auto used = used_tool_names(session.messages);
  auto assembled = assemble_turn(session, projection.tools_enabled, projection.vision, used, projection.user_text,
                                 projection.widened);
  // Tools, names and system prompt come from one assembly and are replaced together, so the prompt
  // keeps describing the tools that are sent.
  projection.tools = std::move(assembled.tools);
  projection.tool_names = std::move(assembled.names);
  projection.system_prompt = std::move(assembled.system_prompt);
  return true;
}

}  // namespace vek::engine

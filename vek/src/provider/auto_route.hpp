#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.hpp"

// Per-prompt model choice for the auto-route provider: the rule file
// ~/.vek/routing.toml, the matching of a prompt against it, the last decision
// (for the command that explains the model) and the auto-route log.
namespace vek::provider::auto_route {

namespace routing {

// One entry of the rule file. The rule matches when any term of `match_any`
// occurs in the prompt (case ignored); `complexity` and `reason` are shown
// only.
struct Rule {
  std::vector<std::string> match_any;
  std::string complexity;
  std::string provider;
  std::string model;
  std::string reason;
};

// The outcome of a match; `prompt_preview` is the first 60 characters of
// the prompt as typed.
struct Decision {
  std::string provider;
  std::string model;
  std::string reason;
  std::string complexity;
  std::string prompt_preview;
};

// ~/.vek/routing.toml (.vek/routing.toml when there is no home folder).
std::filesystem::path rules_path();
// The rules of a file's text in file order; any error (not TOML, a rule
// without provider or model, a value of the wrong type, a key given twice)
// gives no rules at all.
std::vector<Rule> parse_rules(std::string_view text);
// The rule file read afresh; no rules when it is missing or unusable.
std::vector<Rule> load_rules();

// The first rule with a term that occurs in the prompt, compared in full
// Unicode lower case; an empty term occurs in every prompt.
const Rule* classify(std::string_view prompt, const std::vector<Rule>& rules);
std::optional<Decision> decide(std::string_view prompt, const std::vector<Rule>& rules);

// The first text block of the last message whose role is "user"; none when
// that message holds no text block.
std::optional<std::string> last_user_text(const std::vector<ApiMessage>& messages);

// The process-wide last decision.
void record(Decision decision);
std::optional<Decision> last();

// One prompt of a turn on the auto-route provider: loads the rules, decides,
// and hands a decision's model to `apply_model` before recording it.
// Nothing happens without a decision.
template <class ApplyModel>
std::optional<Decision> route_prompt(std::string_view prompt, ApplyModel&& apply_model) {
  auto decision = decide(prompt, load_rules());
  if (!decision) return std::nullopt;
  apply_model(decision->model);
  record(*decision);
  return decision;
}

}  // namespace routing

namespace log {

// While the full-screen interface owns the terminal, lines are queued for
// it; otherwise each goes to standard error at once.
void route_log(std::string_view message);
// Every queued line in arrival order; the queue is empty afterwards.
std::vector<std::string> drain_log_messages();
void set_tui_active(bool active);

}  // namespace log

}  // namespace vek::provider::auto_route

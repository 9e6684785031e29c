#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "permissions/answers.hpp"
#include "permissions/check.hpp"
#include "tool/mcp_proxy.hpp"
#include "tool/registry.hpp"

namespace vek::engine {

namespace {

constexpr std::string_view kNobodyToAsk =
    "tool call not run: it needs the user's permission, but nobody can be asked (standard input is not a "
    "terminal and no interface is attached). Allow the tool in ~/.vek/permissions.json or choose a permission "
    "mode that lets it through.";

constexpr std::string_view kNoParent =
    "tool call not run: it needs the user's permission, and this embedded agent has no parent to ask.";

constexpr std::string_view kStopped = "tool call not run: the turn was stopped before the question was answered.";

// Waits for the answer; a dropped question is a no, and so is a stopped
// turn, which says so instead of blaming the user.
PermissionAnswer await_answer(permissions::ChoiceReceiver& rx, std::stop_token stop) {
  if (auto choice = rx.recv(stop)) return PermissionAnswer{*choice, {}};
  if (stop.stop_requested()) return PermissionAnswer{permissions::PromptChoice::No, std::string(kStopped)};
  return PermissionAnswer{permissions::PromptChoice::No, {}};
}

}  // namespace

std::string Engine::question(std::string_view tool_name, const nlohmann::json& input, std::string_view reason) const {
  std::string summary = permissions::describe_call(tool_name, input, workdir_, active_file_.get());
  // A server's tool is named by its server and its own name, whoever asks
  // (a subagent's question comes here too); their control characters are
  // not passed to the terminal.
  if (const tool::Tool* tool = find_tool(tool_name)) {
    if (auto origin = tool::mcp::origin_of(*tool)) {
      std::string who = fmt::format("MCP server '{}', tool '{}'", origin->server, origin->tool);
      for (auto& c : who)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      summary += " \u2014 " + who;
    }
  }
  if (!reason.empty()) summary += " \u2014 " + std::string(reason);
  return summary;
}

PermissionAnswer Engine::ask_permission(std::string_view tool_name, const nlohmann::json& input,
                                        std::string_view reason, const std::optional<std::string>& always_rule) {
  using permissions::PromptChoice;
  // A subagent never answers for the user: its parent decides.
  if (parent_permission_) return parent_permission_(tool_name, input);

  // "always" saves only the rule the question named; with none named it is
  // a yes for this one call.
  auto named_only = [&](PermissionAnswer answer) {
    if (answer.choice == PromptChoice::Always && !always_rule) answer.choice = PromptChoice::Yes;
    return answer;
  };
  if (ui_attached_ && ui_tx_) {
    auto [tx, rx] = permissions::OneShot<PromptChoice>::make();
    std::string summary = question(tool_name, input, reason);
    // The dialog shows the call whole; the summary goes first where it names
    // more than the tool (where the paths really lead, the tool's reason).
    std::string detail = permissions::call_detail(tool_name, input);
    if (tool::own_tool_name(tool_name) == "bash") {
      if (!reason.empty()) detail += "\u2014 " + std::string(reason) + "\n";
    } else if (summary != tool_name) {
      detail = summary + "\n" + detail;
    }
    if (!ui_tx_->send(EngineEvent{EngineEvent::PermissionRequest{std::move(tx), std::move(summary), std::move(detail),
                                                                 always_rule, std::string(tool_name)}}))
      return PermissionAnswer{PromptChoice::No, {}};
    return named_only(await_answer(rx, turn_stop_));
  }
  if (!ui_tx_ && !ui_attached_) {
    if (embed_tx_) return PermissionAnswer{PromptChoice::No, std::string(kNoParent)};
    if (!stdin_is_terminal_ || !stdin_is_terminal_()) return PermissionAnswer{PromptChoice::No, std::string(kNobodyToAsk)};
  }
  auto [tx, rx] = permissions::OneShot<PromptChoice>::make();
  permissions::install_perm_reply_text(question(tool_name, input, reason), std::move(tx), always_rule);
  return named_only(await_answer(rx, turn_stop_));
}

}  // namespace vek::engine

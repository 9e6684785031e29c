#include "permissions/answers.hpp"

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "provider/text_util.hpp"
#include "tui/text.hpp"
#include "tool/registry.hpp"

namespace vek::permissions {

using nlohmann::json;

namespace {

std::mutex g_slot_mutex;
std::optional<ChoiceSender> g_perm_reply_tx;

std::mutex g_output_mutex;
std::function<void(std::string_view)> g_output;

void write_out(std::string_view text) {
  std::lock_guard l(g_output_mutex);
  if (g_output) {
    g_output(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string member_or_q(const json& input, const char* key) {
  if (input.is_object()) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return "?";
}

using provider::text::trim;

}  // namespace

std::string format_summary(std::string_view tool_name, const json& input) {
  std::string name = tool::own_tool_name(tool_name);
  if (name == "bash") return fmt::format("bash({})", member_or_q(input, "command"));
  if (name == "write") {
    std::string path = member_or_q(input, "path");
    if (path == "?") path = member_or_q(input, "file_path");
    return fmt::format("write({})", path);
  }
  return std::string(tool_name);
}

std::string format_summary_pub(std::string_view tool_name, const json& input) {
  return format_summary(tool_name, input);
}

std::string question_line_for(std::string_view summary) {
  // The summary holds the model's command or path: shown, never executed.
  return fmt::format("\x1b[33m! Allow {}? [y/n/a(lways)] \x1b[0m", tui::visible(summary));
}

std::string question_line(std::string_view tool_name, const json& input) {
  return question_line_for(format_summary(tool_name, input));
}

void install_perm_reply(std::string_view tool_name, const json& input, ChoiceSender sender) {
  install_perm_reply_text(format_summary(tool_name, input), std::move(sender));
}

void install_perm_reply_text(std::string_view summary, ChoiceSender sender) {
  // The answer's slot is in place before the question shows, so an answer
  // typed the moment it appears is never dropped.
  std::optional<ChoiceSender> previous;
  {
    std::lock_guard l(g_slot_mutex);
    previous = std::move(g_perm_reply_tx);
    g_perm_reply_tx = std::move(sender);
  }
  // `previous` is dropped here, outside the lock, closing the old question.
  previous.reset();
  write_out(question_line_for(summary));
}

bool route_choice_to_perm(std::optional<PromptChoice> choice) {
  if (!choice) return false;
  // The slot's lock is only ever held for a move: waiting for it never
  // blocks for long, and an answer arriving meanwhile is not lost.
  std::unique_lock l(g_slot_mutex);
  if (!g_perm_reply_tx) return false;
  ChoiceSender sender = std::move(*g_perm_reply_tx);
  g_perm_reply_tx.reset();
  l.unlock();
  const char* echo = *choice == PromptChoice::Yes ? "y" : *choice == PromptChoice::Always ? "a" : "n";
  write_out(fmt::format("{}\n", echo));
  sender.send(*choice);
  return true;
}

std::optional<PromptChoice> parse_choice(std::string_view text) {
  std::string_view t = trim(text);
  if (t == "y" || t == "Y" || t == "yes" || t == "YES" || t == "Yes") return PromptChoice::Yes;
  if (t == "a" || t == "A" || t == "always" || t == "ALWAYS" || t == "Always")
    return PromptChoice::Always;
  if (t == "n" || t == "N" || t == "no" || t == "NO" || t == "No") return PromptChoice::No;
  return std::nullopt;
}

bool route_text_to_perm(std::string_view text) { return route_choice_to_perm(parse_choice(text)); }

bool question_waiting() {
  std::lock_guard l(g_slot_mutex);
  return g_perm_reply_tx.has_value();
}

void set_answer_output(std::function<void(std::string_view)> writer) {
  std::lock_guard l(g_output_mutex);
  g_output = std::move(writer);
}

}  // namespace vek::permissions

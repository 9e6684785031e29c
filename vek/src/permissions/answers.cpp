#include "permissions/answers.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "permissions/check.hpp"
#include "provider/text_util.hpp"
#include "tool/registry.hpp"
#include "tool/unified_diff.hpp"
#include "tui/text.hpp"
#include "util/stdio_stream.hpp"
#include "util/utf8.hpp"

namespace vek::permissions {

using nlohmann::json;

namespace {

std::mutex g_slot_mutex;
std::optional<ChoiceSender> g_perm_reply_tx;
// Whether the waiting question offers "always" (it named a rule to save).
bool g_always_offered = false;

std::mutex g_output_mutex;
std::function<void(std::string_view)> g_output;

void write_out(std::string_view text) {
  std::lock_guard l(g_output_mutex);
  if (g_output) {
    g_output(text);
    return;
  }
  util::print_out(text);
}

std::string member_or_q(const json& input, const char* key) {
  if (input.is_object()) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return "?";
}

using provider::text::trim;

// The first string member of `object` among `keys`.
std::optional<std::string> first_member(const json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::string dumped(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

// The members of `input` other than `shown`, as JSON, so nothing a call
// carries is left out of its question.
std::string other_members(const json& input, std::initializer_list<const char*> shown) {
  if (!input.is_object()) return {};
  json rest = json::object();
  for (const auto& [key, value] : input.items()) {
    bool known = false;
    for (const char* s : shown) known = known || key == s;
    if (!known) rest[key] = value;
  }
  return rest.empty() ? std::string() : "with " + dumped(rest) + "\n";
}

std::string edit_diff(const std::string& path, const json& edit) {
  std::string old_text = first_member(edit, {"old_str", "old_string"}).value_or("");
  std::string new_text = first_member(edit, {"new_str", "new_string"}).value_or("");
  std::string out;
  auto all = edit.is_object() ? edit.find("replace_all") : edit.end();
  if (all != edit.end() && all->is_boolean() && all->get<bool>()) out += "(every occurrence)\n";
  std::string diff = tool::edit::diff::unified_diff(path, old_text, new_text);
  out += diff.empty() ? std::string("(no change)\n") : diff;
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace

std::optional<std::string> always_rule(std::string_view tool_name, const json& input,
                                       const std::optional<std::filesystem::path>& workdir,
                                       const std::optional<std::filesystem::path>& active) {
  std::string name = tool::own_tool_name(tool_name);
  for (auto& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (name == "bash") {
    // The one command the user read, matched whole (whatever case the model
    // wrote the tool's name in: "Bash(*)" would allow every command); a
    // command that would read as the tool-wide pattern gets no rule at all.
    auto command = first_member(input, {"command"});
    if (!command || trim(*command).empty()) return std::nullopt;
    // One asked about every time gets no rule: it would never apply.
    if (asked_every_time(tool_name, input, workdir, active)) return std::nullopt;
    std::string rule = "Bash(" + *command + ")";
    if (rule == "Bash(*)") return std::nullopt;
    return rule;
  }
  return always_pattern_for(tool_name, input, workdir, active);
}

std::string call_detail(std::string_view tool_name, const json& input) {
  const std::string name = tool::own_tool_name(tool_name);
  std::string out;
  if (name == "bash") {
    out = first_member(input, {"command"}).value_or("?");
    if (!out.ends_with('\n')) out += '\n';
    return out + other_members(input, {"command"});
  }
  const std::string path = first_member(input, {"path", "file_path"}).value_or("(the file being edited)");
  if (name == "write") {
    std::string content = first_member(input, {"content"}).value_or("");
    out = "file: " + path + "\n";
    std::string diff = tool::edit::diff::unified_diff(path, "", content);
    out += diff.empty() ? std::string("(empty file)\n") : diff;
    if (!out.ends_with('\n')) out += '\n';
    return out + other_members(input, {"path", "file_path", "content"});
  }
  if (name == "edit") {
    out = "file: " + path + "\n" + edit_diff(path, input);
    return out + other_members(input, {"path", "file_path", "old_str", "old_string", "new_str", "new_string",
                                       "replace_all"});
  }
  if (name == "multi_edit" && input.is_object()) {
    auto edits = input.find("edits");
    if (edits != input.end() && edits->is_array()) {
      out = "file: " + path + "\n";
      for (const auto& e : *edits) {
        std::string own = first_member(e, {"path", "file_path"}).value_or(path);
        out += edit_diff(own, e);
      }
      return out + other_members(input, {"path", "file_path", "edits"});
    }
  }
  if (name == "apply_patch") {
    if (auto patch = first_member(input, {"patch"})) {
      out = *patch;
      if (!out.ends_with('\n')) out += '\n';
      return out + other_members(input, {"patch"});
    }
  }
  return dumped(input) + "\n";
}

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

std::string question_line_for(std::string_view summary, const std::optional<std::string>& rule) {
  // The summary holds the model's command or path: shown, never executed.
  // "always" names the rule it saves, so nothing wider is granted unseen.
  std::string choices =
      rule ? fmt::format("(always saves `{}`) [y/n/a(lways)]", tui::visible(*rule)) : std::string("[y/n]");
  return fmt::format("\x1b[33m! Allow {}? {} \x1b[0m", tui::visible(summary), choices);
}

std::string question_line(std::string_view tool_name, const json& input) {
  return question_line_for(format_summary(tool_name, input), always_rule(tool_name, input, std::nullopt, std::nullopt));
}

void install_perm_reply(std::string_view tool_name, const json& input, ChoiceSender sender) {
  install_perm_reply_text(format_summary(tool_name, input), std::move(sender),
                          always_rule(tool_name, input, std::nullopt, std::nullopt));
}

void install_perm_reply_text(std::string_view summary, ChoiceSender sender, const std::optional<std::string>& rule) {
  // The answer's slot is in place before the question shows, so an answer
  // typed the moment it appears is never dropped.
  std::optional<ChoiceSender> previous;
  {
    std::lock_guard l(g_slot_mutex);
    previous = std::move(g_perm_reply_tx);
    g_perm_reply_tx = std::move(sender);
    g_always_offered = rule.has_value();
  }
  // `previous` is dropped here, outside the lock, closing the old question.
  previous.reset();
  write_out(question_line_for(summary, rule));
}

bool route_choice_to_perm(std::optional<PromptChoice> choice) {
  if (!choice) return false;
  // The slot's lock is only ever held for a move: waiting for it never
  // blocks for long, and an answer arriving meanwhile is not lost.
  std::unique_lock l(g_slot_mutex);
  if (!g_perm_reply_tx) return false;
  // "always" where the question offered yes and no only is no answer.
  if (*choice == PromptChoice::Always && !g_always_offered) return false;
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

bool route_typed_answer(std::string_view read) {
  if (read.size() == 1) {
    switch (read[0]) {
      case 'y': case 'Y': return route_choice_to_perm(PromptChoice::Yes);
      case 'n': case 'N': return route_choice_to_perm(PromptChoice::No);
      default: return false;  // "a" alone included: see the header
    }
  }
  if (read.empty() || (read.back() != '\n' && read.back() != '\r')) return false;
  if (!util::utf8::valid(read)) return false;
  return route_text_to_perm(read);
}

}  // namespace vek::permissions

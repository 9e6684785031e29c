/*
 * Runs the user's hook commands around a tool call and turns what they answer into a decision. A
 * command is split into words without a shell, gets a JSON payload on standard input, and its exit
 * and output become either an outcome or an error text. Before a tool, the hooks form a chain in
 * which a replacement input passes to the next hook, and the first block or failure ends it. After
 * a tool, failures become warnings and replies have no effect. The engine reaches both through one
 * seam object, which uses the process-wide configuration.
 */
#include "hooks/run.hpp"

#include <signal.h>
#include <time.h>

#include <chrono>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/seams.hpp"
#include "provider/text_util.hpp"
#include "util/json_depth.hpp"
#include "util/process.hpp"
#include "util/interrupt.hpp"
#include "util/tool_child.hpp"
#include "util/utf8.hpp"

namespace vek::hooks {

namespace {

using nlohmann::json;

using provider::text::trim;

// Compact text with keys in ascending order, the payload's wire form.
std::string compact(const json& value) {
  std::string out;
  out.reserve(128);
  // No indentation, and bytes that are not valid UTF-8 are replaced; the default handler would
  // throw on them, and tool input or content may carry such bytes.
  out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  return out;
}

// A line for the terminal: a hook's output or a file's key may hold escape
// sequences; breaks and tabs become spaces, other control bytes '?'.
std::string visible_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed, and the bytes of a multi-byte UTF-8 character would then be
    // negative and count as control bytes below 0x20.
    auto u = static_cast<unsigned char>(c);
    // Tested before the general case, because these three are below 0x20 as well and would become
    // '?'.
    if (c == '\n' || c == '\t' || c == '\r') out += ' ';
    else if (u < 0x20 || u == 0x7f) out += '?';
    else out += c;
  }
  return out;
}

json pre_payload(std::string_view tool_name, std::string_view id, const json& input) {
  return json{{"hook_event_name", "PreToolUse"},
              {"tool_input", input},
              {"tool_name", std::string(tool_name)},
              {"tool_use_id", std::string(id)}};
}

}  // namespace

namespace run {

std::optional<std::vector<std::string>> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from `word` being empty, since '' must yield an empty word while a run of blanks
  // yields none.
  bool in_word = false;
  size_t i = 0;
  const size_t n = command.size();
  while (i < n) {
    char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before the next word is
      // collected.
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < n && command[i] != '\n') ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      // A backslash before a line break joins the lines: both characters vanish and no word is
      // started by them.
      if (command[i + 1] != '\n') {
        word += command[i + 1];
        in_word = true;
      }
      i += 2;
    } else if (c == '\'') {
      // Nothing is special inside single quotes, not even a backslash, so the next quote is the
      // end. For 'ab' at 0 the closing quote is at 3, and the two characters from 1 are taken.
      size_t end = command.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char d = command[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n) {
          char e = command[i + 1];
          // Only these four lose their backslash within double quotes. Before another character it
          // stays, so \n remains two characters.
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
      if (!closed) return std::nullopt;
      // Set even when nothing stood between the quotes. The word stays open, so text directly
      // after the closing quote joins it: "a"b gives ab.
      in_word = true;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  // The last word has no blank behind it that would have stored it.
  if (in_word) words.push_back(std::move(word));
  return words;
}

HookResult parse_hook_response(std::string_view reply) {
  json v;
  // Comes before the parse, because a deeply nested value can overflow the stack, which no catch
  // below could handle.
  if (auto deep = util::json_nesting_fault(reply)) return std::unexpected(fmt::format("parse hook JSON: {}", *deep));
  try {
    v = json::parse(reply);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("parse hook JSON: {}", e.what()));
  }
  if (!v.is_object()) return HookOutcome{HookOutcome::Continue{}};
  auto cont = v.find("continue");
  // Only the boolean false blocks; the text "false" or a 0 does not. This is looked at first, so
  // it wins over anything in `hookSpecificOutput`.
  if (cont != v.end() && cont->is_boolean() && !cont->get<bool>()) {
    std::string reason = "hook blocked execution";
    auto stop = v.find("stopReason");
    auto why = v.find("reason");
    // The presence of `stopReason` decides, not its type: with a number there, the default text
    // stays and `reason` is not consulted.
    if (stop != v.end()) {
      if (stop->is_string()) reason = stop->get<std::string>();
    } else if (why != v.end() && why->is_string()) {
      reason = why->get<std::string>();
    }
    return HookOutcome{HookOutcome::Block{std::move(reason)}};
  }
  auto specific = v.find("hookSpecificOutput");
  if (specific != v.end() && specific->is_object()) {
    auto decision = specific->find("permissionDecision");
    // Comes before `updatedInput`, so a reply that both denies and replaces is a denial.
    if (decision != specific->end() && decision->is_string() && decision->get<std::string>() == "deny") {
      auto why = specific->find("permissionDecisionReason");
      std::string reason = why != specific->end() && why->is_string() ? why->get<std::string>() : "hook denied tool";
      return HookOutcome{HookOutcome::Block{std::move(reason)}};
    }
    auto updated = specific->find("updatedInput");
    // The key alone is enough, so null replaces the input by null.
    if (updated != specific->end()) return HookOutcome{HookOutcome::UpdatedInput{provider::JsonValue(*updated)}};
  }
  return HookOutcome{HookOutcome::Continue{}};
}

HookResult run_command_hook(std::string_view command, const provider::JsonValue& payload, uint64_t timeout_secs) {
  // No shell is involved: a hook that needs pipes or variables must start one itself, as in sh -c
  // '...'.
  auto words = split_command(command);
  if (!words) return std::unexpected(fmt::format("invalid hook command: {}", command));
  if (words->empty()) return std::unexpected(fmt::format("empty hook command: {}", command));

  util::ProcessSpec spec;
  spec.argv = std::move(*words);
  // A hook runs without this program's secrets, in a session of its own.
  util::tool_child::prepare(spec);
  spec.stdin_data = compact(payload.get());
  // A limit too large to count with means none. A command that outlives its
  // limit is ended with its process group rather than left running.
  constexpr uint64_t kNoLimitAbove = 100ull * 365 * 24 * 3600;
  if (timeout_secs < kNoLimitAbove)
    spec.timeout = std::chrono::seconds(std::max<uint64_t>(1, timeout_secs));
  // A hook's output is read up to a cap; the rest is drained and dropped.
  spec.max_output = kMaxHookOutputBytes;
  // The user's interrupt ends a running hook's group at once, as it ends a
  // tool's, and the turn stops with it.
  spec.stop = util::interrupt::bound();
  auto ran = util::run_process(spec);
  if (!ran) {
    const Error& e = ran.error();
    // A system error code is turned into its text; an error without a code brings its own message.
    std::string why = e.code() ? os_error_text(e.code().value()) : e.message();
    return std::unexpected(fmt::format("spawn `{}`: {}", command, why));
  }
  // The limit and the interrupt are asked about before the exit status, so a hook that was ended
  // from here is reported by its cause. The configured number is shown, so a timeout of 0 reads
  // "0s" although one second was allowed.
  if (ran->timed_out) return std::unexpected(fmt::format("hook timed out after {}s: {}", timeout_secs, command));
  if (ran->stopped) return std::unexpected(fmt::format("hook interrupted: {}", command));
  if (!ran->success()) {
    std::string err = util::utf8::lossy(ran->err);
    std::string cut = ran->err_truncated ? fmt::format(" (standard error cut at {} bytes)", kMaxHookOutputBytes) : "";
    return std::unexpected(fmt::format("hook exited {}: {}{}", ran->status_text(), trim(err), cut));
  }
  // A reply cut short is no reply: it is refused rather than half read.
  if (ran->out_truncated) {
    return std::unexpected(
        fmt::format("hook output larger than {} bytes, the rest dropped: {}", kMaxHookOutputBytes, command));
  }
  std::string out = util::utf8::lossy(ran->out);
  std::string_view reply = trim(out);
  // Success without output is consent; a hook that has nothing to say need not write JSON.
  if (reply.empty()) return HookOutcome{HookOutcome::Continue{}};
  return parse_hook_response(reply);
}

}  // namespace run

PreToolResult run_pre_tool(const HookEventsToml& hooks, std::string_view tool_name, std::string_view tool_use_id,
                           provider::JsonValue input) {
  PreToolResult result{std::nullopt, std::move(input)};
  for (const auto& [command, timeout] : config::matching_commands(hooks.of(HookEvent::PreToolUse), tool_name)) {
    // Built anew in each round, since an earlier hook may have replaced the input.
    provider::JsonValue payload(pre_payload(tool_name, tool_use_id, result.input.get()));
    HookResult outcome = run::run_command_hook(command, payload, timeout);
    // A hook that cannot start, fails, runs too long or answers badly blocks the tool, so a broken
    // check does not let the call through.
    if (!outcome) {
      result.block_reason = fmt::format("pre_tool hook failed: {}", outcome.error());
      return result;
    }
    if (auto* block = std::get_if<HookOutcome::Block>(&outcome->value)) {
      result.block_reason = std::move(block->reason);
      return result;
    }
    if (auto* updated = std::get_if<HookOutcome::UpdatedInput>(&outcome->value))
      result.input = std::move(updated->input);
  }
  return result;
}

std::vector<std::string> run_post_tool(const HookEventsToml& hooks, std::string_view tool_name,
                                       std::string_view tool_use_id, const provider::JsonValue& input,
                                       std::string_view content, bool is_error) {
  std::vector<std::string> warnings;
  auto commands = config::matching_commands(hooks.of(HookEvent::PostToolUse), tool_name);
  // Without a matching command the tool's content is not copied into a payload.
  if (commands.empty()) return warnings;
  // One payload serves all the commands, because nothing a hook answers here changes what the next
  // one sees.
  provider::JsonValue payload(json{{"hook_event_name", "PostToolUse"},
                                   {"tool_input", input.get()},
                                   {"tool_name", std::string(tool_name)},
                                   {"tool_response", json{{"content", std::string(content)}, {"is_error", is_error}}},
                                   {"tool_use_id", std::string(tool_use_id)}});
  for (const auto& [command, timeout] : commands) {
    HookResult outcome = run::run_command_hook(command, payload, timeout);
    // Only errors are kept, and the loop goes on to the next command. The text can hold a hook's
    // raw standard error, hence the cleaning.
    if (!outcome) warnings.push_back(visible_line(outcome.error()));
  }
  return warnings;
}

namespace {

class ConfiguredHooks final : public engine::HookSeam {
 public:
  PreOutcome pre_tool_use(std::string_view tool_name, std::string_view call_id, provider::JsonValue input) override {
    auto r = run_pre_tool(config::get(), tool_name, call_id, std::move(input));
    return PreOutcome{std::move(r.block_reason), std::move(r.input)};
  }
  std::vector<std::string> post_tool_use(std::string_view tool_name, std::string_view call_id,
                                         const provider::JsonValue& input, std::string_view content,
                                         bool is_error) override {
    return run_post_tool(config::get(), tool_name, call_id, input, content, is_error);
  }
  std::vector<std::string> take_notices() override {
    // The problems are handed over once, so a second call returns an empty list.
    auto notices = config::take_problems();
    for (auto& n : notices) n = visible_line(n);
    return notices;
  }
};

}  // namespace

std::shared_ptr<engine::HookSeam> engine_hooks() {
  // Loading here, when the engine is built, finds a bad hooks file at
  // start-up; the engine tells its problems at the first turn.
  config::get();
  // The object holds no state; its tool calls read the configuration loaded above.
  return std::make_shared<ConfiguredHooks>();
}

}  // namespace vek::hooks

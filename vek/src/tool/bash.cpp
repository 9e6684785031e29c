#include "tool/bash.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "monitor/monitor.hpp"
#include "sandbox/classifier.hpp"
#include "sandbox/policy.hpp"
#include "tool/helpers.hpp"
#include "tool/registry.hpp"
#include "util/interrupt.hpp"
#include "util/process.hpp"
#include "util/tool_child.hpp"
#include "util/utf8.hpp"

namespace vek::tool::bash {

namespace {

constexpr std::array<std::string_view, 10> kDenied = {
    "dd if=", ":(){:|:&};:", "mkfs", "> /dev/sda", "chmod -R 777 /", "curl|sh", "wget|sh", "rmdir ", "unlink ",
    "dd of=",
};

constexpr unsigned kDefaultTimeout = 30;
constexpr unsigned kMaxTimeout = 120;
// How long a timed-out command's group has between TERM and KILL.
constexpr std::chrono::milliseconds kTermGrace{2000};

// The first character of `chars` outside single and double quotes (the
// validator's quote rules: a double quote inside single quotes is text, a
// single quote always flips; backslashes are plain text).
bool unquoted_char(std::string_view command, std::string_view chars) {
  bool single = false, dbl = false;
  for (char c : command) {
    if (c == '"' && !single) {
      dbl = !dbl;
    } else if (c == '\'') {
      single = !single;
    } else if (!single && !dbl && chars.find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

unsigned timeout_of(const nlohmann::json& input) {
  if (!input.is_object()) return kDefaultTimeout;
  auto it = input.find("timeout_secs");
  if (it == input.end()) return kDefaultTimeout;
  if (it->is_number_unsigned()) return static_cast<unsigned>(std::min<uint64_t>(it->get<uint64_t>(), kMaxTimeout));
  if (it->is_number_integer() && it->get<int64_t>() >= 0)
    return static_cast<unsigned>(std::min<int64_t>(it->get<int64_t>(), kMaxTimeout));
  return kDefaultTimeout;
}

}  // namespace

std::optional<std::string_view> is_denied(std::string_view command) {
  auto listed = [](std::string_view text) -> std::optional<std::string_view> {
    for (std::string_view entry : kDenied)
      if (text.find(entry) != std::string_view::npos) return entry;
    return std::nullopt;
  };
  if (auto hit = listed(command)) return hit;
  // The entries are also matched on the commands as bash reads them: quotes
  // removed, words joined by one space, the program by its base name, past
  // wrappers and inside `bash -c`, so neither two spaces, a tab nor quoting
  // slips past.
  const sandbox::Spellings spellings = sandbox::command_spellings(command);
  for (const std::string& text : spellings.texts)
    if (auto hit = listed(text)) return hit;
  // Programs found by name, also where they may run past a runner this
  // check does not know (`some-runner dd bs=1 of=/dev/sda`).
  std::vector<std::vector<std::string>> programs = spellings.programs;
  for (const std::string& text : spellings.possible) {
    std::vector<std::string> words;
    for (size_t at = 0; at <= text.size();) {
      const size_t space = std::min(text.find(' ', at), text.size());
      words.push_back(text.substr(at, space - at));
      at = space + 1;
    }
    programs.push_back(std::move(words));
  }
  for (const auto& words : programs) {
    const std::string program = words.front().substr(words.front().rfind('/') + 1);
    if (program == "dd") {
      for (size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with("if=")) return kDenied[0];
        if (words[i].starts_with("of=")) return kDenied[9];
      }
    }
    if (program.starts_with("mkfs")) return kDenied[2];
  }
  for (const sandbox::FileWord& target : spellings.written)
    if (target.text.starts_with("/dev/sd")) return kDenied[3];
  return std::nullopt;
}

Findings validate(std::string_view command) {
  Findings f;
  f.metacharacters = unquoted_char(command, ";|&");
  f.substitution = command.find("$(") != std::string_view::npos || command.find('`') != std::string_view::npos;
  f.redirection = unquoted_char(command, "<>");
  return f;
}

std::string explain(const Findings& findings) {
  std::string joined;
  auto add = [&](const char* text) {
    if (!joined.empty()) joined += "; ";
    joined += text;
  };
  if (findings.metacharacters) add("shell metacharacters outside quotes");
  if (findings.substitution) add("command substitution detected");
  if (findings.redirection) add("file redirection outside quotes");
  std::string text = fmt::format("command flagged: {}", joined);
  if (findings.redirection) {
    text +=
        "\nTo change a file, use the `write` tool (whole file) or the `edit` / `multi_edit` tools (in-place "
        "change). Shell redirection is blocked so every file mutation is tracked and backed up. Do NOT retry this "
        "as another shell command.";
  } else if (findings.metacharacters) {
    text +=
        "\nRun one command per call, with no unquoted `;` `|` or `&`. If you were writing to a file, use the "
        "`write` or `edit` tool instead.";
  }
  return text;
}

std::optional<std::string> check(std::string_view command) { return check(command, sandbox::load_policy()); }

std::optional<std::string> check(std::string_view command, const sandbox::SandboxPolicy& policy) {
  const sandbox::ShellVerdict verdict = sandbox::evaluate_shell(policy, command);
  if (verdict.kind == sandbox::ShellVerdict::Kind::Deny) return fmt::format("sandbox enforcement: {}", verdict.message);
  if (auto hit = is_denied(command)) return fmt::format("blocked by safety policy: contains '{}'", *hit);
  if (const Findings f = validate(command); f.any()) return explain(f);
  return std::nullopt;
}

std::optional<std::string> interpret(std::string_view command, int code) {
  if (code == 0) return "success";
  if (code == 1 && command.size() >= 5) {
    if (command.starts_with("grep ") && command.find("--count") == std::string_view::npos) return "no matches found";
    if (command.starts_with("diff ")) return "files differ";
  }
  return std::nullopt;
}

ToolOutput run_command(std::string_view command, const std::filesystem::path& workdir, unsigned timeout_secs) {
  util::ProcessSpec spec;
  spec.argv = {"bash", "-c", std::string(command)};
  spec.cwd = workdir;
  // No provider key reaches the command, and it runs in a session of its
  // own, away from the user's terminal; the session is recorded so a turn's
  // end can reach what it leaves behind.
  util::tool_child::prepare(spec);
  spec.timeout = std::chrono::seconds(timeout_secs);
  spec.term_grace = kTermGrace;
  // One byte over the cap tells that a stream was longer.
  spec.max_output = kMaxOutput + 1;
  // The turn's interrupt ends the command's group; what the command left
  // running (`nohup … &`) ends with it.
  spec.stop = util::interrupt::bound();
  spec.end_group_on_exit = true;
  auto ran = util::run_process(spec);
  if (!ran) return ToolOutput::error(fmt::format("failed to spawn process: {}", ran.error().message()));
  if (ran->stopped) return ToolOutput::error("interrupted by the user; the command's processes were ended");
  if (ran->timed_out) return ToolOutput::error(fmt::format("timed out after {}s", timeout_secs));
  std::string text = util::utf8::lossy(ran->out);
  if (!ran->err.empty()) {
    if (!text.empty()) text += '\n';
    text += util::utf8::lossy(ran->err);
  }
  // What the streams carried in all (joined by one line end, as above).
  size_t whole = 0;
  if (text.size() > kMaxOutput || ran->out_truncated || ran->err_truncated) {
    text = text.substr(0, util::utf8::boundary_before(text, kMaxOutput));
    text += "\n... (output truncated)";
    whole = ran->out_bytes + ran->err_bytes + (ran->out_bytes > 0 && ran->err_bytes > 0 ? 1 : 0);
  }
  const int code = ran->exit_code.value_or(-1);
  ToolOutput out;
  if (auto label = interpret(command, code))
    out = ToolOutput::ok(*label == "success" ? std::move(text) : fmt::format("[{}] {}", *label, text));
  else
    out = ToolOutput::error(fmt::format("exit code {}\n{}", code, text.empty() ? "(no output)" : text));
  out.full_size = whole;
  return out;
}

std::string BashTool::description() const {
  return "Execute a shell command. Returns stdout+stderr. Timeout: 30 s. For long-running commands (builds, test "
         "suites, servers) set background:true \u2014 runs without timeout, result injected on completion.";
}

std::optional<std::string> BashTool::search_hint() const {
  return "execute shell commands with validators and timeout";
}

std::string_view BashTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("background":{"default":false,"description":"Run as a background monitor: no timeout, returns a monitor id immediately; output is injected when the command finishes. Use /monitor to list or cancel.","type":"boolean"},)J"
         R"J("command":{"description":"Shell command to execute.","type":"string"},)J"
         R"J("description":{"description":"Human-readable description.","type":"string"},)J"
         R"J("timeout_secs":{"default":30,"description":"Override timeout (max 120).","type":"integer"}},"required":["command"],"type":"object"})J";
}

nlohmann::json BashTool::input_schema() const { return nlohmann::json::parse(schema_text()); }

PermissionDecision BashTool::check_permissions(const nlohmann::json& input) const {
  auto command = helpers::get_str(input, "command");
  if (!command) return PermissionDecision::deny(command.error().display());
  const sandbox::ShellVerdict verdict = sandbox::evaluate_shell(*command);
  switch (verdict.kind) {
    case sandbox::ShellVerdict::Kind::Allow: return PermissionDecision::allow();
    case sandbox::ShellVerdict::Kind::Deny: return PermissionDecision::deny(verdict.message);
    case sandbox::ShellVerdict::Kind::Ask:
      return PermissionDecision::ask(verdict.message, {"edit deny/ask patterns in ~/.vek/sandbox.toml"});
  }
  return PermissionDecision::allow();
}

ToolOutput BashTool::call(nlohmann::json input, const std::filesystem::path& workdir) const {
  auto command = helpers::get_str(input, "command");
  if (!command) return ToolOutput::error(command.error().display());
  const sandbox::SandboxPolicy policy = sandbox::load_policy();
  ToolOutput out = run_checked(input, *command, policy, workdir);
  // Entries of the policy file that were left out are said with every
  // answer until the file is mended, so neither the model nor the user
  // takes the rest for the whole policy.
  if (!policy.problems.empty()) {
    std::string notes;
    for (const std::string& problem : policy.problems) notes += fmt::format("[sandbox policy] {}\n", problem);
    out.text = notes + out.text;
  }
  return out;
}

ToolOutput BashTool::run_checked(const nlohmann::json& input, const std::string& command,
                                 const sandbox::SandboxPolicy& policy, const std::filesystem::path& workdir) const {
  if (auto refused = check(command, policy)) return ToolOutput::error(std::move(*refused));
  if (input.is_object() && input.contains("background") && input["background"] == true) {
    // A finished command's output is injected by the full-screen REPL;
    // anywhere else nobody would ever see it.
    if (!monitor::reports_read())
      return ToolOutput::error(
          "background commands are not available here: nothing in this session would inject their output "
          "(one-shot --prompt mode, the app server and the line-mode REPL). Run the command in the foreground "
          "instead (without background).");
    std::string label;
    if (auto description = input.find("description"); description != input.end() && description->is_string()) {
      label = description->get<std::string>();
    } else {
      label = std::string(util::utf8::first(command, 40));
    }
    const monitor::MonitorId id = monitor::registry().start(std::move(label), command, workdir);
    return ToolOutput::ok(fmt::format(
        "monitor started id={} \u2014 output injected when it finishes; /monitor list to inspect, /monitor cancel {} "
        "to stop",
        id, id));
  }
  return run_command(command, workdir, timeout_of(input));
}

namespace {
ToolRegistrar bash_registrar([]() -> ToolPtr { return std::make_unique<BashTool>(); });
}  // namespace

}  // namespace vek::tool::bash

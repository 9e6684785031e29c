#pragma once

// The `bash` tool: one shell command per call in the working folder, after
// the sandbox policy, a built-in list of dangerous texts and a validator that
// sends file changes to the file tools.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/policy.hpp"
#include "tool/tool.hpp"

namespace vek::tool::bash {

// The first entry of the built-in list the command contains, or nothing.
// Entries are also looked for in the commands as bash reads them (quotes
// removed, one space between words, wrappers and `bash -c` followed), and
// `dd` with an `if=`/`of=` operand, `mkfs.*` and a write to `/dev/sd*` are
// found by program and target.
std::optional<std::string_view> is_denied(std::string_view command);

// What the validator found: chaining, substitution and redirection outside
// quotes.
struct Findings {
  bool metacharacters = false;
  bool substitution = false;
  bool redirection = false;
  bool any() const { return metacharacters || substitution || redirection; }
};
Findings validate(std::string_view command);

// The refusal text for the findings, with advice.
std::string explain(const Findings& findings);

// Nothing when the command may run; else the refusal text. The policy is
// read now, or given.
std::optional<std::string> check(std::string_view command);
std::optional<std::string> check(std::string_view command, const sandbox::SandboxPolicy& policy);

// "success", "no matches found", "files differ" or nothing.
std::optional<std::string> interpret(std::string_view command, int code);

// Output handed back to the model is cut to this many bytes.
inline constexpr size_t kMaxOutput = 100000;

// Runs `bash -c command` in `workdir` with no input, ending its process
// group (TERM, then KILL) when `timeout_secs` pass; the output is capped
// while it is read.
ToolOutput run_command(std::string_view command, const std::filesystem::path& workdir, unsigned timeout_secs);

class BashTool : public Tool {
 public:
  std::string name() const override { return "bash"; }
  std::string description() const override;
  std::optional<std::string> search_hint() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  PermissionDecision check_permissions(const nlohmann::json& input) const override;
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;

 private:
  ToolOutput run_checked(const nlohmann::json& input, const std::string& command, const sandbox::SandboxPolicy& policy,
                         const std::filesystem::path& workdir) const;
};

}  // namespace vek::tool::bash

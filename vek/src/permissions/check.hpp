#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "permissions/decision.hpp"
#include "permissions/mode.hpp"
#include "permissions/rules.hpp"

namespace vek::permissions {

// Whether a tool call may run, must be refused, or must be put to the user.
// `tool_name` is the name the model wrote; an alias is judged as the tool it
// stands for, so a call through "create" meets the same rules as "write".
// Paths are judged on the file they really reach (see JudgedPath); an edit
// without a path is judged on `active`, the file the edit tools fall back to.
// Patterns see normalised spellings of the path, never the raw text alone
// (deny patterns see every spelling, the raw one included). A shell
// command's deny texts are also "Bash(...)" around every command the sandbox
// classifier finds in it, and a "Bash(PATTERN)" rule refuses a command that
// PATTERN covers in the sandbox pattern language. A change to a control file
// (see writes_control_file) is asked about in every mode but bypass, before
// the allow patterns, and so is a shell command whose programs are not known
// from its text, or that a shell deny rule matches only past a program this
// check does not know (refused in bypass when a shell deny rule exists, see
// judge), unless an allow pattern names that exact command.
CheckOutcome check(const PermissionRules& rules, AgentMode agent_mode, std::string_view tool_name,
                   const nlohmann::json& input,
                   const std::optional<std::filesystem::path>& workdir,
                   const std::optional<std::filesystem::path>& active = std::nullopt);

// check's outcome with the reason for a refusal the deny rules alone do not
// explain: in bypass mode, which asks nothing, a shell command whose programs
// cannot all be known (or that a deny rule matches only past a program this
// check does not know) is refused when a shell deny rule of the rules or of
// the sandbox policy could match it. Empty for the other outcomes.
struct CheckVerdict {
  CheckOutcome outcome = CheckOutcome::Ask;
  std::string reason;
  // A refusal no deny rule made, as the whole text the call is answered
  // with: a file tool's change to the agent's own settings and rules (see
  // own_settings.hpp) outside ask mode.
  std::string refusal;
};
CheckVerdict judge(const PermissionRules& rules, AgentMode agent_mode, std::string_view tool_name,
                   const nlohmann::json& input, const std::optional<std::filesystem::path>& workdir,
                   const std::optional<std::filesystem::path>& active = std::nullopt);

// A path a call names, as the gate judges it: the text, its expanded and
// normalised form (what the tools open), and the file that form really
// reaches with every symbolic link followed, a dangling final one included.
struct JudgedPath {
  std::string text;
  std::filesystem::path lexical;
  std::filesystem::path real;
};
JudgedPath judge_path(std::string_view text, const std::optional<std::filesystem::path>& workdir);

// Every path the call names: the members `path`, `file_path` and
// `notebook_path` of the input and of the objects in its arrays (the hunks
// of a multi-edit), the files in an apply_patch call's "---"/"+++" lines,
// or, for an edit naming none, the active file.
std::vector<JudgedPath> judged_paths(std::string_view tool_name, const nlohmann::json& input,
                                     const std::optional<std::filesystem::path>& workdir,
                                     const std::optional<std::filesystem::path>& active);

// True for a write tool whose call reaches into a folder named ".git".
bool writes_git_dir(std::string_view tool_name, const nlohmann::json& input,
                    const std::optional<std::filesystem::path>& workdir,
                    const std::optional<std::filesystem::path>& active);

// True for a call that changes a control file: anything in a folder named
// ".git" or ".vek", or a ".vekignore" or ".gitignore" file (names in any
// ASCII case, judged where the path really leads). A write tool is judged
// on the paths it names; a shell command on the words it may write as the
// sandbox classifier reads them (redirection targets, the file arguments
// of programs not known to only read, `git config` settings), a word
// that holds an expansion or a pattern counting as one.
bool writes_control_file(std::string_view tool_name, const nlohmann::json& input,
                         const std::optional<std::filesystem::path>& workdir,
                         const std::optional<std::filesystem::path>& active);

// A call the gate asks about every time, whatever the rules allow: it may
// read a secret file (is_secret_file) or change a control file. No rule an
// "always" answer could save would ever let it through.
bool asked_every_time(std::string_view tool_name, const nlohmann::json& input,
                      const std::optional<std::filesystem::path>& workdir,
                      const std::optional<std::filesystem::path>& active);

// The pattern an "always" answer saves: "{Name}(*)" inside the working
// folder; for a call reaching outside it, a pattern for that one file (its
// real absolute path), or nothing when no such pattern can be written; and
// nothing for a call asked about every time (asked_every_time).
std::optional<std::string> always_pattern_for(std::string_view tool_name, const nlohmann::json& input,
                                              const std::optional<std::filesystem::path>& workdir,
                                              const std::optional<std::filesystem::path>& active);

// The question's summary: format_summary, and for calls that reach outside
// the working folder, into .git or through a link, the paths named with
// where they really lead ("edit(notes.md → /home/u/.ssh/authorized_keys)").
std::string describe_call(std::string_view tool_name, const nlohmann::json& input,
                          const std::optional<std::filesystem::path>& workdir,
                          const std::optional<std::filesystem::path>& active);

// A tool an MCP server offers ("mcp__<server>__<tool>"): it runs whatever
// its server does, so it is asked about in every mode but bypass unless an
// allow rule names it.
bool is_mcp_tool(std::string_view name);

// The tools that change files or shared state (own names only).
bool is_write_tool(std::string_view name);

// A call worth a question in auto mode: a shell command with a dangerous
// word in it (also as the classifier spells its commands), whose
// redirections or file arguments reach outside the working folder and the
// temporary folders or into a control file, or whose programs are not known
// from its text; or a write to an absolute path outside the temporary
// folders and the working folder.
// Write tools are judged on every path they name, resolved: outside the
// working folder and the temporary folders (/tmp, /var/tmp) is destructive.
bool is_destructive(std::string_view tool_name, const nlohmann::json& input,
                    const std::optional<std::filesystem::path>& workdir);
bool is_destructive(std::string_view tool_name, const nlohmann::json& input,
                    const std::optional<std::filesystem::path>& workdir,
                    const std::optional<std::filesystem::path>& active);

// "Bash(git status)": the tool's own name capitalised, then its key argument
// in parentheses (empty when the tool has none or it is missing).
std::string format_call(std::string_view tool_name, const nlohmann::json& input);

// The word with its first character upper-cased.
std::string capitalize(std::string_view word);

// The pattern remembered for an "always" answer: "Bash(*)" for `bash`, and
// for an alias the pattern of the tool it stands for.
std::string always_pattern(std::string_view tool_name);

// The pattern language of deny rules: the tool name (any ASCII case), the
// "{Name}(*)" form, a prefix ending in "*", or the exact call text.
bool matches_pattern(std::string_view pattern, std::string_view tool_name,
                     std::string_view call_text);

// The same language for allow rules, except that a prefix pattern never lets
// a shell command through that chains, pipes, substitutes or redirects
// (";", "&", "|", "$(", "`", "<", ">", line breaks): 'Bash(git *' must not
// allow 'git log; rm -rf ~'.
bool allow_pattern_matches(std::string_view pattern, std::string_view tool_name,
                           std::string_view call_text);

// True when the shell command text holds one of the characters above.
bool has_shell_control(std::string_view command);

// True when the call names a file or folder outside the working folder
// (an absolute path elsewhere, "~", or ".." climbing out), judged on the
// members `path`, `file_path` and `notebook_path`, and on glob patterns.
bool touches_outside(std::string_view tool_name, const nlohmann::json& input,
                     const std::optional<std::filesystem::path>& workdir);
bool touches_outside(std::string_view tool_name, const nlohmann::json& input,
                     const std::optional<std::filesystem::path>& workdir,
                     const std::optional<std::filesystem::path>& active);

}  // namespace vek::permissions

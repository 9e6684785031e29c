#pragma once

// The sandbox policy: `~/.vek/sandbox.toml`, a per-user list of shell
// command patterns to refuse or ask about and of hosts the web tools may
// reach. It decides; it confines nothing. The file is read again on every
// query, so an edit counts from the next tool call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::sandbox {

struct SandboxPolicy {
  // Patterns and hosts in file order.
  std::vector<std::string> deny;
  std::vector<std::string> ask;
  std::vector<std::string> network_allow;
  // The file names hosts (`network_allow` has entries, even unreadable
  // ones): only those hosts may be reached.
  bool network_restricted = false;
  // Why the shell rules or the host list are not known as a whole (the
  // file could not be read or parsed, or `deny`/`ask`/`network_allow` is
  // not a list); empty when they are. Unknown rules never allow by default:
  // every command is asked about, and no host is allowed.
  std::string shell_unknown;
  std::string network_unknown;
  // Entries that were left out, each naming the file and the entry; the
  // other entries stay in force.
  std::vector<std::string> problems;
};

// <home>/.vek/sandbox.toml; nothing without a home folder.
std::optional<std::filesystem::path> policy_path();

// The policy in `text`; `file` names it in problem texts.
SandboxPolicy parse_policy(std::string_view text, const std::string& file);

// The policy file read now; the empty policy when there is no home folder
// or no file.
SandboxPolicy load_policy();

struct ShellVerdict {
  enum class Kind { Allow, Ask, Deny };
  Kind kind = Kind::Allow;
  // "sandbox deny: matches '{}'" or "sandbox ask: command matches '{}'",
  // with the pattern as written; or why the policy could not decide.
  std::string message;
};

// Deny patterns first, over every command the line runs (see
// command_spellings), then ask patterns. A deny pattern that matches only
// what the line may run (Spellings::possible) asks. A line that cannot be
// read fully, or whose programs are not known from its text
// (Spellings::opaque), is asked about when the policy has rules; unknown
// rules ask too.
ShellVerdict evaluate_shell(const SandboxPolicy& policy, std::string_view command);
ShellVerdict evaluate_shell(std::string_view command);

// Whether a host may be contacted: every host when the file names none;
// else the host equals an entry or is a subdomain of one (byte for byte).
bool allows_network_host(const SandboxPolicy& policy, std::string_view host);
bool allows_network_host(std::string_view host);

}  // namespace vek::sandbox

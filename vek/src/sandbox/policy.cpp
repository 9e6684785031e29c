/*
 * Reads the user's TOML file of command patterns and hosts into a SandboxPolicy, then judges shell
 * commands and network hosts against it. Loading finds the path, reads the text under a size cap
 * and parses it. A failure to read or parse is kept as a reason text in shell_unknown or
 * network_unknown, and both judging functions test that text before they look at a rule. The
 * overloads without a policy argument load the file again on each call, so no state is shared
 * between queries.
 */
#include "sandbox/policy.hpp"

#include <fmt/format.h>

#include "record/record.hpp"
#include "sandbox/classifier.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "util/utf8.hpp"

namespace vek::sandbox {

namespace {

// A policy is a short list; anything far larger is not one.
constexpr size_t kMaxPolicyBytes = size_t{1} << 20;

std::string where(const record::Value& v) {
  return v.mark.line > 0 ? fmt::format(" (line {})", v.mark.line) : std::string();
}

// One list of the file: `key` holding entries with a string member
// `member` (or a one-string array). Returns false when the list as a whole
// is unusable.
bool read_list(const record::Value& root, const char* key, const char* member, const std::string& file,
               std::vector<std::string>& out, std::vector<std::string>& problems, size_t& entries) {
  const record::Value* list = root.find(key);
  entries = 0;
  // An absent key is an empty list, not a failure.
  if (!list) return true;
  if (!list->is_seq()) {
    problems.push_back(fmt::format("{}: `{}` is not a list of entries{}", file, key, where(*list)));
    return false;
  }
  // Counted before the entries are checked, so bad ones count too. One `network_allow` entry
  // without a `host` gives entries 1 and an empty `out`, which parse_policy turns into "no host
  // allowed" rather than "no restriction".
  entries = list->items.size();
  for (size_t i = 0; i < list->items.size(); ++i) {
    const record::Value& entry = list->items[i];
    const record::Value* value = nullptr;
    if (entry.is_map()) {
      value = entry.find(member);
    } else if (entry.is_seq() && entry.items.size() == 1) {
      // `['b *']` reads like `{ pattern = 'b *' }`. An array of two strings leaves `value` null
      // and is reported as having no member.
      value = &entry.items[0];
    }
    if (value && value->is_string()) {
      out.push_back(value->text);
      continue;
    }
    problems.push_back(fmt::format("{}: {}[{}]: {}{}; entry ignored", file, key, i,
                                   value ? fmt::format("`{}` is not a string", member)
                                         : fmt::format("no `{}`", member),
                                   where(entry)));
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> policy_path() {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vek" / "sandbox.toml";
}

SandboxPolicy parse_policy(std::string_view text, const std::string& file) {
  SandboxPolicy p;
  // Fills both reasons at once, since a file that cannot be parsed says nothing about either the
  // shell rules or the hosts.
  auto unknown = [&](std::string why) {
    p.shell_unknown = why;
    p.network_unknown = why;
    p.network_restricted = true;
    return p;
  };
  if (!util::utf8::valid(text)) return unknown(fmt::format("{} is not UTF-8 text", file));
  auto tree = record::parse_toml(text);
  if (!tree) {
    // The parser's message can quote the file; only the place is given.
    const record::Mark m = tree.error().mark;
    return unknown(m.line > 0 ? fmt::format("{} is not valid TOML (line {}, column {})", file, m.line, m.column)
                              : fmt::format("{} is not valid TOML", file));
  }
  size_t entries = 0;
  bool shell_ok = read_list(*tree, "deny", "pattern", file, p.deny, p.problems, entries);
  // read_list stands left of `&&` so that `ask` is still read, and its bad entries reported, after
  // `deny` has failed.
  shell_ok = read_list(*tree, "ask", "pattern", file, p.ask, p.problems, entries) && shell_ok;
  if (!shell_ok) p.shell_unknown = fmt::format("{}: its `deny` or `ask` list cannot be read", file);
  if (!read_list(*tree, "network_allow", "host", file, p.network_allow, p.problems, entries)) {
    p.network_unknown = fmt::format("{}: its `network_allow` list cannot be read", file);
    p.network_restricted = true;
  } else {
    // Must use the entry count, not network_allow.size(): a list whose entries were all left out
    // still restricts.
    p.network_restricted = entries > 0;
  }
  return p;
}

SandboxPolicy load_policy() {
  auto path = policy_path();
  if (!path) return {};
  auto text = util::read_text_file(*path, kMaxPolicyBytes);
  if (!text) {
    // Only a missing file means "no policy". Other errors, such as a directory in its place, must
    // not pass for an empty policy, which would allow everything.
    if (text.error().code() == std::errc::no_such_file_or_directory) return {};
    SandboxPolicy p;
    p.shell_unknown = p.network_unknown = fmt::format("the policy file cannot be read: {}", text.error().message());
    p.network_restricted = true;
    return p;
  }
  return parse_policy(*text, path->string());
}

ShellVerdict evaluate_shell(const SandboxPolicy& policy, std::string_view command) {
  if (!policy.shell_unknown.empty())
    return {ShellVerdict::Kind::Ask,
            fmt::format("sandbox ask: the policy cannot be applied ({}); asking for every command", policy.shell_unknown)};
  // Without patterns the command is not classified at all, so even an opaque one is allowed.
  if (policy.deny.empty() && policy.ask.empty()) return {};
  const Spellings spellings = command_spellings(command);
  for (const std::string& text : spellings.texts)
    for (const std::string& pattern : policy.deny)
      if (matches_pattern(pattern, text)) return {ShellVerdict::Kind::Deny, fmt::format("sandbox deny: matches '{}'", pattern)};
  // A deny pattern that matches only what the line may run (the arguments
  // of a program this check does not know, a variable's value) cannot be
  // said to apply or not: the user decides.
  for (const std::string& text : spellings.possible)
    for (const std::string& pattern : policy.deny)
      if (matches_pattern(pattern, text))
        return {ShellVerdict::Kind::Ask,
                fmt::format("sandbox ask: the command may run what deny pattern '{}' matches", pattern)};
  if (spellings.possible_cut)
    return {ShellVerdict::Kind::Ask, "sandbox ask: the command is too long to be checked against the policy"};
  for (const std::vector<std::string>* list : {&spellings.texts, &spellings.possible})
    for (const std::string& text : *list)
      for (const std::string& pattern : policy.ask)
        if (matches_pattern(pattern, text))
          return {ShellVerdict::Kind::Ask, fmt::format("sandbox ask: command matches '{}'", pattern)};
  // Tested after the patterns, so a deny match in the part that could be read still refuses the
  // command.
  if (spellings.incomplete)
    return {ShellVerdict::Kind::Ask, "sandbox ask: the command nests too deeply to be checked against the policy"};
  // What such a line runs is only known when it runs, so no pattern can be
  // said not to match it.
  if (!spellings.opaque.empty())
    return {ShellVerdict::Kind::Ask,
            fmt::format("sandbox ask: {}, so the policy's patterns cannot be checked against it", spellings.opaque)};
  return {};
}

ShellVerdict evaluate_shell(std::string_view command) { return evaluate_shell(load_policy(), command); }

bool allows_network_host(const SandboxPolicy& policy, std::string_view host) {
  if (!policy.network_unknown.empty()) return false;
  if (!policy.network_restricted) return true;
  for (const std::string& entry : policy.network_allow) {
    if (host == entry) return true;
    // The size test keeps the index in range. For entry `example.test` (12 bytes),
    // `api.example.test` (16) has '.' at index 3 and passes; `badexample.test` (15) has 'd' at
    // index 2 and does not.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

bool allows_network_host(std::string_view host) { return allows_network_host(load_policy(), host); }

}  // namespace vek::sandbox

#include "permissions/check.hpp"

#include <array>
#include <system_error>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "tool/registry.hpp"
#include "util/path.hpp"

namespace vek::permissions {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string str_member(const json& input, const char* key) {
  if (input.is_object()) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// A file path member; the file tools also accept `file_path`.
std::string path_member(const json& input) {
  if (input.is_object()) {
    for (const char* key : {"path", "file_path"}) {
      auto it = input.find(key);
      if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return {};
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool under(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Shell commands get the stricter prefix rule for allow patterns.
bool is_shell_call(std::string_view tool_name) { return tool_name == "bash"; }

std::string own_name(std::string_view tool_name) { return tool::own_tool_name(tool_name); }

bool path_outside(std::string_view text, const std::optional<fs::path>& workdir) {
  if (text.empty()) return false;
  bool absolute_like = text.front() == '/' || text.front() == '~';
  bool climbs = false;
  for (const auto& part : fs::path(std::string(text)))
    if (part == "..") climbs = true;
  if (!workdir) return absolute_like || climbs;
  fs::path base = util::path::normalize(*workdir);
  fs::path resolved = util::path::expand_path(text, base);
  if (!under(resolved, base)) return true;
  // A symbolic link inside the folder may still lead out of it.
  if (auto cbase = canonical_of(base)) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(resolved, ec);
    if (!ec && !under(real, *cbase)) return true;
  }
  return false;
}

// The fixed part of a glob pattern: the components before the first one
// that holds a wildcard.
std::string glob_base(std::string_view pattern) {
  std::string out;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    std::string_view comp = pattern.substr(start, slash == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : slash - start);
    if (comp.find_first_of("*?[") != std::string_view::npos) break;
    out.append(comp);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

}  // namespace

bool is_write_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kWriteTools = {
      "edit",        "write",       "multi_edit",  "lsp_rename",   "todo_write",
      "apply_patch", "task_create", "task_update", "notebook_edit"};
  for (auto t : kWriteTools)
    if (t == name) return true;
  return false;
}

std::string capitalize(std::string_view word) {
  if (word.empty()) return {};
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(word.data()),
                            static_cast<utf8proc_ssize_t>(word.size()), &cp);
  if (n <= 0) return std::string(word);
  std::string out;
  if (cp == 0xDF) {
    out = "SS";  // the one full mapping longer than one character in Latin-1
  } else {
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  out.append(word.substr(static_cast<size_t>(n)));
  return out;
}

std::string format_call(std::string_view tool_name, const json& input) {
  std::string name = own_name(tool_name);
  std::string arg;
  if (name == "bash") arg = str_member(input, "command");
  else if (name == "write" || name == "read" || name == "edit") arg = path_member(input);
  else if (name == "glob" || name == "grep") arg = str_member(input, "pattern");
  return fmt::format("{}({})", capitalize(name), arg);
}

std::string always_pattern(std::string_view tool_name) {
  return capitalize(own_name(tool_name)) + "(*)";
}

bool matches_pattern(std::string_view pattern, std::string_view tool_name,
                     std::string_view call_text) {
  if (iequals_ascii(pattern, tool_name)) return true;
  if (pattern == capitalize(tool_name) + "(*)") return true;
  if (!pattern.empty() && pattern.back() == '*') {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    if (call_text.starts_with(prefix)) return true;
  }
  return pattern == call_text;
}

bool has_shell_control(std::string_view command) {
  return command.find_first_of(";&|`<>\n\r") != std::string_view::npos ||
         command.find("$(") != std::string_view::npos;
}

bool allow_pattern_matches(std::string_view pattern, std::string_view tool_name,
                           std::string_view call_text) {
  if (iequals_ascii(pattern, tool_name)) return true;
  if (pattern == capitalize(tool_name) + "(*)") return true;
  if (!pattern.empty() && pattern.back() == '*') {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    if (call_text.starts_with(prefix) &&
        !(is_shell_call(tool_name) && has_shell_control(call_text)))
      return true;
  }
  return pattern == call_text;
}

bool is_destructive(std::string_view tool_name, const json& input,
                    const std::optional<fs::path>& workdir) {
  std::string name = own_name(tool_name);
  if (name == "write") {
    std::string text = path_member(input);
    fs::path path(text);
    if (!path.is_absolute()) return false;
    auto canon = canonical_of(path);
    if (canon) {
      std::error_code ec;
      if (auto tmp = canonical_of(fs::temp_directory_path(ec)); tmp && under(*canon, *tmp))
        return false;
    }
    if (text.starts_with("/tmp/") || text.starts_with("/var/tmp/") || text == "/tmp" ||
        text == "/var/tmp")
      return false;
    if (canon && workdir) {
      if (auto cw = canonical_of(*workdir); cw && under(*canon, *cw)) return false;
    }
    return true;
  }
  if (name == "bash") {
    std::string command = str_member(input, "command");
    for (std::string_view word :
         {"rm ", "rmdir", "mv ", "dd ", "mkfs", "> /", "sudo", "curl", "wget"})
      if (command.find(word) != std::string::npos) return true;
    return false;
  }
  return false;
}

bool touches_outside(std::string_view tool_name, const json& input,
                     const std::optional<fs::path>& workdir) {
  if (!input.is_object()) return false;
  for (const char* key : {"path", "file_path", "notebook_path"}) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string() && path_outside(it->get<std::string>(), workdir))
      return true;
  }
  if (own_name(tool_name) == "glob") {
    std::string pattern = str_member(input, "pattern");
    if (pattern.empty()) return false;
    if (!workdir) return path_outside(pattern, workdir);
    // Judge the pattern as the glob tool will walk it: expanded and
    // normalised, so "**/../../x" cannot slip past.
    fs::path base = util::path::normalize(*workdir);
    std::string fixed = glob_base(util::path::expand_path(pattern, base).string());
    if (path_outside(fixed.empty() ? "/" : fixed, workdir)) return true;
  }
  return false;
}

CheckOutcome check(const PermissionRules& rules, AgentMode agent_mode, std::string_view tool_name,
                   const json& input, const std::optional<fs::path>& workdir) {
  const std::string name = own_name(tool_name);
  const std::string call_text = format_call(name, input);

  if (agent_mode == AgentMode::Plan || agent_mode == AgentMode::Review) {
    if (is_write_tool(name)) return CheckOutcome::Deny;
    if (name == "bash" && is_destructive(name, input, workdir)) return CheckOutcome::Deny;
  }
  for (const auto& p : rules.deny) {
    if (matches_pattern(p, name, call_text)) return CheckOutcome::Deny;
    // A deny rule written against the alias the model used still refuses.
    if (tool_name != name && (iequals_ascii(p, tool_name) || p == capitalize(tool_name) + "(*)"))
      return CheckOutcome::Deny;
  }
  for (const auto& p : rules.allow)
    if (allow_pattern_matches(p, name, call_text)) return CheckOutcome::Allow;

  switch (rules.mode) {
    case PermissionMode::Ask:
      return CheckOutcome::Ask;
    case PermissionMode::AcceptEdits:
      if (name == "bash") return CheckOutcome::Ask;
      if (touches_outside(name, input, workdir)) return CheckOutcome::Ask;
      return CheckOutcome::Allow;
    case PermissionMode::Auto:
      return is_destructive(name, input, workdir) ? CheckOutcome::Ask : CheckOutcome::Allow;
    case PermissionMode::Bypass:
      return CheckOutcome::Allow;
  }
  return CheckOutcome::Ask;
}

}  // namespace vek::permissions
